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
// A sizing pass computes the length of every sub-message in the order the writing pass meets
// them, then one buffer of exactly the total length is written. A record whose sub-messages nest
// deeper than decoding accepts (kNANOMaxNestingDepth) is refused, so that nothing encoded here is
// unreadable to this runtime or to libprotobuf.
#include <pb.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "nano/NANOInternal.h"
#include "nano/NANORuntime.h"

namespace nano_internal {

namespace {

constexpr size_t kMaxLength = static_cast<size_t>(INT32_MAX);

size_t varintSize(uint64_t value) {
  // 1 + floor(highest set bit / 7), from the count of leading zeros.
  return static_cast<size_t>((64 - __builtin_clzll(value | 1) + 6) / 7);
}

// Writes `value` as a varint at `out` (room for ten bytes checked by the caller); answers the end.
uint8_t* writeVarint(uint8_t* out, uint64_t value) {
  while (value >= 0x80) {
    *out++ = static_cast<uint8_t>(value | 0x80);
    value >>= 7;
  }
  *out++ = static_cast<uint8_t>(value);
  return out;
}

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

const NANOMessageDescriptor* childAt(const NANOMessageDescriptor& descriptor, uint32_t index) {
  return descriptor.children != nullptr ? descriptor.children[index] : nullptr;
}

class RecordEncoder {
 public:
  RecordEncoder() { sizes_.reserve(32); }

  // The encoded length of the record at nesting level `depth` (the top message is level 0), or
  // false when a value cannot be encoded or sub-messages nest deeper than decoding accepts.
  bool size(const NANOMessageDescriptor& descriptor, const MessageInfo* record, int depth,
            size_t* result);
  // Writes the record; false when the buffer ends early (the sizes did not hold).
  bool write(const NANOMessageDescriptor& descriptor, const MessageInfo* record);

  void startWriting(uint8_t* begin, uint8_t* end) {
    out_ = begin;
    end_ = end;
    cursor_ = 0;
  }
  bool wroteAll() const { return out_ == end_ && cursor_ == sizes_.size(); }

 private:
  // Sizes one sub-message (a child or an element): reserves its entry before the entries of the
  // messages inside it, the order in which the writing pass meets them.
  bool sizeChild(const NANOMessageDescriptor* child, const void* record, int depth, size_t* result) {
    if (child == nullptr || record == nullptr) return false;
    if (depth > kNANOMaxNestingDepth) {
      // Bytes this deep would not decode again, here or in libprotobuf.
      NANOPrint(std::string("<ERROR> ") + child->name() + " Encoder: message nesting is too deep\n");
      return false;
    }
    size_t entry = sizes_.size();
    sizes_.push_back(0);
    size_t length = 0;
    if (!size(*child, static_cast<const MessageInfo*>(record), depth, &length) ||
        length > kMaxLength) {
      return false;
    }
    sizes_[entry] = length;
    *result = length;
    return true;
  }

  // A tag and a varint after it; false when the buffer lacks room.
  bool putHeader(uint32_t tag, pb_wire_type_t wireType, uint64_t value) {
    if (static_cast<size_t>(end_ - out_) < kMaxHeader) {
      uint8_t bytes[kMaxHeader];
      uint8_t* last = writeVarint(writeVarint(bytes, (static_cast<uint64_t>(tag) << 3) | wireType), value);
      return put(bytes, static_cast<size_t>(last - bytes));
    }
    out_ = writeVarint(writeVarint(out_, (static_cast<uint64_t>(tag) << 3) | wireType), value);
    return true;
  }
  bool putTag(uint32_t tag, pb_wire_type_t wireType) {
    uint8_t bytes[5];
    uint8_t* last = writeVarint(bytes, (static_cast<uint64_t>(tag) << 3) | wireType);
    return put(bytes, static_cast<size_t>(last - bytes));
  }
  bool put(const void* bytes, size_t length) {
    if (static_cast<size_t>(end_ - out_) < length) return false;
    if (length > 0) memcpy(out_, bytes, length);
    out_ += length;
    return true;
  }
  bool putBytes(uint32_t tag, const NANOArray* block) {
    return putHeader(tag, PB_WT_STRING, block->count) && put(block->data, block->count);
  }
  bool putChild(uint32_t tag, const NANOMessageDescriptor* child, const void* record) {
    if (cursor_ >= sizes_.size()) return false;
    size_t length = sizes_[cursor_++];
    if (!putHeader(tag, PB_WT_STRING, length)) return false;
    uint8_t* start = out_;
    if (!write(*child, static_cast<const MessageInfo*>(record))) return false;
    return static_cast<size_t>(out_ - start) == length;
  }

