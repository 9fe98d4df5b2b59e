// Campaign parameters of an opened URL: which query keys become parameters of the campaign event
// "_cmp" (or "_cmpx"), which click data goes into the ad-campaign-info record of the upload
// bundles, and when the user property "_vbraid" is written.
//
// The query is read as an HTTP argument string (split at "&", each piece cut at its first "=",
// "+" as a space, then percent-decoding, a failed decoding giving the empty string; the first
// occurrence of a key wins). Extra parameters handed in with the URL (a stored launch link's
// "_cc", a deferred deep link's "cis", "vclid", "vbraid") are merged under the query: strings
// join the map the query is read into (a query key replaces one of them), numbers are added to
// the event's parameters afterwards under their own names, other values are dropped.
//
// Click identifiers ("vclid", "vbraid", "rclid", "srsltid") count only as strings: a number
// under one of those names is dropped wherever it came from. "vclid", "rclid" and "srsltid" are
// removed after everything is merged when the caller may not use click identifiers, so no extra
// parameter brings one back.
//
// Pure functions; any thread.
#ifndef MEASUREMENT_REPORTERS_APMCAMPAIGNPARAMETERS_H_
#define MEASUREMENT_REPORTERS_APMCAMPAIGNPARAMETERS_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/object.h"

class APMPBAdCampaignInfo;

inline constexpr const char* kAPMCampaignEventName = "_cmp";
inline constexpr const char* kAPMCampaignEventNameCC = "_cmpx";
inline constexpr const char* kAPMVBRAIDUserPropertyName = "_vbraid";
inline constexpr const char* kAPMCampaignZubPrefix = "zub_";

// The event parameter name of a campaign query key (the 19 keys of the table), none for others.
std::optional<std::string> APMCampaignParameterNameForQueryKey(std::string_view key);
// YES when a required key ("utm_campaign", "vclid", "utm_medium", "utm_source", "vbraid",
// "utm_id", "rclid", "srsltid", "sfmc_id") has a non-empty value, else when any key begins with
// "zub_" (whatever its value).
bool APMIsValidCampaignURLParamDictionary(const platform::Dictionary& parameters);

enum class APMCampaignOutcome {
  kEmptyQuery,  // no query and no extra string parameter: nothing to attribute
  kInvalid,     // no required key: nothing to attribute
  kAttributed,
};

struct APMCampaignAttribution {
  APMCampaignOutcome outcome = APMCampaignOutcome::kEmptyQuery;
  // The merged string map the validity test saw (for the log line of an invalid campaign).
  platform::Dictionary mergedParameters;
  // kAttributed only:
  std::string eventName;
  platform::Dictionary eventParameters;
  // Seconds: the later of the first-open time and the given event time.
  double eventTimestamp = 0;
  // The record to store, null when the campaign carries no click data ("vclid", "vbraid", a
  // "zub_" parameter).
  std::shared_ptr<APMPBAdCampaignInfo> campaignInfo;
  // The value of "_vbraid" to write, none when "vbraid" is not a non-empty string.
  std::optional<std::string> vbraid;
};

// `query`: the URL's percent-encoded query (none: no query). `clickTimestampMillis` is added as
// "click_timestamp" unchanged. `firstOpenTimestampMillis`: 0 when none is stored.
APMCampaignAttribution APMCampaignAttributionFromQuery(const std::optional<std::string>& query,
                                                       const std::optional<platform::Number>& clickTimestampMillis,
                                                       double eventTimestampInSeconds,
                                                       const platform::Dictionary& extraParameters,
                                                       int64_t firstOpenTimestampMillis, bool allowClickID);

#endif  // MEASUREMENT_REPORTERS_APMCAMPAIGNPARAMETERS_H_
