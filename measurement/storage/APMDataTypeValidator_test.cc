/*
 * Table-driven tests of the validator's checks: each case calls one check twice, with and without
 * a failure-code out-parameter, inside a monitor capture, and compares the answer, the failure
 * code and the first console line's message code, level and text. The fixture can install a remote
 * configuration carrying chosen settings, so the configurable value limits can be moved. Its
 * destructor clears that configuration again. Further tests show that the text and object forms of
 * the parameter-name checks agree, and cover the array-parameter rules and the console lines of
 * APMIsPublicName. A last test checks the sizes and reverse lookups of the name tables.
 */
#include "measurement/storage/APMDataTypeValidator.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "measurement/config/APMRemoteConfig.h"
#include "measurement/config/APMRemoteConfigDatabase.h"
#include "measurement/base/APMMonitor.h"
#include "measurement/base/APMEventErrorCode.h"
#include "measurement/base/APMNameTables.h"
#include "measurement/storage/APMValue.h"
#include "tests/support/platform_fixture.h"

namespace {

using platform::Array;
using platform::Dictionary;
using platform::Object;
using Check = std::function<bool(const Object*, APMDataTypeValidator::FailureCode*)>;

// Builds `count` copies of `unit`. With a multibyte unit, bytes and code points differ:
// repeat(kDeseret, 41) is 164 bytes, 82 UTF-16 units and 41 code points, and only the last count
// must stay within a name limit.
std::string repeat(const std::string& unit, size_t count) {
  std::string s;
  for (size_t i = 0; i < count; ++i) s += unit;
  return s;
}

// U+10400 DESERET CAPITAL LETTER LONG I: a letter outside the basic plane (4 UTF-8 bytes, 2
// UTF-16 units).
const std::string kDeseret = "\xF0\x90\x90\x80";

// A configuration database that always reports success but has no last-update timestamp, so a
// configuration built on it depends only on the settings handed to it.
class NoDatabase : public APMRemoteConfigDatabase {
 public:
  bool lastRemoteConfigUpdateTimestamp(std::optional<double>* timestamp, platform::Error*) override {
    // Leaves the optional empty rather than unset-and-failing; the error out-parameter is never
    // written.
    timestamp->reset();
    return true;
  }
};

class APMDataTypeValidatorTest : public vlx::test::PlatformTest {
 protected:
  // Clears the provider that useSettings may have installed, so later tests don't inherit its
  // limits.
  ~APMDataTypeValidatorTest() override { APMRemoteConfig::setMeasurementRemoteConfigProvider(nullptr); }

  // Makes the engine's configuration one carrying `settings`.
  void useSettings(const Dictionary& settings) {
    // Database and configuration are kept as members so they outlive the test body that uses them.
    database_ = std::make_shared<NoDatabase>();
    config_ = APMRemoteConfig::initWithAppID("1:123:ios:abc", database_, nullptr);
    // ASSERT_TRUE returns from this void helper on failure, before the provider is replaced, so a
    // test whose settings were refused runs against the previous configuration.
    ASSERT_TRUE(config_->replaceCachedSettings(settings));
    // Copying the shared pointer into the lambda keeps the configuration alive for as long as the
    // provider is installed, whatever happens to the member.
    auto config = config_;
    APMRemoteConfig::setMeasurementRemoteConfigProvider([config] { return config; });
  }

