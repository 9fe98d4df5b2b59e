// The dynamic-links plugin through the bridge: long and short links, option groups, rejects, and
// links that opened the app becoming "deepLinkOpen" events.
#include "plugins/CapacitorTamsorelDynamicLinks.h"

#include "platform/capacitor/ApplicationDelegateProxy.h"
#include "platform/core/deployment.h"
#include "platform/foundation/bundle.h"
#include "platform/uikit/application.h"
#include "plugins/PluginBridge_test_util.h"

namespace plugins_test {
namespace {

// Must match the domain that the fixture lists in the Info.plist; otherwise the library refuses
// the prefix.
constexpr const char* kPrefix = "https://app.links.example";
constexpr const char* kPlugin = kCapacitorTamsorelDynamicLinksName;

class DynamicLinksPluginTest : public PluginBridgeTest {
 protected:
  DynamicLinksPluginTest() {
    env().setInfoPlistValue("VLXDynamicLinksDomains", platform::Array{Object(kPrefix)});
    // Resets the main bundle so that the Info.plist value set just above is read.
    platform::Bundle::resetMainForTesting();
  }
  Dictionary link(Dictionary extra = {}) {
    // Keys in extra override these two base options.
    Dictionary options{{"uri", "https://shop.example/p?id=1"}, {"domainUriPrefix", kPrefix}};
    for (auto& [k, v] : extra) options[k] = v;
    return options;
  }
  std::string longLink(Dictionary extra = {}) {
    const auto answer = call(kPlugin, "createDynamicLink", link(std::move(extra)));
    EXPECT_EQ(answer.at("success"), Object::boolean(true)) << Object(answer).description();
    const Object* value = answer.count("data") ? answer.at("data").get("value") : nullptr;
    // Returns "" when the answer has no string value, after the success check has already recorded
    // a failure.
    return value && value->isString() ? *value->asString() : "";
  }
  void openURL(const std::string& url) {
    auto& app = *platform::UIApplication::shared();
    ApplicationDelegateProxy::shared().openURL(app, *platform::URL::parse(url), {});
    // Both the notification and the plugin's handling run through queued work, so the test waits
    // for idle before it checks events.
    ASSERT_TRUE(runUntilIdle());
  }
  void openUniversalLink(const std::string& url) {
    auto& app = *platform::UIApplication::shared();
    ApplicationDelegateProxy::shared().continueUserActivity(
        app, platform::UserActivity(platform::kUserActivityTypeBrowsingWeb, *platform::URL::parse(url)), {});
    ASSERT_TRUE(runUntilIdle());
  }
  void listen(const std::string& id) {
    // The base class handles addListener; a retained event is delivered as this call registers the
    // listener.
    bridge_->handleCall(CAPBridgeCall{id, kPlugin, "addListener", {{"eventName", kDeepLinkOpenEvent}}});
    ASSERT_TRUE(runUntilIdle());
  }
};

TEST_F(DynamicLinksPluginTest, LongLinksAreBuiltFromTheComponents) {
  // The long link carries the percent-encoded uri as the link parameter.
  const std::string base = std::string(kPrefix) + "/?link=https%3A%2F%2Fshop.example%2Fp%3Fid%3D1";
  EXPECT_EQ(longLink(), base);
  EXPECT_TRUE(printed_.contains("The long URL is: " + base));
  // Empty groups set nothing, like absent ones.
  EXPECT_EQ(longLink({{"androidParameters", Dictionary{}}, {"socialMeta", Dictionary{}}}), base);

  // The iOS "not a url" fallback sets no ifl, and the integer source sets no utm_source. "D&D"
  // encodes to D%26D and "A title" to A%20title.
  EXPECT_EQ(longLink({{"androidParameters", Dictionary{{"packageName", "com.example.app"},
                                                       {"minimumVersion", Object::integer(12)},
                                                       {"fallbackUrl", "https://example.com/android"}}},
                      {"iosParameters", Dictionary{{"bundleId", "com.example.ios"},
                                                   {"appStoreId", "123"},
                                                   {"fallbackUrl", "not a url"},
                                                   {"minimumVersion", "1.2"}}},
                      {"vorlixAnalytics", Dictionary{{"source", Object::integer(5)}, {"medium", "email"}}},
                      {"iTunesConnectAnalytics", Dictionary{{"providerToken", "pt1"}}},
                      {"socialMeta", Dictionary{{"title", "A title"}, {"description", "D&D"}}}}),
            base +
                "&apn=com.example.app&amv=12&afl=https%3A%2F%2Fexample.com%2Fandroid"
                "&ibi=com.example.ios&isi=123&imv=1.2&utm_medium=email&pt=pt1&st=A%20title&sd=D%26D");
}

TEST_F(DynamicLinksPluginTest, CallsThatBreakTheOptionTypesAreRejected) {
  struct Case {
    Dictionary options;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{{"uri", "https://shop.example/"}}, "uri and domainUriPrefix are required strings"},
      {{{"uri", Object::integer(1)}, {"domainUriPrefix", kPrefix}}, "uri and domainUriPrefix are required strings"},
      {{{"uri", "not a url"}, {"domainUriPrefix", kPrefix}}, "uri is not a valid URL"},
      {{{"uri", "https://shop.example/"}, {"domainUriPrefix", "links"}}, "domainUriPrefix is not a valid link domain"},
      {link({{"androidParameters", Dictionary{{"minimumVersion", Object::integer(1)}}}}),
       "androidParameters.packageName must be a string"},
      {link({{"androidParameters", Dictionary{{"packageName", "p"}, {"minimumVersion", "1"}}}}),
       "androidParameters.minimumVersion must be an integer"},
      {link({{"iosParameters", Dictionary{{"bundleId", Object::integer(1)}}}}), "iosParameters.bundleId must be a string"},
      {link({{"socialMeta", Dictionary{{"imageUrl", Object::boolean(true)}}}}), "socialMeta.imageUrl must be a string"},
      {link({{"vorlixAnalytics", "utm"}}), "vorlixAnalytics must be an object"},
  };
  // Both methods pass through the same validation, so each case must reject both with the same
  // message.
  for (const auto& c : cases) {
    SCOPED_TRACE(Object(c.options).description());
    expectRejected(call(kPlugin, "createDynamicLink", c.options), c.message);
    expectRejected(call(kPlugin, "createDynamicShortLink", c.options), c.message);
  }
}

TEST_F(DynamicLinksPluginTest, ShortLinksComeFromTheLinksService) {
  // Routes the links service host to the local test server for this test's scope.
  vlx::test::ScopedHostMap map(server(), {platform::deployment::kDynamicLinksHost});
  server().enqueue("/v1/shortLinks",
                   vlx::test::HttpResponse::withStatus(200, R"({"shortLink":"https://app.links.example/Ab1"})"));
  bridge_->handleCall(CAPBridgeCall{"short", kPlugin, "createDynamicShortLink", link()});
  expectResolved(awaitAnswer("short"), Dictionary{{"value", "https://app.links.example/Ab1"}});
  const auto requests = server().requests();
  ASSERT_EQ(requests.back().path, "/v1/shortLinks");
  EXPECT_EQ(requests.back().method, "POST");
  const auto body = platform::objectFromJSON(requests.back().body);
  ASSERT_TRUE(body);
  // The service receives the same long link that createDynamicLink would return.
  EXPECT_EQ(*body->get("longDynamicLink"), Object(std::string(kPrefix) + "/?link=https%3A%2F%2Fshop.example%2Fp%3Fid%3D1"));
  EXPECT_TRUE(printed_.contains("The short URL is: https://app.links.example/Ab1"));

  // A 500 status, a body that is not JSON and a non-string shortLink all reject with the same
  // message; only the printed error differs.
  for (const auto& failure : {vlx::test::HttpResponse::withStatus(500, "{}"),
                              vlx::test::HttpResponse::withStatus(200, "not json"),
                              vlx::test::HttpResponse::withStatus(200, R"({"shortLink":7})")}) {
    server().enqueue("/v1/shortLinks", failure);
    // Builds a distinct id for each failure so each answer can be awaited on its own.
    const std::string id = "fail" + std::to_string(failure.status) + failure.body;
    bridge_->handleCall(CAPBridgeCall{id, kPlugin, "createDynamicShortLink", link()});
    expectRejected(awaitAnswer(id), "Unable to create link");
  }
  EXPECT_TRUE(printed_.contains("createDynamicShortLink -> error: The links service answered status 500"));
  EXPECT_TRUE(printed_.contains("createDynamicShortLink -> error: The links service's answer is not a JSON object"));
}

TEST_F(DynamicLinksPluginTest, OpenedLinksWaitForTheFirstListener) {
  // Opened before anyone listens: retained.
  openURL("com.vorlix.tests://link?deep_link_id=https%3A%2F%2Fshop.example%2Fsale");
  EXPECT_TRUE(printed_.contains("CapacitorTamsorelDynamicLinks.handleLink() - url: https://shop.example/sale"));
  listen("L1");
  ASSERT_EQ(events("L1").size(), 1u);
  EXPECT_EQ(events("L1")[0], (Dictionary{{"url", "https://shop.example/sale"}}));

  // A universal long link reaches the listener directly.
  openUniversalLink(std::string(kPrefix) + "/?link=https%3A%2F%2Fshop.example%2Fnew");
  ASSERT_EQ(events("L1").size(), 2u);
  EXPECT_EQ(events("L1")[1], (Dictionary{{"url", "https://shop.example/new"}}));
}

TEST_F(DynamicLinksPluginTest, LinksThatAreNotDynamicLinks) {
  listen("L1");
  const size_t printedBefore = printed_.lines().size();
  // The wrong scheme and the wrong host are not dynamic links, so neither prints anything nor
  // sends an event.
  openURL("otherapp://link?deep_link_id=https%3A%2F%2Fx.example");
  openURL("com.vorlix.tests://elsewhere");
  EXPECT_TRUE(events("L1").empty());
  EXPECT_EQ(printed_.lines().size(), printedBefore);

  // A matching custom-scheme URL without deep_link_id still gives a link, but one with no url.
  openURL("com.vorlix.tests://link");
  EXPECT_TRUE(printed_.contains("CapacitorTamsorelDynamicLinks.handleLink() - Dynamic link has no url"));

  // A domain outside the configured prefix is not handled, so the two failure lines are printed
  // last.
  openUniversalLink("https://other.example/?link=https%3A%2F%2Fx.example");
  const auto lines = printed_.lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "  CapacitorTamsorelDynamicLinks.handleUniversalLink()");
  EXPECT_EQ(lines.back(),
            "  Unable to parse dynamic link. Please ensure you have set up Tamsorel Dynamic Links correctly.");

  // Notifications whose object has no URL.
  platform::NotificationCenter::defaultCenter().post(platform::Notification{kCAPNotificationOpenURL, nullptr, {}, Dictionary{}});
  platform::NotificationCenter::defaultCenter().post(
      platform::Notification{kCAPNotificationOpenUniversalLink, nullptr, {}, Dictionary{{"url", "https://a.example"}}});
  EXPECT_TRUE(printed_.contains("CapacitorTamsorelDynamicLinks.handleUrlOpened() - couldn't parse url from notification"));
  EXPECT_TRUE(
      printed_.contains("CapacitorTamsorelDynamicLinks.handleUniversalLink() - couldn't parse url from notification"));
  EXPECT_TRUE(events("L1").empty());
}

TEST_F(DynamicLinksPluginTest, ShortUniversalLinksAreResolvedByTheService) {
  vlx::test::ScopedHostMap map(server(), {platform::deployment::kDynamicLinksHost});
  listen("L1");
  server().enqueue("/v1/resolve", vlx::test::HttpResponse::withStatus(200, R"({"link":"https://shop.example/short"})"));
  const auto& app = platform::UIApplication::shared();
  ApplicationDelegateProxy::shared().continueUserActivity(
      *app, platform::UserActivity(platform::kUserActivityTypeBrowsingWeb, *platform::URL::parse(std::string(kPrefix) + "/Ab1")),
      {});
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // Resolution is asynchronous, so the test waits for a printed line containing "short" before
    // it counts events.
    changed_.wait_for(lock, std::chrono::seconds(30), [&] { return !lines_.empty() && lines_.back().find("short") != std::string::npos; });
  }
  ASSERT_EQ(events("L1").size(), 1u);
  EXPECT_EQ(events("L1")[0], (Dictionary{{"url", "https://shop.example/short"}}));
  // The service receives the short link percent-encoded as the shortLink query parameter.
  EXPECT_EQ(server().requests().back().query, "shortLink=https%3A%2F%2Fapp.links.example%2FAb1");
}

TEST_F(DynamicLinksPluginTest, RemoveAllListenersIsServedByTheBaseClass) {
  listen("L1");
  // Once the listener is removed, the link opened next must not reach L1.
  expectResolved(call(kPlugin, "removeAllListeners"));
  openURL("com.vorlix.tests://link?deep_link_id=https%3A%2F%2Fshop.example%2Fsale");
  EXPECT_TRUE(events("L1").empty());
}

}  // namespace
}  // namespace plugins_test
