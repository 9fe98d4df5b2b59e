/*
 * Turns an opened URL's query and the extra launch parameters into a campaign attribution. The
 * query is split into a string map laid over the extra strings, tested for a required key or a
 * "zub_" key, renamed through the key table, then completed with the extra numbers, the click time
 * and the permission filter. From the finished parameter map it derives the event name, the event
 * time, an ad-campaign-info record when click data is present, and the "_vbraid" value. The lookup
 * and validity functions serve the attribution and can also be called alone. No state is shared
 * between calls.
 */
#include "measurement/reporters/APMCampaignParameters.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "measurement/base/NSDictionary+APMNSDictionaryQuery.h"
#include "measurement/messages/APMPBAdCampaignInfo.h"
#include "measurement/messages/APMPBDeepLinkZubParamsEntry.h"
#include "nano/NANOAccessors.h"
#include "platform/foundation/clock.h"

namespace {

// Query key on the left, event parameter name on the right. Lookup scans the table in this order,
// and a key absent here reaches the event only through the "zub_" prefix.
constexpr std::array<std::pair<std::string_view, std::string_view>, 19> kCampaignKeys = {{
    {"utm_campaign", "campaign"},
    {"utm_content", "content"},
    {"utm_medium", "medium"},
    {"utm_source", "source"},
    {"utm_term", "term"},
    {"utm_id", "campaign_id"},
    {"utm_creative_format", "creative_format"},
    {"utm_marketing_tactic", "marketing_tactic"},
    {"utm_source_platform", "source_platform"},
    {"cis", "_cis"},
    {"aclid", "aclid"},
    {"anid", "anid"},
    {"cp1", "cp1"},
    {"rclid", "rclid"},
    {"zub_source", "zub_source"},
    {"vclid", "vclid"},
    {"vbraid", "vbraid"},
    {"srsltid", "srsltid"},
    {"sfmc_id", "sfmc_id"},
}};

// Any one of these with a non-empty value makes the query a campaign, so "utm_content" or
// "utm_term" alone does not.
constexpr std::array<std::string_view, 9> kRequiredKeys = {"utm_campaign", "vclid",  "utm_medium",
                                                           "utm_source",   "vbraid", "utm_id",
                                                           "rclid",        "srsltid", "sfmc_id"};

// Removed when click identifiers may not be used.
constexpr std::array<std::string_view, 3> kPermissionClickIDs = {"vclid", "rclid", "srsltid"};
// Accepted only as strings.
constexpr std::array<std::string_view, 4> kClickIDs = {"vclid", "vbraid", "rclid", "srsltid"};

// rfind from position 0 matches only at the start, so "zub_x" passes and "ZUB_x" or "x_zub_" does
// not. The bare prefix "zub_" also passes.
bool hasZubPrefix(std::string_view name) { return name.rfind(kAPMCampaignZubPrefix, 0) == 0; }

bool isClickID(std::string_view name) {
  return std::find(kClickIDs.begin(), kClickIDs.end(), name) != kClickIDs.end();
}

// Null when the name is absent or its value is not a string. The pointer points into parameters
// and is valid only while that map is unchanged.
const std::string* stringValue(const platform::Dictionary& parameters, const std::string& name) {
  const auto it = parameters.find(name);
  return it == parameters.end() ? nullptr : it->second.asString();
}

// A parameter's text for the campaign record: a string itself, a number's text, else none.
std::optional<std::string> textOf(const platform::Object& value) {
  if (const auto* text = value.asString()) return *text;
  if (const auto* number = value.asNumber()) return number->stringValue();
  return std::nullopt;
}

}  // namespace

std::optional<std::string> APMCampaignParameterNameForQueryKey(std::string_view key) {
  for (const auto& [queryKey, name] : kCampaignKeys) {
    if (queryKey == key) return std::string(name);
  }
  return std::nullopt;
}

bool APMIsValidCampaignURLParamDictionary(const platform::Dictionary& parameters) {
  for (const auto key : kRequiredKeys) {
    const auto it = parameters.find(std::string(key));
    if (it == parameters.end()) continue;
    const auto* text = it->second.asString();
    // A string counts only when it is non-empty. A value of another kind counts unless it is null,
    // so "utm_source=" from a query never qualifies.
    if (text ? !text->empty() : !it->second.isNull()) return true;
  }
  for (const auto& [key, value] : parameters) {
    // Second pass: the prefix alone suffices, even with an empty value. "zub_x=" passes here and
    // then contributes no parameter in step 3.
    if (hasZubPrefix(key)) return true;
  }
  return false;
}

