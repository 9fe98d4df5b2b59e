/*
 * Provides checked field accessors for messages whose descriptor gives a field count and whose
 * MessageInfo record holds a type word and a value slot per field. Each getter and setter first
 * runs singular or repeatedField, which check that the message has a record, the index is below
 * the field count and the type word fits the accessor. A failed check is logged to the system log
 * or reported through the descriptor's runtime; the setter then changes nothing, and the getter
 * answers zero, false or nullopt. Values are written through the NANOSet*Value helpers and freed
 * through NANODeallocMessageField. The nano_accessors functions convert repeated elements to and
 * from platform numbers, strings, data and messages.
 */
#include "nano/NANOAccessors.h"

#include <cstdlib>
#include <cstring>

#include "platform/foundation/system_log.h"

namespace {

// Uses the text "(null)" for a missing message, so log lines can be built without a null check at
// every call.
std::string nameOf(const NANOMessageBase* message) {
  return message != nullptr ? message->messageID() : "(null)";
}

// The message when it has a record; otherwise logs the operation's not-initialised line.
const NANOMessageBase* initialised(NANOMessageRef ref, const char* operation) {
  const NANOMessageBase* message = ref.get();
  // A message counts as initialised only when both its record and its fields array exist. The log
  // line names the operation, not the message.
  if (message == nullptr || message->messageInfo() == nullptr ||
      message->messageInfo()->fields == nullptr) {
    platform::systemLog(std::string("ProtocolBuffer message hasn't been initialized. ") + operation +
                        " can't be performed");
    return nullptr;
  }
  return message;
}

// Reports through the runtime attached to the message's descriptor, so message must be non-null;
// every caller passes one that has already passed initialised or repeatedField.
void reportFailure(const NANOMessageBase* message, const char* function, const std::string& text) {
  message->descriptor().runtime->reportFailure(function, text);
}

std::string fieldText(const NANOMessageBase* message, int32_t index) {
  return "Message: " + nameOf(message) + ", field ID: " + std::to_string(index);
}

// The sign is checked before the unsigned cast, so the comparison with fieldCount only sees
// non-negative indices. With 3 fields, index 3 is out of range and index 2 is the last valid one.
bool inRange(const NANOMessageBase* message, int32_t index, const char* function) {
  if (index >= 0 && static_cast<uint32_t>(index) < message->descriptor().fieldCount) return true;
  reportFailure(message, function,
                "<Nano/Failure> Field index is out of range. " + fieldText(message, index));
  return false;
}

// Kind tests on a field's type word, using fixed masks. The Int32 and Int64 tests also reject
// repeated fields explicitly.
bool isBool(uint32_t t) { return (t & 0x28) == 0x20; }
bool isInt32(uint32_t t) { return (t & 0x1C0) != 0 && (t & kNANORepeated) == 0; }
bool isInt64(uint32_t t) { return (t & 0x600) != 0 && (t & kNANORepeated) == 0; }
bool isDouble(uint32_t t) { return (t & 0x1008) == 0x1000; }
bool isString(uint32_t t) { return (t & 0x2008) == 0x2000; }
bool isMessage(uint32_t t) { return (t & 0x4008) == 0x4000; }
bool isBytes(uint32_t t) { return (t & 0x8008) == 0x8000; }

// The slot of a singular field after the checks every singular accessor makes; null after logging.
struct Access {
  const NANOMessageBase* message = nullptr;
  // Points at the field's entry in fields, so a setter can replace what the slot holds. Null marks
  // a failed check.
  void** slot = nullptr;
};

// Runs the checks in order (initialised, then in range, then kind) and stops at the first failure.
// An uninitialised message therefore logs only the system line and never reaches a runtime report.
Access singular(NANOMessageRef ref, int32_t index, const char* operation, const char* function,
                bool (*kindTest)(uint32_t), const char* kindName) {
  const NANOMessageBase* message = initialised(ref, operation);
  if (message == nullptr || !inRange(message, index, function)) return {};
  if (!kindTest(message->messageInfo()->types[index])) {
    reportFailure(message, function,
                  std::string("<Nano/Failure> Field type isn't a scalar ") + kindName + ". " +
                      fieldText(message, index));
    return {};
  }
  return {message, &message->messageInfo()->fields[index]};
}

// Reads eight bytes from the slot through memcpy, avoiding alignment and aliasing assumptions.
// Callers narrow the result: bool keeps the low byte and Int32 keeps the low 32 bits.
uint64_t cell(const void* slotValue) {
  uint64_t value;
  memcpy(&value, slotValue, sizeof(value));
  return value;
}

// Frees the field's current contents through the runtime. It is used both before storing a
// replacement and to clear the field when the setter is given nullopt.
void clearField(const NANOMessageBase* message, int32_t index) {
  NANODeallocMessageField(message->descriptor(), message->messageInfo(), index);
}

// The two's-complement bits of a number, as the platform's integer conversions give them
// (floating values truncated toward zero).
uint64_t numberBits(const platform::Number& number) {
  if (number.kind() == platform::Number::Kind::kUInt64) return number.uint64Value();
  return static_cast<uint64_t>(number.int64Value());
}

// The line NANOSetArray writes for an element that does not fit a field of kind word `type`.
std::string invalidElementText(uint32_t type, const char* elementClass) {
  const char* what = nullptr;
  // Kind bits are tested in a fixed order, so a word carrying several kinds gets the line of the
  // first one. A word with none gives the unknown-type line with its numeric value.
  if (type & kNANOBool) {
    what = "Boolean fields expect NSNumber";
  } else if (type & (kNANOInt32 | kNANOUInt32)) {
    what = "Int32 fields expect NSNumber";
  } else if (type & (kNANOInt64 | kNANOUInt64)) {
    what = "Int64 fields expect NSNumber";
  } else if (type & kNANOFloat) {
    what = "Float fields expect NSNumber";
  } else if (type & kNANODouble) {
    what = "Double fields expect NSNumber";
  } else if (type & kNANOEnum) {
    what = "Enum fields expect NSNumber";
  } else if (type & kNANOString) {
    what = "String fields expect NSString";
  } else if (type & kNANOBytes) {
    what = "Bytes fields expect NSData";
  } else if (type & kNANOMessage) {
    what = "Message fields expect NANOMessageBase";
  } else {
    return "<ERROR> Unable to convert ObjC object to byte data. Unknown type. " + std::to_string(type);
  }
  return std::string("<ERROR> Invalid object type. ") + what + ". Type: " + elementClass;
}

// Every numeric kind accepts only Category::kNumber. A word with no recognised kind fits no
// category.
bool categoryFits(uint32_t type, nano_accessors::Category category) {
  using nano_accessors::Category;
  if (type & (kNANOBool | kNANOEnum | kNANOInt32 | kNANOUInt32 | kNANOInt64 | kNANOUInt64 |
              kNANOFloat | kNANODouble)) {
    return category == Category::kNumber;
  }
  if (type & kNANOString) return category == Category::kString;
  if (type & kNANOBytes) return category == Category::kData;
  if (type & kNANOMessage) return category == Category::kMessage;
  return false;
}

}  // namespace

