// APMAudienceFilter: what both stored audience filter rows (APMEventFilter, APMPropertyFilter)
// answer to the audience evaluation: which audience and filter they belong to and the three flags
// that decide how a match is kept (for the session only, as a dynamic timestamp, or as a sequence
// step).
#ifndef MEASUREMENT_STORAGE_APMAUDIENCEFILTER_H_
#define MEASUREMENT_STORAGE_APMAUDIENCEFILTER_H_

#include <cstdint>

class APMAudienceFilter {
 public:
  virtual ~APMAudienceFilter() = default;

  virtual int32_t audienceID() const = 0;
  virtual int32_t filterID() const = 0;
  virtual bool isSessionScoped() const = 0;
  virtual bool isDynamic() const = 0;
  virtual bool isSequence() const = 0;
};

#endif  // MEASUREMENT_STORAGE_APMAUDIENCEFILTER_H_
