// App.AppDelegate: the application delegate, the first code of the app that runs.
//
//   launch (didFinishLaunching)  configures the platform core (which starts analytics), hands the
//       launch to the social-login SDK, prints "Facebook: check if autolog enabled: true|false"
//       and turns on the SDK's app-events logging; answers YES;
//   activation (applicationDidBecomeActive)   asks for tracking authorisation (the completion
//       prints "Asking for ATT permissions (authorized|denied|default)" and sets the SDK's
//       advertiser-tracking flag) and, without waiting for it, reports the activation to the SDK;
//   URL open (openURL)           the SDK's attribution reporter is configured with the app's
//       social-login ID, enabled and given the URL; then the SDK's URL handler; only when it did
//       not take the URL, the web bridge's proxy, whose answer is returned;
//   universal link (continueUserActivity)     the web bridge's proxy, whose answer is returned;
//   resign, background, foreground, terminate have no effect.
// It keeps no state besides its window (null).
#ifndef APP_APPDELEGATE_H_
#define APP_APPDELEGATE_H_

#include <memory>
#include <string>

#include "platform/foundation/object.h"
#include "platform/uikit/application.h"
#include "platform/uikit/view.h"

inline constexpr const char* kAppDelegateClassName = "App.AppDelegate";

// The app's identifier with the social-login provider, fixed at build time.
#ifndef APP_SOCIAL_LOGIN_APP_ID
#define APP_SOCIAL_LOGIN_APP_ID "0"
#endif

class AppDelegate : public platform::UIApplicationDelegate, public platform::Instance {
 public:
  // `socialLoginAppID`: the app's identifier with the social-login provider (a build setting).
  explicit AppDelegate(std::string socialLoginAppID = kDefaultSocialLoginAppID);

  bool respondsToDidFinishLaunching() const override { return true; }
  // Launch options: an empty dictionary is the platform's "no options" and is handed on as absent.
  bool didFinishLaunching(platform::UIApplication& application, const platform::Dictionary& launchOptions) override;

  bool respondsToOpenURL() const override { return true; }
  bool openURL(platform::UIApplication& application, const platform::URL& url,
               const platform::Dictionary& options) override;

  bool respondsToContinueUserActivity() const override { return true; }
  bool continueUserActivity(platform::UIApplication& application, const platform::UserActivity& userActivity,
                            const platform::RestorationHandler& restorationHandler) override;

  void applicationDidBecomeActive(platform::UIApplication& application);
  void applicationWillResignActive(platform::UIApplication&) {}
  void applicationDidEnterBackground(platform::UIApplication&) {}
  void applicationWillEnterForeground(platform::UIApplication&) {}
  void applicationWillTerminate(platform::UIApplication&) {}

  // The tracking-authorisation completion: prints the status line and sets the SDK's flag.
  static void trackingAuthorizationCompleted(uint64_t status);

  std::shared_ptr<platform::UIWindow> window() const { return window_; }
  const std::string& socialLoginAppID() const { return socialLoginAppID_; }
  std::string className() const override { return kAppDelegateClassName; }

  static constexpr const char* kDefaultSocialLoginAppID = APP_SOCIAL_LOGIN_APP_ID;

 private:
  bool launch(platform::UIApplication& application, const std::optional<platform::Dictionary>& launchOptions);

  std::shared_ptr<platform::UIWindow> window_;
  std::string socialLoginAppID_;
};

#endif  // APP_APPDELEGATE_H_