APMCampaignAttribution APMCampaignAttributionFromQuery(const std::optional<std::string>& query,
                                                       const std::optional<platform::Number>& clickTimestampMillis,
                                                       double eventTimestampInSeconds,
                                                       const platform::Dictionary& extraParameters,
                                                       int64_t firstOpenTimestampMillis, bool allowClickID) {
  APMCampaignAttribution result;
  // 1. Extra parameters by kind.
  platform::Dictionary strings;
  platform::Dictionary numbers;
  // Numbers named like a click identifier are dropped here, so a numeric "vclid" never reaches the
  // event or the record, whatever allowClickID is. Values that are neither strings nor numbers are
  // dropped too.
  for (const auto& [name, value] : extraParameters) {
    if (value.isString()) {
      strings[name] = value;
    } else if (value.isNumber() && !isClickID(name)) {
      numbers[name] = value;
    }
  }
  // 2. The query on top of the extra strings.
  platform::Dictionary merged = std::move(strings);
  if (query) {
    // Assignment, not insertion, so a query key overwrites an extra string of the same key. For
    // example, extra "cis"="ddp" with query "cis=query" gives "query".
    for (auto& [key, value] : apm_dictionaryWithHttpArgumentsString(*query)) merged[key] = std::move(value);
  }
  // Copied before the empty and validity checks so that an invalid outcome still carries the map
  // that was tested.
  result.mergedParameters = merged;
  // With no query and no extra strings the outcome stays kEmptyQuery. Extra numbers alone never
  // make a campaign.
  if (merged.empty()) return result;
  if (!APMIsValidCampaignURLParamDictionary(merged)) {
    result.outcome = APMCampaignOutcome::kInvalid;
    return result;
  }
  result.outcome = APMCampaignOutcome::kAttributed;

  // 3. Known keys under their parameter names, "zub_" keys under their own.
  platform::Dictionary parameters;
  for (const auto& [key, value] : merged) {
    const auto* text = value.asString();
    // Empty strings are skipped, so a key that passed validity only by its prefix can still leave
    // no parameter.
    if (!text || text->empty()) continue;
    if (const auto name = APMCampaignParameterNameForQueryKey(key)) {
      parameters[*name] = value;
    } else if (hasZubPrefix(key)) {
      parameters[key] = value;
    }
  }
  // 4. Numbers replace parameters of the same name; then the click time.
  for (const auto& [name, value] : numbers) parameters[name] = value;
  if (clickTimestampMillis) parameters["click_timestamp"] = platform::Object(*clickTimestampMillis);
  // 5. Click identifiers, once everything is merged.
  if (!allowClickID) {
    // Done last so that neither the query nor the extras can restore these. "vbraid" is not in
    // this list and survives without permission.
    for (const auto name : kPermissionClickIDs) parameters.erase(std::string(name));
  }

  // First open is in milliseconds and the event time in seconds: first open 2000250 with event
  // 1000.5 gives 2000.25.
  result.eventTimestamp = std::max(static_cast<double>(firstOpenTimestampMillis) / 1000.0, eventTimestampInSeconds);
  const auto cc = parameters.find("_cc");
  // Only the number 1 selects the other name; 3600000 or the string "1" keep "_cmp".
  const bool isCC = cc != parameters.end() && cc->second.isNumber() && *cc->second.asNumber() == platform::Number::int64(1);
  result.eventName = isCC ? kAPMCampaignEventNameCC : kAPMCampaignEventName;

  // 6. The campaign record.
  std::vector<std::shared_ptr<APMPBDeepLinkZubParamsEntry>> entries;
  // Entries follow the iteration order of parameters. A "zub_" number becomes its text, so 5 gives
  // "5".
  for (const auto& [name, value] : parameters) {
    if (!hasZubPrefix(name)) continue;
    const auto text = textOf(value);
    if (!text) continue;
    auto entry = std::make_shared<APMPBDeepLinkZubParamsEntry>();
    NANOSetString(entry, APMPBDeepLinkZubParamsEntry::kKey, name);
    NANOSetString(entry, APMPBDeepLinkZubParamsEntry::kValue, *text);
    entries.push_back(std::move(entry));
  }
  // Read after the permission step, so a removed "vclid" never reaches the record.
  const auto* vclid = stringValue(parameters, "vclid");
  const auto* vbraid = stringValue(parameters, "vbraid");
  if (vclid || vbraid || !entries.empty()) {
    auto info = std::make_shared<APMPBAdCampaignInfo>();
    // The event time in milliseconds: 2000.25 s is stored as 2000250.
    NANOSetInt64(info, APMPBAdCampaignInfo::kTimestamp, platform::millisecondsFromSeconds(result.eventTimestamp));
    if (vclid) NANOSetString(info, APMPBAdCampaignInfo::kVclid, *vclid);
    if (vbraid) NANOSetString(info, APMPBAdCampaignInfo::kVbraid, *vbraid);
    if (const auto it = parameters.find("zub_source"); it != parameters.end()) {
      if (const auto text = textOf(it->second)) NANOSetString(info, APMPBAdCampaignInfo::kZubSource, *text);
    }
    if (!entries.empty()) NANOSetArray(info, APMPBAdCampaignInfo::kDeepLinkZubParams, entries);
    result.campaignInfo = std::move(info);
  }
  // Copied before parameters is moved below, because vbraid points into that map. An empty string
  // writes no value.
  if (vbraid && !vbraid->empty()) result.vbraid = *vbraid;
  result.eventParameters = std::move(parameters);
  return result;
}
