/*
 * Checks the event-parameter rules as they show on events built by APMEvent, and calls the error
 * builders, trimming and default-parameter sanitising directly. The fixture installs an
 * internal-event logger that records each error event, in order, into loggedEvents_. capture_
 * collects monitor lines, which tests look up by message code. useSettings installs a remote
 * configuration whose cached settings change the count limits. Because the sanitiser reads those
 * limits at each call, events made after useSettings use them. Error entries are read back as
 * plain values through errorsOf, and expectErrors compares all three.
 */
#include "measurement/storage/APMEventParameters.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "measurement/config/APMRemoteConfig.h"
#include "measurement/config/APMRemoteConfigDatabase.h"
#include "measurement/base/APMMonitor.h"
#include "measurement/storage/APMEvent.h"
#include "measurement/storage/APMValue.h"
#include "measurement/storage/APMStoredEventTesting.h"
#include "tests/support/platform_fixture.h"

namespace {

using apm_storage_testing::tagged;

using platform::Array;
using platform::Dictionary;
using platform::Object;

// The unit may be a multi-byte sequence, so that count sets the length in code points while the
// byte length differs, as the 500/501 code-point cases need.
std::string repeat(const std::string& unit, size_t count) {
  std::string s;
  for (size_t i = 0; i < count; ++i) s += unit;
  return s;
}

// Reports success with no last-update timestamp, so the configuration built on it depends only on
// the settings that useSettings caches.
class NoDatabase : public APMRemoteConfigDatabase {
 public:
  bool lastRemoteConfigUpdateTimestamp(std::optional<double>* timestamp, platform::Error*) override {
    timestamp->reset();
    return true;
  }
};

class APMEventParametersTest : public vlx::test::PlatformTest {
 protected:
  // The logger is installed before any test body runs, so error events logged while an event is
  // being built are captured too.
  APMEventParametersTest() {
    APMSetInternalEventLogger([this](const std::string& origin, const std::string& name, const Dictionary& params) {
      loggedEvents_.push_back({origin, name, params});
    });
  }
  // The logger's lambda captures this, and the provider holds this fixture's configuration, so
  // both are cleared to keep later tests from writing into a destroyed fixture or reading its
  // settings.
  ~APMEventParametersTest() override {
    APMSetInternalEventLogger(nullptr);
    APMRemoteConfig::setMeasurementRemoteConfigProvider(nullptr);
  }

  // The provider lambda holds its own shared_ptr, so the configuration stays alive for as long as
  // the provider is installed. replaceCachedSettings must succeed, or the limits under test would
  // stay at their defaults.
  void useSettings(const Dictionary& settings) {
    database_ = std::make_shared<NoDatabase>();
    config_ = APMRemoteConfig::initWithAppID("1:123:ios:abc", database_, nullptr);
    ASSERT_TRUE(config_->replaceCachedSettings(settings));
    auto config = config_;
    APMRemoteConfig::setMeasurementRemoteConfigProvider([config] { return config; });
  }

  // Origin "app", public, with a fixed timestamp; the timestamp plays no part in the sanitising
  // checked here.
  static std::shared_ptr<APMEvent> publicEvent(const std::string& name, const Dictionary& params) {
    return APMEvent::initWithOrigin("app", true, name, 1767225600, 0, params);
  }