  std::shared_ptr<NoDatabase> database_;
  std::shared_ptr<APMRemoteConfig> config_;
};

// Wrap plain values as APMValue objects, the tagged values that the value checks require; a plain
// Object("x") fails them with code 5 instead.
Object value(std::string s) { return APMValue::initWithString(s)->object(); }
Object intValue(int64_t v) { return APMValue::initWithInt64(v)->object(); }
Object doubleValue(double v) { return APMValue::initWithDouble(v)->object(); }
// Builds a tagged array of `n` empty dictionaries; its length is never held against a string
// limit.
Object arrayValue(size_t n) { return APMValue::initWithArray(Array(n, Object(Dictionary{})))->object(); }

struct Case {
  const char* label;
  Check check;
  // An empty optional is passed to the check as a null pointer, the nil case.
  std::optional<Object> input;  // none: nil
  bool valid;
  // Expected failure code after the call; it is compared even when the check passes (then 0).
  int64_t failureCode;
  // Message code of the console line; when set, the capture must hold exactly two lines, one for
  // each of the two calls.
  std::optional<int64_t> messageCode;  // the one console line, none: silent
  // Parameter-value, user-property-value, numeric and currency lines are written at level 3; name,
  // origin, screen and conditional-property lines at 0.
  int64_t level = 0;
  std::string message = "";  // checked when not empty
};

void runCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // One capture per case gathers the lines of both calls below, which is why two entries are
    // expected.
    APMMonitorCapture capture;
    // Seeded with -1 so that a check which never writes its out-parameter is caught: a passing
    // check must have reset it to 0.
    APMDataTypeValidator::FailureCode failure = -1;
    const Object* input = c.input ? &*c.input : nullptr;
    EXPECT_EQ(c.check(input, &failure), c.valid);
    EXPECT_EQ(failure, c.failureCode);
    // A null failure-code out-parameter is accepted and gives the same answer.
    EXPECT_EQ(c.check(input, nullptr), c.valid);
    auto entries = capture.entries();
    // Only the first entry is inspected further; the second comes from the call with a null
    // out-parameter.
    ASSERT_EQ(entries.size(), c.messageCode ? 2u : 0u);
    if (!c.messageCode) continue;
    EXPECT_EQ(entries[0].messageCode, *c.messageCode);
    EXPECT_EQ(entries[0].level, c.level);
    // An empty expected message skips the text comparison, so cases that only need code and level
    // leave it out.
    if (!c.message.empty()) {
      EXPECT_EQ(entries[0].message, c.message);
    }
  }
}

// The `const Object*` argument selects the object overload of the named check rather than its
// string_view overload.
#define CHECK_OF(method) \
  [](const Object* o, APMDataTypeValidator::FailureCode* f) { return APMDataTypeValidator::method(o, f); }

