/*
 * Carries strings, bytes and repeated fields between the wire and a record's slots through nanopb
 * callbacks, and encodes a nanopb structure into an exactly sized buffer. A thread-local chain of
 * DecodeInput values, pushed and popped by DecodeInputScope, holds the bounds of the buffer being
 * decoded. isLengthDelimited checks a callback stream's position against those bounds to refuse
 * values that nanopb copied from a varint or fixed field. The repeated-field decode callbacks
 * count elements while the header's item array is null and fill items once it is set, so the same
 * input must be decoded twice, counting first.
 */
#include "nano/NANOCallbacks.h"

#include <pb_decode.h>
#include <pb_encode.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "nano/NANOInternal.h"

namespace {

// Innermost declared input on this thread; it is null outside any DecodeInputScope, which makes
// isLengthDelimited accept every stream.
thread_local nano_internal::DecodeInput* tDecodeInput = nullptr;

// Whether nanopb's copy of a non-length-delimited value is exactly one varint.
bool isOneVarint(const pb_istream_t* stream) {
  const auto* bytes = static_cast<const uint8_t*>(stream->state);
  size_t length = stream->bytes_left;
  // A varint takes 1 to 10 bytes, and every byte but the last has its high bit set. Example: 0x96
  // 0x01 passes, while the fixed32 bytes 0x00 0x00 0x80 0x3F fail at the first byte.
  if (length == 0 || length > 10) return false;
  for (size_t i = 0; i + 1 < length; ++i) {
    if ((bytes[i] & 0x80) == 0) return false;
  }
  return (bytes[length - 1] & 0x80) == 0;
}

}  // namespace

namespace nano_internal {

bool isBufferStream(const pb_istream_t* stream) {
  // All of nanopb's buffer streams share one read function, so an empty throwaway buffer stream
  // yields it for comparison; the static computes it once.
  static const auto kBufferRead = pb_istream_from_buffer(nullptr, 0).callback;
  return stream->callback == kBufferRead;
}

DecodeInputScope::DecodeInputScope(const uint8_t* bytes, size_t length) {
  input_.begin = reinterpret_cast<uintptr_t>(bytes);
  input_.end = input_.begin + length;
  // Scopes nest: the destructor restores the outer input, so scopes must end in the reverse order
  // of their creation, as stack objects do.
  input_.outer = tDecodeInput;
  tDecodeInput = &input_;
}

DecodeInputScope::~DecodeInputScope() { tDecodeInput = input_.outer; }

bool isLengthDelimited(const pb_istream_t* stream) {
  const DecodeInput* input = tDecodeInput;
  if (input == nullptr || !isBufferStream(stream)) return true;
  // For a buffer stream the state is the address of the next unread byte.
  auto position = reinterpret_cast<uintptr_t>(stream->state);
  // A copied value is never empty, so it cannot pass as an empty value at the input's end.
  return position >= input->begin && position <= input->end &&
         stream->bytes_left <= input->end - position;
}

bool failWrongWireType(pb_istream_t* stream) {
  if (tDecodeInput != nullptr) tDecodeInput->error = "wrong wire type";
  PB_RETURN_ERROR(stream, "wrong wire type");
}

}  // namespace nano_internal

bool NANODecodeString(pb_istream_t* stream, const pb_field_t* /*field*/, void** arg) {
  // `*arg` is the address of the field's slot; its block is created on the first occurrence of the
  // field.
  void** slot = arg != nullptr ? static_cast<void**>(*arg) : nullptr;
  if (slot == nullptr) return false;
  if (!nano_internal::isLengthDelimited(stream)) return nano_internal::failWrongWireType(stream);
  size_t length = stream->bytes_left;
  auto* block = static_cast<NANOArray*>(*slot);
  if (block != nullptr) {
    if (block->data != nullptr) {
      // Already read (the counting pass, or an earlier occurrence of the field): skip.
      return pb_read(stream, nullptr, length);
    }
    NANOPrint("<ERROR> String decoder failed: string data is NULL\n");
    return false;
  }
  // The block goes into the slot before the length check, so an over-long value leaves a block
  // without data, which a later occurrence reports as an error.
  block = static_cast<NANOArray*>(calloc(1, sizeof(NANOArray)));
  if (block == nullptr) return false;
  *slot = block;
  if (length > kNANOMaxStringLength) {
    NANOPrint("Unable to process proto stream. Buffer is too big. " + std::to_string(length) +
              " > " + std::to_string(kNANOMaxStringLength));
    return false;
  }
  // One byte more than the value, zero: the block holds bytes also for an empty value.
  auto* buffer = static_cast<uint8_t*>(calloc(length + 1, 1));
  if (buffer == nullptr) return false;
  if (!pb_read(stream, buffer, length)) {
    free(buffer);
    return false;
  }
  block->data = buffer;
  // The count excludes the trailing zero byte.
  block->count = static_cast<uint32_t>(length);
  return true;
}

