// Encoding a record straight into its wire bytes.
//
// The bytes are exactly what nanopb writes for the message's structure filled from the record
// (callbacks on present strings and non-empty repeated fields, presence flags on present scalars
// and children): fields in ascending tag order; int32 sign-extended to 64 bits, uint32 and enum
// zero-extended, int64 and uint64 as they are, all as varints; bools as 0 or 1; floats and doubles
// little-endian fixed32 and fixed64; strings, bytes and sub-messages length-delimited; repeated
// integers one tag per element (unpacked). Walking the record directly spares filling a nanopb
// structure and nanopb's walk of its field descriptors, twice per message (sizing and writing).
//
// One pass writes the message back to front (last field first, each value before its tag), so
// that a sub-message's length is known when its header is written and no sizing pass is needed;
// the bytes are then copied into an output of exactly their length. A record whose sub-messages
// nest deeper than decoding accepts (kNANOMaxNestingDepth) is refused, so that nothing encoded
// here is unreadable to this runtime or to libprotobuf. When a record cannot be encoded, a front
// to back sizing pass over it finds and prints the first reason in wire order.
#include <pb.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "nano/NANOInternal.h"
#include "nano/NANORuntime.h"
#include "nano/NANOVarint.h"

namespace nano_internal {

namespace {

constexpr size_t kMaxLength = static_cast<size_t>(INT32_MAX);

// The most bytes a tag and a varint (a value or a length) take together.
constexpr size_t kMaxHeader = 5 + 10;

uint64_t cellOf(const void* cell) {
  uint64_t value;
  memcpy(&value, cell, sizeof(value));
  return value;
}

// The varint a singular 32-bit-cell field is written as.
uint64_t cell32Varint(uint32_t type, const void* cell) {
  uint64_t value = cellOf(cell);
  if ((type & kNANOBool) != 0) return (value & 0xFF) != 0 ? 1 : 0;
  auto low = static_cast<uint32_t>(value);
  if ((type & kNANOInt32) != 0) return static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(low)));
  return low;
}

const NANOMessageDescriptor* encoderChildAt(const NANOMessageDescriptor& descriptor, uint32_t index) {
  return descriptor.children != nullptr ? descriptor.children[index] : nullptr;
}

// The front to back sizing of a record, which now only finds and prints why a record cannot be
// encoded: the first reason in wire order.
class RecordEncoder {
 public:
  // The encoded length of the record at nesting level `depth` (the top message is level 0), or
  // false when a value cannot be encoded or sub-messages nest deeper than decoding accepts.
  bool size(const NANOMessageDescriptor& descriptor, const MessageInfo* record, int depth,
            size_t* result);

 private:
  bool sizeChild(const NANOMessageDescriptor* child, const void* record, int depth, size_t* result) {
    if (child == nullptr || record == nullptr) return false;
    if (depth > kNANOMaxNestingDepth) {
      // Bytes this deep would not decode again, here or in libprotobuf.
      NANOPrint(std::string("<ERROR> ") + child->name() + " Encoder: message nesting is too deep\n");
      return false;
    }
    size_t length = 0;
    if (!size(*child, static_cast<const MessageInfo*>(record), depth, &length) ||
        length > kMaxLength) {
      return false;
    }
    *result = length;
    return true;
  }
};

