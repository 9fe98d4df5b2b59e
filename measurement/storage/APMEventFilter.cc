/*
 * Builds immutable event filters that are handed out only as shared pointers to const, because the
 * constructor is private.
 */
#include "measurement/storage/APMEventFilter.h"

#include <utility>

// The members are initialised in their declared order, flags first; the name and serialised data
// are moved in, not copied.
APMEventFilter::APMEventFilter(int32_t audienceID, int32_t filterID, std::string eventName, platform::Data data,
                               bool sessionScoped, bool dynamic, bool sequence)
    : sessionScoped_(sessionScoped),
      dynamic_(dynamic),
      sequence_(sequence),
      audienceID_(audienceID),
      filterID_(filterID),
      eventName_(std::move(eventName)),
      data_(std::move(data)) {}

std::shared_ptr<const APMEventFilter> APMEventFilter::initWithAudienceID(int32_t audienceID, int32_t filterID,
                                                                        std::string eventName, platform::Data data,
                                                                        bool sessionScoped, bool dynamic,
                                                                        bool sequence) {
  // std::make_shared cannot reach the private constructor, so the object from new is wrapped
  // directly.
  return std::shared_ptr<const APMEventFilter>(new APMEventFilter(audienceID, filterID, std::move(eventName),
                                                                  std::move(data), sessionScoped, dynamic, sequence));
}
