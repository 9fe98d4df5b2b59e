/*
 * Builds the immutable record of one stored user-property filter; with the constructor private,
 * initWithAudienceID is the only way to make one, and callers read its shared pointer to const
 * through the APMAudienceFilter overrides.
 */
#include "measurement/storage/APMPropertyFilter.h"

#include <utility>

// The list follows declaration order, flags first, which is the order C++ initialises members in
// whatever the list says.
APMPropertyFilter::APMPropertyFilter(int32_t audienceID, int32_t filterID, std::string propertyName,
                                     platform::Data data, bool sessionScoped, bool dynamic, bool sequence)
    : sessionScoped_(sessionScoped),
      dynamic_(dynamic),
      sequence_(sequence),
      audienceID_(audienceID),
      filterID_(filterID),
      propertyName_(std::move(propertyName)),
      data_(std::move(data)) {}

std::shared_ptr<const APMPropertyFilter> APMPropertyFilter::initWithAudienceID(int32_t audienceID, int32_t filterID,
                                                                              std::string propertyName,
                                                                              platform::Data data, bool sessionScoped,
                                                                              bool dynamic, bool sequence) {
  // Plain new, since make_shared could not reach the private constructor.
  return std::shared_ptr<const APMPropertyFilter>(new APMPropertyFilter(
      audienceID, filterID, std::move(propertyName), std::move(data), sessionScoped, dynamic, sequence));
}
