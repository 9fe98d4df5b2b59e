// APMFilterResult: the stored evaluation results of one audience, a row of the
// audience_filter_values table: the audience ID, the serialised APMPBResultData of the current
// evaluation and, when there is one, that of the previous evaluation (the one last reported).
// Immutable once made; may be read from any thread.
#ifndef MEASUREMENT_STORAGE_APMFILTERRESULT_H_
#define MEASUREMENT_STORAGE_APMFILTERRESULT_H_

#include <cstdint>
#include <memory>
#include <optional>

#include "platform/foundation/object.h"

class APMFilterResult {
 public:
  static std::shared_ptr<const APMFilterResult> initWithAudienceID(int32_t audienceID,
                                                                   std::optional<platform::Data> currentResults,
                                                                   std::optional<platform::Data> previousResults);

  int32_t audienceID() const { return audienceID_; }
  // Serialised APMPBResultData; none when the row holds none.
  const std::optional<platform::Data>& currentResults() const { return currentResults_; }
  const std::optional<platform::Data>& previousResults() const { return previousResults_; }

 private:
  APMFilterResult(int32_t audienceID, std::optional<platform::Data> currentResults,
                  std::optional<platform::Data> previousResults);

  const int32_t audienceID_;
  const std::optional<platform::Data> currentResults_;
  const std::optional<platform::Data> previousResults_;
};

#endif  // MEASUREMENT_STORAGE_APMFILTERRESULT_H_
