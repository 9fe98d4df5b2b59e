/*
 * Makes stored raw-event records in two ways. initWithRawEvent makes them one at a time and
 * refuses a null event or a negative row ID with a logged warning. Block makes them in bulk: it
 * keeps them in one pre-reserved vector and hands out aliasing shared pointers into it. Both ways
 * build through the PassKey constructor, which is public only so that emplace_back and make_shared
 * can reach it.
 */
#include "measurement/storage/APMRawEventData.h"

#include <utility>

#include "measurement/base/APMMonitor.h"
#include "measurement/storage/APMEvent.h"

APMRawEventData::APMRawEventData(PassKey, std::shared_ptr<APMEvent> rawEvent, int64_t rowID,
                                 int64_t metadataFingerprint)
    : rawEvent_(std::move(rawEvent)), rowID_(rowID), metadataFingerprint_(metadataFingerprint) {}

const std::string_view* APMRawEventData::encodedParamsIfUnchanged(const APMEvent& event) const {
  // This compares identity, not equality: a distinct event with the same contents, such as a copy,
  // gets null.
  if (&event != rawEvent_.get()) return nullptr;
  return event.storedParametersIfUnchanged();
}

std::shared_ptr<const APMRawEventData> APMRawEventData::initWithRawEvent(std::shared_ptr<APMEvent> rawEvent,
                                                                         int64_t rowID, int64_t metadataFingerprint) {
  const auto& monitor = APMMonitor::sharedMonitor();
  if (!rawEvent) {
    // Without a monitor the refusal is silent but still returns null.
    if (monitor) {
      monitor->logWithLevel(4, kAPMRawEventDataCodeInvalidEvent,
                            "Failed to create raw event data. Received invalid raw event.");
    }
    return nullptr;
  }
  if (rowID < 0) {
    if (monitor) {
      monitor->logWithLevel(4, kAPMRawEventDataCodeInvalidRowID,
                            "Failed to create raw event data. Received invalid row ID. Row ID",
                            platform::Object::integer(rowID));
    }
    return nullptr;
  }
  return std::make_shared<const APMRawEventData>(PassKey{}, std::move(rawEvent), rowID, metadataFingerprint);
}

APMRawEventData::Block::Block(size_t capacity)
    : capacity_(capacity), items_(std::make_shared<std::vector<APMRawEventData>>()) {
  // Reserving once means emplace_back never reallocates below capacity, so pointers already handed
  // out stay valid.
  items_->reserve(capacity);
}

std::shared_ptr<const APMRawEventData> APMRawEventData::Block::add(std::shared_ptr<APMEvent> rawEvent, int64_t rowID,
                                                                   int64_t metadataFingerprint) {
  // Refusals are logged by initWithRawEvent; a full block must not grow (its entries would move).
  if (!rawEvent || rowID < 0 || items_->size() >= capacity_) {
    // With capacity 2, the third add lands here and is allocated alone.
    return initWithRawEvent(std::move(rawEvent), rowID, metadataFingerprint);
  }
  const APMRawEventData& item = items_->emplace_back(PassKey{}, std::move(rawEvent), rowID, metadataFingerprint);
  // Shares the block's ownership and points at the item.
  return std::shared_ptr<const APMRawEventData>(items_, &item);
}
