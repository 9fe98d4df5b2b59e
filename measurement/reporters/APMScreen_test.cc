// Screens and their parameters, and screen class names.
#include "measurement/reporters/APMScreen.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "measurement/base/APMMonitor.h"
#include "measurement/reporters/APMScreenClassName.h"
#include "measurement/reporters/APMScreenViewReporter_test_util.h"

namespace apm_screen_test {
namespace {

// Keeps the text after the last dot, unless that dot is the final character; then the whole name
// is kept. ".Leading" loses its empty prefix, and empty input stays empty.
TEST(APMScreenClassNameTest, TheModulePrefixIsDropped) {
  const std::pair<const char*, const char*> cases[] = {
      {"MyModule.HomeViewController", "HomeViewController"},
      {"a.b.DetailViewController", "DetailViewController"},
      {"HomeViewController", "HomeViewController"},
      {"Trailing.", "Trailing."},  // the only dot is the last character
      {"Two.Dots.", "Two.Dots."},  // the last dot is the last character
      {".Leading", "Leading"},
      {"", ""},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(APMScreenClassName(input), expected) << input;
}

class APMScreenParametersTest : public vlx::test::PlatformTest {};

TEST_F(APMScreenParametersTest, ParametersKeepOnlyValidClassesAndNames) {
  const std::string longText(501, 'x');  // one over the default screen-value limit (500)
  struct Case {
    const char* label;
    std::optional<std::string> name;
    std::optional<std::string> screenClass;
    std::string current;
    std::string previous;
    std::vector<int64_t> codes;  // 31014, 31015
  };
  // An empty or too-long class leaves the current parameters with only _si. The previous-screen
  // parameters still keep _pn: the two builders check differently. A bad name is dropped without a
  // code. An empty class logs both codes, in order.
  const Case cases[] = {
      {"class and name", "Checkout", "Cart", R"({_sc="Cart", _si=7, _sn="Checkout"})",
       R"({_pc="Cart", _pi=7, _pn="Checkout"})", {}},
      {"no class, no name", std::nullopt, std::nullopt, "{_si=7}", "{_pi=7}", {}},
      {"name only", "Checkout", std::nullopt, R"({_si=7, _sn="Checkout"})", R"({_pi=7, _pn="Checkout"})", {}},
      {"empty class stops before the name", "Checkout", "", "{_si=7}", R"({_pi=7, _pn="Checkout"})",
       {kAPMScreenCodeEmptyClassName, kAPMScreenCodeInvalidClassName}},
      {"long class stops before the name", "Checkout", longText, "{_si=7}", R"({_pi=7, _pn="Checkout"})",
       {kAPMScreenCodeInvalidClassName}},
      {"invalid name is left out", longText, "Cart", R"({_sc="Cart", _si=7})", R"({_pc="Cart", _pi=7})", {}},
      {"empty name is left out", "", "Cart", R"({_sc="Cart", _si=7})", R"({_pc="Cart", _pi=7})", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    APMScreen screen(c.name, c.screenClass, 7);
    APMMonitorCapture capture;
    EXPECT_EQ(render(APMScreenParametersForScreen(&screen)), c.current);
    std::vector<int64_t> codes;
    // Only the two class codes are compared, so other monitor entries cannot affect the result.
    for (const auto& entry : capture.entries()) {
      if (entry.messageCode == kAPMScreenCodeEmptyClassName || entry.messageCode == kAPMScreenCodeInvalidClassName) {
        codes.push_back(entry.messageCode);
      }
    }
    EXPECT_EQ(codes, c.codes);
    EXPECT_EQ(render(APMPreviousScreenParameters(&screen)), c.previous);
  }
  // A null screen gives empty parameters from both builders.
  EXPECT_TRUE(APMScreenParametersForScreen(nullptr).empty());
  EXPECT_TRUE(APMPreviousScreenParameters(nullptr).empty());
}

TEST(APMScreenTest, ACopyCarriesNameClassAndIDOnly) {
  // A negative ID is kept as given.
  APMScreen screen("Checkout", "Cart", -3);
  screen.setIsManuallySet(true);
  screen.setIsManuallyTracked(true);
  screen.setEventTimestamp(12.5);
  // The copy keeps name, class and ID. The manual flags and the event timestamp fall back to false
  // and 0.
  auto copy = screen.copy();
  EXPECT_EQ(copy->name(), "Checkout");
  EXPECT_EQ(copy->screenClassName(), "Cart");
  EXPECT_EQ(copy->instanceID(), -3);
  EXPECT_FALSE(copy->isManuallySet());
  EXPECT_FALSE(copy->isManuallyTracked());
  EXPECT_EQ(copy->eventTimestamp(), 0);
}

}  // namespace
}  // namespace apm_screen_test
