#include "measurement/storage/APMRawEventData.h"

#include <utility>

#include "measurement/base/APMMonitor.h"
#include "measurement/storage/APMEvent.h"
#include "measurement/storage/APMEventParameters.h"

APMRawEventData::APMRawEventData(PassKey, std::shared_ptr<APMEvent> rawEvent, int64_t rowID,
                                 int64_t metadataFingerprint, std::optional<std::string> encodedParams)
    : rawEvent_(std::move(rawEvent)),
      rowID_(rowID),
      metadataFingerprint_(metadataFingerprint),
      encodedParams_(std::move(encodedParams)),
      parameterCount_(rawEvent_ ? rawEvent_->parameters().size() : 0) {}

const std::string* APMRawEventData::encodedParamsIfUnchanged(const APMEvent& event) const {
  if (!encodedParams_ || &event != rawEvent_.get()) return nullptr;
  const platform::Dictionary& parameters = event.parameters();
  // The engine changes a read event only through its flag setters, which add or remove "_c" and
  // "_r" (and "_err" beside "_c").
  if (parameters.size() != parameterCount_ || parameters.count(kAPMParameterConversion) ||
      parameters.count(kAPMParameterRealtime)) {
    return nullptr;
  }
  return &*encodedParams_;
}

std::shared_ptr<const APMRawEventData> APMRawEventData::initWithRawEvent(std::shared_ptr<APMEvent> rawEvent,
                                                                         int64_t rowID, int64_t metadataFingerprint) {
  return initWithRawEvent(std::move(rawEvent), rowID, metadataFingerprint, std::nullopt);
}

std::shared_ptr<const APMRawEventData> APMRawEventData::initWithRawEvent(std::shared_ptr<APMEvent> rawEvent,
                                                                         int64_t rowID, int64_t metadataFingerprint,
                                                                         std::optional<std::string> encodedParams) {
  const auto& monitor = APMMonitor::sharedMonitor();
  if (!rawEvent) {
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
  return std::make_shared<const APMRawEventData>(PassKey{}, std::move(rawEvent), rowID, metadataFingerprint,
                                                 std::move(encodedParams));
}