  struct Logged {
    std::string origin;
    std::string name;
    Dictionary parameters;
  };
  std::vector<Logged> loggedEvents_;
  APMMonitorCapture capture_;
  std::shared_ptr<NoDatabase> database_;
  std::shared_ptr<APMRemoteConfig> config_;
};


// The error entries of a parameter dictionary, as plain values (none when absent).
struct Errors {
  std::optional<int64_t> err;
  std::optional<std::string> ev;
  std::optional<int64_t> el;
};
// APMParameterValue answers null for an absent or untagged entry, so an entry left as a plain
// value reads as absent here.
Errors errorsOf(const Dictionary& params) {
  Errors errors;
  if (auto v = APMParameterValue(params, "_err")) errors.err = v->int64Value();
  if (auto v = APMParameterValue(params, "_ev")) errors.ev = v->stringValue();
  if (auto v = APMParameterValue(params, "_el")) errors.el = v->int64Value();
  return errors;
}
// All three entries are compared, so an unexpected extra "_el" or "_ev" fails as surely as a
// missing one.
void expectErrors(const Dictionary& params, std::optional<int64_t> err, std::optional<std::string> ev,
                  std::optional<int64_t> el) {
  Errors e = errorsOf(params);
  EXPECT_EQ(e.err, err);
  EXPECT_EQ(e.ev, ev);
  EXPECT_EQ(e.el, el);
}

TEST_F(APMEventParametersTest, BadParametersAreDroppedAndTheFirstErrorIsRecorded) {
  struct Case {
    const char* label;
    Dictionary params;
    std::vector<std::string> dropped;
    std::optional<int64_t> err;
    std::optional<std::string> ev;
    std::optional<int64_t> el;
  };
  const std::string name45 = repeat("n", 45);
  // Worked cases: the 45-code-point name gives "_ev" = 40 "n" + "..." and "_el" 45. The
  // 501-code-point value (1002 bytes) fails with "_el" 501, while 500 code points in 1000 bytes
  // pass, so lengths count code points. "a_long" comes before "b_long" in key order, so its error
  // is the one kept.
  const Case cases[] = {
      {"a public parameter beginning with _", {{"_p", Object("x")}, {"ok", Object("y")}}, {"_p"}, 3, "_p",
       std::nullopt},
      {"a reserved prefix", {{"qo_x", Object("x")}}, {"qo_x"}, 14, "qo_x", std::nullopt},
      {"a name of 45 code points", {{name45, Object::integer(1)}}, {name45}, 3, repeat("n", 40) + "...", 45},
      {"a string value of 501 code points", {{"long", Object(repeat("\xC3\xA9", 501))}}, {"long"}, 4, "long", 501},
      {"a string value of 500 code points in 1000 bytes is kept",
       {{"long", Object(repeat("\xC3\xA9", 500))}}, {}, std::nullopt, std::nullopt, std::nullopt},
      {"only the first error is kept",
       {{"a_long", Object(repeat("v", 501))}, {"b_long", Object(repeat("w", 600))}, {"c", Object("ok")}},
       {"a_long", "b_long"}, 4, "a_long", 501},
      {"a date is dropped without an error", {{"when", Object::date(5)}, {"ok", Object("x")}}, {"when"}, std::nullopt,
       std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto event = publicEvent("level_up", c.params);
    ASSERT_NE(event, nullptr);
    // Each refused key must be absent from the sanitised parameters.
    for (const std::string& key : c.dropped) EXPECT_EQ(event->parameters().count(key), 0u) << key;
    expectErrors(event->parameters(), c.err, c.ev, c.el);
    // Kept parameters are tagged values; "_o" is the origin.
    for (const auto& [key, value] : event->parameters()) EXPECT_NE(APMValue::fromObject(value), nullptr) << key;
    // Sanitising adds the origin, so even an event whose parameters were all refused still has
    // "_o".
    EXPECT_EQ(APMParameterValue(event->parameters(), "_o")->stringValue(), "app");
  }
  // The date was reported with its class name.
  auto lines = capture_.entriesWithCode(18015);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, 3);
  EXPECT_EQ(lines[0].message, "Event parameter value must be of type NSString, NSNumber or NSArray. Type");
  EXPECT_EQ(lines[0].contexts, Array{Object("NSDate")});
}

TEST_F(APMEventParametersTest, PublicParameterLimitKeepsTheNamesThatSortLowest) {
  Dictionary params;
  // The zero-padded names make key order match numeric order, so the 101st parameter, p100, sorts
  // last and is the one removed.
  for (int i = 0; i < 101; ++i) params[platform::format("p%03d", i)] = Object::integer(i);
  params["_internal"] = Object::integer(1);  // internal parameters do not count
  // The event is not public, yet the public-parameter limit still applies to its public names. The
  // internal "_internal" is not counted and is kept.
  auto event = APMEvent::initWithOrigin("app", false, "level_up", 1, 0, params);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(event->parameters().count("p100"), 0u);
  EXPECT_EQ(event->parameters().count("p099"), 1u);
  EXPECT_EQ(event->parameters().count("_internal"), 1u);
  expectErrors(event->parameters(), 5, std::nullopt, std::nullopt);
  auto lines = capture_.entriesWithCode(18017);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, 1);
  EXPECT_EQ(lines[0].message, "Event cannot contain more than 100 parameters");

