// A user activity handed to the app: a universal link opened (activity type
// kUserActivityTypeBrowsingWeb with its web page URL), a search result, a handoff.
#ifndef PLATFORM_UIKIT_USER_ACTIVITY_H_
#define PLATFORM_UIKIT_USER_ACTIVITY_H_

#include <optional>
#include <string>

#include "platform/foundation/object.h"
#include "platform/foundation/url.h"

namespace platform {

inline constexpr const char* kUserActivityTypeBrowsingWeb = "NSUserActivityTypeBrowsingWeb";

class UserActivity : public Instance {
 public:
  explicit UserActivity(std::string activityType, std::optional<URL> webpageURL = std::nullopt,
                        Dictionary userInfo = {})
      : activityType_(std::move(activityType)), webpageURL_(std::move(webpageURL)), userInfo_(std::move(userInfo)) {}

  const std::string& activityType() const { return activityType_; }
  const std::optional<URL>& webpageURL() const { return webpageURL_; }
  const Dictionary& userInfo() const { return userInfo_; }

  std::string className() const override { return "NSUserActivity"; }

 private:
  std::string activityType_;
  std::optional<URL> webpageURL_;
  Dictionary userInfo_;
};

}  // namespace platform

#endif  // PLATFORM_UIKIT_USER_ACTIVITY_H_