// Unlike the other accessors, this one logs the message name rather than the operation and does
// not check the field's kind. A repeated field always counts as present, even when it is empty; a
// singular field counts only when its slot pointer is set.
bool NANOHasField(NANOMessageRef ref, int32_t index) {
  const NANOMessageBase* message = ref.get();
  if (message == nullptr || message->messageInfo() == nullptr ||
      message->messageInfo()->fields == nullptr) {
    platform::systemLog(
        "ProtocolBuffer message hasn't been initialized. HasField operation can't be performed. "
        "Message name " +
        nameOf(message));
    return false;
  }
  if (!inRange(message, index, "bool NANOHasField(NANOMessageRef, int32_t)")) return false;
  const MessageInfo* record = message->messageInfo();
  return record->fields[index] != nullptr || (record->types[index] & kNANORepeated) != 0;
}

void NANOClearField(NANOMessageRef ref, int32_t index) {
  const NANOMessageBase* message = initialised(ref, "ClearField");
  if (message == nullptr || !inRange(message, index, "void NANOClearField(NANOMessageRef, int32_t)")) {
    return;
  }
  clearField(message, index);
}

// An unset slot reads as false, with no log. Only the low byte of the stored cell decides the
// answer.
bool NANOGetBool(NANOMessageRef message, int32_t index) {
  Access a = singular(message, index, "GetBool", "bool NANOGetBool(NANOMessageRef, int32_t)", isBool,
                      "BOOL");
  if (a.slot == nullptr || *a.slot == nullptr) return false;
  return (cell(*a.slot) & 0xFF) != 0;
}

