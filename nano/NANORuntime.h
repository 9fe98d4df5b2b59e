// The NANO runtime: the dynamic record that holds a protobuf message's field values, and the
// table-driven functions that move such a record to and from nanopb.
//
// A message value keeps its fields in a MessageInfo record: one slot per field, indexed by the
// field index (the field's position in the message's declaration, never its wire tag). A null slot
// is an absent field. What a present slot points to depends on the field's kind word
// (NANOFieldType):
//   bool, enum, int32, uint32   an 8-byte cell, the 32-bit pattern in the low half, high half 0
//   int64, uint64               an 8-byte cell
//   float / double              a 4-byte / 8-byte cell
//   string, bytes               a NANOArray block: count = length, data = the bytes followed by one
//                               zero byte (never null while the value is present, also when empty)
//   message (singular)          the child's own MessageInfo record
//   repeated (any kind)         a NANOArray header: count items in data, each item in the
//                               singular form above; the header exists for the record's whole life
//
// Every message is described by a NANOMessageDescriptor: the kind words written with the message
// class, the NANOMessageLayout generated from the .proto file (wire tags, nanopb structure and
// offsets by field index), the descriptors of its child messages and the runtime policy that
// reports accessor misuse. The functions below (new record, release field, free, copy, decode,
// encode) work for every message from its descriptor alone.
//
// Decoding reads the wire bytes straight into the record, with nanopb's stream primitives and
// error texts, in two passes over each message: the first reads singular fields and counts each
// repeated field's elements, the second (only when there are elements) fills item arrays allocated
// once at their final size. The first occurrence of a singular string wins; a string or bytes
// value longer than 1,048,576 bytes, a value of a wire type the field does not take, or any other
// malformed input fails the decode; sub-messages may nest at most 100 levels deep (encoding
// refuses deeper records too). Encoding writes
// exactly the bytes nanopb writes for the message (fields in tag order, repeated integers
// unpacked) into one buffer of exactly the encoded size. Failures are reported on standard output
// as "<ERROR> ..." lines (capturable through NANOOutputCapture) and by the result; nothing throws.
//
// No locks: a record is used by one thread at a time.
#ifndef NANO_NANORUNTIME_H_
#define NANO_NANORUNTIME_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/foundation/object.h"

struct pb_msgdesc_s;

// The kind word of one field: one label bit and exactly one kind bit.
enum NANOFieldType : uint32_t {
  kNANOOptional = 0x2,
  kNANORepeated = 0x8,
  kNANOBool = 0x20,
  kNANOEnum = 0x40,
  kNANOInt32 = 0x80,
  kNANOUInt32 = 0x100,
  kNANOInt64 = 0x200,
  kNANOUInt64 = 0x400,
  kNANOFloat = 0x800,
  kNANODouble = 0x1000,
  kNANOString = 0x2000,
  kNANOMessage = 0x4000,
  kNANOBytes = 0x8000,
};

// A byte run (string and bytes values) or the header of a repeated field.
struct NANOArray {
  uint32_t index;  // fill cursor while decoding; 0 otherwise
  uint32_t count;  // bytes, or items
  void* data;      // the bytes, or an array of `count` item pointers
};

// The field values of one message value.
struct MessageInfo {
  void** fields;          // one slot per field index
  const uint32_t* types;  // the message's kind words (static)
  const char* name;       // the message name, e.g. "Event" (static)
};

// The longest string or bytes value that decoding accepts.
inline constexpr size_t kNANOMaxStringLength = 1048576;
// The deepest nesting of sub-messages that decoding accepts (the top message is level 0), as
// libprotobuf's default limit. Encoding refuses a record nested deeper, which could be built with
// the setters but never read back.
inline constexpr int kNANOMaxNestingDepth = 100;

// ---- generated layout (one per message, from the .proto files) ----

struct NANOFieldLayout {
  uint32_t tag;             // wire field number
  uint32_t dataOffset;      // offset of the field in the nanopb structure
  int32_t presenceOffset;   // offset of its has_ flag, -1 for callback fields
  uint32_t dataSize;        // size of the field in the nanopb structure
  const char* name;         // field name in the .proto file
};

struct NANOMessageLayout {
  const char* name;                 // message name, which is also the message ID
  const pb_msgdesc_s* nanopb;       // nanopb's field table
  size_t structSize;                // size of the nanopb structure
  uint32_t fieldCount;
  const NANOFieldLayout* fields;    // by field index
  const uint32_t* tagOrder;         // the field indexes in ascending tag order (wire order)
};

// ---- runtime policies ----

