// APMAppDelegateInterceptor: the front end's receiver of the app's delegate calls, registered with
// the app-delegate swizzler (which calls it beside the app's own delegate). Stateless; one
// instance (sharedInstance). It answers NO to every call it takes, so the app's own answer wins.
//   open URL                  -> APMAnalytics::handleOpenURL
//   continue user activity    -> APMAnalytics::handleOpenURL with the activity's deep link, when
//                                it has one; the restoration handler is never called
//   background URL session    -> QPLNetwork::handleEventsForBackgroundURLSessionID
#ifndef MEASUREMENT_API_APMAPPDELEGATEINTERCEPTOR_H_
#define MEASUREMENT_API_APMAPPDELEGATEINTERCEPTOR_H_

#include <memory>
#include <string>

#include "platform/uikit/application.h"

class APMAppDelegateInterceptor : public platform::UIApplicationDelegate {
 public:
  static std::shared_ptr<APMAppDelegateInterceptor> sharedInstance();

  bool respondsToOpenURL() const override { return true; }
  bool openURL(platform::UIApplication& application, const platform::URL& url,
               const platform::Dictionary& options) override;

  bool respondsToContinueUserActivity() const override { return true; }
  bool continueUserActivity(platform::UIApplication& application, const platform::UserActivity& userActivity,
                            const platform::RestorationHandler& restorationHandler) override;

  bool respondsToHandleEventsForBackgroundURLSession() const override { return true; }
  void handleEventsForBackgroundURLSession(platform::UIApplication& application, const std::string& identifier,
                                           const platform::Block& completionHandler) override;

 private:
  APMAppDelegateInterceptor() = default;
};

#endif  // MEASUREMENT_API_APMAPPDELEGATEINTERCEPTOR_H_
