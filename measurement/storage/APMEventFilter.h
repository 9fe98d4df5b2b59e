// APMEventFilter: one stored event filter of an audience, a row of the event_filters table: the
// audience and filter IDs, the internal event name the filter listens to, the serialised
// APMPBEventFilter message and its three flags. Immutable once made; may be read from any thread.
#ifndef MEASUREMENT_STORAGE_APMEVENTFILTER_H_
#define MEASUREMENT_STORAGE_APMEVENTFILTER_H_

#include <cstdint>
#include <memory>
#include <string>

#include "measurement/storage/APMAudienceFilter.h"
#include "platform/foundation/object.h"

class APMEventFilter final : public APMAudienceFilter {
 public:
  static std::shared_ptr<const APMEventFilter> initWithAudienceID(int32_t audienceID, int32_t filterID,
                                                                  std::string eventName, platform::Data data,
                                                                  bool sessionScoped, bool dynamic, bool sequence);

  int32_t audienceID() const override { return audienceID_; }
  int32_t filterID() const override { return filterID_; }
  const std::string& eventName() const { return eventName_; }
  // The serialised APMPBEventFilter.
  const platform::Data& data() const { return data_; }
  bool isSessionScoped() const override { return sessionScoped_; }
  bool isDynamic() const override { return dynamic_; }
  bool isSequence() const override { return sequence_; }

 private:
  APMEventFilter(int32_t audienceID, int32_t filterID, std::string eventName, platform::Data data, bool sessionScoped,
                 bool dynamic, bool sequence);

  const bool sessionScoped_;
  const bool dynamic_;
  const bool sequence_;
  const int32_t audienceID_;
  const int32_t filterID_;
  const std::string eventName_;
  const platform::Data data_;
};

#endif  // MEASUREMENT_STORAGE_APMEVENTFILTER_H_