  // The limit comes from the configuration.
  useSettings({{"measurement.upload.max_public_event_params", Object("25")}});
  Dictionary few;
  // q00 to q26 is 27 parameters. With the limit at 25, q25 and q26 are removed from the high end
  // and q24 survives.
  for (int i = 0; i < 27; ++i) few[platform::format("q%02d", i)] = Object::integer(i);
  auto limited = publicEvent("level_up", few);
  int publicCount = 0;
  // Any key that does not begin with "_" counts as public.
  for (const auto& [key, value] : limited->parameters()) publicCount += key[0] != '_';
  EXPECT_EQ(publicCount, 25);
  EXPECT_EQ(limited->parameters().count("q24"), 1u);
  EXPECT_EQ(limited->parameters().count("q25"), 0u);
}

// The limit counts the kept public parameters only: the error entries a refused parameter leaves
// and the internal parameters never count, whatever their number.
TEST_F(APMEventParametersTest, PublicParameterLimitCountsNoErrorEntries) {
  useSettings({{"measurement.upload.max_public_event_params", Object("25")}});
  // `count` public parameters p00, p01, ... and the extra ones.
  auto withPublic = [](int count, const Dictionary& extra) {
    Dictionary params = extra;
    for (int i = 0; i < count; ++i) params[platform::format("p%02d", i)] = Object::integer(i);
    return params;
  };
  struct Case {
    const char* label;
    Dictionary params;
    bool isPublic;
    size_t keptPublic;
    std::optional<int64_t> err;
    bool overLimit;  // the limit's line is written
  };
  // A refused parameter leaves only error entries, so 25 kept plus one refused stays within the
  // limit and writes no 18017 line. With 26 kept the limit line is written, yet an earlier name
  // error 3 stands over limit error 5. "_err" 7 given on an internal event survives and is not
  // counted.
  const Case cases[] = {
      {"25 kept and a refused name", withPublic(25, {{"bad-name", Object("x")}}), true, 25, 3, false},
      {"25 kept and a refused value", withPublic(25, {{"long", Object(repeat("v", 501))}}), true, 25, 4, false},
      {"26 kept and a refused name: the first error stands", withPublic(26, {{"bad-name", Object("x")}}), true, 25,
       3, true},
      {"26 kept", withPublic(26, {}), true, 25, 5, true},
      {"25 public and internal ones, internal event", withPublic(25, {{"_x", Object("1")}, {"_y", Object("2")}}),
       false, 25, std::nullopt, false},
      {"error entries given as parameters of an internal event",
       withPublic(25, {{"_err", Object::integer(7)}, {"_ev", Object("x")}}), false, 25, 7, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // capture_ accumulates across cases, so only the lines this case adds are compared.
    const size_t linesBefore = capture_.entriesWithCode(18017).size();
    auto event = APMEvent::initWithOrigin("app", c.isPublic, "level_up", 1, 0, c.params);
    ASSERT_NE(event, nullptr);
    size_t keptPublic = 0;
    for (const auto& [key, value] : event->parameters()) keptPublic += key[0] != '_';
    EXPECT_EQ(keptPublic, c.keptPublic);
    EXPECT_EQ(errorsOf(event->parameters()).err, c.err);
    EXPECT_EQ(capture_.entriesWithCode(18017).size() - linesBefore, c.overLimit ? 1u : 0u);
  }
}

TEST_F(APMEventParametersTest, ItemsArrays) {
  auto items = [](size_t n) {
    Array array;
    // Each item holds only "item_id", so nothing inside an item is refused and the array rules
    // alone are tested.
    for (size_t i = 0; i < n; ++i) array.push_back(Object(Dictionary{{"item_id", Object(platform::format("id%zu", i))}}));
    return Object(array);
  };
  // 201 items on an ecommerce event: the first 200 stay.
  auto purchase = publicEvent("purchase", {{"items", items(201)}});
  auto kept = APMParameterValue(purchase->parameters(), "items");
  ASSERT_NE(kept, nullptr);
  ASSERT_EQ(kept->arrayPointer()->size(), 200u);
  EXPECT_EQ(APMParameterValue(*(*kept->arrayPointer())[199].asDictionary(), "item_id")->stringValue(), "id199");
  expectErrors(purchase->parameters(), 17, "items", std::nullopt);

  // Any array on an event that may not carry one.
  auto levelUp = publicEvent("level_up", {{"items", items(1)}});
  EXPECT_EQ(levelUp->parameters().count("items"), 0u);
  expectErrors(levelUp->parameters(), 21, "level_up", std::nullopt);

  // An array not named "items".
  auto things = publicEvent("purchase", {{"things", items(1)}});
  EXPECT_EQ(things->parameters().count("things"), 0u);
  expectErrors(things->parameters(), 20, "things", std::nullopt);

  // A non-dictionary item is dropped and named with its index.
  Array mixed = *items(5).asArray();
  // Replacing item 3 with a string shrinks the kept array from 5 to 4 and records error 4 named
  // "items[3]".
  mixed[3] = Object("not an item");
  auto withBadItem = publicEvent("purchase", {{"items", Object(mixed)}});
  EXPECT_EQ(APMParameterValue(withBadItem->parameters(), "items")->arrayPointer()->size(), 4u);
  expectErrors(withBadItem->parameters(), 4, "items[3]", std::nullopt);

  // An array inside an item: dropped, and the item records the nesting.
  auto nested = publicEvent("purchase", {{"items", Object(Array{Object(Dictionary{{"sub", items(1)}})})}});
  auto nestedItems = APMParameterValue(nested->parameters(), "items");
  ASSERT_EQ(nestedItems->arrayPointer()->size(), 1u);
  expectErrors(*(*nestedItems->arrayPointer())[0].asDictionary(), 22, "sub", std::nullopt);
  expectErrors(nested->parameters(), std::nullopt, std::nullopt, std::nullopt);
}

TEST_F(APMEventParametersTest, ItemCustomParameterLimitAndEmptiedItems) {
  Dictionary item;
  // custom00 to custom27 is 28 custom parameters. "price" and "quantity" are standard item
  // parameters and are not counted. custom27, which sorts last, is removed, and the item records
  // error 28 with no "_ev".
  for (int i = 0; i < 28; ++i) item[platform::format("custom%02d", i)] = Object::integer(i);
  item["price"] = Object::number(1.5);  // standard item parameters do not count
  item["quantity"] = Object::integer(2);
  // Both names are refused. "-" sorts before "_x" in key order, so "-" is the error the item
  // keeps.
  Dictionary allBad = {{"_x", Object("a")}, {"-", Object("b")}};
  auto event = publicEvent("purchase", {{"items", Object(Array{Object(item), Object(allBad), Object(Dictionary{})})}});
  auto kept = APMParameterValue(event->parameters(), "items");
  ASSERT_NE(kept, nullptr);
  // The empty input item disappears; the item whose every parameter was dropped stays with its error.
  ASSERT_EQ(kept->arrayPointer()->size(), 2u);
  const Dictionary& first = *(*kept->arrayPointer())[0].asDictionary();
  EXPECT_EQ(first.count("custom27"), 0u);
  EXPECT_EQ(first.count("custom26"), 1u);
  EXPECT_EQ(first.count("price"), 1u);
  EXPECT_EQ(first.count("quantity"), 1u);
  expectErrors(first, 28, std::nullopt, std::nullopt);
  const Dictionary& second = *(*kept->arrayPointer())[1].asDictionary();
  EXPECT_EQ(second.size(), 2u);  // only its own "_err" and "_ev"
  expectErrors(second, 3, "-", std::nullopt);
  // The item's errors stay inside it.
  expectErrors(event->parameters(), std::nullopt, std::nullopt, std::nullopt);
  // One 18016 line is written, at level 0, for the one item that went over its custom-parameter
  // limit.
  auto lines = capture_.entriesWithCode(18016);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, 0);
  EXPECT_EQ(lines[0].message, "Item cannot contain custom parameters");
}

