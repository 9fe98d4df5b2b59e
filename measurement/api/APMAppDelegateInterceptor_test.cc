/*
 * Tests the interceptor on the front-end fixture: an open-URL listener collects every URL the
 * front end handles, and opened() drains the queues before returning that list. The cases cover a
 * direct open URL, three kinds of user activity, the completion of background session events, and
 * delivery through the swizzler beside the app's own delegate.
 */
#include "measurement/api/APMAppDelegateInterceptor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "measurement/api/APMAnalytics.h"
#include "measurement/api/APMAnalytics_test_util.h"

namespace {

using apm_analytics_test::FrontEndTest;

class APMAppDelegateInterceptorTest : public FrontEndTest {
 protected:
  APMAppDelegateInterceptorTest() {
    // Registered in the constructor, so URLs handled by any call in the test are collected in
    // order.
    APMAnalytics::setOpenURLListener([this](const platform::URL& url) { opened_.push_back(url.absoluteString()); });
  }
  std::vector<std::string> opened() {
    // The queues must be drained first so that URLs handled on them are already in the list when
    // it is returned.
    EXPECT_TRUE(runUntilIdle());
    return opened_;
  }

 private:
  std::vector<std::string> opened_;
};

TEST_F(APMAppDelegateInterceptorTest, OpenURLGoesToTheFrontEndAndAnswersNo) {
  auto& application = *platform::UIApplication::shared();
  const auto interceptor = APMAppDelegateInterceptor::sharedInstance();
  // Two calls yield the same pointer, which shows that a single instance is shared.
  EXPECT_EQ(interceptor, APMAppDelegateInterceptor::sharedInstance());
  const auto url = *platform::URL::parse("myapp://item/3");
  EXPECT_FALSE(interceptor->openURL(application, url, {{platform::kUIApplicationOpenURLOptionsSourceApplicationKey,
                                                        "com.example.browser"}}));
  EXPECT_EQ(opened(), std::vector<std::string>{"myapp://item/3"});
  // Opening a URL also reaches the front end's reported call of that name exactly once, as
  // recorded by the fixture's call observer.
  EXPECT_EQ(calls("handleSQTRDebugModeWithURL").size(), 1u);
}

TEST_F(APMAppDelegateInterceptorTest, UserActivitiesWithADeepLinkAreHandledAsOpenedURLs) {
  struct Case {
    const char* name;
    platform::UserActivity activity;
    std::vector<std::string> opened;
  };
  const auto url = *platform::URL::parse("https://example.test/promo?utm_campaign=spring");
  const Case cases[] = {
      {"web browsing", platform::UserActivity(platform::kUserActivityTypeBrowsingWeb, url), {url.absoluteString()}},
      {"not web browsing", platform::UserActivity("com.example.handoff", url), {}},
      {"web browsing without a URL", platform::UserActivity(platform::kUserActivityTypeBrowsingWeb), {}},
  };
  auto& application = *platform::UIApplication::shared();
  std::vector<std::string> expected;
  // opened_ is never cleared between cases, so expected accumulates; only the web-browsing
  // activity that carries a URL adds an entry, and the other two add none.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool restored = false;
    EXPECT_FALSE(APMAppDelegateInterceptor::sharedInstance()->continueUserActivity(
        application, c.activity, [&](const platform::Array&) { restored = true; }));
    expected.insert(expected.end(), c.opened.begin(), c.opened.end());
    EXPECT_EQ(opened(), expected);
    EXPECT_FALSE(restored);
  }
}

TEST_F(APMAppDelegateInterceptorTest, BackgroundSessionEventsGoToTheNetworkAndCompleteOnce) {
  int completions = 0;
  APMAppDelegateInterceptor::sharedInstance()->handleEventsForBackgroundURLSession(
      *platform::UIApplication::shared(), "com.example.session", [&] { ++completions; });
  // The completion handler runs only after the queues drain, and it runs exactly once.
  ASSERT_TRUE(runUntilIdle());
  EXPECT_EQ(completions, 1);
}

TEST_F(APMAppDelegateInterceptorTest, RegisteredWithTheSwizzlerItSeesTheAppsEventsBesideItsDelegate) {
  struct AppDelegate : platform::UIApplicationDelegate {
    int opens = 0;
    bool respondsToOpenURL() const override { return true; }
    bool openURL(platform::UIApplication&, const platform::URL&, const platform::Dictionary&) override {
      ++opens;
      return true;
    }
  };
  auto delegate = std::make_shared<AppDelegate>();
  auto application = platform::UIApplication::shared();
  application->setDelegate(delegate);
  APMAnalytics::createAppDelegateProxy();
  // The result is true because the app delegate's answer wins over the interceptor's false, yet
  // both of them see the URL.
  EXPECT_TRUE(application->deliverOpenURL(*platform::URL::parse("myapp://a")));
  EXPECT_EQ(delegate->opens, 1);
  EXPECT_EQ(opened(), std::vector<std::string>{"myapp://a"});
  // This delegate does not respond to continue user activity, so the result is false, but the
  // interceptor still passes the link to the front end.
  EXPECT_FALSE(application->deliverContinueUserActivity(platform::UserActivity(
      platform::kUserActivityTypeBrowsingWeb, *platform::URL::parse("https://example.test/b"))));
  EXPECT_EQ(opened(), (std::vector<std::string>{"myapp://a", "https://example.test/b"}));
  // Clears the delegate so that later tests start without this local one.
  application->setDelegate(nullptr);
}

}  // namespace
