/*
 * Records the last URL handed in, under a mutex, and then posts a notification that carries it.
 * The lock is released before posting, so an observer running synchronously may call lastURL()
 * without deadlocking.
 */
#include "platform/capacitor/ApplicationDelegateProxy.h"

#include "platform/foundation/notification_center.h"

ApplicationDelegateProxy& ApplicationDelegateProxy::shared() {
  // Never freed, so the proxy outlives static destruction.
  static ApplicationDelegateProxy* proxy = new ApplicationDelegateProxy();
  return *proxy;
}

bool ApplicationDelegateProxy::openURL(platform::UIApplication&, const platform::URL& url,
                                       const platform::Dictionary& options) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    lastURL_ = url;
  }
  platform::Notification notification;
  notification.name = kCAPNotificationOpenURL;
  notification.object = platform::Dictionary{{"url", platform::Object(std::make_shared<const platform::URL>(url))},
                                             {"options", options}};
  platform::NotificationCenter::defaultCenter().post(notification);
  return true;
}

bool ApplicationDelegateProxy::continueUserActivity(platform::UIApplication&, const platform::UserActivity& userActivity,
                                                    const platform::RestorationHandler&) {
  // Only a web-browsing activity with a webpage URL is handled. Any other returns false before
  // lastURL_ changes, so lastURL() keeps the previous URL.
  if (userActivity.activityType() != platform::kUserActivityTypeBrowsingWeb || !userActivity.webpageURL()) return false;
  const platform::URL url = *userActivity.webpageURL();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    lastURL_ = url;
  }
  platform::Notification notification;
  notification.name = kCAPNotificationOpenUniversalLink;
  notification.object = platform::Dictionary{{"url", platform::Object(std::make_shared<const platform::URL>(url))}};
  platform::NotificationCenter::defaultCenter().post(notification);
  return true;
}

std::optional<platform::URL> ApplicationDelegateProxy::lastURL() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lastURL_;
}
