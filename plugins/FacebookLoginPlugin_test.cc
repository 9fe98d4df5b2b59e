// The social-login plugin through the bridge: sign-in configuration, token results, profile,
// reauthorisation, app events and switches, with their exact rejects and printed lines.
#include "plugins/FacebookLoginPlugin.h"

#include "platform/foundation/clock.h"
#include "plugins/PluginBridge_test_util.h"

namespace plugins_test {
namespace {

// Adds a scripted sign-in flow and a record of each configuration the plugin hands to the SDK. The
// record is guarded by the fixture's mutex.
class FacebookPluginTest : public PluginBridgeTest {
 protected:
  // A sign-in flow that records the configuration and answers `outcome`.
  void answerSignIn(FBSDKLoginOutcome outcome) {
    // Each sign-in appends its configuration and returns the same outcome, so one answer can serve
    // many calls.
    FBSDKLoginManager::setLoginFlow([this, outcome](const FBSDKLoginConfiguration& configuration) {
      std::lock_guard<std::mutex> lock(mutex_);
      configurations_.push_back(configuration);
      return outcome;
    });
  }
  // On the fixture clock, the access token expires after an hour and data access after two hours.
  // Later tests cross these limits with advance(3601) and advance(7201).
  static FBSDKLoginOutcome signedIn(bool withProfile = true, std::optional<std::string> email = "ada@example.com") {
    FBSDKLoginOutcome outcome;
    outcome.kind = FBSDKLoginOutcome::Kind::kSuccess;
    const double now = platform::now();
    outcome.accessToken = std::make_shared<FBSDKAccessToken>("access", "42", now + 3600, now + 7200);
    // The plugin reports this authentication token string as "token", not the access token's
    // "access".
    outcome.authenticationToken = std::make_shared<FBSDKAuthenticationToken>("auth-token", "");
    // Without a profile, the plugin finds no token result even though the sign-in succeeded.
    if (withProfile) outcome.profile = std::make_shared<FBSDKProfile>("42", "Ada", std::move(email));
    return outcome;
  }
  static Dictionary tokenResult(const Object& email = Object("ada@example.com")) {
    return Dictionary{{"accessToken", Dictionary{{"token", "auth-token"}, {"userId", "42"}, {"name", "Ada"}, {"email", email}}}};
  }
  // Returns a copy taken under the lock, so assertions read a stable list.
  std::vector<FBSDKLoginConfiguration> configurations() {
    std::lock_guard<std::mutex> lock(mutex_);
    return configurations_;
  }

