/*
 * Builds the base of every message object: the constructor adopts a given record or makes an empty
 * one, and the destructor frees it with the same descriptor. The static helpers copy or decode
 * records for the NANOMessage factories.
 */
#include "nano/NANOMessageBase.h"

#include <cstdlib>
#include <cstring>

#include "nano/NANOInternal.h"

NANOMessageBase::NANOMessageBase(const NANOMessageDescriptor& descriptor, MessageInfo* record)
    : descriptor_(&descriptor), messageInfo_(record) {
  if (messageInfo_ == nullptr) {
    messageInfo_ = NANONewMessageInfo(descriptor);
    // A live object must always hold a record, so a failed allocation aborts instead of leaving
    // the record null.
    if (messageInfo_ == nullptr) abort();  // out of memory
  }
}

NANOMessageBase::~NANOMessageBase() {
  if (messageInfo_ != nullptr) NANOFreeMessageInfo(*descriptor_, messageInfo_);
}

std::optional<platform::Data> NANOMessageBase::protoBuffer() const {
  platform::Data bytes;
  if (NANOEncodeMessageInfo(*descriptor_, messageInfo_, &bytes) < 0) return std::nullopt;
  return bytes;
}

MessageInfo* NANOMessageBase::copyRecord(const NANOMessageDescriptor& descriptor,
                                         const MessageInfo* source) {
  if (source == nullptr) return NANONewMessageInfo(descriptor);
  // Names are compared by content, so a record of another message, or one without a name, is
  // refused.
  if (source->name == nullptr || strcmp(source->name, descriptor.name()) != 0) return nullptr;
  MessageInfo* copy = nullptr;
  if (NANOCopyMessageInfo(descriptor, &copy, source) != 1) {
    // The copy may already be partly allocated when it fails, so it is freed here before returning
    // null.
    NANOFreeMessageInfo(descriptor, copy);
    return nullptr;
  }
  return copy;
}

MessageInfo* NANOMessageBase::decodeRecord(const NANOMessageDescriptor& descriptor,
                                           const uint8_t* bytes, size_t length) {
  return nano_internal::decodeNewRecord(descriptor, bytes, length);
}