TEST_F(APMDataTypeValidatorTest, Names) {
  const Check publicEvent = CHECK_OF(isValidPublicEventName);
  const Check internalEvent = CHECK_OF(isValidInternalEventName);
  const Check publicParam = CHECK_OF(isValidPublicEventParameterName);
  const Check internalParam = CHECK_OF(isValidInternalEventParameterName);
  const Check publicProperty = CHECK_OF(isValidPublicUserAttributeName);
  const Check internalProperty = CHECK_OF(isValidInternalUserAttributeName);
  const Check cupName = CHECK_OF(isValidConditionalUserPropertyName);
  // Worked numbers: 40 "a" pass and 41 fail with code 2 and limit 40; 40 kDeseret letters (80
  // UTF-16 units) still pass, so the limit is in code points. "qo_session_id" fails with the
  // reserved-name code 13009, not the prefix code 13010, so a reserved name is detected before a
  // reserved prefix.
  runCases({
      {"40 code points", publicEvent, Object(repeat("a", 40)), true, 0, std::nullopt},
      {"41 code points", publicEvent, Object(repeat("a", 41)), false, 2, 13000, 0,
       "Event name is too long. The maximum supported length is 40"},
      {"40 letters outside the basic plane (80 UTF-16 units)", publicEvent, Object(repeat(kDeseret, 40)), true, 0,
       std::nullopt},
      {"41 letters outside the basic plane", publicEvent, Object(repeat(kDeseret, 41)), false, 2, 13000, 0},
      {"letters of other scripts", publicEvent, Object("\xC3\xA9v\xC3\xA9nement_\xE6\x97\xA5"), true, 0,
       std::nullopt},
      {"Arabic-Indic digits are name characters", internalEvent, Object("e\xD9\xA3"), true, 0, std::nullopt},
      {"a combining mark is not a letter", internalEvent, Object("e\xCC\x81"), false, 3, 13002, 0},
      {"an emoji is not a name character", internalEvent, Object("e\xF0\x9F\x98\x80"), false, 3, 13002, 0},
      {"1st_event as a public name", publicEvent, Object("1st_event"), false, 3, 13003, 0,
       "Event name must start with a letter"},
      {"1st_event as an internal name", internalEvent, Object("1st_event"), true, 0, std::nullopt},
      {"hyphen, public", publicEvent, Object("my-event"), false, 3, 13002, 0,
       "Event name must contain only letters, numbers, or underscores"},
      {"hyphen, internal", internalEvent, Object("my-event"), false, 3, 13002, 0},
      {"nil", publicEvent, std::nullopt, false, 1, 13001, 0, "Event name is required and can't be nil"},
      {"empty", publicEvent, Object(""), false, 1, 13001, 0, "Event name is required and can't be empty"},
      {"not a string", publicEvent, Object::integer(3), false, 5, 13000, 0, "Event name must be of type NSString"},
      {"screen_view", publicEvent, Object("screen_view"), true, 0, std::nullopt},
      {"first_open is reserved", publicEvent, Object("first_open"), false, 4, 13006, 0,
       "Event name is reserved. Ignoring event"},
      {"ad_impression is allowed", publicEvent, Object("ad_impression"), true, 0, std::nullopt},
      {"qo_event", publicEvent, Object("qo_event"), false, 4, 13007, 0,
       "Event name uses reserved prefix. Ignoring event"},
      {"vorlix_ prefix", publicEvent, Object("vorlix_x"), false, 4, 13007, 0},
      {"prefixes are case-sensitive", publicEvent, Object("QO_event"), true, 0, std::nullopt},
      {"first_open as an internal name", internalEvent, Object("first_open"), true, 0, std::nullopt},
      {"public parameter with _", publicParam, Object("_p"), false, 3, 13003, 0,
       "Event parameter name must start with a letter"},
      {"public parameter with reserved prefix", publicParam, Object("tamsorel_x"), false, 4, 13008, 0,
       "Parameter name uses reserved prefix. Ignoring parameter"},
      {"internal parameter with _", internalParam, Object("_p"), true, 0, std::nullopt},
      {"user_id", publicProperty, Object("user_id"), false, 4, 13009, 0,
       "User property name is reserved. Ignoring user property"},
      {"first_open_time is reserved, not a prefix case", publicProperty, Object("first_open_time"), false, 4, 13009,
       0},
      {"qo_session_id is a reserved name before its prefix", publicProperty, Object("qo_session_id"), false, 4, 13009,
       0},
      {"qo_other", publicProperty, Object("qo_other"), false, 4, 13010, 0,
       "User property name uses reserved prefix. Ignoring user property"},
      {"25 code points", publicProperty, Object(repeat("p", 25)), false, 2, 13000, 0,
       "User property name is too long. The maximum supported length is 24"},
      {"24 code points, internal", internalProperty, Object("_" + repeat("p", 23)), true, 0, std::nullopt},
      {"conditional property name", cupName, Object(repeat("c", 25)), false, 2, 13000, 0,
       "Conditional user property name is too long. The maximum supported length is 24"},
  });
}

