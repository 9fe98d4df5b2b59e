/*
 * Implements the bridge plugin's calls. A static table pairs each exposed name with a member
 * function, so pluginMethods advertises every name as promise-returning and invoke dispatches by
 * exact name, passing unknown names to the base class. Sign-in and reauthorisation queue their
 * work on the main queue and settle the call from the SDK's completion; getProfile settles from
 * the graph request's callback, and the rest settle before returning. Those three token-reporting
 * paths end in settleWithToken, which builds the result from the SDK's current authentication
 * token and profile. Because those are SDK globals, the answer depends on what the last sign-in or
 * logout left behind.
 */
#include "plugins/FacebookLoginPlugin.h"

#include "platform/capacitor/CAPBridge.h"
#include "platform/capacitor/console_print.h"
#include "platform/foundation/dispatch.h"
#include "platform/security/digest.h"

namespace {

using Method = void (FacebookLoginPlugin::*)(const std::shared_ptr<CAPPluginCall>&);

struct Entry {
  const char* name;
  Method method;
};

// Both pluginMethods and invoke read this table, so a method added here is advertised and callable
// at once. It must also be a public member taking the call pointer.
constexpr Entry kMethods[] = {
    {"initialize", &FacebookLoginPlugin::initialize},
    {"login", &FacebookLoginPlugin::login},
    {"logout", &FacebookLoginPlugin::logout},
    {"getCurrentAccessToken", &FacebookLoginPlugin::getCurrentAccessToken},
    {"getProfile", &FacebookLoginPlugin::getProfile},
    {"reauthorize", &FacebookLoginPlugin::reauthorize},
    {"logEvent", &FacebookLoginPlugin::logEvent},
    {"setAutoLogAppEventsEnabled", &FacebookLoginPlugin::setAutoLogAppEventsEnabled},
    {"setAdvertiserTrackingEnabled", &FacebookLoginPlugin::setAdvertiserTrackingEnabled},
    {"setAdvertiserIDCollectionEnabled", &FacebookLoginPlugin::setAdvertiserIDCollectionEnabled},
};

// The array option as strings; none when absent, not an array or holding a non-string.
std::optional<std::vector<std::string>> stringArray(const CAPPluginCall& call, const std::string& key) {
  // An empty array yields an empty vector rather than none, so a sign-in with no permissions still
  // reaches the SDK.
  const auto array = call.getArray(key);
  if (!array) return std::nullopt;
  std::vector<std::string> strings;
  for (const auto& element : *array) {
    // One non-string element discards the whole array. For example, ["email", 3] gives none, and
    // the caller rejects as if the option were absent.
    if (!element.isString()) return std::nullopt;
    strings.push_back(*element.asString());
  }
  return strings;
}

platform::Object optionalText(const std::optional<std::string>& text) {
  // Absent text becomes an explicit null so the key is always present; a profile without an email
  // yields "email": null.
  return text ? platform::Object(*text) : platform::Object::null();
}

}  // namespace

FacebookLoginPlugin::FacebookLoginPlugin() : loginManager_(std::make_shared<FBSDKLoginManager>()) {}

std::vector<CAPPluginMethod> FacebookLoginPlugin::pluginMethods() const {
  std::vector<CAPPluginMethod> methods;
  // Every name is registered as promise-returning, so each handler must end by resolving or
  // rejecting its call.
  for (const auto& entry : kMethods) methods.emplace_back(entry.name, kCAPReturnTypePromise);
  return methods;
}

bool FacebookLoginPlugin::invoke(const std::string& methodName, const std::shared_ptr<CAPPluginCall>& call) {
  for (const auto& entry : kMethods) {
    // The match is exact and case-sensitive; the loop returns true as soon as a table entry
    // handles the call.
    if (methodName == entry.name) {
      (this->*entry.method)(call);
      return true;
    }
  }
  return CAPPlugin::invoke(methodName, call);
}

std::string FacebookLoginPlugin::sha256Hex(const std::string& text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  // Each digest byte becomes two characters, high nibble first, with the leading zero kept: 0x0f
  // gives "0f", so the digest yields 64 characters.
  for (uint8_t byte : platform::sha256Digest(text)) {
    hex += kHex[byte >> 4];
    hex += kHex[byte & 0xf];
  }
  return hex;
}

std::optional<platform::Dictionary> FacebookLoginPlugin::tokenResult() {
  const auto token = FBSDKAuthenticationToken::current();
  const auto profile = FBSDKProfile::current();
  // Both globals must be set. A token without a profile gives none, which getCurrentAccessToken
  // resolves with no data and login rejects.
  if (!token || !profile) return std::nullopt;
  return platform::Dictionary{{"accessToken", platform::Dictionary{{"token", token->tokenString()},
                                                                   {"userId", profile->userID()},
                                                                   {"name", optionalText(profile->name())},
                                                                   {"email", optionalText(profile->email())}}}};
}

void FacebookLoginPlugin::settleWithToken(const std::shared_ptr<CAPPluginCall>& call, const char* missing) {
  if (const auto result = tokenResult()) {
    call->resolve(*result);
  } else if (missing) {
    call->reject(missing);
  } else {
    call->resolve();
  }
}

void FacebookLoginPlugin::initialize(const std::shared_ptr<CAPPluginCall>& call) { call->resolve(); }

