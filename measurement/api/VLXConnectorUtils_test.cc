/*
 * Checks VLXConnectorUtils case by case: which origins may log and listen, which event names
 * listeners may hear, the event and parameter blocklists, the user properties a sibling library
 * may set or read, and concurrent use of the compiled patterns. Each expectation streams its
 * input, so a failing case names itself in the output.
 */
#include "measurement/api/VLXConnectorUtils.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using platform::Dictionary;
using platform::Object;

TEST(VLXConnectorUtilsTest, Origins) {
  for (const char* origin : {"app", "auto", "am"}) EXPECT_FALSE(VLXConnectorUtils::isOriginAllowed(origin)) << origin;
  // The empty origin and "app+qtr" are allowed: the blocklist holds only the bare "app", even
  // though isAppOrigin accepts the prefixed forms.
  for (const char* origin : {"", "wqa", "wqb", "wqcd", "wqe", "wqf", "crash", "app+qtr", "App", "apps"}) {
    EXPECT_TRUE(VLXConnectorUtils::isOriginAllowed(origin)) << origin;
  }
  for (const char* origin : {"app", "app+", "app+qtr", "app+anything"}) {
    EXPECT_TRUE(VLXConnectorUtils::isAppOrigin(origin)) << origin;
  }
  // "xapp+" shows that the prefix must start at the first character, and "app-qtr" that only a
  // plus counts as the separator.
  for (const char* origin : {"", "ap", "apps", "App", "app-qtr", "wqa", "xapp+"}) {
    EXPECT_FALSE(VLXConnectorUtils::isAppOrigin(origin)) << origin;
  }
  for (const char* origin : {"wqcd", "crash", "wqf"}) {
    EXPECT_TRUE(VLXConnectorUtils::isListenerOriginAllowed(origin)) << origin;
  }
  // "WQF" is refused because set membership is case-sensitive.
  for (const char* origin : {"", "wqa", "wqb", "wqe", "app", "WQF"}) {
    EXPECT_FALSE(VLXConnectorUtils::isListenerOriginAllowed(origin)) << origin;
  }
}

TEST(VLXConnectorUtilsTest, ListenerNames) {
  for (const char* name : {"_xa", "_xu", "_aq", "_aa", "_ai", "_ac", "campaign_details", "_iapx", "_ug", "_exp_set",
                           "_exp_clear", "_exp_activate", "_exp_timeout", "_exp_expire"}) {
    EXPECT_FALSE(VLXConnectorUtils::isEventNameAllowedForListeners(name)) << name;
  }
  // "_exp" is not hidden even though every "_exp_..." name is: membership is exact, with no prefix
  // matching.
  for (const char* name : {"_vs", "_cmp", "_ae", "purchase", "_exp"}) {
    EXPECT_TRUE(VLXConnectorUtils::isEventNameAllowedForListeners(name)) << name;
  }
  EXPECT_TRUE(VLXConnectorUtils::isEventNameAllowedForListenerOrigin("_vs", "wqf"));
  // Only the exact pair of "_vs" and the crash-reporting origin passes; the other listener origins
  // do not get screen views this way.
  EXPECT_FALSE(VLXConnectorUtils::isEventNameAllowedForListenerOrigin("_vs", "wqcd"));
  EXPECT_FALSE(VLXConnectorUtils::isEventNameAllowedForListenerOrigin("_vs", "crash"));
  EXPECT_FALSE(VLXConnectorUtils::isEventNameAllowedForListenerOrigin("screen_view", "wqf"));
}

// One row of the event table: a name, its parameters, and whether the event should be logged.
struct EventCase {
  std::string name;
  Dictionary parameters;
  bool logged;
};

