// The dynamic-links library: building links.
//
// VLXDynamicLinkComponents::create(link, domainURIPrefix) answers null when the prefix is not an
// absolute http or https URL with a host. Its url() is the long link, built only from the
// components, always the same for the same components:
//   <prefix>/?link=<link>[&apn=..&amv=..&afl=..][&ibi=..&isi=..&ifl=..&ius=..&ipfl=..&ipbi=..&imv=..]
//   [&utm_source=..&utm_medium=..&utm_campaign=..&utm_term=..&utm_content=..][&pt=..&at=..&ct=..]
//   [&st=..&sd=..&si=..]
// with each value percent-encoded as a query item, and a parameter left out when it is unset.
//
// shortenWithCompletion() asks the links service (https://<kDynamicLinksHost>/v1/shortLinks, a POST
// of {"longDynamicLink": the long link} as JSON) and calls the completion once, on the library's
// queue, with the short link and the service's warnings, or with an error: the request could not
// be made or failed, the service answered another status than 200, or its answer holds no
// "shortLink" that parses as a URL.
#ifndef PLATFORM_CORE_VLXDYNAMICLINKCOMPONENTS_H_
#define PLATFORM_CORE_VLXDYNAMICLINKCOMPONENTS_H_

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/error.h"
#include "platform/foundation/object.h"
#include "platform/foundation/url.h"

inline constexpr const char* kVLXDynamicLinksErrorDomain = "com.vorlix.dynamiclinks";

class VLXDynamicLinkAndroidParameters {
 public:
  explicit VLXDynamicLinkAndroidParameters(std::string packageName) : packageName(std::move(packageName)) {}
  std::string packageName;
  std::optional<int64_t> minimumVersion;
  std::optional<platform::URL> fallbackURL;
};

class VLXDynamicLinkIOSParameters {
 public:
  explicit VLXDynamicLinkIOSParameters(std::string bundleID) : bundleID(std::move(bundleID)) {}
  std::string bundleID;
  std::optional<std::string> appStoreID;
  std::optional<platform::URL> fallbackURL;
  std::optional<std::string> customScheme;
  std::optional<platform::URL> iPadFallbackURL;
  std::optional<std::string> iPadBundleID;
  std::optional<std::string> minimumAppVersion;
};

class VLXDynamicLinkVorlixAnalyticsParameters {
 public:
  std::optional<std::string> source, medium, campaign, term, content;
};

class VLXDynamicLinkItunesConnectAnalyticsParameters {
 public:
  std::optional<std::string> providerToken, affiliateToken, campaignToken;
};

class VLXDynamicLinkSocialMetaTagParameters {
 public:
  std::optional<std::string> title, descriptionText;
  std::optional<platform::URL> imageURL;
};

class VLXDynamicLinkComponents {
 public:
  using ShortenCompletion = std::function<void(const std::optional<platform::URL>& shortURL,
                                               const std::vector<std::string>& warnings,
                                               const std::optional<platform::Error>& error)>;

  static std::shared_ptr<VLXDynamicLinkComponents> create(const platform::URL& link,
                                                          const std::string& domainURIPrefix);

  const platform::URL& link() const { return link_; }
  const std::string& domainURIPrefix() const { return prefix_; }

  void setAndroidParameters(std::shared_ptr<VLXDynamicLinkAndroidParameters> p) { android_ = std::move(p); }
  void setIOSParameters(std::shared_ptr<VLXDynamicLinkIOSParameters> p) { ios_ = std::move(p); }
  void setAnalyticsParameters(std::shared_ptr<VLXDynamicLinkVorlixAnalyticsParameters> p) { analytics_ = std::move(p); }
  void setITunesConnectParameters(std::shared_ptr<VLXDynamicLinkItunesConnectAnalyticsParameters> p) {
    itunes_ = std::move(p);
  }
  void setSocialMetaTagParameters(std::shared_ptr<VLXDynamicLinkSocialMetaTagParameters> p) { social_ = std::move(p); }
  const std::shared_ptr<VLXDynamicLinkAndroidParameters>& androidParameters() const { return android_; }
  const std::shared_ptr<VLXDynamicLinkIOSParameters>& iOSParameters() const { return ios_; }
  const std::shared_ptr<VLXDynamicLinkVorlixAnalyticsParameters>& analyticsParameters() const { return analytics_; }
  const std::shared_ptr<VLXDynamicLinkItunesConnectAnalyticsParameters>& iTunesConnectParameters() const {
    return itunes_;
  }
  const std::shared_ptr<VLXDynamicLinkSocialMetaTagParameters>& socialMetaTagParameters() const { return social_; }

  // The long link (none when it does not form a URL).
  std::optional<platform::URL> url() const;
  void shortenWithCompletion(ShortenCompletion completion) const;

 private:
  VLXDynamicLinkComponents(platform::URL link, std::string prefix) : link_(std::move(link)), prefix_(std::move(prefix)) {}
  platform::URL link_;
  std::string prefix_;
  std::shared_ptr<VLXDynamicLinkAndroidParameters> android_;
  std::shared_ptr<VLXDynamicLinkIOSParameters> ios_;
  std::shared_ptr<VLXDynamicLinkVorlixAnalyticsParameters> analytics_;
  std::shared_ptr<VLXDynamicLinkItunesConnectAnalyticsParameters> itunes_;
  std::shared_ptr<VLXDynamicLinkSocialMetaTagParameters> social_;
};

#endif  // PLATFORM_CORE_VLXDYNAMICLINKCOMPONENTS_H_