// The parameter-name checks by text decide plain ASCII names without making an object of them:
// they answer, fail and write lines exactly as the checks of the same name as an object.
TEST_F(APMDataTypeValidatorTest, ParameterNameChecksByTextAgreeWithTheObjectChecks) {
  using ByText = std::function<bool(std::string_view, APMDataTypeValidator::FailureCode*)>;
  // Pairs the text and object forms of one parameter-name check so that each name can be run
  // through both.
  struct Pair {
    const char* label;
    ByText byText;
    Check byObject;
  };
  const Pair pairs[] = {
      {"public",
       [](std::string_view n, int64_t* f) { return APMDataTypeValidator::isValidPublicEventParameterName(n, f); },
       CHECK_OF(isValidPublicEventParameterName)},
      {"internal",
       [](std::string_view n, int64_t* f) { return APMDataTypeValidator::isValidInternalEventParameterName(n, f); },
       CHECK_OF(isValidInternalEventParameterName)},
  };
  // Names chosen at each rule's edge: 40 and 41 units, a leading digit or underscore, empty,
  // reserved prefixes with and without their trailing underscore ("qo" and "tamsorel" lack it), a
  // different case, multibyte strings at 40 and 41 code points, and control bytes.
  const std::string names[] = {"a", "param_1", "Z9_", repeat("a", 40), repeat("a", 41), "1st", "_p", "__", "",
                               "my-param", "a b", "tamsorel_x", "vorlix_", "qo_", "qo", "QO_x", "tamsorel",
                               "\xC3\xA9t\xC3\xA9", repeat("\xC3\xA9", 40), repeat("\xC3\xA9", 41), "e\xCC\x81",
                               std::string("a\0b", 3), "a\x7f", kDeseret};
  for (const Pair& pair : pairs) {
    for (const std::string& name : names) {
      SCOPED_TRACE(std::string(pair.label) + " " + name);
      APMDataTypeValidator::FailureCode textFailure = -1;
      APMDataTypeValidator::FailureCode objectFailure = -1;
      bool byText = false;
      bool byObject = false;
      std::vector<APMMonitorCapture::Entry> textLines;
      std::vector<APMMonitorCapture::Entry> objectLines;
      {
        // Each form runs in its own capture scope, so its lines can't mix with those of the other
        // form.
        APMMonitorCapture capture;
        byText = pair.byText(name, &textFailure);
        textLines = capture.entries();
      }
      {
        APMMonitorCapture capture;
        // The object is built from the same bytes as the text, so any difference comes from the
        // check alone.
        const Object object(name);
        byObject = pair.byObject(&object, &objectFailure);
        objectLines = capture.entries();
      }
      EXPECT_EQ(byText, byObject);
      EXPECT_EQ(textFailure, objectFailure);
      ASSERT_EQ(textLines.size(), objectLines.size());
      for (size_t i = 0; i < textLines.size(); ++i) {
        EXPECT_EQ(textLines[i].messageCode, objectLines[i].messageCode);
        EXPECT_EQ(textLines[i].level, objectLines[i].level);
        EXPECT_EQ(textLines[i].message, objectLines[i].message);
        // Contexts are compared too: the two forms must attach the same extra values to each line,
        // not only the same text.
        EXPECT_EQ(textLines[i].contexts, objectLines[i].contexts);
      }
    }
  }
}

TEST_F(APMDataTypeValidatorTest, Origins) {
  const Check forwarded = CHECK_OF(isValidForwardedEventOrigin);
  const Check internal = CHECK_OF(isValidInternalEventOrigin);
  const Check cupOrigin = CHECK_OF(isValidConditionalUserPropertyOrigin);
  // A forwarded origin has the "+qtr" suffix removed before the usual origin checks: "+qtr" alone
  // leaves an empty origin and fails with code 1 and a line, while nil, empty and unsuffixed
  // origins fail without one. The 32-point limit applies to the part before the suffix: 32 "o"
  // plus "+qtr" pass, 33 fail.
  runCases({
      {"app+qtr", forwarded, Object("app+qtr"), true, 0, std::nullopt},
      {"app is not forwarded (silent)", forwarded, Object("app"), false, 6, std::nullopt},
      {"empty (silent)", forwarded, Object(""), false, 1, std::nullopt},
      {"nil (silent)", forwarded, std::nullopt, false, 1, std::nullopt},
      {"+qtr alone", forwarded, Object("+qtr"), false, 1, 13001, 0, "Event origin is required and can't be empty"},
      {"33 before the suffix", forwarded, Object(repeat("o", 33) + "+qtr"), false, 2, 13000, 0},
      {"32 before the suffix", forwarded, Object(repeat("o", 32) + "+qtr"), true, 0, std::nullopt},
      {"app", internal, Object("app"), true, 0, std::nullopt},
      {"33 characters", internal, Object(repeat("o", 33)), false, 2, 13000, 0,
       "Event origin is too long. The maximum supported length is 32"},
      {"conditional property origin", cupOrigin, Object("a b"), false, 3, 13002, 0,
       "Conditional user property origin must contain only letters, numbers, or underscores"},
  });
}