  std::vector<FBSDKLoginConfiguration> configurations_;
};

// An absent, non-array or mixed-type permissions option rejects before the SDK is reached, which
// the empty record then confirms.
TEST_F(FacebookPluginTest, LoginNeedsAnArrayOfStringPermissions) {
  answerSignIn(signedIn());
  for (const auto& options : std::vector<Dictionary>{
           {}, {{"permissions", "email"}}, {{"permissions", platform::Array{Object("email"), Object::integer(3)}}}}) {
    expectRejected(call(kFacebookLoginJSName, "login", options), "Missing permissions argument");
  }
  EXPECT_TRUE(configurations().empty());
  // An empty array goes on to the SDK.
  expectResolved(call(kFacebookLoginJSName, "login", {{"permissions", platform::Array{}}}), tokenResult());
  // An empty array counts as present, so exactly one configuration reached the SDK.
  EXPECT_EQ(configurations().size(), 1u);
}

TEST_F(FacebookPluginTest, TrackingIsEnabledOnlyForTheExactWordAndTheNonceIsHashed) {
  answerSignIn(signedIn());
  struct Case {
    std::optional<std::string> tracking;
    std::optional<std::string> nonce;
    FBSDKLoginTracking expectedTracking;
    std::optional<std::string> expectedNonce;
  };
  // The expected lower-case hexadecimal SHA-256 of the nonce "abc" used in the third case.
  const std::string abcHash = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  // The cases cover absent tracking, another word, a capitalised form, and an empty nonce, which
  // must produce no nonce.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, FBSDKLoginTracking::kLimited, std::nullopt},
      {"limited", "", FBSDKLoginTracking::kLimited, std::nullopt},
      {"enabled", "abc", FBSDKLoginTracking::kEnabled, abcHash},
      {"Enabled", std::nullopt, FBSDKLoginTracking::kLimited, std::nullopt},
      {"other", std::nullopt, FBSDKLoginTracking::kLimited, std::nullopt},
  };
  for (const auto& c : cases) {
    Dictionary options{{"permissions", platform::Array{Object("email")}}};
    // Options absent from a case are left out, not sent as null.
    if (c.tracking) options["tracking"] = *c.tracking;
    if (c.nonce) options["nonce"] = *c.nonce;
    expectResolved(call(kFacebookLoginJSName, "login", options), tokenResult());
  }
  const auto seen = configurations();
  // The flow records one configuration per call, in order, so index i matches case i.
  ASSERT_EQ(seen.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].tracking(), cases[i].expectedTracking);
    EXPECT_EQ(seen[i].nonce(), cases[i].expectedNonce);
    EXPECT_EQ(seen[i].permissions(), std::vector<std::string>{"email"});
  }
  // Empty input still hashes; the plugin simply never hands an empty nonce to the hash.
  EXPECT_EQ(FacebookLoginPlugin::sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST_F(FacebookPluginTest, LoginOutcomes) {
  const Dictionary options{{"permissions", platform::Array{Object("public_profile")}}};
  // A profile without an email makes the result carry "email": null.
  answerSignIn(signedIn(true, std::nullopt));
  expectResolved(call(kFacebookLoginJSName, "login", options), tokenResult(Object::null()));
  EXPECT_TRUE(printed_.contains("Logged in"));

  // Left at its default kind, this outcome is expected to take the cancelled branch, which
  // resolves with no data.
  FBSDKLoginOutcome cancelled;
  answerSignIn(cancelled);
  expectResolved(call(kFacebookLoginJSName, "login", options));
  EXPECT_TRUE(printed_.contains("User cancelled login"));

  FBSDKLoginOutcome failed;
  failed.kind = FBSDKLoginOutcome::Kind::kFailed;
  answerSignIn(failed);
  expectRejected(call(kFacebookLoginJSName, "login", options), "LoginManager.logIn failed");

  // Success without a profile is not a cancellation.
  FBSDKLoginManager().logOut();
  // The logout above clears state from earlier sign-ins, so this success without a profile meets
  // the plugin's missing-profile reject.
  answerSignIn(signedIn(false));
  expectRejected(call(kFacebookLoginJSName, "login", options), "Logged in without an authentication token or profile");

  // The SDK refuses a permission with white space: the call still settles.
  expectRejected(call(kFacebookLoginJSName, "login", {{"permissions", platform::Array{Object("bad permission")}}}),
                 "Invalid login configuration");
}

// The test starts signed out: the token call resolves with no data, while the profile call
// rejects.
TEST_F(FacebookPluginTest, CurrentTokenLogoutAndProfile) {
  expectResolved(call(kFacebookLoginJSName, "getCurrentAccessToken"));
  expectRejected(call(kFacebookLoginJSName, "getProfile", {{"fields", platform::Array{Object("id")}}}),
                 "You're not logged in. Call FacebookLogin.login() first to obtain an access token.");

  answerSignIn(signedIn());
  call(kFacebookLoginJSName, "login", {{"permissions", platform::Array{}}});
  expectResolved(call(kFacebookLoginJSName, "getCurrentAccessToken"), tokenResult());
  // An authentication token without a profile resolves with no value.
  FBSDKProfile::setCurrent(nullptr);
  expectResolved(call(kFacebookLoginJSName, "getCurrentAccessToken"));

  // Fields are read only after the token checks pass, so with a valid token these calls reach the
  // fields reject.
  expectRejected(call(kFacebookLoginJSName, "getProfile"), "Missing fields argument");
  expectRejected(call(kFacebookLoginJSName, "getProfile", {{"fields", platform::Array{Object("id"), Object::integer(1)}}}),
                 "Missing fields argument");

  std::vector<std::pair<std::string, Dictionary>> requests;
  // The responder records each graph path and its parameters and answers a fixed dictionary, which
  // the plugin passes on unchanged.
  FBSDKGraphRequest::setResponder([&](const std::string& path, const Dictionary& parameters) {
    requests.emplace_back(path, parameters);
    FBSDKGraphRequest::Answer answer;
    answer.result = Object(Dictionary{{"id", "42"}, {"name", "Ada"}});
    return answer;
  });
  expectResolved(call(kFacebookLoginJSName, "getProfile",
                      {{"fields", platform::Array{Object("id"), Object("name"), Object("email")}}}),
                 Dictionary{{"id", "42"}, {"name", "Ada"}});
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].first, "me");
  EXPECT_EQ(requests[0].second, (Dictionary{{"fields", "id,name,email"}}));

  // With no responder, the request is expected to end in the plugin's error reject.
  FBSDKGraphRequest::setResponder(nullptr);
  expectRejected(call(kFacebookLoginJSName, "getProfile", {{"fields", platform::Array{Object("id")}}}),
                 "An error has been occured.");

  // Past the access token's one-hour lifetime, the expiry check fires before the fields are read.
  clock().advance(3601);
  expectRejected(call(kFacebookLoginJSName, "getProfile", {{"fields", platform::Array{Object("id")}}}),
                 "AccessToken is expired.");

  expectResolved(call(kFacebookLoginJSName, "logout"));
  EXPECT_FALSE(FBSDKAccessToken::current());
  expectResolved(call(kFacebookLoginJSName, "getCurrentAccessToken"));
}

