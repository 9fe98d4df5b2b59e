// The dynamic-links library: recognising links that opened the app.
//
//   dynamicLinkFromCustomSchemeURL(url)   a link handed to the app through its own URL scheme:
//       "<scheme>://link?deep_link_id=<link>", where the scheme is the main bundle's identifier
//       (compared without case); answers the dynamic link (its url() is the deep_link_id value
//       when that parses as a URL, else none), or null for any other URL;
//   handleUniversalLink(url, completion)  YES when the URL belongs to one of the app's link
//       domains: it starts with a prefix listed in the Info.plist array
//       "VLXDynamicLinksDomains" (followed by the end, "/" or "?"). The completion then runs once,
//       on the library's queue: a long link (with a "link" query item) is read on the device; a
//       short link is resolved by the links service (GET https://<kDynamicLinksHost>/v1/resolve?
//       shortLink=<url>, answered with {"link": ...}), whose failure is the completion's error.
//       NO for any other URL (the completion is not called).
//   performDiagnosticsWithCompletion()    writes the library's set-up to the system log and
//       calls the completion (when given) with that text and whether something is missing.
#ifndef PLATFORM_CORE_VLXDYNAMICLINKS_H_
#define PLATFORM_CORE_VLXDYNAMICLINKS_H_

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/dispatch.h"
#include "platform/foundation/error.h"
#include "platform/foundation/url.h"

class VLXDynamicLink {
 public:
  explicit VLXDynamicLink(std::optional<platform::URL> url) : url_(std::move(url)) {}
  const std::optional<platform::URL>& url() const { return url_; }

 private:
  std::optional<platform::URL> url_;
};

class VLXDynamicLinks {
 public:
  using UniversalLinkCompletion = std::function<void(std::shared_ptr<const VLXDynamicLink> dynamicLink,
                                                     const std::optional<platform::Error>& error)>;

  static std::shared_ptr<VLXDynamicLinks> dynamicLinks();
  static void performDiagnosticsWithCompletion(std::function<void(const std::string& text, bool hasErrors)> completion);
  // The library's queue, where its completions run.
  static const std::shared_ptr<platform::DispatchQueue>& queue();

  std::shared_ptr<const VLXDynamicLink> dynamicLinkFromCustomSchemeURL(const platform::URL& url) const;
  bool handleUniversalLink(const platform::URL& url, UniversalLinkCompletion completion) const;

  // The link domains read from the Info.plist.
  std::vector<std::string> domains() const;

 private:
  VLXDynamicLinks() = default;
};

#endif  // PLATFORM_CORE_VLXDYNAMICLINKS_H_
