/*
 * Checks the exact request URL for several combinations of request fields and that each URL
 * parses. Then checks which answer bodies are accepted and which log line each refusal writes.
 */
#include "measurement/reporters/APMDeferredDeepLink.h"

#include <gtest/gtest.h>

#include <string>

#include "measurement/base/APMMonitor.h"
#include "platform/core/deployment.h"
#include "platform/foundation/url.h"
#include "tests/support/platform_fixture.h"

namespace {

using platform::Object;

platform::Data bytes(const std::string& text) { return platform::Data(text.begin(), text.end()); }

// Expected prefix of every URL. It spells the scheme as https, so the comparisons hold only when
// the deployment scheme is that.
const std::string kBase = std::string("https://") + platform::deployment::kAdServicesHost + kAPMDeferredDeepLinkPath;

TEST(APMDeferredDeepLinkTest, RequestURLs) {
  APMDeferredDeepLinkRequest base;
  base.libraryVersion = 111500;
  base.advertisingID = "AAAA-BBBB";
  base.bundleID = "com.vorlix.tests";
  base.retryCount = 2;
  struct Case {
    std::string name;
    std::function<void(APMDeferredDeepLinkRequest&)> change;
    std::string query;
  };
  // Each case edits a copy of the base request and gives the whole expected query, so the order of
  // the items is checked too.
  const Case cases[] = {
      {"plain", [](auto&) {}, "sdk_version=111500&rdid=AAAA-BBBB&id_type=idfa&bundleid=com.vorlix.tests&retry=2&dma=0"},
      {"test link, signals, personalisation granted",
       [](auto& r) {
         r.testLink = true;
         r.consentSignals = "G111";
         r.adPersonalization = 1;
       },
       "sdk_version=111500&rdid=AAAA-BBBB&id_type=idfa&bundleid=com.vorlix.tests&retry=2&ddl_test=1&vcs=G111&dma=0"
       "&npa=0"},
      {"DMA region with services sorted and joined, personalisation denied",
       [](auto& r) {
         r.dmaRegion = true;
         // The set orders its members, so the joined value is "alphamuzeta" whatever order they
         // are listed in.
         r.corePlatformServices = {"zeta", "alpha", "mu"};
         r.adPersonalization = 0;
       },
       "sdk_version=111500&rdid=AAAA-BBBB&id_type=idfa&bundleid=com.vorlix.tests&retry=2&dma=1&dma_cps=alphamuzeta"
       "&npa=1"},
      {"ad user data denied wins over the services",
       [](auto& r) {
         r.dmaRegion = true;
         // With denial the services are not sent; only "-" appears.
         r.adUserDataDenied = true;
         r.corePlatformServices = {"a"};
       },
       "sdk_version=111500&rdid=AAAA-BBBB&id_type=idfa&bundleid=com.vorlix.tests&retry=2&dma=1&dma_cps=-"},
      {"services outside the DMA region are not sent", [](auto& r) { r.corePlatformServices = {"a"}; },
       "sdk_version=111500&rdid=AAAA-BBBB&id_type=idfa&bundleid=com.vorlix.tests&retry=2&dma=0"},
      {"an empty consent string is no item", [](auto& r) { r.consentSignals = ""; },
       "sdk_version=111500&rdid=AAAA-BBBB&id_type=idfa&bundleid=com.vorlix.tests&retry=2&dma=0"},
      {"every value is percent-encoded, server-supplied ones too",
       [](auto& r) {
         r.advertisingID = "a&b=c";
         r.bundleID = "com.x y";
         r.consentSignals = "G1&npa=0#";
         r.dmaRegion = true;
         // '&' sorts before 'p', so the join is "&x=p+q", sent as "%26x%3Dp%2Bq".
         r.corePlatformServices = {"p+q", "&x="};
       },
       "sdk_version=111500&rdid=a%26b%3Dc&id_type=idfa&bundleid=com.x%20y&retry=2&vcs=G1%26npa%3D0%23&dma=1"
       "&dma_cps=%26x%3Dp%2Bq"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    APMDeferredDeepLinkRequest request = base;
    c.change(request);
    const auto url = APMDeferredDeepLinkRequestURL(request);
    ASSERT_TRUE(url);
    EXPECT_EQ(*url, kBase + "?" + c.query);
    // The returned string is parsed again to confirm it forms a URL.
    const auto parsed = platform::URL::parse(*url);
    ASSERT_TRUE(parsed);
  }
}

class APMDeferredDeepLinkAnswerTest : public vlx::test::PlatformTest {
 protected:
  APMMonitorCapture capture_;
};

TEST_F(APMDeferredDeepLinkAnswerTest, Answers) {
  struct Case {
    std::string body;
    bool accepted;
    int64_t code;  // the line logged, 0 for none
  };
  const Case cases[] = {
      {"{\"deeplink\":\"myapp://open?utm_source=s\",\"timestamp\":\"1\",\"vclid\":\"V\"}", true, 0},
      {"", false, kAPMDeferredDeepLinkCodeEmptyResponse},
      {"not json", false, kAPMDeferredDeepLinkCodeBadJSON},
      {"{}", false, 0},
      {"[\"deeplink\"]", false, 0},
      {"{\"deeplink\":5}", false, 0},
      {"{\"deeplink\":\"\"}", false, 0},
      {"{\"deeplink\":\"not a url\"}", false, 0},
      {"{\"other\":\"x\"}", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Cleared for each body so that each count covers only that body's log lines.
    capture_.clear();
    const auto info = APMDeferredDeepLinkInfoFromResponseData(bytes(c.body));
    EXPECT_EQ(info.has_value(), c.accepted);
    if (info) {
      // Accepted answers return the whole object, so keys beside the link such as "vclid" are
      // kept.
      EXPECT_EQ((*info).at("deeplink"), Object("myapp://open?utm_source=s"));
      EXPECT_EQ((*info).at("vclid"), Object("V"));
    }
    if (c.code) {
      EXPECT_EQ(capture_.entriesWithCode(c.code).size(), 1u);
    } else {
      // A silent refusal must write neither of the two codes.
      EXPECT_TRUE(capture_.entriesWithCode(kAPMDeferredDeepLinkCodeEmptyResponse).empty());
      EXPECT_TRUE(capture_.entriesWithCode(kAPMDeferredDeepLinkCodeBadJSON).empty());
    }
  }
}

}  // namespace