TEST(VLXConnectorUtilsTest, ShouldLogEvent) {
  const std::vector<EventCase> cases = {
      {"", {}, false},
      {"_e", {}, false},
      {"_f", {}, false},
      {"_iap", {}, false},
      {"_s", {}, false},
      {"_au", {}, false},
      {"_cmp", {}, true},
      {"_cmp", {{"_r", Object::integer(1)}}, false},
      {"_cmp", {{"_dbg", Object::integer(1)}}, false},
      {"_cmp", {{"_r2", Object::integer(1)}, {"medium", "email"}}, true},
      {"_E", {}, true},
  };
  // In this table, "_r2" shows that parameter keys are matched exactly, and "_E" shows that event
  // names are case-sensitive.
  for (const auto& c : cases) {
    EXPECT_EQ(VLXConnectorUtils::shouldLogEventWithName(c.name, c.parameters), c.logged)
        << c.name << " " << Object(c.parameters).description();
  }
}

struct PropertyCase {
  std::string name;
  std::string origin;
  bool allowed;
};

TEST(VLXConnectorUtilsTest, UserPropertiesThatSiblingLibrariesMaySet) {
  const std::vector<PropertyCase> cases = {
      {"", "wqa", false},
      {"_ln", "wqa", true},
      {"_ln", "wqcd", true},
      {"_ln", "wqb", false},
      {"_ln", "wqf", false},
      {"_ln", "", false},
      {"_fot", "wqa", false},
      {"_id", "wqa", false},
      {"_fi", "wqa", false},
      {"_lte", "wqa", false},
      {"_sid", "wqa", false},
      {"_sno", "wqcd", false},
      // The patterns are case-sensitive and anchored.
      {"_ltv_USD", "wqa", false},
      {"_ltv_usd", "wqa", true},
      {"_ltv_USDX", "wqa", true},
      {"_ltv_US", "wqa", true},
      {"x_ltv_USD", "wqa", true},
      {"_cc1", "wqa", false},
      {"_cc5", "wqa", false},
      {"_cc6", "wqa", true},
      {"_cc0", "wqa", true},
      {"_cc12", "wqa", true},
      {"_CC1", "wqa", true},
      {"_ltv_ÄBC", "wqa", true},
      {"_campaign", "wqa", true},
      {"favorite_food", "wqe", true},
  };
  // The table checks "_ln" against each origin, every exact blocklisted name, and names just
  // beside each pattern (wrong case, extra or missing characters, digits outside 1 to 5, a
  // non-ASCII letter). These show that both patterns are anchored and ASCII-only.
  for (const auto& c : cases) {
    EXPECT_EQ(VLXConnectorUtils::isUserPropertyAllowed(c.name, c.origin), c.allowed) << c.name << " from " << c.origin;
  }
}

TEST(VLXConnectorUtilsTest, UserPropertiesThatSiblingLibrariesMayRead) {
  EXPECT_FALSE(VLXConnectorUtils::isUserPropertyAllowedForQuery(""));
  EXPECT_TRUE(VLXConnectorUtils::isUserPropertyAllowedForQuery("_fot"));
  EXPECT_TRUE(VLXConnectorUtils::isUserPropertyAllowedForQuery("favorite_food"));
  EXPECT_TRUE(VLXConnectorUtils::isUserPropertyAllowedForQuery("F"));
  // Only the exact name "_fot" is excepted, so "_fot2" and the lone "_" are still refused.
  for (const char* name : {"_ln", "_id", "_sid", "_fot2", "_"}) {
    EXPECT_FALSE(VLXConnectorUtils::isUserPropertyAllowedForQuery(name)) << name;
  }
}

// The compiled patterns are shared: threads asking at once all get the same answers.
TEST(VLXConnectorUtilsTest, PatternsAnswerFromManyThreads) {
  // Four threads each make 400 calls. Every thread adds its wrong answers only to its own slot of
  // wrong, so no two threads write the same element, and join() comes before anything is read.
  std::vector<std::thread> threads;
  std::vector<int> wrong(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &wrong] {
      for (int i = 0; i < 200; ++i) {
        wrong[t] += VLXConnectorUtils::isUserPropertyAllowed("_ltv_EUR", "wqa");
        wrong[t] += !VLXConnectorUtils::isUserPropertyAllowed("_ltv_eur", "wqa");
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int count : wrong) EXPECT_EQ(count, 0);
}

}  // namespace
