// The social-login SDK stand-in: the core kit's pieces the app and its social-login plugin use.
//
// There is no social network on this platform: the stand-in keeps the SDK's state in memory and
// records every call that reaches it (FBSDKCallRecorder), so that the order and arguments of the
// app's calls can be checked. What a real SDK would learn from its servers or screens comes from
// seams that tests (or a host program) set: the sign-in flow (FBSDKLoginKit.h) and the graph
// responder below.
//
//   FBSDKSettings              the SDK's switches: auto-logged app events (initially the Info.plist
//                              "FacebookAutoLogAppEventsEnabled" when it is a Boolean, else true),
//                              advertiser tracking (false), advertiser-ID collection (initially
//                              "FacebookAdvertiserIDCollectionEnabled", else true), logging behaviours.
//   FBSDKApplicationDelegate   takes the launch (recorded; answers YES) and URL opens: it handles a
//                              URL whose scheme is "fb" followed by the app's "FacebookAppID" from
//                              the Info.plist, and no other.
//   FBSDKAppEvents             activations and logged events (recorded).
//   FBAEMReporter              the attribution reporter: configure, enable, handle (recorded).
//   FBSDKAccessToken, FBSDKAuthenticationToken, FBSDKProfile   the current ones (null when signed
//                              out); a sign-in sets all three, logOut clears them.
//   FBSDKGraphRequest          a request of the graph API; start() answers on the main queue with
//                              what the responder answers (without one: an error, as a device
//                              without network would get).
// Everything is thread-safe.
#ifndef PLATFORM_FACEBOOK_FBSDKCOREKIT_H_
#define PLATFORM_FACEBOOK_FBSDKCOREKIT_H_

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/foundation/error.h"
#include "platform/foundation/object.h"
#include "platform/foundation/url.h"
#include "platform/uikit/application.h"

inline constexpr const char* kFBSDKLoggingBehaviorAppEvents = "app_events";
inline constexpr const char* kFBSDKErrorDomain = "com.facebook.sdk.core";

// Every call that reached the SDK, as text ("AppEvents.activateApp", "AEMReporter.handle(url)").
class FBSDKCallRecorder {
 public:
  static FBSDKCallRecorder& shared();
  void record(std::string call);
  std::vector<std::string> calls() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

class FBSDKSettings {
 public:
  static FBSDKSettings& shared();

  bool isAutoLogAppEventsEnabled() const;
  void setAutoLogAppEventsEnabled(bool enabled);
  bool isAdvertiserTrackingEnabled() const;
  void setAdvertiserTrackingEnabled(bool enabled);
  bool isAdvertiserIDCollectionEnabled() const;
  void setAdvertiserIDCollectionEnabled(bool enabled);
  void enableLoggingBehavior(const std::string& behavior);
  std::set<std::string> loggingBehaviors() const;

  // Back to the initial values (read from the Info.plist again).
  void resetForTesting();

 private:
  FBSDKSettings() = default;
  void loadDefaultsLocked() const;

  mutable std::mutex mutex_;
  mutable bool loaded_ = false;
  mutable std::optional<bool> autoLogAppEvents_;
  mutable std::optional<bool> advertiserIDCollection_;
  bool advertiserTracking_ = false;
  std::set<std::string> loggingBehaviors_;
};

class FBSDKApplicationDelegate {
 public:
  static FBSDKApplicationDelegate& shared();
  // The launch; absent options stay absent. Answers YES.
  bool didFinishLaunching(platform::UIApplication& application, const std::optional<platform::Dictionary>& launchOptions);
  // YES when the URL is the SDK's own ("fb<FacebookAppID>" scheme).
  bool openURL(platform::UIApplication& application, const platform::URL& url,
               const std::optional<std::string>& sourceApplication, const std::optional<platform::Object>& annotation);

 private:
  FBSDKApplicationDelegate() = default;
};

class FBSDKAppEvents {
 public:
  static FBSDKAppEvents& shared();
  void activateApp();
  void logEvent(const std::string& eventName);
  int activations() const;
  std::vector<std::string> loggedEvents() const;
  void resetForTesting();

 private:
  FBSDKAppEvents() = default;
  mutable std::mutex mutex_;
  int activations_ = 0;
  std::vector<std::string> events_;
};

class FBAEMReporter {
 public:
  // The networker and reporter are always absent in this app (null pointers).
  static void configure(const void* networker, const std::string& appID, const void* reporter);
  static void enable();
  static void handle(const platform::URL& url);
};

class FBSDKAccessToken {
 public:
  FBSDKAccessToken(std::string tokenString, std::string userID, double expirationDate, double dataAccessExpirationDate,
                   std::vector<std::string> permissions = {});
  static std::shared_ptr<const FBSDKAccessToken> current();
  static void setCurrent(std::shared_ptr<const FBSDKAccessToken> token);

  const std::string& tokenString() const { return tokenString_; }
  const std::string& userID() const { return userID_; }
  const std::vector<std::string>& permissions() const { return permissions_; }
  // Against the platform clock.
  bool isExpired() const;
  bool isDataAccessExpired() const;

 private:
  std::string tokenString_;
  std::string userID_;
  double expirationDate_;
  double dataAccessExpirationDate_;
  std::vector<std::string> permissions_;
};

class FBSDKAuthenticationToken {
 public:
  FBSDKAuthenticationToken(std::string tokenString, std::string nonce)
      : tokenString_(std::move(tokenString)), nonce_(std::move(nonce)) {}
  static std::shared_ptr<const FBSDKAuthenticationToken> current();
  static void setCurrent(std::shared_ptr<const FBSDKAuthenticationToken> token);
  const std::string& tokenString() const { return tokenString_; }
  const std::string& nonce() const { return nonce_; }

 private:
  std::string tokenString_;
  std::string nonce_;
};

class FBSDKProfile {
 public:
  FBSDKProfile(std::string userID, std::optional<std::string> name, std::optional<std::string> email)
      : userID_(std::move(userID)), name_(std::move(name)), email_(std::move(email)) {}
  static std::shared_ptr<const FBSDKProfile> current();
  static void setCurrent(std::shared_ptr<const FBSDKProfile> profile);
  const std::string& userID() const { return userID_; }
  const std::optional<std::string>& name() const { return name_; }
  const std::optional<std::string>& email() const { return email_; }

 private:
  std::string userID_;
  std::optional<std::string> name_;
  std::optional<std::string> email_;
};

class FBSDKGraphRequest {
 public:
  // The answer of the graph API: a result object or an error (neither: an empty answer).
  struct Answer {
    std::optional<platform::Object> result;
    std::optional<platform::Error> error;
  };
  using Responder = std::function<Answer(const std::string& graphPath, const platform::Dictionary& parameters)>;
  using Completion = std::function<void(const std::optional<platform::Object>& result,
                                        const std::optional<platform::Error>& error)>;

  FBSDKGraphRequest(std::string graphPath, platform::Dictionary parameters)
      : graphPath_(std::move(graphPath)), parameters_(std::move(parameters)) {}
  const std::string& graphPath() const { return graphPath_; }
  const platform::Dictionary& parameters() const { return parameters_; }
  // Asks the responder; the completion runs once, on the main queue.
  void start(Completion completion) const;

  // Sets (an empty function removes) the graph API's answers.
  static void setResponder(Responder responder);

 private:
  std::string graphPath_;
  platform::Dictionary parameters_;
};

// Tests: signs out, clears the call record, the settings, the app events and the seams.
void FBSDKResetForTesting();

#endif  // PLATFORM_FACEBOOK_FBSDKCOREKIT_H_