TEST_F(APMEventParametersTest, ConversionValueAndCurrency) {
  // "_c" marks the event as a conversion. Without a currency, "value" is removed and the event
  // stops being a conversion, with error 19 named "currency".
  auto withoutCurrency = APMEvent::initWithOrigin("app", false, "purchase", 1, 0,
                                                  {{"_c", Object::integer(1)}, {"value", Object::number(9.99)}});
  EXPECT_EQ(withoutCurrency->parameters().count("value"), 0u);
  EXPECT_FALSE(withoutCurrency->isConversion());
  expectErrors(withoutCurrency->parameters(), 19, "currency", std::nullopt);
  ASSERT_EQ(capture_.entriesWithCode(18014).size(), 1u);
  EXPECT_EQ(capture_.entriesWithCode(18014)[0].message,
            "Value parameter discarded. You must also supply a 3-letter ISO_4217 currency code in the currency "
            "parameter.");

  // A numeric-looking string is still not a number, so "value" fails with error 18 even though the
  // currency is valid.
  auto textValue = APMEvent::initWithOrigin("app", false, "purchase", 1, 0,
                                            {{"_c", Object::integer(1)}, {"value", Object("9.99")},
                                             {"currency", Object("EUR")}});
  expectErrors(textValue->parameters(), 18, "value", std::nullopt);
  EXPECT_FALSE(textValue->isConversion());

  auto valid = APMEvent::initWithOrigin("app", false, "purchase", 1, 0,
                                        {{"_c", Object::integer(1)}, {"value", Object::number(9.99)},
                                         {"currency", Object("EUR")}});
  EXPECT_TRUE(valid->isConversion());
  expectErrors(valid->parameters(), std::nullopt, std::nullopt, std::nullopt);

  // setConversion.
  auto plain = APMEvent::initWithOrigin("app", false, "level_up", 1, 0, {});
  // Clearing conversion on an event that was not one adds no error entry; only "_o" remains.
  plain->setConversion(false);
  EXPECT_EQ(plain->parameters().size(), 1u);  // "_o" only
  // Clearing conversion on a valid conversion records error 10. Setting it again leaves no "_err"
  // behind.
  valid->setConversion(false);
  EXPECT_FALSE(valid->isConversion());
  expectErrors(valid->parameters(), 10, std::nullopt, std::nullopt);
  valid->setConversion(true);
  EXPECT_TRUE(valid->isConversion());
  EXPECT_EQ(valid->parameters().count("_err"), 0u);
}