// What differs between the runtime's users: how accessor misuse (a field of another kind, an
// index out of range, a value of another message type) is reported. The measurement messages log
// a "<Nano/Failure>" line to the system log; the conversion messages report it as an assertion
// failure of the accessor. Both then leave the message unchanged and answer the absent result.
struct NANORuntimePolicy {
  const char* name;
  // `function` is the accessor's signature, `message` the failure text.
  void (*reportFailure)(const char* function, const std::string& message);
};

extern const NANORuntimePolicy kNANOMeasurementRuntime;
extern const NANORuntimePolicy kNANOConversionRuntime;

// ---- message descriptor (one per message class) ----

struct NANOMessageDescriptor {
  const NANOMessageLayout* layout;
  uint32_t fieldCount;                                // number of kind words
  const uint32_t* types;                              // kind words by field index
  const NANOMessageDescriptor* const* children;       // message type by field index, else null
  const NANORuntimePolicy* runtime;
  const char* className;                              // "APMPBEvent"

  const char* name() const { return layout->name; }
};

// ---- value-store functions ----
// A null destination prints "<ERROR> ..." and changes nothing. An existing cell is overwritten in
// place.

// Frees `data` (not the items) and zeroes the header.
void NANOClearArray(NANOArray* array);
// Frees the bytes and zeroes the block.
void NANOClearString(NANOArray* string);
void NANOSetBoolValue(void** slot, bool value);
void NANOSetUInt32Value(void** slot, uint32_t value);
void NANOSetUInt64Value(void** slot, uint64_t value);
void NANOSetFloatValue(void** slot, float value);
void NANOSetDoubleValue(void** slot, double value);
// Copies `length` bytes (followed by a zero byte) into the slot's block, made when the slot is
// empty. Also used for bytes values.
void NANOSetStringValue(void** slot, const void* bytes, size_t length);
void NANOSetBytesValue(void** slot, const void* bytes, size_t length);

// ---- per-message functions, driven by the descriptor ----

// A new record with every singular slot empty and every repeated header present and empty; null
// when memory runs out. The record, its slot array and its headers are one allocation, released
// only by NANOFreeMessageInfo.
MessageInfo* NANONewMessageInfo(const NANOMessageDescriptor& descriptor);
// Releases one field: a singular field is freed and its slot emptied; a repeated field has every
// item freed and its header emptied. 0 for a null record or an unknown index (printed).
int NANODeallocMessageField(const NANOMessageDescriptor& descriptor, MessageInfo* record,
                            int32_t index);
// Releases every field and the record. 0 for a null record.
int NANOFreeMessageInfo(const NANOMessageDescriptor& descriptor, MessageInfo* record);
// Replaces *destination (freed first) with a deep copy of `source`. 0 when an argument is null or
// memory runs out; a partly filled destination is left for the caller to free.
int NANOCopyMessageInfo(const NANOMessageDescriptor& descriptor, MessageInfo** destination,
                        const MessageInfo* source);
// Decodes `length` bytes into a record made by NANONewMessageInfo (values it already holds are
// released first). 1 on success; 0 after printing the failure, with the record left for the
// caller to free.
int NANODecodeMessageInfo(const NANOMessageDescriptor& descriptor, const uint8_t* bytes,
                          size_t length, MessageInfo* record);
// Encodes the record into `output` (exactly sized). Answers the length, or -1 (output emptied).
int32_t NANOEncodeMessageInfo(const NANOMessageDescriptor& descriptor, const MessageInfo* record,
                              platform::Data* output);

// Checks the descriptor against nanopb's field table and the generated layout: field counts (the
// table may have more fields than the class, the trailing wire-only ones without a slot),
// tags, offsets, presence flags, and that every kind word agrees with nanopb's field type and
// every child descriptor with nanopb's sub-message table. Answers the problems found (empty when
// it agrees), one line each. Debug builds run it once per descriptor when its first record is
// made, and stop the process on a disagreement.
std::string NANOVerifyMessageDescriptor(const NANOMessageDescriptor& descriptor);

// ---- output of the runtime's own routines ----

// Writes `text` as it stands to standard output (the callers include the line ends).
void NANOPrint(std::string_view text);

// Collects, while it lives, everything written through NANOPrint by any thread (the text still
// goes to standard output too).
class NANOOutputCapture {
 public:
  NANOOutputCapture();
  ~NANOOutputCapture();
  NANOOutputCapture(const NANOOutputCapture&) = delete;
  NANOOutputCapture& operator=(const NANOOutputCapture&) = delete;

  // Everything captured so far, concatenated.
  std::string text() const;

  struct Sink;

 private:
  std::shared_ptr<Sink> sink_;
};

#endif  // NANO_NANORUNTIME_H_
