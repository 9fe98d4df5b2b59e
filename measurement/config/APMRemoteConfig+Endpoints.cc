// The URLs the configuration hands out: the configuration request, uploads, and server-side
// tagging uploads with their headers. The hosts are deployment values (platform/core).
#include <mutex>
#include <string_view>

#include "measurement/base/APMMonitor.h"
#include "measurement/base/APMPersistedConfig.h"
#include "measurement/base/NSDictionary+APMNSDictionaryQuery.h"
#include "measurement/config/APMDefaultIdentitySupport.h"
#include "measurement/config/APMRemoteConfig.h"
#include "measurement/config/APMRemoteConfig+Parsed.h"
#include "platform/core/deployment.h"
#include "platform/foundation/bundle.h"

namespace {

// The tracking-authorisation status "authorised".
constexpr uint64_t kAppDataConsentStatusAuthorized = 3;
// Appended to the upload host, with or without a subdomain prefix.
constexpr const char* kUploadPath = "/a";
// The app ID follows this prefix as one percent-encoded segment.
constexpr const char* kConfigPath = "/config/app/";

// Holds the preview-headers callback. The mutex guards only reads and writes of the callback, not
// its calls.
struct PreviewHeadersProvider {
  std::mutex mutex;
  std::function<std::optional<platform::Dictionary>()> provider;
};

PreviewHeadersProvider& previewHeadersProvider() {
  // Allocated once and never deleted, so the holder is not destroyed at exit.
  static auto* holder = new PreviewHeadersProvider();
  return *holder;
}

std::optional<platform::Dictionary> previewHeaders() {
  std::function<std::optional<platform::Dictionary>()> provider;
  {
    std::lock_guard<std::mutex> lock(previewHeadersProvider().mutex);
    // The callback is copied under the lock and invoked after the lock is released. A provider
    // that itself installs a new provider therefore does not deadlock, and a slow provider does
    // not block setters.
    provider = previewHeadersProvider().provider;
  }
  return provider ? provider() : std::nullopt;
}

bool isTrackingAuthorized() {
  const auto support = APMDefaultIdentitySupport::sharedInstance();
  // No identity support counts as not authorised, and so does any status other than authorised,
  // for example 2 (denied).
  return support && support->appDataConsentStatus() == kAppDataConsentStatusAuthorized;
}

// An upload subdomain becomes the host's first label, so it must be one: 1 to 63 letters, digits
// and hyphens. Anything else ("x.y", "evil.example/", "a@b") would move the upload elsewhere.
bool isHostLabel(std::string_view text) {
  if (text.empty() || text.size() > 63) return false;
  for (const char c : text) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!allowed) return false;
  }
  return true;
}

// An absolute URL (scheme and host) from the configuration's text; none otherwise.
std::optional<platform::URL> absoluteURL(const std::string& text) {
  std::optional<platform::URL> url = platform::URL::parse(text);
  if (!url || !url->scheme() || !url->host() || url->host()->empty()) return std::nullopt;
  return url;
}

// FNV-1a, 64 bits, over the UTF-8 bytes: the fixed hash that puts an app instance in a rollout
// bucket, the same on every launch and every device.
uint64_t fnv1a64(std::string_view text) {
  // Starts from the FNV-1a 64-bit offset basis. Each byte is XORed in and then multiplied by the
  // FNV prime, wrapping modulo 2^64.
  uint64_t hash = 14695981039346656037ull;
  for (const unsigned char byte : text) {
    hash ^= byte;
    hash *= 1099511628211ull;
  }
  return hash;
}

}  // namespace

void APMRemoteConfig::setSQTRPreviewHeadersProvider(std::function<std::optional<platform::Dictionary>()> provider) {
  std::lock_guard<std::mutex> lock(previewHeadersProvider().mutex);
  previewHeadersProvider().provider = std::move(provider);
}

std::optional<std::string> APMRemoteConfig::appInstanceID() const {
  // Uses the persisted config given at construction and falls back to the shared one. No store, or
  // no stored ID, gives none.
  const std::shared_ptr<APMPersistedConfig> store = persistedConfig_ ? persistedConfig_ : APMPersistedConfig::sharedInstance();
  return store ? store->appInstanceID() : std::nullopt;
}

