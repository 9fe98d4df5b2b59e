// The deferred deep-link exchange with the ad-services host: the request URL and the reading of
// its answer. Once per install the engine asks whether the user clicked a link before installing
// the app; the answer is a JSON object whose "deeplink" holds that link (and "timestamp",
// "vclid", "vbraid" beside it).
//
// Every value put into the request URL is percent-encoded as one query value (server-supplied
// consent strings included), so no value can add or change a query item.
//
// Pure functions (the answer's log lines go through the monitor); any thread.
#ifndef MEASUREMENT_REPORTERS_APMDEFERREDDEEPLINK_H_
#define MEASUREMENT_REPORTERS_APMDEFERREDDEEPLINK_H_

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "platform/foundation/object.h"

inline constexpr const char* kAPMDeferredDeepLinkPath = "/pagead/conversion/app/deeplink";
// Launch argument that asks the ad network for a test link (not in App Store installs).
inline constexpr const char* kAPMDeferredDeepLinkTestArgument = "-DebugDeferredDeepLink";
// Info.plist switch that the app sets to ask for deferred deep links.
inline constexpr const char* kAPMDeferredDeepLinkPlistKey = "VORLIX_ANALYTICS_DEFERRED_DEEP_LINK_ENABLED";

enum APMDeferredDeepLinkMessageCode : int64_t {
  kAPMDeferredDeepLinkCodeEmptyResponse = 23201,
  kAPMDeferredDeepLinkCodeBadJSON = 23202,
};

struct APMDeferredDeepLinkRequest {
  int64_t libraryVersion = 0;
  std::string advertisingID;
  std::string bundleID;
  int64_t retryCount = 0;
  bool testLink = false;
  // None (or empty): no "vcs" item.
  std::optional<std::string> consentSignals;
  bool dmaRegion = false;
  bool adUserDataDenied = false;
  std::set<std::string> corePlatformServices;
  // 1 granted, 0 denied, none unknown (no "npa" item).
  std::optional<int64_t> adPersonalization;
};

// "https://<ad-services host>/pagead/conversion/app/deeplink?sdk_version=...&rdid=...&id_type=idfa
// &bundleid=...&retry=...[&ddl_test=1][&vcs=...]&dma=0|1[&dma_cps=...][&npa=0|1]"; none when the
// result is no URL.
std::optional<std::string> APMDeferredDeepLinkRequestURL(const APMDeferredDeepLinkRequest& request);

// The answer's object when its "deeplink" is a string that forms a URL; none otherwise. Empty data
// logs 23201 (level 8), text that is not JSON 23202 (level 1); any other refusal is silent.
std::optional<platform::Dictionary> APMDeferredDeepLinkInfoFromResponseData(const platform::Data& data);

#endif  // MEASUREMENT_REPORTERS_APMDEFERREDDEEPLINK_H_