TEST_F(APMEventParametersTest, ErrorValueOfInternalEventsIsCutToTheInternalLimit) {
  // 600 four-byte code points on an internal event. "_ev" is cut to the internal limit of 500 code
  // points plus "..." rather than 40, and "_el" counts the full 600.
  const std::string long600 = repeat("\xF0\x9F\x98\x80", 600);
  auto event = APMEvent::initWithOrigin("auto", false, "_err", 1, 0,
                                        {{"_err", Object::integer(4)}, {"_ev", Object(long600)}});
  ASSERT_NE(event, nullptr);
  expectErrors(event->parameters(), 4, repeat("\xF0\x9F\x98\x80", 500) + "...", 600);
  // Sanitising the event again (a copy) keeps the cut text as it is.
  auto copy = event->copy();
  expectErrors(copy->parameters(), 4, repeat("\xF0\x9F\x98\x80", 500) + "...", 600);
}

TEST_F(APMEventParametersTest, ErrorBuilders) {
  Dictionary params;
  // No name gives "(nil)", and with no value there is no "_el".
  APMSetErrorValueParameters(params, nullptr, 40, nullptr);
  expectErrors(params, std::nullopt, "(nil)", std::nullopt);

  Dictionary classNamed;
  const Object number = Object::integer(3);
  const Object array(Array{Object::integer(1), Object::integer(2)});
  // A non-string name is replaced by its class name. An array value gives "_el" 2, its element
  // count.
  APMSetErrorValueParameters(classNamed, &number, 40, &array);
  expectErrors(classNamed, std::nullopt, "NSNumber", 2);

  Dictionary first;
  // Only the first call writes. The later error parameters and error code find "_err" present and
  // change nothing.
  APMSetErrorParameters(first, 7, "name", 40, nullptr);
  APMSetErrorParameters(first, 9, "other", 40, nullptr);
  APMSetErrorCode(first, 11);
  expectErrors(first, 7, "name", std::nullopt);

  // Error events go out through the installed logger, as "_err" from "auto".
  APMLogErrorEvent(0);
  EXPECT_TRUE(loggedEvents_.empty());
  APMLogErrorEvent(16);
  ASSERT_EQ(loggedEvents_.size(), 1u);
  EXPECT_EQ(loggedEvents_[0].origin, "auto");
  EXPECT_EQ(loggedEvents_[0].name, "_err");
  // The logged parameters hold only the tagged "_err"; there is no "_o".
  EXPECT_EQ(loggedEvents_[0].parameters, (Dictionary{{"_err", tagged(16)}}));

  const Object name("favorite_food");
  const Object shortValue("pizza");
  const Object longValue(repeat("x", 41));
  // "pizza" is 5 code points. Code 7 always carries "_el", while code 6 with a name of 40 code
  // points or fewer carries none.
  APMLogErrorEventWithValue(7, &name, 40, &shortValue);   // code 7: the value's length always
  APMLogErrorEventWithValue(6, &name, 40, &shortValue);   // short value: no length
  // The 41-code-point name is cut to 40 plus "...", and "_el" 41 is the value's length.
  APMLogErrorEventWithValue(6, &longValue, 40, &longValue);  // long value: cut name and length
  ASSERT_EQ(loggedEvents_.size(), 4u);
  expectErrors(loggedEvents_[1].parameters, 7, "favorite_food", 5);
  expectErrors(loggedEvents_[2].parameters, 6, "favorite_food", std::nullopt);
  expectErrors(loggedEvents_[3].parameters, 6, repeat("x", 40) + "...", 41);
}