std::optional<platform::URL> APMRemoteConfig::remoteConfigURLWithPlatform(const std::string& platformName,
                                                                          int64_t SDKVersion,
                                                                          int64_t runtimeVersion) const {
  // Both checks log at level 2 and return none; the app ID is checked first.
  if (appID_.empty()) {
    APMLog(2, kAPMRemoteConfigCodeURLEmptyAppID, "Cannot create a URL to fetch a configuration with empty app ID");
    return std::nullopt;
  }
  if (platformName.empty()) {
    APMLog(2, kAPMRemoteConfigCodeURLEmptyPlatform, "Cannot create a URL to fetch a configuration with empty platform");
    return std::nullopt;
  }
  // The app ID is one path segment, whatever it holds.
  static const platform::URLCharacterSet& segment = *new platform::URLCharacterSet(
      platform::URLPathAllowedCharacterSet().removing("/"));
  const std::string query = apm_queryString({
      {"platform", platform::Object(platformName)},
      {"runtime_version", platform::Object::integer(runtimeVersion)},
      {"kvq_version", platform::Object::integer(SDKVersion)},
  });
  return platform::URL::parse(std::string(platform::deployment::kDeploymentScheme) + "://" +
                              platform::deployment::kAnalyticsHost + kConfigPath +
                              platform::percentEncode(appID_, segment) + "?" + query);
}

platform::URL APMRemoteConfig::uploadURL() const {
  // The host is chosen on every call, so a change of tracking authorisation applies to the next
  // upload URL.
  const std::string host = isTrackingAuthorized() ? platform::deployment::kAnalyticsTrackingAuthorizedHost
                                                  : platform::deployment::kAnalyticsHost;
  const std::string scheme = std::string(platform::deployment::kDeploymentScheme) + "://";
  const std::optional<std::string> subdomain = uploadSubdomain();
  if (subdomain && isHostLabel(*subdomain)) {
    if (auto url = platform::URL::parse(scheme + *subdomain + "." + host + kUploadPath)) return *url;
  }
  return *platform::URL::parse(scheme + host + kUploadPath);
}

// Checks run in this order: the setting, the Info.plist number, then an SQTR block with a
// non-empty upload URL. Only after all three can preview headers admit the app outright, ahead of
// the rollout.
bool APMRemoteConfig::SQTRUploadEnabled() {
  if (!SQTRUploadSettingEnabled()) return false;
  const std::optional<platform::Object> plist =
      platform::Bundle::main()->objectForInfoDictionaryKey(kAPMSQTRUploadEnabledPlistKey);
  // The Info.plist value must be a number, so a string such as "YES" disables tagging while 1
  // enables it.
  if (!plist || !plist->isNumber() || !plist->asNumber()->boolValue()) return false;
  const auto state = parsed();
  if (!state || !state->sqtr || state->sqtr->uploadURL.empty()) return false;
  if (previewHeaders()) return true;
  const int32_t percentage = state->sqtr->rolloutPercentage;
  // At 100 or above everyone is admitted, even an instance without an ID.
  if (percentage >= 100) return true;
  // A negative percentage admits nobody, like 0.
  if (percentage <= 0) return false;
  const std::optional<std::string> instance = appInstanceID();
  if (!instance || instance->empty()) return false;
  // Example: with rollout 30, an ID whose hash modulo 100 is 29 is admitted and one at 30 is not.
  // The 100 buckets make the admitted share follow the percentage.
  return fnv1a64(*instance) % 100 < static_cast<uint64_t>(percentage);
}

std::optional<platform::URL> APMRemoteConfig::SQTRUploadURL() const {
  const auto state = parsed();
  if (!state || !state->sqtr) return std::nullopt;
  if (isTrackingAuthorized()) {
    // When tracking is authorised, the ATT URL wins only if it parses as absolute. Otherwise the
    // plain upload URL is used, and if that also fails there is none.
    if (auto url = absoluteURL(state->sqtr->attUploadURL)) return url;
  }
  return absoluteURL(state->sqtr->uploadURL);
}

std::optional<platform::Dictionary> APMRemoteConfig::SQTRUploadHTTPHeaders() const {
  const auto state = parsed();
  // An empty server info gives no headers at all rather than an empty header.
  if (!state || !state->sqtr || state->sqtr->serverInfo.empty()) return std::nullopt;
  return platform::Dictionary{{kAPMSQTRServerInfoHeader, platform::Object(state->sqtr->serverInfo)}};
}
