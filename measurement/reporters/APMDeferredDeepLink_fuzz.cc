// Reads arbitrary bytes as a deferred deep-link answer; an accepted answer's link must parse as a
// URL and go through the campaign attribution with the answer's click identifiers as extras.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "measurement/reporters/APMCampaignParameters.h"
#include "measurement/reporters/APMDeferredDeepLink.h"
#include "platform/foundation/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto info = APMDeferredDeepLinkInfoFromResponseData(platform::Data(data, data + size));
  if (!info) return 0;
  const auto link = info->find("deeplink");
  if (link == info->end() || !link->second.isString()) std::abort();
  const auto url = platform::URL::parse(*link->second.asString());
  if (!url) std::abort();
  platform::Dictionary extra{{"cis", platform::Object("ddp")}};
  for (const char* key : {"vclid", "vbraid"}) {
    if (const auto it = info->find(key); it != info->end()) extra[key] = it->second;
  }
  const auto campaign = APMCampaignAttributionFromQuery(url->query(), std::nullopt, 1.0e9, extra, 0, false);
  // Without permission no click identifier other than "vbraid" may come out, whatever the answer.
  for (const char* key : {"vclid", "rclid", "srsltid"}) {
    if (campaign.eventParameters.count(key)) std::abort();
  }
  return 0;
}
