/*
 * Turns a set of link components into the long dynamic link and asks the links service to shorten
 * it. create() checks the domain prefix and trims it, and the optional parameter groups are set
 * afterwards. url() walks the groups in a fixed order and appends each set value through add().
 * shortenWithCompletion() posts that long link as JSON through the shared network and queue of
 * VLXDynamicLinks.cc, and leaves status, size and JSON checks to VLXDynamicLinksAnswer.
 */
#include "platform/core/VLXDynamicLinkComponents.h"

#include "platform/core/VLXDynamicLinks.h"
#include "platform/core/deployment.h"
#include "platform/foundation/json.h"
#include "platform/core/VLXDynamicLinksService.h"

namespace {

// Appends "&name=value" only when a value is present, with the value percent-encoded so that only
// unreserved characters stay literal.
void add(std::string& query, const char* name, const std::optional<std::string>& value) {
  if (!value) return;
  query += "&";
  query += name;
  query += "=";
  query += platform::percentEncode(*value, VLXDynamicLinksValueCharacters());
}

std::optional<std::string> urlText(const std::optional<platform::URL>& url) {
  if (!url) return std::nullopt;
  return url->absoluteString();
}

std::optional<std::string> numberText(const std::optional<int64_t>& value) {
  if (!value) return std::nullopt;
  return std::to_string(*value);
}

}  // namespace

std::shared_ptr<VLXDynamicLinkComponents> VLXDynamicLinkComponents::create(const platform::URL& link,
                                                                           const std::string& domainURIPrefix) {
  // The prefix must parse, use http or https, have a non-empty host and carry no query or
  // fragment; any other prefix answers null.
  const auto prefix = platform::URL::parse(domainURIPrefix);
  if (!prefix || !prefix->scheme() || (*prefix->scheme() != "https" && *prefix->scheme() != "http") ||
      prefix->host().value_or("").empty() || prefix->query() || domainURIPrefix.find('#') != std::string::npos) {
    return nullptr;
  }
  std::string text = domainURIPrefix;
  while (!text.empty() && text.back() == '/') text.pop_back();
  return std::shared_ptr<VLXDynamicLinkComponents>(new VLXDynamicLinkComponents(link, std::move(text)));
}

std::optional<platform::URL> VLXDynamicLinkComponents::url() const {
  std::string query;
  add(query, "link", link_.absoluteString());
  if (android_) {
    add(query, "apn", android_->packageName);
    add(query, "amv", numberText(android_->minimumVersion));
    add(query, "afl", urlText(android_->fallbackURL));
  }
  if (ios_) {
    add(query, "ibi", ios_->bundleID);
    add(query, "isi", ios_->appStoreID);
    add(query, "ifl", urlText(ios_->fallbackURL));
    add(query, "ius", ios_->customScheme);
    add(query, "ipfl", urlText(ios_->iPadFallbackURL));
    add(query, "ipbi", ios_->iPadBundleID);
    add(query, "imv", ios_->minimumAppVersion);
  }
  if (analytics_) {
    add(query, "utm_source", analytics_->source);
    add(query, "utm_medium", analytics_->medium);
    add(query, "utm_campaign", analytics_->campaign);
    add(query, "utm_term", analytics_->term);
    add(query, "utm_content", analytics_->content);
  }
  if (itunes_) {
    add(query, "pt", itunes_->providerToken);
    add(query, "at", itunes_->affiliateToken);
    add(query, "ct", itunes_->campaignToken);
  }
  if (social_) {
    add(query, "st", social_->title);
    add(query, "sd", social_->descriptionText);
    add(query, "si", urlText(social_->imageURL));
  }
  // The first "&" becomes the "?" of the query.
  return platform::URL::parse(prefix_ + "/?" + query.substr(1));
}

void VLXDynamicLinkComponents::shortenWithCompletion(ShortenCompletion completion) const {
  const auto queue = VLXDynamicLinks::queue();
  // Failures found before any request is sent are still delivered on the library queue, so they
  // never reach the completion inside this call.
  auto fail = [completion, queue](platform::Error error) {
    queue->async([completion, error] {
      if (completion) completion(std::nullopt, {}, error);
    });
  };
  const auto longURL = url();
  const auto network = VLXDynamicLinksNetwork();
  // A missing long link and a missing network both give code 2; only the description tells them
  // apart.
  if (!longURL || !network) {
    fail(platform::Error(kVLXDynamicLinksErrorDomain, 2,
                         {{platform::kLocalizedDescriptionKey,
                           longURL ? "The links service cannot be reached" : "The components do not form a link"}}));
    return;
  }
  const auto body = platform::jsonFromObject(platform::Dictionary{{"longDynamicLink", longURL->absoluteString()}});
  const std::string json = body.value_or("{}");
  const std::string session = network->postURL(
      std::string("https://") + platform::deployment::kDynamicLinksHost + "/v1/shortLinks",
      {{"Content-Type", "application/json"}}, platform::Data(json.begin(), json.end()), queue, false,
      [completion](std::optional<QPLHTTPResponse> response, platform::Data data,
                   std::optional<platform::Error> transportError) {
        if (!completion) return;
        platform::Error error;
        const auto answer = VLXDynamicLinksAnswer(response, data, transportError, &error);
        // Transport failures, non-200 statuses, and oversized or non-object answers all end here,
        // with the error filled in by VLXDynamicLinksAnswer.
        if (!answer) return completion(std::nullopt, {}, error);
        std::optional<platform::URL> shortURL;
        if (const auto it = answer->find("shortLink"); it != answer->end() && it->second.isString()) {
          shortURL = platform::URL::parse(*it->second.asString());
        }
        // A shortLink that is missing, is not a string or does not parse as a URL gives code 3.
        if (!shortURL) {
          return completion(std::nullopt, {},
                            platform::Error(kVLXDynamicLinksErrorDomain, 3,
                                            {{platform::kLocalizedDescriptionKey,
                                              "The links service's answer holds no short link"}}));
        }
        std::vector<std::string> warnings;
        // Only the string warningMessage fields of the warning array's elements are kept; other
        // elements are skipped silently.
        if (const auto it = answer->find("warning"); it != answer->end() && it->second.isArray()) {
          for (const auto& w : *it->second.asArray()) {
            if (const auto* message = w.get("warningMessage"); message && message->isString()) {
              warnings.push_back(*message->asString());
            }
          }
        }
        completion(shortURL, warnings, std::nullopt);
      });
  // An empty session string means the request was not started, so the error is reported here
  // instead.
  if (session.empty()) {
    fail(platform::Error(kVLXDynamicLinksErrorDomain, 2,
                         {{platform::kLocalizedDescriptionKey, "The links service cannot be reached"}}));
  }
}
