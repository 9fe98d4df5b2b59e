// APMPropertyFilter: one stored user-property filter of an audience, a row of the
// property_filters table: the audience and filter IDs, the internal user-property name the filter
// looks at, the serialised APMPBPropertyFilter message and its three flags. Immutable once made;
// may be read from any thread.
#ifndef MEASUREMENT_STORAGE_APMPROPERTYFILTER_H_
#define MEASUREMENT_STORAGE_APMPROPERTYFILTER_H_

#include <cstdint>
#include <memory>
#include <string>

#include "measurement/storage/APMAudienceFilter.h"
#include "platform/foundation/object.h"

class APMPropertyFilter final : public APMAudienceFilter {
 public:
  static std::shared_ptr<const APMPropertyFilter> initWithAudienceID(int32_t audienceID, int32_t filterID,
                                                                     std::string propertyName, platform::Data data,
                                                                     bool sessionScoped, bool dynamic, bool sequence);

  int32_t audienceID() const override { return audienceID_; }
  int32_t filterID() const override { return filterID_; }
  const std::string& propertyName() const { return propertyName_; }
  // The serialised APMPBPropertyFilter.
  const platform::Data& data() const { return data_; }
  bool isSessionScoped() const override { return sessionScoped_; }
  bool isDynamic() const override { return dynamic_; }
  bool isSequence() const override { return sequence_; }

 private:
  APMPropertyFilter(int32_t audienceID, int32_t filterID, std::string propertyName, platform::Data data,
                    bool sessionScoped, bool dynamic, bool sequence);

  const bool sessionScoped_;
  const bool dynamic_;
  const bool sequence_;
  const int32_t audienceID_;
  const int32_t filterID_;
  const std::string propertyName_;
  const platform::Data data_;
};

#endif  // MEASUREMENT_STORAGE_APMPROPERTYFILTER_H_
