// The NANO accessors: the only way code reads and writes message fields. Each takes a message
// (a shared_ptr to any message class, a pointer, a reference, or nullptr) and a field index, which
// is always one of the message class's named constants (APMPBEvent::kName), never a bare number
// and never the wire tag.
//
// Getters answer copies and setters copy their argument, so a changed sub-message is stored back
// with NANOSetMessage or NANOSetArray. An absent singular field reads 0, false, 0.0 or none; no
// declared protobuf default is applied.
//
// Misuse changes nothing and answers the absent result, after a line on the system log:
//   - no message (nullptr): "ProtocolBuffer message hasn't been initialized. <Op> can't be
//     performed";
//   - an index outside the message's fields, a field of another kind than the accessor's, or a
//     sub-message of another message type than the field's: a "<Nano/Failure> ..." line, reported
//     through the message's runtime policy (NANORuntime.h).
// Which kinds each accessor takes:
//   NANOGetBool/NANOSetBool        singular bool
//   NANOGetInt32/NANOSetInt32      singular int32, uint32 and enum (the 32-bit pattern)
//   NANOGetInt64/NANOSetInt64      singular int64 and uint64 (the 64-bit pattern)
//   NANOGetDouble/NANOSetDouble    singular double
//   NANOGetString/NANOSetString    singular string (UTF-8); invalid UTF-8 reads as none
//   NANOGetBytes/NANOSetBytes      singular bytes
//   NANOGetMessage/NANOSetMessage  singular message
//   NANOGetArray/NANOSetArray      any repeated field; the element type T is bool, an integer
//                                  type, float, double, std::string, platform::Data or
//                                  std::shared_ptr<message class>
// Singular floats have no accessor: they are carried through decode, copy and encode only.
#ifndef NANO_NANOACCESSORS_H_
#define NANO_NANOACCESSORS_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "nano/NANOMessageBase.h"
#include "platform/foundation/object.h"
#include "platform/foundation/utf8.h"

// Any form in which a message is passed to an accessor.
class NANOMessageRef {
 public:
  NANOMessageRef(std::nullptr_t) : message_(nullptr) {}                   // NOLINT
  NANOMessageRef(const NANOMessageBase* message) : message_(message) {}   // NOLINT
  NANOMessageRef(const NANOMessageBase& message) : message_(&message) {}  // NOLINT
  template <class M, std::enable_if_t<std::is_base_of_v<NANOMessageBase, M>, int> = 0>
  NANOMessageRef(const std::shared_ptr<M>& message) : message_(message.get()) {}  // NOLINT

  const NANOMessageBase* get() const { return message_; }

 private:
  const NANOMessageBase* message_;
};

bool NANOHasField(NANOMessageRef message, int32_t index);
void NANOClearField(NANOMessageRef message, int32_t index);

bool NANOGetBool(NANOMessageRef message, int32_t index);
void NANOSetBool(NANOMessageRef message, int32_t index, bool value);
int32_t NANOGetInt32(NANOMessageRef message, int32_t index);
void NANOSetInt32(NANOMessageRef message, int32_t index, int32_t value);
int64_t NANOGetInt64(NANOMessageRef message, int32_t index);
void NANOSetInt64(NANOMessageRef message, int32_t index, int64_t value);
double NANOGetDouble(NANOMessageRef message, int32_t index);
void NANOSetDouble(NANOMessageRef message, int32_t index, double value);

std::optional<std::string> NANOGetString(NANOMessageRef message, int32_t index);
// None clears the field; an empty string is a present field of length 0.
void NANOSetString(NANOMessageRef message, int32_t index, std::optional<std::string_view> value);

std::optional<platform::Data> NANOGetBytes(NANOMessageRef message, int32_t index);
// None clears the field.
void NANOSetBytes(NANOMessageRef message, int32_t index, std::optional<std::string_view> value);
void NANOSetBytes(NANOMessageRef message, int32_t index, const platform::Data& value);

