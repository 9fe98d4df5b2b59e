/*
 * Implements the app delegate's launch, activation, URL-open and user-activity entry points. An
 * empty launch dictionary becomes an absent value before the shared launch sequence runs; that
 * sequence sets up the platform core before the social-login SDK. Activation requests tracking
 * authorisation with a static completion, which sets the SDK's advertiser-tracking flag. URL opens
 * pass through the attribution reporter and the SDK, and reach the web bridge's proxy only when
 * the SDK declines them; user activities go straight to the proxy.
 */
#include "app/AppDelegate.h"

#include "app/AppTrackingAuthorization.h"
#include "platform/adservices/advertising.h"
#include "platform/capacitor/ApplicationDelegateProxy.h"
#include "platform/capacitor/console_print.h"
#include "platform/core/VLXApp.h"
#include "platform/facebook/FBSDKCoreKit.h"

AppDelegate::AppDelegate(std::string socialLoginAppID) : window_(nullptr), socialLoginAppID_(std::move(socialLoginAppID)) {}

bool AppDelegate::didFinishLaunching(platform::UIApplication& application, const platform::Dictionary& launchOptions) {
  // With no options the SDK sees an absent value, recorded as didFinishLaunching(nil), rather than
  // an empty dictionary.
  return launch(application, launchOptions.empty() ? std::nullopt : std::optional<platform::Dictionary>(launchOptions));
}

bool AppDelegate::launch(platform::UIApplication& application, const std::optional<platform::Dictionary>& launchOptions) {
  VLXApp::configure();
  (void)FBSDKApplicationDelegate::shared().didFinishLaunching(application, launchOptions);
  platform::printLine(std::string("Facebook: check if autolog enabled: ") +
                      (FBSDKSettings::shared().isAutoLogAppEventsEnabled() ? "true" : "false"));
  FBSDKSettings::shared().enableLoggingBehavior(kFBSDKLoggingBehaviorAppEvents);
  return true;
}

void AppDelegate::applicationDidBecomeActive(platform::UIApplication&) {
  // The completion is a static function, so it touches only shared SDK settings. activateApp runs
  // right after the request is made, without waiting for the answer.
  AppRequestTrackingAuthorization(&AppDelegate::trackingAuthorizationCompleted);
  FBSDKAppEvents::shared().activateApp();
}

void AppDelegate::trackingAuthorizationCompleted(uint64_t status) {
  const bool authorized = status == platform::kATTrackingManagerAuthorizationStatusAuthorized;
  if (authorized) {
    platform::printLine("Asking for ATT permissions (authorized)");
  } else if (status == platform::kATTrackingManagerAuthorizationStatusDenied) {
    platform::printLine("Asking for ATT permissions (denied)");
  } else {
    platform::printLine("Asking for ATT permissions (default)");
  }
  // Only the authorized status enables tracking; denied and every other status, such as 0 or 1,
  // turn it off.
  FBSDKSettings::shared().setAdvertiserTrackingEnabled(authorized);
}

bool AppDelegate::openURL(platform::UIApplication& application, const platform::URL& url,
                          const platform::Dictionary& options) {
  // Reconfigured on every URL open, using the ID fixed at construction.
  FBAEMReporter::configure(nullptr, socialLoginAppID_, nullptr);
  FBAEMReporter::enable();
  FBAEMReporter::handle(url);
  std::optional<std::string> sourceApplication;
  std::optional<platform::Object> annotation;
  // A source application that is not a string, such as an integer, is dropped and passed as
  // absent. The annotation is kept whatever its type.
  if (const auto it = options.find(platform::kUIApplicationOpenURLOptionsSourceApplicationKey);
      it != options.end() && it->second.isString()) {
    sourceApplication = *it->second.asString();
  }
  if (const auto it = options.find(platform::kUIApplicationOpenURLOptionsAnnotationKey); it != options.end()) {
    annotation = it->second;
  }
  // A URL the SDK claims never reaches the proxy; otherwise the proxy's answer is the result.
  if (FBSDKApplicationDelegate::shared().openURL(application, url, sourceApplication, annotation)) return true;
  return ApplicationDelegateProxy::shared().openURL(application, url, options);
}

bool AppDelegate::continueUserActivity(platform::UIApplication& application, const platform::UserActivity& userActivity,
                                       const platform::RestorationHandler& restorationHandler) {
  platform::RestorationHandler forward;
  // Wraps the handler only when one was given, so an empty handler reaches the proxy as empty.
  if (restorationHandler) {
    forward = [restorationHandler](const platform::Array& objects) { restorationHandler(objects); };
  }
  return ApplicationDelegateProxy::shared().continueUserActivity(application, userActivity, forward);
}
