// The social-login SDK stand-in: sign-in.
//
// FBSDKLoginConfiguration::create() refuses (answers null) a permission that is empty or holds
// white space, and a nonce that is given but empty or holds white space, as the SDK does.
//
// FBSDKLoginManager signs in through the sign-in flow, the seam standing for the SDK's sign-in
// screen: without one (this platform has no screen) every sign-in ends as the user closing the
// screen would (cancelled) and every reauthorisation fails. A successful sign-in or
// reauthorisation makes its tokens and profile current before its completion runs; logOut()
// clears them. Completions run once, on the main queue.
#ifndef PLATFORM_FACEBOOK_FBSDKLOGINKIT_H_
#define PLATFORM_FACEBOOK_FBSDKLOGINKIT_H_

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/facebook/FBSDKCoreKit.h"
#include "platform/uikit/view_controller.h"

enum class FBSDKLoginTracking { kEnabled, kLimited };

class FBSDKLoginConfiguration {
 public:
  static std::shared_ptr<const FBSDKLoginConfiguration> create(std::vector<std::string> permissions,
                                                               FBSDKLoginTracking tracking,
                                                               std::optional<std::string> nonce = std::nullopt);
  const std::vector<std::string>& permissions() const { return permissions_; }
  FBSDKLoginTracking tracking() const { return tracking_; }
  const std::optional<std::string>& nonce() const { return nonce_; }

 private:
  FBSDKLoginConfiguration() = default;
  std::vector<std::string> permissions_;
  FBSDKLoginTracking tracking_ = FBSDKLoginTracking::kEnabled;
  std::optional<std::string> nonce_;
};

// How a sign-in (or reauthorisation) ended.
struct FBSDKLoginOutcome {
  enum class Kind { kSuccess, kCancelled, kFailed };
  Kind kind = Kind::kCancelled;
  std::shared_ptr<const FBSDKAccessToken> accessToken;
  std::shared_ptr<const FBSDKAuthenticationToken> authenticationToken;
  std::shared_ptr<const FBSDKProfile> profile;
  std::optional<platform::Error> error;
};

class FBSDKLoginManager {
 public:
  using LoginFlow = std::function<FBSDKLoginOutcome(const FBSDKLoginConfiguration& configuration)>;
  using ReauthorizeFlow = std::function<FBSDKLoginOutcome()>;
  using LoginCompletion = std::function<void(const FBSDKLoginOutcome& outcome)>;
  // A result with a token on success; otherwise the error.
  using ReauthorizeHandler = std::function<void(std::shared_ptr<const FBSDKAccessToken> token,
                                                const std::optional<platform::Error>& error)>;

  void logIn(const std::shared_ptr<platform::UIViewController>& viewController,
             const std::shared_ptr<const FBSDKLoginConfiguration>& configuration, LoginCompletion completion);
  void reauthorizeDataAccess(const std::shared_ptr<platform::UIViewController>& viewController,
                             ReauthorizeHandler handler);
  void logOut();

  // The sign-in screen's seams (an empty function removes them).
  static void setLoginFlow(LoginFlow flow);
  static void setReauthorizeFlow(ReauthorizeFlow flow);
};

#endif  // PLATFORM_FACEBOOK_FBSDKLOGINKIT_H_