TEST_F(FacebookPluginTest, ReauthorizeUsesAValidTokenOrAsksTheSdk) {
  answerSignIn(signedIn());
  call(kFacebookLoginJSName, "login", {{"permissions", platform::Array{}}});
  // Counts how often the plugin falls through to the SDK.
  int asked = 0;
  FBSDKLoginManager::setReauthorizeFlow([&] {
    ++asked;
    FBSDKLoginOutcome failed;
    failed.kind = FBSDKLoginOutcome::Kind::kFailed;
    failed.error = platform::Error("com.facebook.sdk.login", 2, {{platform::kLocalizedDescriptionKey, "denied"}});
    return failed;
  });
  // Within two hours data access is still valid, so the SDK is not asked.
  expectResolved(call(kFacebookLoginJSName, "reauthorize"), tokenResult());
  EXPECT_EQ(asked, 0);

  // Data access expired: the SDK is asked, from the bridge's view controller.
  bridge_->setViewController(std::make_shared<platform::UIViewController>());
  clock().advance(7201);
  expectRejected(call(kFacebookLoginJSName, "reauthorize"), "LoginManager.reauthorize failed");
  EXPECT_EQ(asked, 1);
  // The printed line is the error's description, while the reject text stays fixed.
  EXPECT_TRUE(printed_.contains("Error Domain=com.facebook.sdk.login Code=2 \"denied\" UserInfo={NSLocalizedDescription=denied}"))
      << printed_.lines().back();

  // A successful flow installs fresh tokens, so the result matches signedIn() again.
  FBSDKLoginManager::setReauthorizeFlow([&] { return signedIn(); });
  expectResolved(call(kFacebookLoginJSName, "reauthorize"), tokenResult());

  // Without a view controller the call still settles.
  bridge_->setViewController(nullptr);
  // Data access is expired again so that the call reaches the view-controller check.
  clock().advance(7201);
  expectRejected(call(kFacebookLoginJSName, "reauthorize"), "LoginManager.reauthorize needs the bridge's view controller");
}

TEST_F(FacebookPluginTest, AppEventsAndSwitches) {
  expectResolved(call(kFacebookLoginJSName, "initialize"));
  // Missing and non-string event names resolve without logging, so only the third call records an
  // event.
  expectResolved(call(kFacebookLoginJSName, "logEvent"));
  expectResolved(call(kFacebookLoginJSName, "logEvent", {{"eventName", Object::integer(1)}}));
  expectResolved(call(kFacebookLoginJSName, "logEvent", {{"eventName", "fb_mobile_purchase"}}));
  EXPECT_EQ(FBSDKAppEvents::shared().loggedEvents(), std::vector<std::string>{"fb_mobile_purchase"});

  struct Switch {
    const char* method;
    bool (FBSDKSettings::*read)() const;
  };
  for (const auto& s : {Switch{"setAutoLogAppEventsEnabled", &FBSDKSettings::isAutoLogAppEventsEnabled},
                        Switch{"setAdvertiserTrackingEnabled", &FBSDKSettings::isAdvertiserTrackingEnabled},
                        Switch{"setAdvertiserIDCollectionEnabled", &FBSDKSettings::isAdvertiserIDCollectionEnabled}}) {
    SCOPED_TRACE(s.method);
    // Each switch is set to true, then a call without the option must turn it back off.
    expectResolved(call(kFacebookLoginJSName, s.method, {{"enabled", Object::boolean(true)}}));
    EXPECT_TRUE((FBSDKSettings::shared().*s.read)());
    expectResolved(call(kFacebookLoginJSName, s.method));
    EXPECT_FALSE((FBSDKSettings::shared().*s.read)());
  }
}

}  // namespace
}  // namespace plugins_test