// A copy of the child as an M; null when absent or when the child is not an M.
template <class M>
std::shared_ptr<M> NANOGetMessage(NANOMessageRef message, int32_t index);
// Stores a copy of `value`, which must be of the field's message type; null clears the field.
void NANOSetMessage(NANOMessageRef message, int32_t index, NANOMessageRef value);

// The items in order. Empty for an empty field and after a failure (logged).
template <class T>
std::vector<T> NANOGetArray(NANOMessageRef message, int32_t index);
// Replaces the items with copies of `values`. Elements that do not fit the field's kind empty the
// field (a "<ERROR> Invalid object type..." line on standard output); message elements of another
// message type, or null, leave the field unchanged (a "<Nano/Failure>" line).
template <class T>
void NANOSetArray(NANOMessageRef message, int32_t index, const std::vector<T>& values);
// Empties the field.
void NANOSetArray(NANOMessageRef message, int32_t index, std::nullopt_t);

// ---- implementation ----

namespace nano_accessors {

// What kind of value an element type of NANOGetArray/NANOSetArray is.
enum class Category { kNumber, kString, kData, kMessage };

// Checks the message and the field for a repeated accessor; the field's kind word and header,
// or null after logging. `function` names the accessor.
struct RepeatedField {
  const NANOMessageBase* message = nullptr;
  uint32_t type = 0;
  NANOArray* header = nullptr;
};
bool repeatedField(NANOMessageRef message, int32_t index, bool forSet, RepeatedField* field);

// A number item as the platform number it stands for (by the field's kind word); false for a null
// item or an unknown kind (printed).
bool numberItem(uint32_t type, const void* item, platform::Number* number);

// Getter: visits the items that convert to `category` (message items only when their message is
// `element`); logs and visits nothing when the field's kind does not give that category.
void visitItems(NANOMessageRef message, int32_t index, Category category,
                const NANOMessageDescriptor* element,
                const std::function<void(const void* item, uint32_t type)>& visit);

// Setter: replaces the items. `make(i, type, slot)` stores element i into an empty item slot and
// answers false when it does not fit. `elementClass` names the elements' type for messages.
// For messages, `elementDescriptor(i)` answers element i's descriptor (null for a null element),
// checked against the field before anything changes.
void setItems(NANOMessageRef message, int32_t index, size_t count, Category category,
              const char* elementClass,
              const std::function<const NANOMessageDescriptor*(size_t i)>& elementDescriptor,
              const std::function<bool(size_t i, uint32_t type, void** slot)>& make);

// The child record of a singular message field (checked as NANOGetMessage checks); null when
// absent or after logging.
const MessageInfo* childRecord(NANOMessageRef message, int32_t index);

void storeNumber(uint32_t type, const platform::Number& number, void** slot);
void storeBytes(std::string_view bytes, void** slot);

template <class T>
struct IsMessagePointer : std::false_type {};
template <class M>
struct IsMessagePointer<std::shared_ptr<M>> : std::is_base_of<NANOMessageBase, M> {};

template <class T>
T numberAs(const platform::Number& number) {
  if constexpr (std::is_same_v<T, bool>) {
    return number.boolValue();
  } else if constexpr (std::is_floating_point_v<T>) {
    return static_cast<T>(number.doubleValue());
  } else if constexpr (std::is_signed_v<T>) {
    if (number.isFloating()) return static_cast<T>(number.int64Value());
    return static_cast<T>(number.kind() == platform::Number::Kind::kUInt64
                              ? static_cast<int64_t>(number.uint64Value())
                              : number.int64Value());
  } else {
    if (number.isFloating()) return static_cast<T>(number.uint64Value());
    return static_cast<T>(number.kind() == platform::Number::Kind::kInt64
                              ? static_cast<uint64_t>(number.int64Value())
                              : number.uint64Value());
  }
}

template <class T>
platform::Number numberFrom(T value) {
  if constexpr (std::is_same_v<T, bool>) {
    return platform::Number::boolean(value);
  } else if constexpr (std::is_floating_point_v<T>) {
    return platform::Number::floating(static_cast<double>(value));
  } else if constexpr (std::is_signed_v<T>) {
    return platform::Number::int64(static_cast<int64_t>(value));
  } else {
    return platform::Number::uint64(static_cast<uint64_t>(value));
  }
}

}  // namespace nano_accessors

