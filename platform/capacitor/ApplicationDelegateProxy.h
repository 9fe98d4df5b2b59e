// ApplicationDelegateProxy: where the app delegate hands URL opens and universal links to the web
// bridge, which tells its plugins through the default notification center.
//
//   openURL(application, url, options)   posts kCAPNotificationOpenURL with the object
//                                        {"url": the URL, "options": the options}; answers YES;
//   continueUserActivity(application, activity, handler)
//                                        for a web-browsing activity with a URL posts
//                                        kCAPNotificationOpenUniversalLink with the object
//                                        {"url": the URL} and answers YES; any other activity
//                                        answers NO and posts nothing. The restoration handler
//                                        is not called.
// The notifications are posted synchronously on the calling thread; the URL is a platform::URL
// instance. lastURL() is the last URL handed in either way.
#ifndef PLATFORM_CAPACITOR_APPLICATIONDELEGATEPROXY_H_
#define PLATFORM_CAPACITOR_APPLICATIONDELEGATEPROXY_H_

#include <memory>
#include <mutex>
#include <optional>

#include "platform/foundation/object.h"
#include "platform/foundation/url.h"
#include "platform/uikit/application.h"
#include "platform/uikit/user_activity.h"

inline constexpr const char* kCAPNotificationOpenURL = "capacitorOpenURL";
inline constexpr const char* kCAPNotificationOpenUniversalLink = "capacitorOpenUniversalLink";

class ApplicationDelegateProxy {
 public:
  static ApplicationDelegateProxy& shared();

  bool openURL(platform::UIApplication& application, const platform::URL& url, const platform::Dictionary& options);
  bool continueUserActivity(platform::UIApplication& application, const platform::UserActivity& userActivity,
                            const platform::RestorationHandler& restorationHandler);

  std::optional<platform::URL> lastURL() const;

 private:
  ApplicationDelegateProxy() = default;
  mutable std::mutex mutex_;
  std::optional<platform::URL> lastURL_;
};

#endif  // PLATFORM_CAPACITOR_APPLICATIONDELEGATEPROXY_H_