bool RecordEncoder::size(const NANOMessageDescriptor& descriptor, const MessageInfo* record,
                         int depth, size_t* result) {
  if (record == nullptr || record->fields == nullptr) return false;
  const NANOMessageLayout& layout = *descriptor.layout;
  size_t total = 0;
  for (uint32_t k = 0; k < layout.fieldCount; ++k) {
    uint32_t index = layout.tagOrder[k];
    if (index >= descriptor.fieldCount) continue;  // a table field without a slot: never written
    uint32_t type = descriptor.types[index];
    const void* slot = record->fields[index];
    if (slot == nullptr) {
      if (!isRepeated(type)) continue;
      NANOPrint(std::string("<ERROR> ") + descriptor.name() + " Encoder: '" +
                layout.fields[index].name + "' should have been allocated\n");
      return false;
    }
    size_t tagSize = NANOVarintSize(static_cast<uint64_t>(layout.fields[index].tag) << 3);
    Form form = formOf(type);
    if (isRepeated(type)) {
      const auto* header = static_cast<const NANOArray*>(slot);
      if (header->count == 0) continue;
      if (header->data == nullptr) return false;
      auto* const* items = static_cast<void* const*>(header->data);
      for (uint32_t i = 0; i < header->count; ++i) {
        const void* item = items[i];
        if (item == nullptr) return false;
        switch (form) {
          case Form::kBytes: {
            const auto* block = static_cast<const NANOArray*>(item);
            if (block->data == nullptr) return false;
            total += tagSize + NANOVarintSize(block->count) + block->count;
            break;
          }
          case Form::kCell32:
          case Form::kCell64:
            total += tagSize + NANOVarintSize(cellOf(item));
            break;
          case Form::kMessage: {
            size_t length = 0;
            if (!sizeChild(encoderChildAt(descriptor, index), item, depth + 1, &length)) return false;
            total += tagSize + NANOVarintSize(length) + length;
            break;
          }
          default:
            return false;  // no repeated float or double fields
        }
      }
    } else {
      switch (form) {
        case Form::kBytes: {
          const auto* block = static_cast<const NANOArray*>(slot);
          if (block->data == nullptr) return false;
          total += tagSize + NANOVarintSize(block->count) + block->count;
          break;
        }
        case Form::kCell32:
          total += tagSize + NANOVarintSize(cell32Varint(type, slot));
          break;
        case Form::kCell64:
          total += tagSize + NANOVarintSize(cellOf(slot));
          break;
        case Form::kFloat:
          total += tagSize + 4;
          break;
        case Form::kDouble:
          total += tagSize + 8;
          break;
        case Form::kMessage: {
          size_t length = 0;
          if (!sizeChild(encoderChildAt(descriptor, index), slot, depth + 1, &length)) return false;
          total += tagSize + NANOVarintSize(length) + length;
          break;
        }
        case Form::kUnknown:
          return false;
      }
    }
    if (total > kMaxLength) return false;
  }
  *result = total;
  return true;
}

// Writes a record back to front into a buffer that grows toward its start: first into room on
// the stack, then into heap buffers of twice the size. Prints nothing; on failure the caller
// finds the reason with RecordEncoder::size.
class BackwardEncoder {
 public:
  BackwardEncoder() : begin_(local_), at_(local_ + sizeof(local_)), end_(at_) {}
  ~BackwardEncoder() {
    if (begin_ != local_) free(begin_);
  }
  BackwardEncoder(const BackwardEncoder&) = delete;
  BackwardEncoder& operator=(const BackwardEncoder&) = delete;

  bool encode(const NANOMessageDescriptor& descriptor, const MessageInfo* record, int depth);

  const uint8_t* data() const { return at_; }
  size_t written() const { return static_cast<size_t>(end_ - at_); }

 private:
  // Room for `length` more bytes before the written ones.
  bool reserve(size_t length) {
    if (static_cast<size_t>(at_ - begin_) >= length) return true;
    return grow(length);
  }
  bool grow(size_t length) {
    size_t used = written();
    if (length > kMaxLength + kMaxHeader || used > kMaxLength) return false;
    size_t capacity = static_cast<size_t>(end_ - begin_);
    size_t wanted = capacity * 2 > used + length ? capacity * 2 : (used + length) * 2;
    auto* bigger = static_cast<uint8_t*>(malloc(wanted));
    if (bigger == nullptr) return false;
    memcpy(bigger + wanted - used, at_, used);
    if (begin_ != local_) free(begin_);
    begin_ = bigger;
    end_ = bigger + wanted;
    at_ = end_ - used;
    return true;
  }
  // A varint in front of the written bytes (room checked by the caller).
  void prependVarint(uint64_t value) {
    size_t length = NANOVarintSize(value);
    at_ -= length;
    NANOWriteVarint(at_, value);
  }
  bool putHeader(uint32_t tag, pb_wire_type_t wireType, uint64_t value) {
    if (!reserve(kMaxHeader)) return false;
    prependVarint(value);
    prependVarint((static_cast<uint64_t>(tag) << 3) | wireType);
    return true;
  }
  bool putFixed(uint32_t tag, pb_wire_type_t wireType, const void* value, size_t length) {
    if (!reserve(kMaxHeader + length)) return false;
    at_ -= length;
    memcpy(at_, value, length);
    prependVarint((static_cast<uint64_t>(tag) << 3) | wireType);
    return true;
  }
  bool putBytes(uint32_t tag, const NANOArray* block) {
    if (block->data == nullptr) return false;
    if (!reserve(kMaxHeader + block->count)) return false;
    at_ -= block->count;
    if (block->count > 0) memcpy(at_, block->data, block->count);
    prependVarint(block->count);
    prependVarint((static_cast<uint64_t>(tag) << 3) | PB_WT_STRING);
    return true;
  }
  bool putChild(uint32_t tag, const NANOMessageDescriptor* child, const void* record, int depth) {
    if (child == nullptr || record == nullptr || depth > kNANOMaxNestingDepth) return false;
    size_t mark = written();
    if (!encode(*child, static_cast<const MessageInfo*>(record), depth)) return false;
    size_t length = written() - mark;
    if (length > kMaxLength) return false;
    return putHeader(tag, PB_WT_STRING, length);
  }

