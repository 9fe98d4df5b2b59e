/*
 * Builds the immutable stored results of one audience; the constructor is private, so
 * initWithAudienceID is the only way to make one.
 */
#include "measurement/storage/APMFilterResult.h"

#include <utility>

APMFilterResult::APMFilterResult(int32_t audienceID, std::optional<platform::Data> currentResults,
                                 std::optional<platform::Data> previousResults)
    : audienceID_(audienceID), currentResults_(std::move(currentResults)), previousResults_(std::move(previousResults)) {}

std::shared_ptr<const APMFilterResult> APMFilterResult::initWithAudienceID(
    int32_t audienceID, std::optional<platform::Data> currentResults, std::optional<platform::Data> previousResults) {
  // Plain new, because make_shared could not reach the private constructor.
  return std::shared_ptr<const APMFilterResult>(
      new APMFilterResult(audienceID, std::move(currentResults), std::move(previousResults)));
}
