// NANOMessageBase: what every protobuf message class is. An object owns exactly one MessageInfo
// record (NANORuntime.h) for its whole life and frees it when it goes; fields change only through
// the NANO accessors (NANOAccessors.h), by field index. Objects are held by std::shared_ptr;
// a null pointer is "no message".
//
// NANOMessage<Derived> gives a message class its factories:
//   initWithMessageInfo(record)  a deep copy of a record of this message (null: an empty message);
//                                null when the record belongs to another message
//   initWithBuffer(bytes)        the message decoded from its serialised form; null (after the
//                                runtime printed why) when the bytes do not decode. No bytes give
//                                an empty message.
//   std::make_shared<Derived>()  an empty message
// and protoBuffer() serialises it (fields in tag order, deterministic: equal values give equal
// bytes); none when a field cannot be encoded. An empty message serialises to zero bytes.
//
// A message class (generated from its .proto entry by nano_messages.py):
//
//   class APMPBEvent final : public NANOMessage<APMPBEvent> {
//    public:
//     using NANOMessage::NANOMessage;
//     enum Field : int32_t { kParams = 0, kName = 1, ... };   // field indexes
//     static const NANOMessageDescriptor kDescriptor;
//   };
//
// A message object is used by one thread or serial queue at a time.
#ifndef NANO_NANOMESSAGEBASE_H_
#define NANO_NANOMESSAGEBASE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "nano/NANORuntime.h"
#include "platform/foundation/object.h"

// Only the runtime makes message objects over records it made.
class NANORecordKey {
 private:
  NANORecordKey() = default;
  friend class NANOMessageBase;
  template <class Derived>
  friend class NANOMessage;
};

class NANOMessageBase {
 public:
  virtual ~NANOMessageBase();
  NANOMessageBase(const NANOMessageBase&) = delete;
  NANOMessageBase& operator=(const NANOMessageBase&) = delete;

  const NANOMessageDescriptor& descriptor() const { return *descriptor_; }
  // The message name ("Event"), the same pointer as the record's name.
  const char* messageID() const { return descriptor_->name(); }
  // The record; never null for a live object. Fields change only through the accessors.
  MessageInfo* messageInfo() const { return messageInfo_; }

  // The serialised message, or none when it cannot be encoded.
  std::optional<platform::Data> protoBuffer() const;

 protected:
  // Takes over `record` (made for `descriptor`); a null record makes an empty one.
  NANOMessageBase(const NANOMessageDescriptor& descriptor, MessageInfo* record);

  static NANORecordKey key() { return NANORecordKey(); }
  // A deep copy of `source` for this descriptor, null when `source` belongs to another message or
  // the copy fails. A null `source` gives a new empty record.
  static MessageInfo* copyRecord(const NANOMessageDescriptor& descriptor, const MessageInfo* source);
  // A record decoded from the bytes, null after a failure.
  static MessageInfo* decodeRecord(const NANOMessageDescriptor& descriptor, const uint8_t* bytes,
                                   size_t length);

 private:
  const NANOMessageDescriptor* descriptor_;
  MessageInfo* messageInfo_;
};

template <class Derived>
class NANOMessage : public NANOMessageBase {
 public:
  // An empty message.
  NANOMessage() : NANOMessageBase(Derived::kDescriptor, nullptr) {}
  // Takes over a record the runtime made for this message.
  NANOMessage(NANORecordKey, MessageInfo* record) : NANOMessageBase(Derived::kDescriptor, record) {}

  static std::shared_ptr<Derived> initWithMessageInfo(const MessageInfo* record) {
    MessageInfo* copy = copyRecord(Derived::kDescriptor, record);
    if (copy == nullptr) return nullptr;
    return std::make_shared<Derived>(key(), copy);
  }

  static std::shared_ptr<Derived> initWithBuffer(const uint8_t* bytes, size_t length) {
    MessageInfo* record = decodeRecord(Derived::kDescriptor, bytes, length);
    if (record == nullptr) return nullptr;
    return std::make_shared<Derived>(key(), record);
  }
  static std::shared_ptr<Derived> initWithBuffer(const platform::Data& data) {
    return initWithBuffer(data.data(), data.size());
  }
  static std::shared_ptr<Derived> initWithBuffer(std::string_view bytes) {
    return initWithBuffer(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
};

#endif  // NANO_NANOMESSAGEBASE_H_
