/*
 * Forwards the app's delegate calls to the front end and to the network layer, and answers false
 * to each one it takes so that the app's own delegate decides the result.
 */
#include "measurement/api/APMAppDelegateInterceptor.h"

#include "measurement/api/APMAnalytics.h"
#include "platform/utilities/QPLNetwork.h"

std::shared_ptr<APMAppDelegateInterceptor> APMAppDelegateInterceptor::sharedInstance() {
  // The shared pointer is allocated once and never deleted, so every call returns the same
  // instance and it stays alive through static teardown.
  static auto* instance = new std::shared_ptr<APMAppDelegateInterceptor>(new APMAppDelegateInterceptor());
  return *instance;
}

bool APMAppDelegateInterceptor::openURL(platform::UIApplication&, const platform::URL& url,
                                        const platform::Dictionary&) {
  APMAnalytics::handleOpenURL(url);
  return false;
}

bool APMAppDelegateInterceptor::continueUserActivity(platform::UIApplication&,
                                                     const platform::UserActivity& userActivity,
                                                     const platform::RestorationHandler&) {
  const auto deepLink = APMAnalytics::deepLinkFromUserActivity(userActivity);
  // A URL is handed on only when the activity yields a deep link whose string is non-empty;
  // otherwise nothing is opened, and the restoration handler is never called in either case.
  if (deepLink && !deepLink->absoluteString().empty()) APMAnalytics::handleOpenURL(*deepLink);
  return false;
}

void APMAppDelegateInterceptor::handleEventsForBackgroundURLSession(platform::UIApplication&,
                                                                    const std::string& identifier,
                                                                    const platform::Block& completionHandler) {
  QPLNetwork::handleEventsForBackgroundURLSessionID(identifier, completionHandler);
}