TEST_F(APMDataTypeValidatorTest, ValuesWithTheDefaultConfiguration) {
  const Check publicParamValue = CHECK_OF(isValidPublicEventParameterValue);
  const Check internalParamValue = CHECK_OF(isValidInternalEventParameterValue);
  const Check publicPropertyValue = CHECK_OF(isValidPublicUserAttributeValue);
  const Check screenValue = CHECK_OF(isValidScreenParameterValue);
  const Check cupValue = CHECK_OF(isValidConditionalUserPropertyValue);
  // Binds a user-property name so that the value check, which takes one, fits the Check signature.
  // The limit depends on the name: 36 for "_x", 256 for "_id" and "_vbraid", 512 for names
  // starting "_psmvalue".
  auto propertyValueFor = [](std::string name) -> Check {
    return [name](const Object* o, APMDataTypeValidator::FailureCode* f) {
      return APMDataTypeValidator::isValidInternalUserAttributeValue(o, name, f);
    };
  };
  // With no settings installed, a public parameter value may hold 500 code points and an empty
  // string passes, while an empty user-property value fails silently with code 1. Tagged numbers
  // and a 1000-item array pass every length limit.
  runCases({
      {"500 code points", publicParamValue, value(repeat("\xC3\xA9", 500)), true, 0, std::nullopt},
      {"501 code points", publicParamValue, value(repeat("v", 501)), false, 2, 13000, 3,
       "Event parameter value is too long. The maximum supported length is 500"},
      {"empty string parameter value", publicParamValue, value(""), true, 0, std::nullopt},
      {"long array passes", publicParamValue, arrayValue(1000), true, 0, std::nullopt},
      {"number passes", publicParamValue, intValue(INT64_MAX), true, 0, std::nullopt},
      {"nil value", publicParamValue, std::nullopt, false, 1, 13004, 3, "Event parameter value cannot be nil"},
      {"plain string is not a tagged value", publicParamValue, Object("x"), false, 5, 13005, 3,
       "Event parameter value must be a APMValue instance. value"},
      {"internal parameter value of 500", internalParamValue, value(repeat("v", 500)), true, 0, std::nullopt},
      {"internal parameter value of 501", internalParamValue, value(repeat("v", 501)), false, 2, 13000, 3},
      {"empty user-property value is refused silently", publicPropertyValue, value(""), false, 1, std::nullopt},
      {"37 code points, public", publicPropertyValue, value(repeat("u", 37)), false, 2, 13000, 3,
       "User property value is too long. The maximum supported length is 36"},
      {"37 code points, ordinary name", propertyValueFor("_x"), value(repeat("u", 37)), false, 2, 13000, 3},
      {"37 code points, _id", propertyValueFor("_id"), value(repeat("u", 37)), true, 0, std::nullopt},
      {"256 code points, _vbraid", propertyValueFor("_vbraid"), value(repeat("u", 256)), true, 0, std::nullopt},
      {"257 code points, _id", propertyValueFor("_id"), value(repeat("u", 257)), false, 2, 13000, 3},
      {"512 code points, _psmvalue_zubs", propertyValueFor("_psmvalue_zubs"), value(repeat("u", 512)), true, 0,
       std::nullopt},
      {"513 code points, _psmvalue", propertyValueFor("_psmvalue"), value(repeat("u", 513)), false, 2, 13000, 3},
      {"a number passes whatever the name", propertyValueFor("_x"), doubleValue(1e300), true, 0, std::nullopt},
      {"screen value must be a plain string", screenValue, value("Home"), false, 5, 13000, 0,
       "Screen parameter value must be of type NSString"},
      {"screen value", screenValue, Object("Home"), true, 0, std::nullopt},
      {"empty screen value", screenValue, Object(""), false, 1, 13001, 0,
       "Screen parameter value is required and can't be empty"},
      {"conditional property value", cupValue, value(repeat("c", 37)), false, 2, 13000, 0,
       "Conditional user property value is too long. The maximum supported length is 36"},
  });
}

TEST_F(APMDataTypeValidatorTest, ValueLimitsFollowTheConfiguration) {
  // The setting is given as the string "100"; the public parameter-value limit then becomes 100.
  useSettings({{"measurement.upload.max_event_parameter_value_length", Object("100")}});
  const Check publicParamValue = CHECK_OF(isValidPublicEventParameterValue);
  const Check internalParamValue = CHECK_OF(isValidInternalEventParameterValue);
  const Check screenValue = CHECK_OF(isValidScreenParameterValue);
  // The internal parameter-value limit is 256 under these settings, and the screen value, though a
  // plain string, is held to the public limit: 101 characters fail with code 2.
  runCases({
      {"100 passes", publicParamValue, value(repeat("v", 100)), true, 0, std::nullopt},
      {"101 fails", publicParamValue, value(repeat("v", 101)), false, 2, 13000, 3,
       "Event parameter value is too long. The maximum supported length is 100"},
      {"internal stays at 256", internalParamValue, value(repeat("v", 256)), true, 0, std::nullopt},
      {"internal 257 fails", internalParamValue, value(repeat("v", 257)), false, 2, 13000, 3,
       "Event parameter value is too long. The maximum supported length is 256"},
      {"screen value follows the public limit", screenValue, Object(repeat("s", 101)), false, 2, 13000, 0},
  });
}