TEST_F(APMEventParametersTest, TrimmingAndDefaultParameters) {
  Dictionary params = {{"b", tagged(1)}, {"a", tagged(2)}, {"c", tagged(3)}, {"_x", tagged(4)}};
  // The public keys sort as a, b, c and are walked from c, so with limit 1, c and b go and a
  // stays. The internal "_x" is never removed.
  APMTrimEventParameters(params, 1);
  EXPECT_EQ(params, (Dictionary{{"a", tagged(2)}, {"_x", tagged(4)}}));

  // Default parameters: sanitised; the event's own values win.
  auto event = APMEvent::initWithOrigin("app", false, "level_up", 1, 0, {{"level", Object::integer(5)}});
  // With true, these are sanitised as default parameters: "campaign" is added, the event's own
  // "level" 5 wins over 1, and "_bad-" is refused.
  event->applyParameters({{"level", Object::integer(1)}, {"campaign", Object("spring")}, {"_bad-", Object::integer(1)}},
                         true);
  EXPECT_EQ(APMParameterValue(event->parameters(), "level")->int64Value(), 5);
  EXPECT_EQ(APMParameterValue(event->parameters(), "campaign")->stringValue(), "spring");
  EXPECT_EQ(event->parameters().count("_bad-"), 0u);
  // An array among default parameters has no event to belong to.
  EXPECT_EQ(APMSanitizeParameters(nullptr, false), std::nullopt);
  // Default parameters have no event name, so the array is refused with error 21 and "_ev" falls
  // back to "(nil)".
  const Dictionary withArray = {{"items", Object(Array{Object(Dictionary{})})}};
  auto defaults = APMSanitizeParameters(&withArray, false);
  ASSERT_TRUE(defaults.has_value());
  expectErrors(*defaults, 21, "(nil)", std::nullopt);
}