// Stores true as 1 and false as 0.
void NANOSetBool(NANOMessageRef message, int32_t index, bool value) {
  Access a = singular(message, index, "SetBool", "void NANOSetBool(NANOMessageRef, int32_t, bool)",
                      isBool, "BOOL");
  if (a.slot != nullptr) NANOSetUInt32Value(a.slot, value ? 1 : 0);
}

int32_t NANOGetInt32(NANOMessageRef message, int32_t index) {
  Access a = singular(message, index, "GetInt32", "int32_t NANOGetInt32(NANOMessageRef, int32_t)",
                      isInt32, "INT32");
  if (a.slot == nullptr || *a.slot == nullptr) return 0;
  // The low 32 bits are reinterpreted as signed, so stored bits 0xFFFFFFFF read back as -1.
  return static_cast<int32_t>(static_cast<uint32_t>(cell(*a.slot)));
}

void NANOSetInt32(NANOMessageRef message, int32_t index, int32_t value) {
  Access a = singular(message, index, "SetInt32",
                      "void NANOSetInt32(NANOMessageRef, int32_t, int32_t)", isInt32, "INT32");
  if (a.slot != nullptr) NANOSetUInt32Value(a.slot, static_cast<uint32_t>(value));
}

int64_t NANOGetInt64(NANOMessageRef message, int32_t index) {
  Access a = singular(message, index, "GetInt64", "int64_t NANOGetInt64(NANOMessageRef, int32_t)",
                      isInt64, "INT64");
  if (a.slot == nullptr || *a.slot == nullptr) return 0;
  return static_cast<int64_t>(cell(*a.slot));
}

void NANOSetInt64(NANOMessageRef message, int32_t index, int64_t value) {
  Access a = singular(message, index, "SetInt64",
                      "void NANOSetInt64(NANOMessageRef, int32_t, int64_t)", isInt64, "INT64");
  // Negative values are stored as their two's-complement bits, and NANOGetInt64 casts them
  // straight back.
  if (a.slot != nullptr) NANOSetUInt64Value(a.slot, static_cast<uint64_t>(value));
}

double NANOGetDouble(NANOMessageRef message, int32_t index) {
  Access a = singular(message, index, "GetDouble", "double NANOGetDouble(NANOMessageRef, int32_t)",
                      isDouble, "DOUBLE");
  if (a.slot == nullptr || *a.slot == nullptr) return 0.0;
  double value;
  // Copies the bytes rather than dereferencing the slot as a double, avoiding alignment and
  // aliasing assumptions.
  memcpy(&value, *a.slot, sizeof(value));
  return value;
}

void NANOSetDouble(NANOMessageRef message, int32_t index, double value) {
  Access a = singular(message, index, "SetDouble",
                      "void NANOSetDouble(NANOMessageRef, int32_t, double)", isDouble, "DOUBLE");
  if (a.slot != nullptr) NANOSetDoubleValue(a.slot, value);
}

std::optional<std::string> NANOGetString(NANOMessageRef message, int32_t index) {
  Access a = singular(message, index, "GetString",
                      "std::optional<std::string> NANOGetString(NANOMessageRef, int32_t)", isString,
                      "STRING");
  // Strings are held as a NANOArray block of count bytes. An unset slot, a block without data, or
  // bytes that are not valid UTF-8 each read as nullopt rather than as partial text.
  if (a.slot == nullptr || *a.slot == nullptr) return std::nullopt;
  const auto* block = static_cast<const NANOArray*>(*a.slot);
  if (block->data == nullptr) return std::nullopt;
  std::string_view text(static_cast<const char*>(block->data), block->count);
  if (!platform::isValidUTF8(text)) return std::nullopt;
  return std::string(text);
}

