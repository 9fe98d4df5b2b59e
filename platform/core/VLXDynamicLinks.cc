/*
 * Holds the dynamic-links singleton and the helpers its link-building code shares: one serial
 * queue on which completions are delivered, one lazily made network client with a timeout, and a
 * checker that turns a raw service answer into a dictionary or an error. Link domains come from
 * the main bundle's info dictionary. A universal link under one of them is resolved either from
 * its own link parameter or by asking the service's resolve endpoint, while custom-scheme links
 * are read locally.
 */
#include "platform/core/VLXDynamicLinks.h"

#include <mutex>

#include "platform/core/VLXDynamicLinkComponents.h"
#include "platform/core/VLXDynamicLinksService.h"
#include "platform/core/deployment.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/json.h"
#include "platform/foundation/system_log.h"
#include "platform/utilities/QPLNetwork.h"

namespace {

constexpr const char* kDomainsKey = "VLXDynamicLinksDomains";
// In seconds; applied once to the network client when it is made.
constexpr double kLinksServiceTimeoutSeconds = 30;
// Answers of the links service larger than this are refused.
constexpr size_t kMaxAnswerBytes = 64 * 1024;

// Lowercases ASCII letters only; every other byte passes unchanged.
std::string lowercase(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Answers the value of the first query item with this name, and none when the URL has no query or
// no such item.
std::optional<std::string> queryValue(const platform::URL& url, const std::string& name) {
  const auto parts = platform::URLComponents(url).queryItems();
  if (!parts) return std::nullopt;
  for (const auto& item : *parts) {
    if (item.name == name) return item.value;
  }
  return std::nullopt;
}

// Code 1 marks errors about the service's answer, while the link-building code uses 2 and 3.
platform::Error linksError(const std::string& text) {
  return platform::Error(kVLXDynamicLinksErrorDomain, 1, {{platform::kLocalizedDescriptionKey, text}});
}

}  // namespace

// Unreserved characters only, so every other byte, including & = / ?, is percent-encoded in a
// query value.
const platform::URLCharacterSet& VLXDynamicLinksValueCharacters() {
  static const auto* set = new platform::URLCharacterSet(
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~");
  return *set;
}

// Made once under call_once; if creation fails, the null pointer is kept and every later caller
// sees null.
std::shared_ptr<QPLNetwork> VLXDynamicLinksNetwork() {
  static std::once_flag once;
  static std::shared_ptr<QPLNetwork>* network = nullptr;
  std::call_once(once, [] {
    network = new std::shared_ptr<QPLNetwork>(QPLNetwork::create(platform::deployment::kDynamicLinksHost));
    if (*network) (*network)->setTimeoutInterval(kLinksServiceTimeoutSeconds);
  });
  return *network;
}

std::optional<platform::Dictionary> VLXDynamicLinksAnswer(const std::optional<QPLHTTPResponse>& response,
                                                          const platform::Data& body,
                                                          const std::optional<platform::Error>& transportError,
                                                          platform::Error* error) {
  // The checks run in order: transport error, then status (0 when there is no response), then
  // size, then JSON shape. The first failure sets *error and answers none.
  if (transportError) {
    *error = *transportError;
    return std::nullopt;
  }
  if (!response || response->statusCode != kQPLNetworkHTTPStatusOK) {
    *error = linksError("The links service answered status " + std::to_string(response ? response->statusCode : 0));
    return std::nullopt;
  }
  if (body.size() > kMaxAnswerBytes) {
    *error = linksError("The links service's answer is too large");
    return std::nullopt;
  }
  const auto parsed = platform::objectFromJSON(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
  if (!parsed || !parsed->isDictionary()) {
    *error = linksError("The links service's answer is not a JSON object");
    return std::nullopt;
  }
  return *parsed->asDictionary();
}

// Heap-held and never freed, like the queue below, so both outlive static destruction.
std::shared_ptr<VLXDynamicLinks> VLXDynamicLinks::dynamicLinks() {
  static std::shared_ptr<VLXDynamicLinks>* links = new std::shared_ptr<VLXDynamicLinks>(new VLXDynamicLinks());
  return *links;
}

const std::shared_ptr<platform::DispatchQueue>& VLXDynamicLinks::queue() {
  static auto* q = new std::shared_ptr<platform::DispatchQueue>(platform::DispatchQueue::serial("VLXDynamicLinks"));
  return *q;
}

// Non-string and empty entries are skipped, and a missing or non-array value gives no domains.
std::vector<std::string> VLXDynamicLinks::domains() const {
  std::vector<std::string> result;
  const auto value = platform::Bundle::main()->objectForInfoDictionaryKey(kDomainsKey);
  if (!value || !value->isArray()) return result;
  for (const auto& item : *value->asArray()) {
    if (item.isString() && !item.asString()->empty()) result.push_back(*item.asString());
  }
  return result;
}

void VLXDynamicLinks::performDiagnosticsWithCompletion(std::function<void(const std::string&, bool)> completion) {
  const auto domains = dynamicLinks()->domains();
  std::string text = "VLXDynamicLinks diagnostics: custom scheme \"" +
                     lowercase(platform::Bundle::main()->bundleIdentifier()) + "\", ";
  // Having no domains is the only condition reported as an error.
  const bool hasErrors = domains.empty();
  if (hasErrors) {
    text += std::string("no link domains (Info.plist ") + kDomainsKey + ")";
  } else {
    text += "link domains:";
    for (const auto& d : domains) text += " " + d;
  }
  platform::systemLog(text);
  if (completion) {
    // The log line is written at once; the completion gets the same text later, on the queue.
    queue()->async([completion = std::move(completion), text, hasErrors] { completion(text, hasErrors); });
  }
}

std::shared_ptr<const VLXDynamicLink> VLXDynamicLinks::dynamicLinkFromCustomSchemeURL(const platform::URL& url) const {
  const std::string scheme = lowercase(platform::Bundle::main()->bundleIdentifier());
  if (!url.scheme() || lowercase(*url.scheme()) != scheme || lowercase(url.host().value_or("")) != "link") {
    return nullptr;
  }
  std::optional<platform::URL> target;
  if (const auto deepLink = queryValue(url, "deep_link_id")) target = platform::URL::parse(*deepLink);
  // A link is answered even when deep_link_id is missing or does not parse; its target is then
  // empty.
  return std::make_shared<const VLXDynamicLink>(std::move(target));
}

bool VLXDynamicLinks::handleUniversalLink(const platform::URL& url, UniversalLinkCompletion completion) const {
  const std::string& text = url.absoluteString();
  bool ours = false;
  for (std::string prefix : domains()) {
    while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
    if (text.compare(0, prefix.size(), prefix) != 0) continue;
    if (text.size() == prefix.size() || text[prefix.size()] == '/' || text[prefix.size()] == '?') ours = true;
  }
  if (!ours) return false;

  // A link query item is taken as the target directly, with no request to the service.
  if (const auto link = queryValue(url, "link")) {
    auto dynamicLink = std::make_shared<const VLXDynamicLink>(platform::URL::parse(*link));
    queue()->async([completion = std::move(completion), dynamicLink] {
      if (completion) completion(dynamicLink, std::nullopt);
    });
    return true;
  }
  const auto network = VLXDynamicLinksNetwork();
  const std::string request = std::string("https://") + platform::deployment::kDynamicLinksHost +
                              "/v1/resolve?shortLink=" +
                              platform::percentEncode(text, VLXDynamicLinksValueCharacters());
  auto done = [completion](std::shared_ptr<const VLXDynamicLink> link, std::optional<platform::Error> error) {
    if (completion) completion(std::move(link), error);
  };
  const std::string session =
      network ? network->getURL(request, {}, queue(), false,
                                [done](std::optional<QPLHTTPResponse> response, platform::Data body,
                                       std::optional<platform::Error> transportError) {
                                  platform::Error error;
                                  const auto answer = VLXDynamicLinksAnswer(response, body, transportError, &error);
                                  if (!answer) return done(nullptr, error);
                                  const auto it = answer->find("link");
                                  if (it == answer->end() || !it->second.isString()) {
                                    return done(nullptr, linksError("The links service did not resolve the link"));
                                  }
                                  done(std::make_shared<const VLXDynamicLink>(platform::URL::parse(*it->second.asString())),
                                       std::nullopt);
                                })
              : std::string();
  // An empty session, or no network at all, is reported as an error on the queue.
  if (session.empty()) {
    queue()->async([done] { done(nullptr, linksError("The links service cannot be reached")); });
  }
  // Answers true once a domain matched, whether the outcome is a link or an error.
  return true;
}
