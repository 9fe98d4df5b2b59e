/*
 * Checks the display helpers against fixed expected strings. The fixture turns on both conditions
 * that alias display needs: debug mode, and a registered class named VLXAnalytics. Individual
 * tests switch one of them off to check the plain fallbacks. Expected strings spell out the exact
 * line layout, indentation and case-insensitive order produced by the dictionary and array
 * renderers.
 */
#include "measurement/storage/APMDisplay.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "measurement/base/APMMonitor.h"
#include "measurement/storage/APMValue.h"
#include "measurement/storage/APMStoredEventTesting.h"
#include "platform/foundation/class_registry.h"
#include "tests/support/platform_fixture.h"

namespace {

using apm_storage_testing::tagged;


// The setup lives in the constructor and destructor, so each test starts with debug mode on and
// the class registered.
class APMDisplayTest : public vlx::test::PlatformTest {
 protected:
  APMDisplayTest() {
    // Only the name is filled in; the registry lookup in the display code checks nothing else.
    platform::ClassInfo publicAPI;
    publicAPI.name = "VLXAnalytics";
    platform::ClassRegistry::shared().registerClass(publicAPI);
    APMMonitor::sharedMonitor()->setDebugModeEnabled(true);
  }
  // Debug mode is reset to off and the class removed, so the shared monitor and registry are left
  // as other tests expect.
  ~APMDisplayTest() override {
    APMMonitor::sharedMonitor()->setDebugModeEnabled(false);
    platform::ClassRegistry::shared().removeClass("VLXAnalytics");
  }
};

TEST_F(APMDisplayTest, InternalNamesShowTheirPublicAlias) {
  // Each row pairs an input name with the display function for its table, so one loop covers
  // events, parameters and user properties.
  struct Row {
    platform::Object name;
    std::string (*display)(const platform::Object&);
    std::string expected;
  };
  // The rows cover an alias hit, a public name, an unknown internal name, the empty name, a
  // non-string, and the "_exp_" form of user properties.
  const std::vector<Row> rows = {
      {platform::Object("_f"), APMEventNameForDisplay, "first_open (_f)"},
      {platform::Object("_cmp"), APMEventNameForDisplay, "qo_campaign (_cmp)"},
      {platform::Object("first_open"), APMEventNameForDisplay, "first_open"},
      {platform::Object("_unknown"), APMEventNameForDisplay, "_unknown"},
      {platform::Object(""), APMEventNameForDisplay, ""},
      {platform::Object::integer(42), APMEventNameForDisplay, "42"},
      {platform::Object("_err"), APMParameterNameForDisplay, "qo_error (_err)"},
      {platform::Object("_ffr"), APMParameterNameForDisplay, "tamsorel_feature_rollouts (_ffr)"},
      {platform::Object("_et"), APMParameterNameForDisplay, "engagement_time_msec (_et)"},
      {platform::Object("_fot"), APMUserPropertyNameForDisplay, "first_open_time (_fot)"},
      {platform::Object("_exp_1234"), APMUserPropertyNameForDisplay, "experiment_id (_exp_1234)"},
  };
  for (const Row& row : rows) {
    // The expected text labels any failure, so a failing row can be told apart inside the loop.
    SCOPED_TRACE(row.expected);
    EXPECT_EQ(row.display(row.name), row.expected);
  }
}

TEST_F(APMDisplayTest, AliasSearchPrefersTheFirstAliasWithoutTheLongPrefix) {
  // A small table whose matches exercise each branch of the scan; the integer entry checks that
  // non-string values are skipped.
  const platform::Dictionary aliases = {
      {"a_name", platform::Object("_x")},          {"b_name", platform::Object("_x")},
      {"tamsorel_name", platform::Object("_x")},   {"tamsorel_one", platform::Object("_y")},
      {"tamsorel_two", platform::Object("_y")},    {"tamsorel_first", platform::Object("_z")},
      {"z_name", platform::Object("_z")},          {"number", platform::Object::integer(1)},
  };
  // "a_name" is the first match and has no prefix, so the scan stops there before "b_name".
  EXPECT_EQ(APMNameForDisplayWithAliases("_x", aliases), "a_name (_x)");
  // Both matches carry the prefix, so the scan runs on and the later "tamsorel_two" replaces
  // "tamsorel_one".
  EXPECT_EQ(APMNameForDisplayWithAliases("_y", aliases), "tamsorel_two (_y)");
  // "tamsorel_first" matches first but is replaced by the later "z_name", which has no prefix.
  EXPECT_EQ(APMNameForDisplayWithAliases("_z", aliases), "z_name (_z)");
  // An empty table returns the name before any scan.
  EXPECT_EQ(APMNameForDisplayWithAliases("_x", {}), "_x");
}

// Each condition is switched off on its own while the other holds, so the test shows that either
// one alone restores the plain name.
TEST_F(APMDisplayTest, NamesStayAsTheyAreOutsideDebugModeOrWithoutThePublicAPI) {
  APMMonitor::sharedMonitor()->setDebugModeEnabled(false);
  EXPECT_EQ(APMEventNameForDisplay("_f"), "_f");
  APMMonitor::sharedMonitor()->setDebugModeEnabled(true);
  platform::ClassRegistry::shared().removeClass("VLXAnalytics");
  EXPECT_EQ(APMEventNameForDisplay("_f"), "_f");
}

TEST_F(APMDisplayTest, ParameterDictionaryOnePerLineInCaseInsensitiveOrder) {
  const platform::Dictionary parameters = {
      {"B", platform::Object::integer(1)},
      {"a", platform::Object("x")},
      {"_err", tagged(int64_t{5})},
      {"_o", platform::Object("app")},
      {"items", platform::Object(platform::Array{platform::Object(platform::Dictionary{{"k", platform::Object::integer(1)}}),
                                                 platform::Object("plain")})},
      {"tagged_items", tagged(platform::Array{platform::Object(platform::Dictionary{{"j", platform::Object("v")}})})},
  };
  // The order follows the folded whole lines: "a = x", "b = 1", "items", "qo_error",
  // "qo_event_origin", "tagged_items". The dictionary item is rendered with a four-space indent;
  // the string item "plain" is its bare description, with no indent.
  EXPECT_EQ(APMDescriptionForDisplay(platform::Object(parameters)),
            "{\n"
            "    a = x;\n"
            "    B = 1;\n"
            "    items = [\n"
            "    {\n"
            "        k = 1;\n"
            "    },\n"
            "plain\n"
            "    ];\n"
            "    qo_error (_err) = ParameterLimitReached (5);\n"
            "    qo_event_origin (_o) = app;\n"
            "    tagged_items = [\n"
            "    {\n"
            "        j = v;\n"
            "    }\n"
            "    ];\n"
            "}");
  // With a two-space indent the braces take two spaces and the entry takes six.
  EXPECT_EQ(APMDescriptionForDisplayWithIndent(platform::Object(platform::Dictionary{{"k", platform::Object("v")}}), "  "),
            "  {\n      k = v;\n  }");
}

TEST_F(APMDisplayTest, ErrorCodesWithoutANameShowTheBareNumber) {
  // Code 25 has no name, so only the number shows.
  EXPECT_EQ(APMDescriptionForDisplay(platform::Object(platform::Dictionary{{"_err", tagged(int64_t{25})}})),
            "{\n    qo_error (_err) = 25;\n}");
  // A plain integer under "_err" is not tagged, so it shows as its description, "5", and not as a
  // name.
  EXPECT_EQ(APMDescriptionForDisplay(platform::Object(platform::Dictionary{{"_err", platform::Object::integer(5)}})),
            "{\n    qo_error (_err) = 5;\n}");
}

// The first pair is run with debug mode off; the second pair, with it back on, checks that each
// renderer gives the other kind of object its plain description.
TEST_F(APMDisplayTest, OutsideDebugModeEverythingIsItsDescription) {
  APMMonitor::sharedMonitor()->setDebugModeEnabled(false);
  const platform::Object dictionary(platform::Dictionary{{"_o", platform::Object("app")}});
  const platform::Object array(platform::Array{platform::Object("a")});
  EXPECT_EQ(APMDescriptionForDisplay(dictionary), dictionary.description());
  EXPECT_EQ(APMArrayDescriptionForDisplay(array), array.description());
  APMMonitor::sharedMonitor()->setDebugModeEnabled(true);
  EXPECT_EQ(APMDescriptionForDisplay(array), array.description());
  EXPECT_EQ(APMArrayDescriptionForDisplay(dictionary), dictionary.description());
}

}  // namespace