void NANOSetString(NANOMessageRef message, int32_t index, std::optional<std::string_view> value) {
  Access a = singular(message, index, "SetString",
                      "void NANOSetString(NANOMessageRef, int32_t, std::optional<std::string_view>)",
                      isString, "STRING");
  if (a.slot == nullptr) return;
  // nullopt clears the field instead of storing an empty string.
  if (!value) {
    clearField(a.message, index);
    return;
  }
  NANOSetStringValue(a.slot, value->data(), value->size());
}

// Unlike NANOGetString, the bytes are returned without any UTF-8 check.
std::optional<platform::Data> NANOGetBytes(NANOMessageRef message, int32_t index) {
  Access a = singular(message, index, "GetBytes",
                      "std::optional<platform::Data> NANOGetBytes(NANOMessageRef, int32_t)", isBytes,
                      "BYTES");
  if (a.slot == nullptr || *a.slot == nullptr) return std::nullopt;
  const auto* block = static_cast<const NANOArray*>(*a.slot);
  if (block->data == nullptr) return std::nullopt;
  const auto* bytes = static_cast<const uint8_t*>(block->data);
  return platform::Data(bytes, bytes + block->count);
}

void NANOSetBytes(NANOMessageRef message, int32_t index, std::optional<std::string_view> value) {
  Access a = singular(message, index, "SetBytes",
                      "void NANOSetBytes(NANOMessageRef, int32_t, std::optional<std::string_view>)",
                      isBytes, "BYTES");
  if (a.slot == nullptr) return;
  if (!value) {
    clearField(a.message, index);
    return;
  }
  NANOSetBytesValue(a.slot, value->data(), value->size());
}

// Views the data as chars and forwards to the string_view setter, so this overload never takes the
// clearing branch.
void NANOSetBytes(NANOMessageRef message, int32_t index, const platform::Data& value) {
  NANOSetBytes(message, index,
               std::string_view(reinterpret_cast<const char*>(value.data()), value.size()));
}

// A null value clears the field. Otherwise the value's layout must equal the child descriptor
// registered for this index, or a mismatch is reported and nothing changes.
void NANOSetMessage(NANOMessageRef ref, int32_t index, NANOMessageRef valueRef) {
  const char* function = "void NANOSetMessage(NANOMessageRef, int32_t, NANOMessageRef)";
  Access a = singular(ref, index, "SetMessage", function, isMessage, "MESSAGE");
  if (a.slot == nullptr) return;
  const NANOMessageBase* message = a.message;
  const NANOMessageBase* value = valueRef.get();
  if (value == nullptr) {
    clearField(message, index);
    return;
  }
  const NANOMessageDescriptor* child = message->descriptor().children != nullptr
                                           ? message->descriptor().children[index]
                                           : nullptr;
  if (child == nullptr || value->descriptor().layout != child->layout) {
    reportFailure(message, function,
                  "<Nano/Failure> Message type doesn't match the field. " + fieldText(message, index) +
                      ", value: " + nameOf(value));
    return;
  }
  // Copy first, so that the old child stays when the copy fails.
  MessageInfo* copy = nullptr;
  // Any answer other than 1 counts as failure. The partial copy is freed and the existing child
  // stays in place.
  if (NANOCopyMessageInfo(*child, &copy, value->messageInfo()) != 1) {
    NANOFreeMessageInfo(*child, copy);
    return;
  }
  // The old child is freed only after the copy succeeded; the slot then points at the copy.
  clearField(message, index);
  *a.slot = copy;
}

// Clears a repeated field after the same checks a set makes.
void NANOSetArray(NANOMessageRef message, int32_t index, std::nullopt_t) {
  nano_accessors::RepeatedField field;
  if (!nano_accessors::repeatedField(message, index, true, &field)) return;
  clearField(field.message, index);
}

