/*
 * Moves strings, bytes and repeated varints between nanopb streams and NANOArray storage, and
 * encodes a whole structure into one exactly sized platform::Data. The decode callbacks serve two
 * passes. While a header's data is null they only count elements and skip their bytes. Once data
 * points at an item array, they fill the items in order and check them against the count.
 * NANOEncodeMessage runs a sizing pass and then a writing pass, and encodeElement shares a
 * thread_local EncodeSession across both: sizing appends each element message's size, and writing
 * takes the sizes back by cursor in the same order.
 */
#include "measurement/messages/NANOCallbacks.h"

#include <pb_decode.h>
#include <pb_encode.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "measurement/messages/NANOInternal.h"

namespace {

// The sizes of element messages, recorded in the sizing pass of NANOEncodeMessage in the order in
// which the writing pass meets them (an element's own entry before those of the elements inside
// it), so that the writing pass encodes every element once instead of sizing it again.
struct EncodeSession {
  // An element A holding B and C records [A, B, C]. The writing pass also reads its sizes in this
  // order.
  std::vector<size_t> sizes;
  size_t cursor = 0;
};

// Null outside NANOEncodeMessage, where encodeElement falls back to nanopb's own sub-message
// encoding. Being thread_local, each thread keeps its own session.
thread_local EncodeSession* tSession = nullptr;

}  // namespace

namespace nano_internal {

// Compares the stream's read callback with the one pb_istream_from_buffer installs. The probe
// stream over an empty buffer is built once, only to obtain that callback.
bool isBufferStream(const pb_istream_t* stream) {
  static const auto kBufferRead = pb_istream_from_buffer(nullptr, 0).callback;
  return stream->callback == kBufferRead;
}

bool encodeElement(pb_ostream_t* stream, const pb_field_t* field, const pb_msgdesc_t* fields,
                   const void* structure) {
  if (!pb_encode_tag_for_field(stream, field)) return false;
  EncodeSession* session = tSession;
  if (session == nullptr) return pb_encode_submessage(stream, fields, structure);

  // PB_OSTREAM_SIZING has no callback, so a null callback marks the sizing pass, including the
  // nested sizing streams created below.
  if (stream->callback == nullptr) {
    // Sizing: reserve this element's entry before the entries of the elements inside it.
    size_t entry = session->sizes.size();
    session->sizes.push_back(0);
    pb_ostream_t sizing = PB_OSTREAM_SIZING;
    if (!pb_encode(&sizing, fields, structure)) {
#ifndef PB_NO_ERRMSG
      stream->errmsg = sizing.errmsg;
#endif
      return false;
    }
    session->sizes[entry] = sizing.bytes_written;
    // On a sizing stream, pb_write without a buffer only advances bytes_written. A 300-byte body
    // therefore adds 2 prefix bytes plus 300.
    return pb_encode_varint(stream, sizing.bytes_written) &&
           pb_write(stream, nullptr, sizing.bytes_written);
  }

  // Both passes meet elements in the same order, so the cursor lines up with the entry this
  // element recorded.
  if (session->cursor >= session->sizes.size()) PB_RETURN_ERROR(stream, "element size missing");
  size_t size = session->sizes[session->cursor++];
  if (!pb_encode_varint(stream, size)) return false;
  // Checked before any byte of the element is written.
  if (stream->bytes_written + size > stream->max_size) PB_RETURN_ERROR(stream, "stream full");

  // Write the element through a substream limited to its size, as nanopb does for sub-messages.
  pb_ostream_t substream = {stream->callback, stream->state, size, 0,
#ifndef PB_NO_ERRMSG
                            nullptr
#endif
  };
  bool status = pb_encode(&substream, fields, structure);
  stream->bytes_written += substream.bytes_written;
  // The substream wrote through the parent's callback and state, so the parent takes over its
  // progress.
  stream->state = substream.state;
#ifndef PB_NO_ERRMSG
  stream->errmsg = substream.errmsg;
#endif
  // A body that differs from its recorded size would not match the length prefix already written.
  if (status && substream.bytes_written != size) PB_RETURN_ERROR(stream, "submsg size changed");
  return status;
}

}  // namespace nano_internal

