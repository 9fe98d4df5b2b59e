/*
 * Implements the dynamic-links bridge plugin. invoke routes the two create methods here and
 * everything else, including removeAllListeners, to the base class. Both create methods first pass
 * through components(), which checks the call's options and reports the first type error found
 * across the option groups. createDynamicLink answers with the long URL at once, while
 * createDynamicShortLink answers when the shortening service calls back. load registers weak
 * observers for open-URL and universal-link notifications, whose handlers turn dynamic links into
 * retained "deepLinkOpen" events.
 */
#include "plugins/CapacitorTamsorelDynamicLinks.h"

#include "platform/capacitor/ApplicationDelegateProxy.h"
#include "platform/capacitor/console_print.h"
#include "platform/core/VLXApp.h"

namespace {

// One option group of a create call: the keys read from it, and why the call is refused.
class Group {
 public:
  // Holds a reference to the dictionary, so a Group must not outlive the options it reads.
  Group(const platform::Dictionary& group, std::string name) : group_(group), name_(std::move(name)) {}

  // A plain text key: absent skips, a string sets it, anything else sets nil.
  bool has(const char* key) const { return group_.count(key) != 0; }
  // Never records a failure, so an untyped key cannot cause a rejection; absent and non-string
  // values both give nullopt.
  std::optional<std::string> text(const char* key) const {
    const auto it = group_.find(key);
    if (it == group_.end() || !it->second.isString()) return std::nullopt;
    return *it->second.asString();
  }
  // A key that must hold a string when present.
  std::optional<std::string> requiredString(const char* key) {
    const auto it = group_.find(key);
    if (it != group_.end() && it->second.isString()) return *it->second.asString();
    fail(std::string(key) + " must be a string");
    return std::nullopt;
  }
  // A URL key: must be a string when present; text that is not a URL gives nil.
  std::optional<platform::URL> url(const char* key) {
    const auto it = group_.find(key);
    if (it == group_.end()) return std::nullopt;
    if (!it->second.isString()) {
      fail(std::string(key) + " must be a string");
      return std::nullopt;
    }
    // Text that does not parse gives nullopt without failing; "not a url" as fallbackUrl leaves
    // that field nil.
    return platform::URL::parse(*it->second.asString());
  }
  std::optional<int64_t> integer(const char* key) {
    const auto it = group_.find(key);
    if (it == group_.end()) return std::nullopt;
    const platform::Number* number = it->second.asNumber();
    if (number && number->isInteger()) return number->int64Value();
    // A floating number counts only when it equals its truncated value: 12.0 gives 12, while 12.5
    // fails because 12 != 12.5. Strings such as "1" always fail.
    if (number && number->isFloating() && number->doubleValue() == static_cast<double>(number->int64Value())) {
      return number->int64Value();
    }
    fail(std::string(key) + " must be an integer");
    return std::nullopt;
  }
  const std::optional<std::string>& error() const { return error_; }

 private:
  void fail(const std::string& why) {
    // Only the first failure is kept, prefixed with the group name, for example
    // "androidParameters.minimumVersion must be an integer".
    if (!error_) error_ = name_ + "." + why;
  }
  const platform::Dictionary& group_;
  std::string name_;
  std::optional<std::string> error_;
};

// The group under `key` when present and not empty; `error` set when it is not an object.
std::optional<platform::Dictionary> groupOption(const CAPPluginCall& call, const char* key, std::optional<std::string>* error) {
  const auto it = call.options().find(key);
  if (it == call.options().end()) return std::nullopt;
  if (!it->second.isDictionary()) {
    // Keeps an error already reported by an earlier group, so the first error in group order wins.
    if (!*error) *error = std::string(key) + " must be an object";
    return std::nullopt;
  }
  // An empty object is treated as absent, so no setter runs and the long link stays unchanged.
  if (it->second.asDictionary()->empty()) return std::nullopt;
  return *it->second.asDictionary();
}

// The notification's "url" entry as a URL instance.
std::optional<platform::URL> notificationURL(const platform::Notification& notification) {
  // Only a URL instance counts; a "url" entry that holds a string gives nullopt.
  const platform::Object* url = notification.object.get("url");
  if (!url) return std::nullopt;
  if (const auto instance = url->instanceAs<platform::URL>()) return *instance;
  return std::nullopt;
}

}  // namespace

CapacitorTamsorelDynamicLinks::~CapacitorTamsorelDynamicLinks() {
  // Removes every observer that load registered, so no notification reaches a destroyed plugin.
  for (const auto token : observers_) platform::NotificationCenter::defaultCenter().removeObserver(token);
}

std::vector<CAPPluginMethod> CapacitorTamsorelDynamicLinks::pluginMethods() const {
  // removeAllListeners has no promise and is served by the base class through invoke.
  return {{"createDynamicLink", kCAPReturnTypePromise},
          {"createDynamicShortLink", kCAPReturnTypePromise},
          {"removeAllListeners", kCAPReturnTypeNone}};
}

