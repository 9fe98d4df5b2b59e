// The dynamic-links library stand-in: components, long links, which URLs are dynamic links, and
// the links service's failures.
#include "platform/core/VLXDynamicLinks.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "platform/core/VLXDynamicLinkComponents.h"
#include "platform/core/deployment.h"
#include "platform/foundation/bundle.h"
#include "tests/support/http_server.h"
#include "tests/support/platform_fixture.h"

namespace {

using platform::Object;

class DynamicLinksTest : public vlx::test::PlatformTest {
 protected:
  DynamicLinksTest() {
    env().setInfoPlistValue("VLXDynamicLinksDomains", platform::Array{Object("https://app.links.example/"), Object::integer(7)});
    platform::Bundle::resetMainForTesting();
  }
  static platform::URL url(const std::string& text) { return *platform::URL::parse(text); }
};

TEST_F(DynamicLinksTest, ComponentsNeedAnHttpPrefixWithAHost) {
  const auto link = url("https://shop.example/");
  for (const char* bad : {"", "links", "ftp://links.example", "https://", "https://links.example/?q=1",
                          "https://links.example/#x"}) {
    EXPECT_FALSE(VLXDynamicLinkComponents::create(link, bad)) << bad;
  }
  const auto components = VLXDynamicLinkComponents::create(link, "https://links.example/app/");
  ASSERT_TRUE(components);
  EXPECT_EQ(components->url()->absoluteString(), "https://links.example/app/?link=https%3A%2F%2Fshop.example%2F");
}

TEST_F(DynamicLinksTest, EveryParameterHasItsPlaceInTheLongLink) {
  auto components = VLXDynamicLinkComponents::create(url("https://shop.example/"), "https://l.example");
  auto android = std::make_shared<VLXDynamicLinkAndroidParameters>("pkg");
  android->minimumVersion = 3;
  android->fallbackURL = url("https://a.example");
  auto ios = std::make_shared<VLXDynamicLinkIOSParameters>("bid");
  ios->appStoreID = "9";
  ios->fallbackURL = url("https://i.example");
  ios->customScheme = "sch";
  ios->iPadFallbackURL = url("https://p.example");
  ios->iPadBundleID = "pbid";
  ios->minimumAppVersion = "2.0";
  auto analytics = std::make_shared<VLXDynamicLinkVorlixAnalyticsParameters>();
  analytics->source = "s";
  analytics->medium = "m";
  analytics->campaign = "c";
  analytics->term = "t";
  analytics->content = "n";
  auto itunes = std::make_shared<VLXDynamicLinkItunesConnectAnalyticsParameters>();
  itunes->providerToken = "p";
  itunes->affiliateToken = "a";
  itunes->campaignToken = "k";
  auto social = std::make_shared<VLXDynamicLinkSocialMetaTagParameters>();
  social->title = "T";
  social->descriptionText = "D";
  social->imageURL = url("https://img.example/x.png");
  // Set in another order than they appear: the link's order is fixed.
  components->setSocialMetaTagParameters(social);
  components->setITunesConnectParameters(itunes);
  components->setAnalyticsParameters(analytics);
  components->setIOSParameters(ios);
  components->setAndroidParameters(android);
  EXPECT_EQ(components->url()->absoluteString(),
            "https://l.example/?link=https%3A%2F%2Fshop.example%2F&apn=pkg&amv=3&afl=https%3A%2F%2Fa.example"
            "&ibi=bid&isi=9&ifl=https%3A%2F%2Fi.example&ius=sch&ipfl=https%3A%2F%2Fp.example&ipbi=pbid&imv=2.0"
            "&utm_source=s&utm_medium=m&utm_campaign=c&utm_term=t&utm_content=n&pt=p&at=a&ct=k&st=T&sd=D"
            "&si=https%3A%2F%2Fimg.example%2Fx.png");
}

TEST_F(DynamicLinksTest, CustomSchemeLinksUseTheBundleIdentifier) {
  const auto links = VLXDynamicLinks::dynamicLinks();
  const auto found = links->dynamicLinkFromCustomSchemeURL(url("COM.VORLIX.TESTS://link?deep_link_id=https%3A%2F%2Fx.example%2Fa"));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->url()->absoluteString(), "https://x.example/a");
  const auto noTarget = links->dynamicLinkFromCustomSchemeURL(url("com.vorlix.tests://link?other=1"));
  ASSERT_TRUE(noTarget);
  EXPECT_FALSE(noTarget->url());
  EXPECT_FALSE(links->dynamicLinkFromCustomSchemeURL(url("com.vorlix.tests://page?deep_link_id=x")));
  EXPECT_FALSE(links->dynamicLinkFromCustomSchemeURL(url("other://link?deep_link_id=https%3A%2F%2Fx.example")));
}

TEST_F(DynamicLinksTest, UniversalLinksMustStartWithALinkDomain) {
  const auto links = VLXDynamicLinks::dynamicLinks();
  EXPECT_EQ(links->domains(), std::vector<std::string>{"https://app.links.example/"});
  std::vector<std::string> resolved;
  const auto completion = [&](std::shared_ptr<const VLXDynamicLink> link, const std::optional<platform::Error>& error) {
    EXPECT_TRUE(VLXDynamicLinks::queue()->isCurrent());
    resolved.push_back(error ? "error" : link->url()->absoluteString());
  };
  EXPECT_FALSE(links->handleUniversalLink(url("https://app.links.example.evil/?link=https%3A%2F%2Fx.example"), completion));
  EXPECT_FALSE(links->handleUniversalLink(url("https://other.example/?link=https%3A%2F%2Fx.example"), completion));
  EXPECT_TRUE(links->handleUniversalLink(url("https://app.links.example/?link=https%3A%2F%2Fx.example"), completion));
  EXPECT_TRUE(links->handleUniversalLink(url("https://app.links.example?link=https%3A%2F%2Fy.example"), completion));
  ASSERT_TRUE(runUntilIdle());
  EXPECT_EQ(resolved, (std::vector<std::string>{"https://x.example", "https://y.example"}));
}

TEST_F(DynamicLinksTest, AnUnreachableLinksServiceIsAnError) {
  const int port = vlx::test::unusedLocalPort();
  env().setEnvironmentValue("QPL_NETWORK_HOST_MAP", std::string("https://") + platform::deployment::kDynamicLinksHost +
                                                        "=http://127.0.0.1:" + std::to_string(port));
  const auto components = VLXDynamicLinkComponents::create(url("https://shop.example/"), "https://app.links.example");
  std::mutex mutex;
  std::condition_variable done;
  std::optional<platform::Error> error;
  int calls = 0;
  components->shortenWithCompletion([&](const std::optional<platform::URL>& shortURL, const std::vector<std::string>&,
                                        const std::optional<platform::Error>& e) {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_FALSE(shortURL);
    error = e;
    ++calls;
    done.notify_all();
  });
  std::unique_lock<std::mutex> lock(mutex);
  ASSERT_TRUE(done.wait_for(lock, std::chrono::seconds(30), [&] { return calls > 0; }));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain(), "NSURLErrorDomain");
  EXPECT_EQ(calls, 1);
}

}  // namespace