bool NANODecodeString(pb_istream_t* stream, const pb_field_t* /*field*/, void** arg) {
  // `*arg` holds the address of the field's slot, not the slot itself. NANODecodeRepeatedString
  // passes an item's address the same way.
  void** slot = arg != nullptr ? static_cast<void**>(*arg) : nullptr;
  if (slot == nullptr) return false;
  // nanopb gives a string callback a substream limited to the value, so bytes_left is the whole
  // value's length.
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
  // count leaves out the trailing zero byte: "abc" gives count 3 in a 4-byte buffer.
  block->count = static_cast<uint32_t>(length);
  return true;
}

bool NANODecodeRepeatedString(pb_istream_t* stream, const pb_field_t* field, void** arg) {
  auto* header = arg != nullptr ? static_cast<NANOArray*>(*arg) : nullptr;
  if (header == nullptr) return false;
  // Counting pass: no item array exists yet, so only the number of elements is learnt.
  if (header->data == nullptr) {
    // Keeps the count from wrapping to 0.
    if (header->count == UINT32_MAX) PB_RETURN_ERROR(stream, "too many elements");
    header->count++;
    return pb_read(stream, nullptr, stream->bytes_left);
  }
  // The filling pass met more elements than the counting pass found.
  if (header->index >= header->count) PB_RETURN_ERROR(stream, "element count changed");
  void** item = &static_cast<void**>(header->data)[header->index++];
  // Wrapped so that NANODecodeString sees the item's address as its slot.
  void* itemArg = item;
  return NANODecodeString(stream, field, &itemArg);
}

bool NANODecodeRepeatedVarint(pb_istream_t* stream, const pb_field_t* /*field*/, void** arg) {
  auto* header = arg != nullptr ? static_cast<NANOArray*>(*arg) : nullptr;
  if (header == nullptr) return false;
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
  // NANODecodeString gives even an empty value a buffer, so null data means the block was never
  // filled.
  if (block == nullptr || block->data == nullptr) return false;
  return pb_encode_tag_for_field(stream, field) &&
         pb_encode_string(stream, static_cast<const pb_byte_t*>(block->data), block->count);
}

bool NANOEncodeRepeatedString(pb_ostream_t* stream, const pb_field_t* field, void* const* arg) {
  const auto* header = arg != nullptr ? static_cast<const NANOArray*>(*arg) : nullptr;
  if (header == nullptr) return false;
  if (header->count == 0) return true;
  if (header->data == nullptr) return false;
  auto* const* items = static_cast<void* const*>(header->data);
  for (uint32_t i = 0; i < header->count; ++i) {
    // &items[i] points at the item's block pointer, so NANOEncodeString sees the block as `*arg`.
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
    memcpy(&value, items[i], sizeof(value));
    // Unpacked: values 5 and 6 on field 1 come out as 08 05 08 06.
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
  EncodeSession session;
  // Kept so that an encode started during another one restores the outer session when it returns.
  EncodeSession* outer = tSession;
  tSession = &session;
  pb_ostream_t sizing = PB_OSTREAM_SIZING;
  bool sized = pb_encode(&sizing, fields, structure);
  int32_t result = -1;
  // The length must fit the int32_t result. Anything larger fails with -1.
  if (sized && sizing.bytes_written <= static_cast<size_t>(INT32_MAX)) {
    size_t size = sizing.bytes_written;
    output->assign(size, 0);
    pb_ostream_t stream = pb_ostream_from_buffer(output->data(), size);
    if (pb_encode(&stream, fields, structure) && stream.bytes_written == size) {
      result = static_cast<int32_t>(size);
    }
  }
  tSession = outer;
  // Swapping with an empty Data releases the storage as well as the contents.
  if (result < 0) platform::Data().swap(*output);
  return result;
}