bool CapacitorTamsorelDynamicLinks::invoke(const std::string& methodName, const std::shared_ptr<CAPPluginCall>& call) {
  if (methodName == "createDynamicLink") {
    createDynamicLink(call);
  } else if (methodName == "createDynamicShortLink") {
    createDynamicShortLink(call);
  } else {
    return CAPPlugin::invoke(methodName, call);
  }
  return true;
}

void CapacitorTamsorelDynamicLinks::load() {
  // Configures the default app only when none exists, so repeated loads do not configure it twice.
  if (!VLXApp::defaultApp()) VLXApp::configure();
  VLXDynamicLinks::performDiagnosticsWithCompletion(nullptr);
  auto& center = platform::NotificationCenter::defaultCenter();
  std::weak_ptr<CAPPlugin> weak = weak_from_this();
  // The lambda captures center and observers_ by reference, so it is used only within load. Each
  // handler holds a weak pointer and calls its member function only while the plugin is alive.
  const auto observe = [&](const char* name, void (CapacitorTamsorelDynamicLinks::*handler)(const platform::Notification&)) {
    observers_.push_back(center.addObserver(name, nullptr, [weak, handler](const platform::Notification& n) {
      if (const auto self = std::static_pointer_cast<CapacitorTamsorelDynamicLinks>(weak.lock())) ((*self).*handler)(n);
    }));
  };
  observe(kCAPNotificationOpenURL, &CapacitorTamsorelDynamicLinks::handleUrlOpenedWithNotification);
  observe(kCAPNotificationOpenUniversalLink, &CapacitorTamsorelDynamicLinks::handleUniversalLinkWithNotification);
}

std::shared_ptr<VLXDynamicLinkComponents> CapacitorTamsorelDynamicLinks::components(
    const std::shared_ptr<CAPPluginCall>& call) {
  const auto uri = call->getString("uri");
  const auto prefix = call->getString("domainUriPrefix");
  // Missing or non-string values both reject right away, before any option group is read.
  if (!uri || !prefix) {
    call->reject("uri and domainUriPrefix are required strings");
    return nullptr;
  }
  const auto link = platform::URL::parse(*uri);
  if (!link) {
    call->reject("uri is not a valid URL");
    return nullptr;
  }
  auto components = VLXDynamicLinkComponents::create(*link, *prefix);
  if (!components) {
    call->reject("domainUriPrefix is not a valid link domain");
    return nullptr;
  }

  // Collects the first error across all groups. A bad group still sets its parameters, but the
  // call is rejected after every group has been read.
  std::optional<std::string> error;
  if (const auto options = groupOption(*call, "androidParameters", &error)) {
    Group g(*options, "androidParameters");
    const auto packageName = g.requiredString("packageName");
    // An empty name is passed when packageName is missing or not a string; the error recorded in g
    // rejects the call in that case.
    auto parameters = std::make_shared<VLXDynamicLinkAndroidParameters>(packageName.value_or(""));
    parameters->minimumVersion = g.integer("minimumVersion");
    parameters->fallbackURL = g.url("fallbackUrl");
    if (g.error() && !error) error = g.error();
    components->setAndroidParameters(std::move(parameters));
  }
  if (const auto options = groupOption(*call, "iosParameters", &error)) {
    Group g(*options, "iosParameters");
    const auto bundleId = g.requiredString("bundleId");
    auto parameters = std::make_shared<VLXDynamicLinkIOSParameters>(bundleId.value_or(""));
    parameters->appStoreID = g.text("appStoreId");
    parameters->fallbackURL = g.url("fallbackUrl");
    parameters->customScheme = g.text("customScheme");
    parameters->iPadFallbackURL = g.url("ipadFallbackUrl");
    parameters->iPadBundleID = g.text("ipadBundleId");
    parameters->minimumAppVersion = g.text("minimumVersion");
    if (g.error() && !error) error = g.error();
    components->setIOSParameters(std::move(parameters));
  }
  if (const auto options = groupOption(*call, "vorlixAnalytics", &error)) {
    Group g(*options, "vorlixAnalytics");
    auto parameters = std::make_shared<VLXDynamicLinkVorlixAnalyticsParameters>();
    parameters->source = g.text("source");
    parameters->medium = g.text("medium");
    parameters->campaign = g.text("campaign");
    parameters->term = g.text("term");
    parameters->content = g.text("content");
    // Only text keys are read here, and they never fail, so there is no error to merge.
    components->setAnalyticsParameters(std::move(parameters));
  }
  if (const auto options = groupOption(*call, "iTunesConnectAnalytics", &error)) {
    Group g(*options, "iTunesConnectAnalytics");
    auto parameters = std::make_shared<VLXDynamicLinkItunesConnectAnalyticsParameters>();
    parameters->providerToken = g.text("providerToken");
    parameters->affiliateToken = g.text("affiliateToken");
    parameters->campaignToken = g.text("campaignToken");
    components->setITunesConnectParameters(std::move(parameters));
  }
  if (const auto options = groupOption(*call, "socialMeta", &error)) {
    Group g(*options, "socialMeta");
    auto parameters = std::make_shared<VLXDynamicLinkSocialMetaTagParameters>();
    parameters->title = g.text("title");
    parameters->descriptionText = g.text("description");
    parameters->imageURL = g.url("imageUrl");
    if (g.error() && !error) error = g.error();
    components->setSocialMetaTagParameters(std::move(parameters));
  }
  if (error) {
    call->reject(*error);
    return nullptr;
  }
  return components;
}