  uint8_t local_[2048];
  uint8_t* begin_;
  uint8_t* at_;   // the first written byte
  uint8_t* end_;  // the end of the buffer and of the written bytes
};

bool BackwardEncoder::encode(const NANOMessageDescriptor& descriptor, const MessageInfo* record,
                             int depth) {
  if (record == nullptr || record->fields == nullptr) return false;
  const NANOMessageLayout& layout = *descriptor.layout;
  for (uint32_t k = layout.fieldCount; k-- > 0;) {
    uint32_t index = layout.tagOrder[k];
    if (index >= descriptor.fieldCount) continue;  // a table field without a slot: never written
    uint32_t type = descriptor.types[index];
    const void* slot = record->fields[index];
    if (slot == nullptr) {
      if (isRepeated(type)) return false;
      continue;
    }
    uint32_t tag = layout.fields[index].tag;
    Form form = formOf(type);
    bool ok = true;
    if (isRepeated(type)) {
      const auto* header = static_cast<const NANOArray*>(slot);
      if (header->count == 0) continue;
      if (header->data == nullptr) return false;
      auto* const* items = static_cast<void* const*>(header->data);
      const NANOMessageDescriptor* child = form == Form::kMessage ? encoderChildAt(descriptor, index) : nullptr;
      for (uint32_t i = header->count; ok && i-- > 0;) {
        const void* item = items[i];
        if (item == nullptr) return false;
        switch (form) {
          case Form::kBytes:
            ok = putBytes(tag, static_cast<const NANOArray*>(item));
            break;
          case Form::kCell32:
          case Form::kCell64:
            ok = putHeader(tag, PB_WT_VARINT, cellOf(item));
            break;
          case Form::kMessage:
            ok = putChild(tag, child, item, depth + 1);
            break;
          default:
            return false;  // no repeated float or double fields
        }
      }
    } else {
      switch (form) {
        case Form::kBytes:
          ok = putBytes(tag, static_cast<const NANOArray*>(slot));
          break;
        case Form::kCell32:
          ok = putHeader(tag, PB_WT_VARINT, cell32Varint(type, slot));
          break;
        case Form::kCell64:
          ok = putHeader(tag, PB_WT_VARINT, cellOf(slot));
          break;
        case Form::kFloat:
          ok = putFixed(tag, PB_WT_32BIT, slot, 4);
          break;
        case Form::kDouble:
          ok = putFixed(tag, PB_WT_64BIT, slot, 8);
          break;
        case Form::kMessage:
          ok = putChild(tag, encoderChildAt(descriptor, index), slot, depth + 1);
          break;
        case Form::kUnknown:
          return false;
      }
    }
    if (!ok || written() > kMaxLength) return false;
  }
  return true;
}

}  // namespace

int32_t encodeRecord(const NANOMessageDescriptor& descriptor, const MessageInfo* record,
                     platform::Data* output) {
  if (output == nullptr) return -1;
  BackwardEncoder encoder;
  if (!encoder.encode(descriptor, record, 0)) {
    // Print why, as the sizing pass finds it front to back.
    RecordEncoder diagnosis;
    size_t ignored = 0;
    diagnosis.size(descriptor, record, 0, &ignored);
    platform::Data().swap(*output);
    return -1;
  }
  output->assign(encoder.data(), encoder.data() + encoder.written());
  return static_cast<int32_t>(encoder.written());
}

}  // namespace nano_internal