void FacebookLoginPlugin::login(const std::shared_ptr<CAPPluginCall>& call) {
  const auto permissions = stringArray(*call, "permissions");
  if (!permissions) return call->reject("Missing permissions argument");
  // An absent nonce and an empty one are treated alike: both build the configuration without a
  // nonce.
  const std::string nonce = call->getString("nonce").value_or("");
  // The comparison is of optionals, so only the exact lower-case word matches. "Enabled", any
  // other word or no option all give limited tracking.
  const auto tracking =
      call->getString("tracking") == std::optional<std::string>("enabled") ? FBSDKLoginTracking::kEnabled
                                                                            : FBSDKLoginTracking::kLimited;
  // Only the hash of the nonce reaches the SDK; the raw value is not passed on.
  const auto configuration = nonce.empty() ? FBSDKLoginConfiguration::create(*permissions, tracking)
                                           : FBSDKLoginConfiguration::create(*permissions, tracking, sha256Hex(nonce));
  // The SDK's factory can refuse the inputs, such as a permission containing white space.
  // Rejecting here settles the call before anything is queued.
  if (!configuration) return call->reject("Invalid login configuration");
  // The manager is copied into the lambda, so the queued work holds it by shared ownership rather
  // than through the plugin.
  const auto manager = loginManager_;
  platform::DispatchQueue::main()->async([manager, configuration, call] {
    manager->logIn(nullptr, configuration, [call](const FBSDKLoginOutcome& outcome) {
      switch (outcome.kind) {
        case FBSDKLoginOutcome::Kind::kSuccess:
          platform::printLine("Logged in");
          // Success is judged again from the current globals, not from the outcome, so a success
          // that left no profile rejects with this message.
          settleWithToken(call, "Logged in without an authentication token or profile");
          break;
        case FBSDKLoginOutcome::Kind::kCancelled:
          platform::printLine("User cancelled login");
          call->resolve();
          break;
        case FBSDKLoginOutcome::Kind::kFailed:
          call->reject("LoginManager.logIn failed");
          break;
      }
    });
  });
}

void FacebookLoginPlugin::logout(const std::shared_ptr<CAPPluginCall>& call) {
  loginManager_->logOut();
  call->resolve();
}

void FacebookLoginPlugin::getCurrentAccessToken(const std::shared_ptr<CAPPluginCall>& call) {
  settleWithToken(call, nullptr);
}

void FacebookLoginPlugin::getProfile(const std::shared_ptr<CAPPluginCall>& call) {
  // This check reads the access token, whereas settleWithToken reads the authentication token.
  // Absence and expiry are both checked before the options are read.
  const auto token = FBSDKAccessToken::current();
  if (!token) return call->reject("You're not logged in. Call FacebookLogin.login() first to obtain an access token.");
  if (token->isExpired()) return call->reject("AccessToken is expired.");
  const auto fields = stringArray(*call, "fields");
  if (!fields) return call->reject("Missing fields argument");
  std::string joined;
  // Fields are joined with commas and no trailing separator: ["id","name","email"] gives
  // "id,name,email".
  for (const auto& field : *fields) joined += (joined.empty() ? "" : ",") + field;
  FBSDKGraphRequest("me", {{"fields", joined}})
      .start([call](const std::optional<platform::Object>& result, const std::optional<platform::Error>& error) {
        if (error) return call->reject("An error has been occured.");
        // A result that is not a dictionary is rejected rather than resolved with another shape.
        if (!result || !result->isDictionary()) return call->reject("The profile request answered no profile");
        call->resolve(*result->asDictionary());
      });
}

void FacebookLoginPlugin::reauthorize(const std::shared_ptr<CAPPluginCall>& call) {
  const auto manager = loginManager_;
  // The queued work holds only a weak reference, so it does not keep the plugin alive. A plugin
  // destroyed by then leads to the view-controller reject.
  std::weak_ptr<CAPPlugin> weak = weak_from_this();
  platform::DispatchQueue::main()->async([manager, call, weak] {
    const auto current = FBSDKAccessToken::current();
    // While data access is still valid, the current token result is returned without asking the
    // SDK; if that result is absent, the call resolves with no data.
    if (current && !current->isDataAccessExpired()) return settleWithToken(call, nullptr);
    const auto self = weak.lock();
    const auto bridge = self ? self->bridge() : nullptr;
    const auto viewController = bridge ? bridge->viewController() : nullptr;
    if (!viewController) return call->reject("LoginManager.reauthorize needs the bridge's view controller");
    manager->reauthorizeDataAccess(viewController, [call](std::shared_ptr<const FBSDKAccessToken> token,
                                                          const std::optional<platform::Error>& error) {
      if (token) return settleWithToken(call, nullptr);
      // The error's description goes to the console only; the reject message stays fixed.
      platform::printLine(error ? error->description() : "Reauthorization ended without a token or an error");
      call->reject("LoginManager.reauthorize failed");
    });
  });
}

void FacebookLoginPlugin::logEvent(const std::shared_ptr<CAPPluginCall>& call) {
  // A missing or non-string name logs nothing, but the call still resolves.
  if (const auto name = call->getString("eventName")) FBSDKAppEvents::shared().logEvent(*name);
  call->resolve();
}

void FacebookLoginPlugin::setAutoLogAppEventsEnabled(const std::shared_ptr<CAPPluginCall>& call) {
  // A missing option turns the switch off, and the two setters below do the same.
  FBSDKSettings::shared().setAutoLogAppEventsEnabled(call->getBool("enabled").value_or(false));
  call->resolve();
}

void FacebookLoginPlugin::setAdvertiserTrackingEnabled(const std::shared_ptr<CAPPluginCall>& call) {
  FBSDKSettings::shared().setAdvertiserTrackingEnabled(call->getBool("enabled").value_or(false));
  call->resolve();
}

void FacebookLoginPlugin::setAdvertiserIDCollectionEnabled(const std::shared_ptr<CAPPluginCall>& call) {
  FBSDKSettings::shared().setAdvertiserIDCollectionEnabled(call->getBool("enabled").value_or(false));
  call->resolve();
}
