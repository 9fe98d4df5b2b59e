// Pieces shared by the runtime's own source files (not for other code).
#ifndef NANO_NANOINTERNAL_H_
#define NANO_NANOINTERNAL_H_

#include <pb.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "nano/NANORuntime.h"

namespace nano_internal {

// How a field's value is held in its slot (or in each item of a repeated field).
enum class Form { kCell32, kCell64, kFloat, kDouble, kBytes, kMessage, kUnknown };

inline Form formOf(uint32_t type) {
  switch (type & ~static_cast<uint32_t>(kNANOOptional | kNANORepeated)) {
    case kNANOBool:
    case kNANOEnum:
    case kNANOInt32:
    case kNANOUInt32:
      return Form::kCell32;
    case kNANOInt64:
    case kNANOUInt64:
      return Form::kCell64;
    case kNANOFloat:
      return Form::kFloat;
    case kNANODouble:
      return Form::kDouble;
    case kNANOString:
    case kNANOBytes:
      return Form::kBytes;
    case kNANOMessage:
      return Form::kMessage;
    default:
      return Form::kUnknown;
  }
}

inline bool isRepeated(uint32_t type) { return (type & kNANORepeated) != 0; }

// Every record is one allocation that starts with the MessageInfo and the allocation's size,
// followed by the slots, one 8-byte cell per field and the repeated fields' headers. A singular
// scalar read by the decoder or copied lives in its field's inline cell instead of in a cell of
// its own (one allocation less per value). A record made by decoding also holds, after the
// headers, its item arrays, its strings and the cells of its repeated integers, all sized by the
// counting pass (no allocation per value at all). Whatever lies inside the record's allocation is
// released with the record; a slot or item pointing into it is released by emptying it. Setters
// still make separate cells, blocks and arrays, which are freed one by one.
struct RecordHead {
  MessageInfo info;
  size_t extent;  // bytes of the allocation that starts at `info`
};

// The bytes of a record without values inside its allocation: head, slots, cells and headers.
inline size_t recordBaseSize(uint32_t fieldCount, uint32_t repeatedCount) {
  return sizeof(RecordHead) + fieldCount * (sizeof(void*) + sizeof(uint64_t)) +
         repeatedCount * sizeof(NANOArray);
}
uint32_t repeatedFieldCount(const NANOMessageDescriptor& descriptor);
// Debug builds check a descriptor against its nanopb table before its first record is made
// (NANOVerifyMessageDescriptor), and stop the process on a disagreement.
void verifyDescriptorOnce(const NANOMessageDescriptor& descriptor);

// Lays out an empty record in `block` (zero-filled, `extent` bytes, at least the base size):
// slot array, kind words, name, and every repeated slot pointing at its (empty) header.
MessageInfo* layoutRecord(const NANOMessageDescriptor& descriptor, void* block, size_t extent);

// Whether `pointer` lies inside the record's own allocation (and so is not freed on its own).
inline bool insideRecord(const MessageInfo* record, const void* pointer) {
  auto begin = reinterpret_cast<uintptr_t>(record);
  auto at = reinterpret_cast<uintptr_t>(pointer);
  return at >= begin && at - begin < reinterpret_cast<const RecordHead*>(record)->extent;
}

inline void* inlineCell(const MessageInfo* record, uint32_t fieldCount, uint32_t index) {
  return reinterpret_cast<uint64_t*>(record->fields + fieldCount) + index;
}
// Stores an 8-byte value (a 32-bit value zero-extended, a float in the low half) into the slot's
// cell, the inline one when the slot is empty.
inline void storeInlineCell(MessageInfo* record, uint32_t fieldCount, uint32_t index, uint64_t value) {
  void*& slot = record->fields[index];
  if (slot == nullptr) slot = inlineCell(record, fieldCount, index);
  memcpy(slot, &value, sizeof(value));
}

// Releases the values of every field (not the record's allocation itself); 0 when a release
// fails.
int releaseFields(const NANOMessageDescriptor& descriptor, MessageInfo* record);

// A string block whose bytes share its allocation (one allocation instead of two for every
// string the runtime makes), marked by `index`, which string blocks do not otherwise use.
// NANOClearString leaves such bytes to go with the block.
inline constexpr uint32_t kInlineBytes = 1;
// A new block holding a copy of `length` bytes and a zero byte after them; null when memory runs
// out or the length does not fit.
NANOArray* newStringBlock(const void* bytes, size_t length);
// Lays out a string block in `block`, which has room for `length` bytes and the zero after them:
// the bytes, the zero and the header. Answers the block (null stays null).
NANOArray* fillStringBlock(NANOArray* block, const void* bytes, size_t length);

// A new record decoded from `length` bytes, in one allocation with its item arrays, strings and
// repeated cells (its children are records of their own); null after printing why it failed.
MessageInfo* decodeNewRecord(const NANOMessageDescriptor& descriptor, const uint8_t* bytes,
                             size_t length);

// Decodes `length` bytes into a record (NANODecodeMessageInfo). 1, or 0 after printing why.
int decodeRecord(const NANOMessageDescriptor& descriptor, const uint8_t* bytes, size_t length,
                 MessageInfo* record);

// Encodes the record into `output` (exactly sized), the bytes nanopb writes for it. Answers the
// length, or -1 with `output` emptied: a repeated field without header (printed), a string without
// bytes, a null item or a length over INT32_MAX.
int32_t encodeRecord(const NANOMessageDescriptor& descriptor, const MessageInfo* record,
                     platform::Data* output);

// The read function of nanopb's buffer streams: a stream that has it reads straight from memory,
// and its state is the position of the next byte.
bool isBufferStream(const pb_istream_t* stream);

// The input of the innermost nanopb decode with the runtime's callbacks running on this thread,
// declared by DecodeInputScope around the pb_decode calls.
struct DecodeInput {
  uintptr_t begin = 0;
  uintptr_t end = 0;
  // Why a callback failed, for the failures after which nanopb keeps no error text of its own.
  const char* error = nullptr;
  DecodeInput* outer = nullptr;
};

class DecodeInputScope {
 public:
  DecodeInputScope(const uint8_t* bytes, size_t length);
  ~DecodeInputScope();
  DecodeInputScope(const DecodeInputScope&) = delete;
  DecodeInputScope& operator=(const DecodeInputScope&) = delete;

  const char* error() const { return input_.error; }

 private:
  DecodeInput input_;
};

// Whether a decode callback's stream holds a length-delimited value. nanopb calls a callback
// field's callback for a value of any wire type: a length-delimited value through a substream of
// the input itself, a varint, fixed32 or fixed64 value through a stream over a copy of its raw
// bytes on nanopb's own stack, which lies outside the input. Without a declared input the stream
// cannot be placed and counts as length-delimited.
bool isLengthDelimited(const pb_istream_t* stream);

// Fails a decode callback for a value whose wire type the field does not take. nanopb drops the
// error text of a callback that got a copied value, so the reason is also kept for the decode.
bool failWrongWireType(pb_istream_t* stream);

// Between a decode's counting and filling passes: gives every counted repeated field its item
// array, also in present singular children; `filled` is set when there is any element to fill in.
// False when an array cannot be made (a missing header is printed as an error).
bool allocateArrays(const NANOMessageDescriptor& descriptor, MessageInfo* record, bool* filled);

}  // namespace nano_internal

#endif  // NANO_NANOINTERNAL_H_