// Parameters handed over to the event (sanitised where they are) make the same event as the same
// parameters given to be copied: the same entries, tagged values, errors, log lines and error
// events, for every rule; a refused event leaves what it was handed as it was.
TEST_F(APMEventParametersTest, HandedOverParametersMakeTheEventAGivenCopyMakes) {
  auto items = [](size_t n) {
    Array array;
    for (size_t i = 0; i < n; ++i) array.push_back(Object(Dictionary{{"item_id", Object(platform::format("id%zu", i))}}));
    return Object(array);
  };
  // 30 public parameters against the default limit, plus a tagged internal one that must pass
  // through unchanged.
  Dictionary overLimit;
  for (int i = 0; i < 30; ++i) overLimit[platform::format("p%02d", i)] = Object::integer(i);
  overLimit["_x"] = tagged(7);
  struct Case {
    const char* label;
    std::string origin;
    bool isPublic;
    std::string name;
    Dictionary params;
  };
  const Case cases[] = {
      {"plain values of every kind", "app", true, "level_up",
       {{"count", Object::integer(3)}, {"ratio", Object::number(2.5)}, {"text", Object("words")},
        {"flag", Object::boolean(true)}}},
      {"tagged values are kept as given", "app", true, "level_up", {{"a", tagged(1)}, {"b", Object("plain")}}},
      {"bad names and a date among good ones", "app", true, "level_up",
       {{"_p", Object("x")}, {"ok", Object("y")}, {"qo_x", Object("z")}, {"when", Object::date(5)},
        {repeat("n", 45), Object::integer(1)}}},
      {"every parameter refused", "app", true, "level_up", {{"_p", Object("x")}, {"-", Object::integer(1)}}},
      {"long values", "app", true, "level_up",
       {{"a_long", Object(repeat("v", 501))}, {"b_long", Object(repeat("w", 600))}, {"c", Object("ok")}}},
      {"an error entry given as a plain value", "auto", false, "_e",
       {{"_ev", Object(repeat("e", 300))}, {"_err", Object::integer(4)}, {"x", Object("y")}}},
      {"items arrays", "app", true, "purchase", {{"items", items(201)}, {"value", Object::number(3)}}},
      {"an array where none belongs", "app", true, "level_up", {{"items", items(1)}, {"level", Object::integer(2)}}},
      {"over the parameter limit", "app", true, "level_up", overLimit},
      {"a conversion event without a currency", "app", true, "purchase",
       {{"value", Object::number(9.5)}, {"_c", tagged(1)}}},
      {"no parameters", "app", true, "level_up", {}},
      {"a refused origin", "not an origin!", true, "level_up", {{"level", Object::integer(2)}}},
      {"a refused name", "app", true, "_reserved", {{"level", Object::integer(2)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Lines and events are cleared before each path, so each side compares only what its own
    // construction produced.
    capture_.clear();
    loggedEvents_.clear();
    const auto fromCopy = APMEvent::initWithOrigin(c.origin, c.isPublic, c.name, 1767225600, 0, c.params);
    const auto copyLines = capture_.entries();
    const auto copyEvents = loggedEvents_;
    capture_.clear();
    loggedEvents_.clear();
    Dictionary handed = c.params;
    const auto fromHanded = APMEvent::initWithOrigin(c.origin, c.isPublic, c.name, 1767225600, 0, std::move(handed));
    // The handed-over and copied paths must both refuse the same events, so exactly one null
    // result fails the case.
    ASSERT_EQ(fromHanded == nullptr, fromCopy == nullptr);
    if (fromCopy) {
      EXPECT_EQ(fromHanded->parameters(), fromCopy->parameters());
      for (const auto& [key, value] : fromHanded->parameters()) EXPECT_NE(APMValue::fromObject(value), nullptr) << key;
    } else {
      EXPECT_EQ(handed, c.params);
    }
    const auto handedLines = capture_.entries();
    ASSERT_EQ(handedLines.size(), copyLines.size());
    // Lines are compared in order by code, text and contexts, so the handed-over path must report
    // the same failures in the same key order.
    for (size_t i = 0; i < copyLines.size(); ++i) {
      EXPECT_EQ(handedLines[i].messageCode, copyLines[i].messageCode);
      EXPECT_EQ(handedLines[i].message, copyLines[i].message);
      EXPECT_EQ(handedLines[i].contexts, copyLines[i].contexts);
    }
    ASSERT_EQ(loggedEvents_.size(), copyEvents.size());
    for (size_t i = 0; i < copyEvents.size(); ++i) EXPECT_EQ(loggedEvents_[i].parameters, copyEvents[i].parameters);
  }
}

}  // namespace