bool NANODecodeRepeatedString(pb_istream_t* stream, const pb_field_t* field, void** arg) {
  auto* header = arg != nullptr ? static_cast<NANOArray*>(*arg) : nullptr;
  if (header == nullptr) return false;
  if (!nano_internal::isLengthDelimited(stream)) return nano_internal::failWrongWireType(stream);
  // Counting pass: there is no item array yet, so the element is only tallied and its bytes
  // skipped; the UINT32_MAX check keeps the counter from wrapping.
  if (header->data == nullptr) {
    if (header->count == UINT32_MAX) PB_RETURN_ERROR(stream, "too many elements");
    header->count++;
    return pb_read(stream, nullptr, stream->bytes_left);
  }
  // Filling pass: the index runs from 0 up to the counted total, so more elements than were
  // counted means the input differs between the passes.
  if (header->index >= header->count) PB_RETURN_ERROR(stream, "element count changed");
  void** item = &static_cast<void**>(header->data)[header->index++];
  // Each item is handed to NANODecodeString as its own empty slot, so the element's string block
  // is allocated into that item.
  void* itemArg = item;
  return NANODecodeString(stream, field, &itemArg);
}

bool NANODecodeRepeatedVarint(pb_istream_t* stream, const pb_field_t* /*field*/, void** arg) {
  auto* header = arg != nullptr ? static_cast<NANOArray*>(*arg) : nullptr;
  if (header == nullptr) return false;
  if (nano_internal::isLengthDelimited(stream)) {
    // A packed list: nanopb calls once per element, and once for an empty list.
    if (stream->bytes_left == 0) return true;
  } else if (!isOneVarint(stream)) {
    // A fixed32 or fixed64 value. (One whose bytes also read as one varint cannot be told apart
    // here; the runtime's own decoding of records sees every wire type.)
    return nano_internal::failWrongWireType(stream);
  }
  uint64_t value = 0;
  if (!pb_decode_varint(stream, &value)) return false;
  if (header->data == nullptr) {
    if (header->count == UINT32_MAX) PB_RETURN_ERROR(stream, "too many elements");
    header->count++;
    return true;
  }
  if (header->index >= header->count) PB_RETURN_ERROR(stream, "element count changed");
  NANOSetUInt64Value(&static_cast<void**>(header->data)[header->index], value);
  header->index++;
  return true;
}

bool NANOEncodeString(pb_ostream_t* stream, const pb_field_t* field, void* const* arg) {
  const auto* block = arg != nullptr ? static_cast<const NANOArray*>(*arg) : nullptr;
  // A decoded empty string still has its one zero byte, so only a block without any buffer fails.
  if (block == nullptr || block->data == nullptr) return false;
  return pb_encode_tag_for_field(stream, field) &&
         pb_encode_string(stream, static_cast<const pb_byte_t*>(block->data), block->count);
}

bool NANOEncodeRepeatedString(pb_ostream_t* stream, const pb_field_t* field, void* const* arg) {
  const auto* header = arg != nullptr ? static_cast<const NANOArray*>(*arg) : nullptr;
  if (header == nullptr) return false;
  // An empty repeated field writes nothing, even when its item array was never allocated.
  if (header->count == 0) return true;
  if (header->data == nullptr) return false;
  auto* const* items = static_cast<void* const*>(header->data);
  for (uint32_t i = 0; i < header->count; ++i) {
    // NANOEncodeString writes its own tag, so every element gets a tag and a length prefix.
    if (!NANOEncodeString(stream, field, &items[i])) return false;
  }
  return true;
}

bool NANOEncodeRepeatedVarint(pb_ostream_t* stream, const pb_field_t* field, void* const* arg) {
  const auto* header = arg != nullptr ? static_cast<const NANOArray*>(*arg) : nullptr;
  if (header == nullptr) return false;
  if (header->count == 0) return true;
  if (header->data == nullptr) return false;
  auto* const* items = static_cast<void* const*>(header->data);
  for (uint32_t i = 0; i < header->count; ++i) {
    if (items[i] == nullptr) return false;
    uint64_t value;
    // memcpy reads the 8-byte cell without relying on its alignment.
    memcpy(&value, items[i], sizeof(value));
    // Every element gets its own varint tag, so a list that arrived packed is written back
    // unpacked.
    if (!pb_encode_tag(stream, PB_WT_VARINT, field->tag) || !pb_encode_varint(stream, value)) {
      return false;
    }
  }
  return true;
}

int32_t NANOEncodeMessage(const pb_msgdesc_t* fields, const void* structure,
                          platform::Data* output) {
  if (output == nullptr) return -1;
  output->clear();
  // The sizing stream only counts bytes, which gives the exact buffer size for the writing pass.
  pb_ostream_t sizing = PB_OSTREAM_SIZING;
  bool sized = pb_encode(&sizing, fields, structure);
  int32_t result = -1;
  // A length over INT32_MAX cannot be returned in the int32 result, so it fails.
  if (sized && sizing.bytes_written <= static_cast<size_t>(INT32_MAX)) {
    size_t size = sizing.bytes_written;
    output->assign(size, 0);
    pb_ostream_t stream = pb_ostream_from_buffer(output->data(), size);
    // A writing pass of a different length from the sizing pass is refused.
    if (pb_encode(&stream, fields, structure) && stream.bytes_written == size) {
      result = static_cast<int32_t>(size);
    }
  }
  // This leaves `output` empty on every failure, including a writing pass that had already put
  // bytes into it.
  if (result < 0) platform::Data().swap(*output);
  return result;
}