TEST_F(APMDataTypeValidatorTest, NumbersAndCurrencies) {
  const Check numeric = CHECK_OF(isValidNumericValue);
  const Check currency = CHECK_OF(isValidCurrencyCode);
  // Numeric accepts tagged integers and doubles only; a numeric-looking string fails with code 8.
  // A currency code is any three letters, in any case and script; the number 978 fails with code
  // 9, not as a wrong class.
  runCases({
      {"integer", numeric, intValue(1), true, 0, std::nullopt},
      {"double", numeric, doubleValue(9.99), true, 0, std::nullopt},
      {"string", numeric, value("9.99"), false, 8, 13011, 3,
       "Event parameter value must be specified with a numeric type. value"},
      {"array", numeric, arrayValue(1), false, 8, 13011, 3},
      {"nil", numeric, std::nullopt, false, 1, 13004, 3},
      {"USD", currency, value("USD"), true, 0, std::nullopt},
      {"usd", currency, value("usd"), true, 0, std::nullopt},
      {"three accented letters", currency, value("\xC3\xA9\xC3\xA9\xC3\xA9"), true, 0, std::nullopt},
      {"a digit", currency, value("US1"), false, 9, 13012, 3,
       "Event parameter value must contain a 3-letter ISO_4217 currency code. value"},
      {"four letters", currency, value("EURO"), false, 9, 13012, 3},
      {"the number 978", currency, intValue(978), false, 9, 13012, 3},
      // One letter outside the basic plane and one more letter are three UTF-16 units.
      {"a surrogate pair", currency, value(kDeseret + "A"), false, 9, 13012, 3},
  });
}

TEST_F(APMDataTypeValidatorTest, ArrayParameters) {
  // The returned check ignores its object argument, so these cases pass nil as input; event,
  // parameter name, count and nesting are bound in.
  auto arrayCheck = [](std::string event, std::string param, uint64_t count, bool nested) -> Check {
    return [=](const Object*, APMDataTypeValidator::FailureCode* f) {
      return APMDataTypeValidator::isValidArrayParamForEvent(event, param, count, nested, f);
    };
  };
  runCases({
      {"200 items on purchase", arrayCheck("purchase", "items", 200, false), std::nullopt, true, 0, std::nullopt},
      {"201 items", arrayCheck("purchase", "items", 201, false), std::nullopt, false, 12, 13013, 0,
       "Array parameter has too many items. The maximum number of supported items is 200. Invalid array size"},
      {"not an ecommerce event", arrayCheck("level_up", "items", 1, false), std::nullopt, false, 10, 13013, 0,
       "Only ecommerce events are allowed to contain array parameters. Invalid ecommerce name"},
      {"not named items", arrayCheck("purchase", "things", 1, false), std::nullopt, false, 11, 13013, 0,
       "Event parameter name is an invalid ecommerce items. The name of array parameters for ecommerce should be "
       "\"items\". Invalid parameter name"},
      {"nested", arrayCheck("purchase", "items", 1, true), std::nullopt, false, 13, 13013, 0,
       "Nested array parameters are not allowed. Name"},
  });

  // The item check writes its failure code only on failure.
  APMMonitorCapture capture;
  // Seeded with 99 to show that a passing item check leaves the out-parameter untouched, unlike
  // every other check.
  APMDataTypeValidator::FailureCode failure = 99;
  const Object dictionary(Dictionary{});
  const Object text("x");
  EXPECT_TRUE(APMDataTypeValidator::isValidArrayParamItem(&dictionary, &failure));
  EXPECT_EQ(failure, 99);
  EXPECT_FALSE(APMDataTypeValidator::isValidArrayParamItem(&text, &failure));
  EXPECT_EQ(failure, 14);
  // Filtering by message code ignores any other lines the capture may have collected.
  auto lines = capture.entriesWithCode(13014);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "Array param must be a dictionary. Parameters");
  // The rejected item itself is attached to the line as its only context.
  EXPECT_EQ(lines[0].contexts, Array{text});
}

