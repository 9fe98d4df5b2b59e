// The property both message fuzz targets check on every input that parses.
//
// A message that parses must encode, parse again from its own bytes and encode to the same bytes,
// and a deep copy must encode the same. Its bytes are never longer than the input, except by the
// five bytes each negative int32 gains (protobuf writes it sign-extended to ten bytes, while a
// sender may send its 32 bits in five) and the tag each element of a packed repeated integer
// gains (they are written one tag per element): parsing only drops repeated singular strings and
// undeclared tags, and shortens over-long varints. A value of the wrong wire type stored as a
// field breaks this (a varint taken as a string encodes longer than it came).
#ifndef NANO_NANOFUZZCHECK_H_
#define NANO_NANOFUZZCHECK_H_

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "nano/NANOMessageBase.h"
#include "nano/NANORuntime.h"
#include "nano/NANOVarint.h"

namespace nano_fuzz {

// How much longer than its input a parsed message may encode (see above), at any depth.
inline size_t allowedGrowth(const NANOMessageDescriptor& descriptor, const MessageInfo* record) {
  size_t count = 0;
  for (uint32_t i = 0; i < descriptor.fieldCount; ++i) {
    uint32_t type = descriptor.types[i];
    const void* slot = record->fields[i];
    if (slot == nullptr) continue;
    const NANOMessageDescriptor* child = descriptor.children != nullptr ? descriptor.children[i] : nullptr;
    if ((type & kNANOMessage) != 0 && child != nullptr) {
      if ((type & kNANORepeated) != 0) {
        const auto* header = static_cast<const NANOArray*>(slot);
        auto* const* items = static_cast<void* const*>(header->data);
        for (uint32_t k = 0; k < header->count && items != nullptr; ++k) {
          if (items[k] != nullptr) count += allowedGrowth(*child, static_cast<const MessageInfo*>(items[k]));
        }
      } else {
        count += allowedGrowth(*child, static_cast<const MessageInfo*>(slot));
      }
    } else if ((type & kNANORepeated) != 0 && (type & (kNANOString | kNANOBytes)) == 0) {
      const auto* header = static_cast<const NANOArray*>(slot);
      count += header->count * NANOVarintSize(uint64_t{descriptor.layout->fields[i].tag} << 3);
    } else if (type == (kNANOOptional | kNANOInt32)) {
      uint32_t low;
      memcpy(&low, slot, sizeof(low));
      if ((low & 0x80000000u) != 0) count += 5;
    }
  }
  return count;
}

template <class M>
void checkParsed(const uint8_t* data, size_t size) {
  std::shared_ptr<M> message = M::initWithBuffer(data, size);
  if (!message) return;
  std::optional<platform::Data> bytes = message->protoBuffer();
  if (!bytes) abort();
  if (bytes->size() > size + allowedGrowth(M::kDescriptor, message->messageInfo())) abort();
  std::shared_ptr<M> again = M::initWithBuffer(*bytes);
  if (!again) abort();
  std::optional<platform::Data> second = again->protoBuffer();
  if (!second || *second != *bytes) abort();
  std::shared_ptr<M> copy = M::initWithMessageInfo(message->messageInfo());
  if (!copy || copy->protoBuffer() != bytes) abort();
}

}  // namespace nano_fuzz

#endif  // NANO_NANOFUZZCHECK_H_
