// The social-login SDK stand-in: configuration refusals, sign-in completions (once, on the main
// queue, after the tokens are current), sign-out, reauthorisation, settings defaults, URL handling
// and graph requests.
#include <gtest/gtest.h>

#include "platform/facebook/FBSDKCoreKit.h"
#include "platform/facebook/FBSDKLoginKit.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/dispatch.h"
#include "tests/support/platform_fixture.h"

namespace {

using platform::Object;

class FBSDKTest : public vlx::test::PlatformTest {
 protected:
  FBSDKTest() { FBSDKResetForTesting(); }
  ~FBSDKTest() override { FBSDKResetForTesting(); }
};

TEST_F(FBSDKTest, LoginConfigurationRefusesBlankPermissionsAndNonces) {
  struct Case {
    std::vector<std::string> permissions;
    std::optional<std::string> nonce;
    bool made;
  };
  // An empty permission list with no nonce has nothing to refuse and is made. An empty permission,
  // a permission with a space, an empty nonce and a nonce holding a tab are each refused.
  for (const auto& c : std::vector<Case>{{{}, std::nullopt, true},
                                         {{"email", "public_profile"}, "abc", true},
                                         {{""}, std::nullopt, false},
                                         {{"e mail"}, std::nullopt, false},
                                         {{"email"}, "", false},
                                         {{"email"}, "a\tb", false}}) {
    // create answers null on refusal, so comparing with nullptr gives the bool matched against
    // `made`.
    EXPECT_EQ(FBSDKLoginConfiguration::create(c.permissions, FBSDKLoginTracking::kLimited, c.nonce) != nullptr, c.made);
  }
}

TEST_F(FBSDKTest, SignInCompletesOnceOnTheMainQueueWithTheTokensAlreadyCurrent) {
  FBSDKLoginManager manager;
  const auto configuration = FBSDKLoginConfiguration::create({"email"}, FBSDKLoginTracking::kEnabled);
  // Without a sign-in screen the sign-in ends as cancelled.
  int calls = 0;
  // No login flow is set yet, so this sign-in ends as cancelled.
  manager.logIn(nullptr, configuration, [&](const FBSDKLoginOutcome& outcome) {
    ++calls;
    EXPECT_TRUE(platform::DispatchQueue::main()->isCurrent());
    EXPECT_EQ(outcome.kind, FBSDKLoginOutcome::Kind::kCancelled);
  });
  // The completion is only queued on the main queue, so it has not run when logIn returns.
  EXPECT_EQ(calls, 0);
  ASSERT_TRUE(runUntilIdle());
  EXPECT_EQ(calls, 1);

  // Once a flow is installed, sign-in takes its outcome. The access token expires at now + 10 and
  // its data access at now + 20.
  FBSDKLoginManager::setLoginFlow([](const FBSDKLoginConfiguration&) {
    FBSDKLoginOutcome outcome;
    outcome.kind = FBSDKLoginOutcome::Kind::kSuccess;
    outcome.accessToken = std::make_shared<FBSDKAccessToken>("a", "1", platform::now() + 10, platform::now() + 20);
    outcome.authenticationToken = std::make_shared<FBSDKAuthenticationToken>("t", "");
    outcome.profile = std::make_shared<FBSDKProfile>("1", std::nullopt, std::nullopt);
    return outcome;
  });
  manager.logIn(nullptr, configuration, [&](const FBSDKLoginOutcome&) {
    ++calls;
    // The header promises that the tokens and profile are made current before the completion runs,
    // so all three must already be set here.
    EXPECT_TRUE(FBSDKAccessToken::current() && FBSDKAuthenticationToken::current() && FBSDKProfile::current());
  });
  ASSERT_TRUE(runUntilIdle());
  EXPECT_EQ(calls, 2);

  const auto token = FBSDKAccessToken::current();
  EXPECT_FALSE(token->isExpired());
  // At +10 the clock equals the expiry, and the token already counts as expired. Data access,
  // granted until +20, still holds until the second advance.
  clock().advance(10);
  EXPECT_TRUE(token->isExpired());
  EXPECT_FALSE(token->isDataAccessExpired());
  clock().advance(10);
  EXPECT_TRUE(token->isDataAccessExpired());

  // logOut clears all three: the access token, the authentication token and the profile.
  manager.logOut();
  EXPECT_FALSE(FBSDKAccessToken::current() || FBSDKAuthenticationToken::current() || FBSDKProfile::current());
  // No configuration: a failure, still answered.
  manager.logIn(nullptr, nullptr, [&](const FBSDKLoginOutcome& outcome) {
    ++calls;
    EXPECT_EQ(outcome.kind, FBSDKLoginOutcome::Kind::kFailed);
  });
  // Even a null configuration is answered, once, with a failure.
  ASSERT_TRUE(runUntilIdle());
  EXPECT_EQ(calls, 3);
}

// The first call fails for lack of a view controller. The second has one but no reauthorize flow
// is set. The errors arrive in call order, and none carries a token.
TEST_F(FBSDKTest, ReauthorizationNeedsAViewControllerAndASignInScreen) {
  FBSDKLoginManager manager;
  std::vector<std::string> errors;
  const auto handler = [&](std::shared_ptr<const FBSDKAccessToken> token, const std::optional<platform::Error>& error) {
    EXPECT_FALSE(token);
    ASSERT_TRUE(error);
    errors.push_back(error->localizedDescription());
  };
  manager.reauthorizeDataAccess(nullptr, handler);
  manager.reauthorizeDataAccess(std::make_shared<platform::UIViewController>(), handler);
  ASSERT_TRUE(runUntilIdle());
  EXPECT_EQ(errors, (std::vector<std::string>{"Reauthorization needs a view controller to present from",
                                              "Reauthorization needs a sign-in screen, which this platform does not have"}));
}

// With no Info.plist keys set, auto-logging and advertiser ID collection are on and advertiser
// tracking is off.
TEST_F(FBSDKTest, SettingsStartFromTheInfoPlist) {
  EXPECT_TRUE(FBSDKSettings::shared().isAutoLogAppEventsEnabled());
  EXPECT_TRUE(FBSDKSettings::shared().isAdvertiserIDCollectionEnabled());
  EXPECT_FALSE(FBSDKSettings::shared().isAdvertiserTrackingEnabled());
  env().setInfoPlistValue("FacebookAutoLogAppEventsEnabled", Object::boolean(false));
  env().setInfoPlistValue("FacebookAdvertiserIDCollectionEnabled", Object("NO"));
  // The main bundle reads Info.plist once, and the settings keep their values until reset, so both
  // resets are needed before the new values show.
  platform::Bundle::resetMainForTesting();
  FBSDKSettings::shared().resetForTesting();
  EXPECT_FALSE(FBSDKSettings::shared().isAutoLogAppEventsEnabled());
  // Only a Boolean counts.
  EXPECT_TRUE(FBSDKSettings::shared().isAdvertiserIDCollectionEnabled());
}

// Before FacebookAppID is set, even the SDK's scheme is refused.
TEST_F(FBSDKTest, TheSdkTakesOnlyItsOwnUrls) {
  auto& app = *platform::UIApplication::shared();
  auto& delegate = FBSDKApplicationDelegate::shared();
  const auto url = [](const char* text) { return *platform::URL::parse(text); };
  EXPECT_FALSE(delegate.openURL(app, url("fb123://authorize"), std::nullopt, std::nullopt));
  env().setInfoPlistValue("FacebookAppID", Object("123"));
  platform::Bundle::resetMainForTesting();
  EXPECT_TRUE(delegate.openURL(app, url("fb123://authorize"), std::nullopt, std::nullopt));
  // Only the exact scheme fb + app ID is taken: "fb1234" is refused, and so is an https URL whose
  // host merely contains "fb123".
  EXPECT_FALSE(delegate.openURL(app, url("fb1234://authorize"), std::nullopt, std::nullopt));
  EXPECT_FALSE(delegate.openURL(app, url("https://fb123.example"), std::nullopt, std::nullopt));
}

TEST_F(FBSDKTest, GraphRequestsAnswerOnTheMainQueue) {
  std::vector<std::string> answers;
  const FBSDKGraphRequest request("me", {{"fields", "id"}});
  const auto completion = [&](const std::optional<Object>& result, const std::optional<platform::Error>& error) {
    EXPECT_TRUE(platform::DispatchQueue::main()->isCurrent());
    answers.push_back(error ? "error" : result->description());
  };
  // Started before any responder is set, this request is answered with an error.
  request.start(completion);
  FBSDKGraphRequest::setResponder([](const std::string& path, const platform::Dictionary& parameters) {
    FBSDKGraphRequest::Answer answer;
    answer.result = Object(path + ":" + *parameters.at("fields").asString());
    return answer;
  });
  request.start(completion);
  // Both answers are queued, not given inside start(), and they arrive in start order after the
  // queue runs.
  EXPECT_TRUE(answers.empty());
  ASSERT_TRUE(runUntilIdle());
  EXPECT_EQ(answers, (std::vector<std::string>{"error", "me:id"}));
}

}  // namespace