TEST_F(APMDataTypeValidatorTest, PublicNamesAndPrefixes) {
  APMMonitorCapture capture;
  EXPECT_TRUE(APMIsPublicName("purchase"));
  EXPECT_FALSE(APMIsPublicName("_f"));
  // A name starting with "_" is refused without a line; only the empty and non-string inputs below
  // write one.
  EXPECT_TRUE(capture.entries().empty());
  EXPECT_FALSE(APMIsPublicName(""));
  const Object number = Object::integer(1);
  EXPECT_FALSE(APMIsPublicName(&number));
  auto entries = capture.entries();
  ASSERT_EQ(entries.size(), 2u);
  // Lines of APMIsPublicName use their own codes, 18003 for empty and 18002 for a non-string, at
  // level 2.
  EXPECT_EQ(entries[0].messageCode, 18003);
  EXPECT_EQ(entries[0].level, 2);
  EXPECT_EQ(entries[0].message, "Cannot check the name. Name is empty");
  EXPECT_EQ(entries[1].messageCode, 18002);
  EXPECT_EQ(entries[1].message, "Cannot check the name. Name is not a string");

  EXPECT_TRUE(APMDataTypeValidator::hasReservedPrefixes("tamsorel_x"));
  EXPECT_TRUE(APMDataTypeValidator::hasReservedPrefixes("vorlix_"));
  // "q_o" contains the letters of "qo_" but does not begin with it, so it has no reserved prefix.
  EXPECT_FALSE(APMDataTypeValidator::hasReservedPrefixes("q_o"));
}

TEST(APMNameTablesTest, TablesHaveTheirEntriesAndReverseConsistently) {
  EXPECT_EQ(APMPublicToInternalEventNames().size(), 32u);
  EXPECT_EQ(APMUserPropertyInternalNames().size(), 10u);
  EXPECT_EQ(APMPublicToInternalParameterNames().size(), 55u);
  EXPECT_EQ(APMEventErrorCodeNames().size(), 25u);
  // 25 entries with no key 24, so the codes are not a dense range.
  EXPECT_EQ(APMEventErrorCodeNames().count(24), 0u);
  EXPECT_EQ(APMEventErrorCodeNames().at(28), "ItemScopedCustomParameterLimitReached");
  // Every internal name maps back to a public name that maps to it again.
  for (const auto& [publicName, internalName] : APMPublicToInternalEventNames()) {
    // Round trip: each internal name must map back to a public name that maps to the same internal
    // name again.
    const std::string* back = APMNameTableLookup(APMInternalToPublicEventNames(), *internalName.asString());
    ASSERT_NE(back, nullptr) << publicName;
    EXPECT_EQ(*APMNameTableLookup(APMPublicToInternalEventNames(), *back), *internalName.asString());
  }
  // Two public names map to "_cmp", so the reverse table holds one entry fewer than the 32 of the
  // forward one.
  EXPECT_EQ(APMInternalToPublicEventNames().size(), 31u);  // "_cmp" twice
  EXPECT_EQ(*APMNameTableLookup(APMInternalToPublicEventNames(), "_vs"), "screen_view");
  EXPECT_EQ(*APMNameTableLookup(APMPublicToInternalParameterNames(), "qo_error_value"), "_ev");
  EXPECT_EQ(*APMNameTableLookup(APMPublicToInternalParameterNames(), "tamsorel_feature_rollouts"), "_ffr");
  // A lookup of an absent name gives nullptr, so callers must test it before dereferencing.
  EXPECT_EQ(APMNameTableLookup(APMPublicToInternalParameterNames(), "qo_feature_rollouts"), nullptr);
  EXPECT_TRUE(APMIsEcommerceArrayEvent("view_search_results"));
  // The ecommerce lookup is case-sensitive: "purchase" carries array parameters in the test above,
  // "Purchase" does not.
  EXPECT_FALSE(APMIsEcommerceArrayEvent("Purchase"));
}

}  // namespace
