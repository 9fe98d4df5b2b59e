/*
 * Builds the deferred deep-link request URL from a request's fields, and accepts an answer only
 * when its JSON object holds a "deeplink" string that parses as a URL. The URL is assembled by
 * appending query items in a fixed order, then parsed once before it is returned. The answer is
 * checked in stages, and the first stage that fails ends the check.
 */
#include "measurement/reporters/APMDeferredDeepLink.h"

#include <string_view>

#include "measurement/base/APMMonitor.h"
#include "platform/core/deployment.h"
#include "platform/foundation/json.h"
#include "platform/foundation/url.h"

namespace {

std::string encoded(std::string_view value) {
  // Encodes with the query-item character set, so "&" and "=" in a value become "%26" and "%3D"
  // and cannot start a new item.
  return platform::percentEncode(value, platform::URLQueryItemAllowedCharacterSet());
}

}  // namespace

std::optional<std::string> APMDeferredDeepLinkRequestURL(const APMDeferredDeepLinkRequest& request) {
  std::string url = std::string(platform::deployment::kDeploymentScheme) + "://" +
                    platform::deployment::kAdServicesHost + kAPMDeferredDeepLinkPath;
  url += "?sdk_version=" + std::to_string(request.libraryVersion);
  url += "&rdid=" + encoded(request.advertisingID);
  url += "&id_type=idfa";
  url += "&bundleid=" + encoded(request.bundleID);
  url += "&retry=" + std::to_string(request.retryCount);
  if (request.testLink) url += "&ddl_test=1";
  // An empty string is treated like none.
  if (request.consentSignals && !request.consentSignals->empty()) url += "&vcs=" + encoded(*request.consentSignals);
  url += std::string("&dma=") + (request.dmaRegion ? "1" : "0");
  // Denial sends "-" whether or not dmaRegion is set, and it takes precedence over any services.
  if (request.adUserDataDenied) {
    url += "&dma_cps=-";
  } else if (request.dmaRegion && !request.corePlatformServices.empty()) {
    // A set iterates in ascending order.
    std::string joined;
    // Joined without a separator: {"zeta","alpha","mu"} becomes "alphamuzeta".
    for (const auto& service : request.corePlatformServices) joined += service;
    url += "&dma_cps=" + encoded(joined);
  }
  // The item is inverted: any non-zero value sends "npa=0" and zero sends "npa=1".
  if (request.adPersonalization) url += std::string("&npa=") + (*request.adPersonalization ? "0" : "1");
  if (!platform::URL::parse(url)) return std::nullopt;
  return url;
}

std::optional<platform::Dictionary> APMDeferredDeepLinkInfoFromResponseData(const platform::Data& data) {
  if (data.empty()) {
    APMLog(8, kAPMDeferredDeepLinkCodeEmptyResponse, "Deferred Deep Link response is empty");
    return std::nullopt;
  }
  platform::Error error;
  const auto object = platform::objectFromJSON(
      std::string_view(reinterpret_cast<const char*>(data.data()), data.size()), &error);
  if (!object) {
    APMLog(1, kAPMDeferredDeepLinkCodeBadJSON, "Failed to parse Deferred Deep Link from JSON. Error",
           error.toObject());
    return std::nullopt;
  }
  const auto* dictionary = object->asDictionary();
  // A JSON array or scalar is refused without a log line.
  if (!dictionary) return std::nullopt;
  const auto link = dictionary->find("deeplink");
  if (link == dictionary->end() || !link->second.isString()) return std::nullopt;
  const auto& text = *link->second.asString();
  if (text.empty() || !platform::URL::parse(text)) return std::nullopt;
  // The whole object is returned, so "vclid", "vbraid" and any other keys reach the caller
  // unchecked.
  return *dictionary;
}