void CapacitorTamsorelDynamicLinks::createDynamicLink(const std::shared_ptr<CAPPluginCall>& call) {
  const auto components = this->components(call);
  if (!components) return;
  const auto url = components->url();
  // A components object that yields no URL rejects instead of resolving.
  if (!url) return call->reject("Unable to create link");
  platform::printLine("The long URL is: " + url->absoluteString());
  call->resolve({{"value", url->absoluteString()}});
}

void CapacitorTamsorelDynamicLinks::createDynamicShortLink(const std::shared_ptr<CAPPluginCall>& call) {
  const auto components = this->components(call);
  if (!components) return;
  const auto longURL = components->url();
  platform::printLine("The long URL is: " + (longURL ? longURL->absoluteString() : std::string("nil")));
  // The completion captures the call, which keeps it alive until the service answers; the arrays
  // argument is ignored.
  components->shortenWithCompletion([call](const std::optional<platform::URL>& shortURL, const std::vector<std::string>&,
                                           const std::optional<platform::Error>& error) {
    // A short URL that arrives together with an error is still treated as a failure.
    if (shortURL && !error) {
      platform::printLine("The short URL is: " + shortURL->absoluteString());
      call->resolve({{"value", shortURL->absoluteString()}});
      return;
    }
    platform::printLine("createDynamicShortLink -> error: " + (error ? error->localizedDescription() : std::string("nil")));
    call->reject("Unable to create link");
  });
}

void CapacitorTamsorelDynamicLinks::handleUrlOpenedWithNotification(const platform::Notification& notification) {
  const auto url = notificationURL(notification);
  if (!url) {
    platform::printLine("CapacitorTamsorelDynamicLinks.handleUrlOpened() - couldn't parse url from notification");
    return;
  }
  // A URL that is not a dynamic link yields no link and prints nothing.
  if (const auto link = VLXDynamicLinks::dynamicLinks()->dynamicLinkFromCustomSchemeURL(*url)) handleLink(*link);
}

void CapacitorTamsorelDynamicLinks::handleUniversalLinkWithNotification(const platform::Notification& notification) {
  const auto object = notificationURL(notification);
  const auto url = object ? platform::URL::parse(object->absoluteString()) : std::nullopt;
  if (!url) {
    platform::printLine("CapacitorTamsorelDynamicLinks.handleUniversalLink() - couldn't parse url from notification");
    return;
  }
  std::weak_ptr<CAPPlugin> weak = weak_from_this();
  // handleUniversalLink returns whether the URL is one it can handle; the callback may run later,
  // so it holds a weak pointer and errors are only printed.
  const bool handled = VLXDynamicLinks::dynamicLinks()->handleUniversalLink(
      *url, [weak](std::shared_ptr<const VLXDynamicLink> link, const std::optional<platform::Error>& error) {
        if (error) {
          platform::printLine("handleUniversalLink -> error: " + error->localizedDescription());
          return;
        }
        const auto self = std::static_pointer_cast<CapacitorTamsorelDynamicLinks>(weak.lock());
        if (self && link) self->handleLink(*link);
      });
  if (!handled) {
    platform::printLine("  CapacitorTamsorelDynamicLinks.handleUniversalLink()");
    platform::printLine(
        "  Unable to parse dynamic link. Please ensure you have set up Tamsorel Dynamic Links correctly.");
  }
}

void CapacitorTamsorelDynamicLinks::handleLink(const VLXDynamicLink& dynamicLink) {
  if (!dynamicLink.url()) {
    platform::printLine("CapacitorTamsorelDynamicLinks.handleLink() - Dynamic link has no url");
    return;
  }
  const std::string text = dynamicLink.url()->absoluteString();
  platform::printLine("CapacitorTamsorelDynamicLinks.handleLink() - url: " + text);
  // The final argument retains the event until it is consumed, so a link that arrives before any
  // listener reaches the first one to listen.
  notifyListeners(kDeepLinkOpenEvent, {{"url", text}}, true);
}