  std::vector<size_t> sizes_;
  size_t cursor_ = 0;
  uint8_t* out_ = nullptr;
  uint8_t* end_ = nullptr;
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
    size_t tagSize = varintSize(static_cast<uint64_t>(layout.fields[index].tag) << 3);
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
            total += tagSize + varintSize(block->count) + block->count;
            break;
          }
          case Form::kCell32:
          case Form::kCell64:
            total += tagSize + varintSize(cellOf(item));
            break;
          case Form::kMessage: {
            size_t length = 0;
            if (!sizeChild(childAt(descriptor, index), item, depth + 1, &length)) return false;
            total += tagSize + varintSize(length) + length;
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
          total += tagSize + varintSize(block->count) + block->count;
          break;
        }
        case Form::kCell32:
          total += tagSize + varintSize(cell32Varint(type, slot));
          break;
        case Form::kCell64:
          total += tagSize + varintSize(cellOf(slot));
          break;
        case Form::kFloat:
          total += tagSize + 4;
          break;
        case Form::kDouble:
          total += tagSize + 8;
          break;
        case Form::kMessage: {
          size_t length = 0;
          if (!sizeChild(childAt(descriptor, index), slot, depth + 1, &length)) return false;
          total += tagSize + varintSize(length) + length;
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

bool RecordEncoder::write(const NANOMessageDescriptor& descriptor, const MessageInfo* record) {
  const NANOMessageLayout& layout = *descriptor.layout;
  for (uint32_t k = 0; k < layout.fieldCount; ++k) {
    uint32_t index = layout.tagOrder[k];
    if (index >= descriptor.fieldCount) continue;  // a table field without a slot: never written
    uint32_t type = descriptor.types[index];
    const void* slot = record->fields[index];
    if (slot == nullptr) continue;
    uint32_t tag = layout.fields[index].tag;
    Form form = formOf(type);
    if (isRepeated(type)) {
      const auto* header = static_cast<const NANOArray*>(slot);
      auto* const* items = static_cast<void* const*>(header->data);
      for (uint32_t i = 0; i < header->count; ++i) {
        const void* item = items[i];
        bool ok = false;
        if (form == Form::kBytes) {
          ok = putBytes(tag, static_cast<const NANOArray*>(item));
        } else if (form == Form::kMessage) {
          ok = putChild(tag, childAt(descriptor, index), item);
        } else {
          ok = putHeader(tag, PB_WT_VARINT, cellOf(item));
        }
        if (!ok) return false;
      }
      continue;
    }
    bool ok = false;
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
        ok = putTag(tag, PB_WT_32BIT) && put(slot, 4);
        break;
      case Form::kDouble:
        ok = putTag(tag, PB_WT_64BIT) && put(slot, 8);
        break;
      case Form::kMessage:
        ok = putChild(tag, childAt(descriptor, index), slot);
        break;
      case Form::kUnknown:
        ok = false;
        break;
    }
    if (!ok) return false;
  }
  return true;
}

}  // namespace

int32_t encodeRecord(const NANOMessageDescriptor& descriptor, const MessageInfo* record,
                     platform::Data* output) {
  if (output == nullptr) return -1;
  RecordEncoder encoder;
  size_t length = 0;
  if (!encoder.size(descriptor, record, 0, &length)) {
    platform::Data().swap(*output);
    return -1;
  }
  output->resize(length);
  encoder.startWriting(output->data(), output->data() + length);
  if (!encoder.write(descriptor, record) || !encoder.wroteAll()) {
    platform::Data().swap(*output);
    return -1;
  }
  return static_cast<int32_t>(length);
}

}  // namespace nano_internal