template <class M>
std::shared_ptr<M> NANOGetMessage(NANOMessageRef message, int32_t index) {
  static_assert(std::is_base_of_v<NANOMessageBase, M>, "NANOGetMessage takes a message class");
  const MessageInfo* record = nano_accessors::childRecord(message, index);
  if (record == nullptr) return nullptr;
  return M::initWithMessageInfo(record);
}

template <class T>
std::vector<T> NANOGetArray(NANOMessageRef message, int32_t index) {
  using namespace nano_accessors;
  std::vector<T> result;
  if constexpr (IsMessagePointer<T>::value) {
    using M = typename T::element_type;
    visitItems(message, index, Category::kMessage, &M::kDescriptor,
               [&](const void* item, uint32_t) {
                 if (auto element = M::initWithMessageInfo(static_cast<const MessageInfo*>(item))) {
                   result.push_back(std::move(element));
                 }
               });
  } else if constexpr (std::is_same_v<T, std::string>) {
    visitItems(message, index, Category::kString, nullptr, [&](const void* item, uint32_t) {
      const auto* block = static_cast<const NANOArray*>(item);
      std::string_view text(static_cast<const char*>(block->data), block->count);
      if (platform::isValidUTF8(text)) result.emplace_back(text);
    });
  } else if constexpr (std::is_same_v<T, platform::Data>) {
    visitItems(message, index, Category::kData, nullptr, [&](const void* item, uint32_t) {
      const auto* block = static_cast<const NANOArray*>(item);
      const auto* bytes = static_cast<const uint8_t*>(block->data);
      result.emplace_back(bytes, bytes + block->count);
    });
  } else {
    static_assert(std::is_arithmetic_v<T>, "unsupported element type");
    visitItems(message, index, Category::kNumber, nullptr, [&](const void* item, uint32_t type) {
      platform::Number number;
      if (numberItem(type, item, &number)) result.push_back(numberAs<T>(number));
    });
  }
  return result;
}

template <class T>
void NANOSetArray(NANOMessageRef message, int32_t index, const std::vector<T>& values) {
  using namespace nano_accessors;
  if constexpr (IsMessagePointer<T>::value) {
    setItems(
        message, index, values.size(), Category::kMessage, "NANOMessageBase",
        [&](size_t i) -> const NANOMessageDescriptor* {
          return values[i] ? &values[i]->descriptor() : nullptr;
        },
        [&](size_t i, uint32_t, void** slot) {
          const auto& element = values[i];
          return NANOCopyMessageInfo(element->descriptor(), reinterpret_cast<MessageInfo**>(slot),
                                     element->messageInfo()) == 1;
        });
  } else if constexpr (std::is_same_v<T, std::string>) {
    setItems(message, index, values.size(), Category::kString, "NSString", nullptr,
             [&](size_t i, uint32_t, void** slot) {
               storeBytes(values[i], slot);
               return *slot != nullptr;
             });
  } else if constexpr (std::is_same_v<T, platform::Data>) {
    setItems(message, index, values.size(), Category::kData, "NSData", nullptr,
             [&](size_t i, uint32_t, void** slot) {
               storeBytes(std::string_view(reinterpret_cast<const char*>(values[i].data()),
                                           values[i].size()),
                          slot);
               return *slot != nullptr;
             });
  } else {
    static_assert(std::is_arithmetic_v<T>, "unsupported element type");
    setItems(message, index, values.size(), Category::kNumber, "NSNumber", nullptr,
             [&](size_t i, uint32_t type, void** slot) {
               storeNumber(type, numberFrom<T>(values[i]), slot);
               return *slot != nullptr;
             });
  }
}

#endif  // NANO_NANOACCESSORS_H_