namespace nano_accessors {

// Shared gate for array access; forSet picks the function and operation names used in the log
// lines. The field must be repeated and its header already allocated. A missing header goes only
// to the system log, not to the runtime.
bool repeatedField(NANOMessageRef ref, int32_t index, bool forSet, RepeatedField* field) {
  const char* function = forSet ? "void NANOSetArray(NANOMessageRef, int32_t, std::vector<T>)"
                                : "std::vector<T> NANOGetArray(NANOMessageRef, int32_t)";
  const NANOMessageBase* message = initialised(ref, forSet ? "SetArray" : "GetArray");
  if (message == nullptr || !inRange(message, index, function)) return false;
  uint32_t type = message->messageInfo()->types[index];
  if ((type & kNANORepeated) == 0) {
    reportFailure(message, function,
                  "<Nano/Failure> Field type isn't REPEATED. " + fieldText(message, index));
    return false;
  }
  auto* header = static_cast<NANOArray*>(message->messageInfo()->fields[index]);
  if (header == nullptr) {
    platform::systemLog("<ERROR> Repeated field should have been allocated");
    return false;
  }
  *field = {message, type, header};
  return true;
}

// Converts one stored element by its first matching kind bit. Int32 and enum sign-extend the low
// 32 bits while UInt32 zero-extends them, so stored bits 0xFFFFFFFF give -1 for Int32 and
// 4294967295 for UInt32. Answers false for a null item or an unknown kind.
bool numberItem(uint32_t type, const void* item, platform::Number* number) {
  if (item == nullptr) return false;
  if (type & kNANOBool) {
    *number = platform::Number::boolean((cell(item) & 0xFF) != 0);
  } else if (type & kNANOInt32) {
    *number = platform::Number::int64(static_cast<int32_t>(static_cast<uint32_t>(cell(item))));
  } else if (type & kNANOUInt32) {
    *number = platform::Number::uint64(static_cast<uint32_t>(cell(item)));
  } else if (type & kNANOInt64) {
    *number = platform::Number::int64(static_cast<int64_t>(cell(item)));
  } else if (type & kNANOUInt64) {
    *number = platform::Number::uint64(cell(item));
  } else if (type & kNANOFloat) {
    float value;
    memcpy(&value, item, sizeof(value));
    *number = platform::Number::floating(value);
  } else if (type & kNANODouble) {
    double value;
    memcpy(&value, item, sizeof(value));
    *number = platform::Number::floating(value);
  } else if (type & kNANOEnum) {
    *number = platform::Number::int64(static_cast<int32_t>(static_cast<uint32_t>(cell(item))));
  } else {
    platform::systemLog("<ERROR> Unable to convert byte data to an ObjC object. Unknown type. " +
                        std::to_string(type));
    return false;
  }
  return true;
}

// Calls visit for each non-null element, passing the field's type word. A category mismatch is
// reported and nothing is visited, and a null data pointer means an empty field. Null elements are
// logged and skipped, so the visitor can see fewer items than count.
void visitItems(NANOMessageRef message, int32_t index, Category category,
                const NANOMessageDescriptor* /*element*/,
                const std::function<void(const void* item, uint32_t type)>& visit) {
  RepeatedField field;
  if (!repeatedField(message, index, false, &field)) return;
  if (!categoryFits(field.type, category)) {
    reportFailure(field.message, "std::vector<T> NANOGetArray(NANOMessageRef, int32_t)",
                  "<Nano/Failure> Array element type doesn't match the field. " +
                      fieldText(field.message, index));
    return;
  }
  if (field.header->data == nullptr) return;
  auto* const* items = static_cast<void* const*>(field.header->data);
  for (uint32_t i = 0; i < field.header->count; ++i) {
    if (items[i] == nullptr) {
      platform::systemLog("<ERROR> Unable to convert NULL data to an ObjC object");
      continue;
    }
    visit(items[i], field.type);
  }
}

// Replaces a repeated field's contents. For message arrays, every element's descriptor is checked
// before anything changes, so a mismatch keeps the old contents. After that the field is cleared
// first, so a later failure (wrong category, no memory, or make refusing an element) leaves the
// field cleared. A count of 0 just clears it.
void setItems(NANOMessageRef message, int32_t index, size_t count, Category category,
              const char* elementClass,
              const std::function<const NANOMessageDescriptor*(size_t i)>& elementDescriptor,
              const std::function<bool(size_t i, uint32_t type, void** slot)>& make) {
  const char* function = "void NANOSetArray(NANOMessageRef, int32_t, std::vector<T>)";
  RepeatedField field;
  if (!repeatedField(message, index, true, &field)) return;
  const NANOMessageBase* owner = field.message;
  if (category == Category::kMessage && (field.type & kNANOMessage) != 0) {
    // Every element must be of the field's message type; otherwise nothing changes.
    const NANOMessageDescriptor* child =
        owner->descriptor().children != nullptr ? owner->descriptor().children[index] : nullptr;
    for (size_t i = 0; i < count; ++i) {
      const NANOMessageDescriptor* given = elementDescriptor(i);
      if (child == nullptr || given == nullptr || given->layout != child->layout) {
        reportFailure(owner, function,
                      "<Nano/Failure> Message type doesn't match the field. " +
                          fieldText(owner, index) + ", value: " +
                          (given != nullptr ? given->name() : "(null)"));
        return;
      }
    }
  }
  clearField(owner, index);
  if (count == 0) return;
  if (!categoryFits(field.type, category)) {
    const char* given = elementClass;
    if (category == Category::kMessage && elementDescriptor) {
      const NANOMessageDescriptor* d = elementDescriptor(0);
      if (d != nullptr) given = d->className;
    }
    platform::systemLog(invalidElementText(field.type, given));
    return;
  }
  // Counts above UINT32_MAX are refused, because the header's count is 32-bit. calloc starts every
  // slot as null before make fills it.
  void* items = count <= UINT32_MAX ? calloc(count, sizeof(void*)) : nullptr;
  if (items == nullptr) {
    platform::systemLog("<ERROR> Unable to set NULL data to an ObjC object");
    return;
  }
  // The header takes the array before any element is made, so the field already holds it when a
  // failing make leads to clearField.
  field.header->data = items;
  field.header->count = static_cast<uint32_t>(count);
  auto** slots = static_cast<void**>(items);
  for (size_t i = 0; i < count; ++i) {
    if (!make(i, field.type, &slots[i])) {
      platform::systemLog(invalidElementText(field.type, elementClass));
      clearField(owner, index);
      return;
    }
  }
}

// Answers the child's record pointer as it is stored in the slot, without copying it. The answer
// is null both on a failed check and when the child is unset.
const MessageInfo* childRecord(NANOMessageRef message, int32_t index) {
  Access a = singular(message, index, "GetMessage",
                      "std::shared_ptr<M> NANOGetMessage(NANOMessageRef, int32_t)", isMessage,
                      "MESSAGE");
  if (a.slot == nullptr) return nullptr;
  return static_cast<const MessageInfo*>(*a.slot);
}

// Writes one number by the first matching kind. The integer kinds store numberBits cut to the
// field's width, so -1 into a UInt32 stores 32 set bits. A word with no numeric kind writes
// nothing.
void storeNumber(uint32_t type, const platform::Number& number, void** slot) {
  if (type & kNANOBool) {
    NANOSetBoolValue(slot, number.boolValue());
  } else if (type & (kNANOInt32 | kNANOUInt32 | kNANOEnum)) {
    NANOSetUInt32Value(slot, static_cast<uint32_t>(numberBits(number)));
  } else if (type & (kNANOInt64 | kNANOUInt64)) {
    NANOSetUInt64Value(slot, numberBits(number));
  } else if (type & kNANOFloat) {
    NANOSetFloatValue(slot, static_cast<float>(number.doubleValue()));
  } else if (type & kNANODouble) {
    NANOSetDoubleValue(slot, number.doubleValue());
  }
}

// Bytes elements go through the same length-based setter as strings, so embedded zero bytes are
// passed along together with their length.
void storeBytes(std::string_view bytes, void** slot) {
  NANOSetStringValue(slot, bytes.data(), bytes.size());
}

}  // namespace nano_accessors
