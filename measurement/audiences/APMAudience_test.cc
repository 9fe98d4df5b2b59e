/*
 * Exercises APMAudience end to end on a test database: definitions stored by updateAudiences,
 * event and user property evaluations written to audience_filter_values, the pass cache's
 * timestamps, when compiled definitions and stored results are read again, failed reads and
 * writes, undecodable rows, pruning, bundling and session clearing. Definitions are built as
 * libprotobuf messages and decoded by the runtime. Stored results are read back through the
 * shell's SQL and decoded by libprotobuf, so each side checks the other's encoding. The
 * AudienceTest fixture wraps these steps in define, event, property, current, bits and bundled.
 * Two plain tests at the end call the result-bit and timestamp functions directly.
 */
#include "measurement/audiences/APMAudience.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "audience.pb.h"
#include "upload.pb.h"
#include "measurement/audiences/APMAudienceFilterMatching.h"
#include "measurement/audiences/APMAudienceRegex.h"
#include "measurement/audiences/APMAudienceTimestampsCache.h"
#include "measurement/base/APMMonitor.h"
#include "measurement/messages/APMPBAudience.h"
#include "measurement/messages/APMPBAudienceLeafFilterResult.h"
#include "measurement/messages/APMPBDynamicFilterResultTimestamp.h"
#include "measurement/messages/APMPBUserAttribute.h"
#include "measurement/storage/APMDatabase_test_util.h"
#include "measurement/storage/APMEventAggregates.h"
#include "measurement/storage/APMEventFilter.h"
#include "measurement/storage/APMFilterResult.h"
#include "measurement/storage/APMUserAttribute.h"
#include "measurement/storage/APMValue.h"
#include "nano/NANOAccessors.h"

namespace {

using platform::Dictionary;
using platform::Object;

constexpr double kNoon = 1765540800;  // 2025-12-12 12:00:00 UTC

// Values are built through APMValue, so the evaluator gets objects of the same typed forms the
// runtime makes.
Object str(const std::string& text) { return APMValue::initWithString(text)->object(); }
Object num(int64_t value) { return APMValue::initWithInt64(value)->object(); }
Object dbl(double value) { return APMValue::initWithDouble(value)->object(); }

// Definitions are written with libprotobuf and read by our runtime, as the configuration arrives.
apmpb::NumberFilter numberFilter(int type, const std::string& value) {
  // The comparison or match type is passed as a plain int and cast to the message's enum, so the
  // tests name types by number.
  apmpb::NumberFilter filter;
  filter.set_comparison_type(static_cast<apmpb::NumberFilterComparisonType>(type));
  filter.set_comparison_value(value);
  return filter;
}

apmpb::StringFilter stringFilter(int type, const std::string& expression) {
  apmpb::StringFilter filter;
  filter.set_match_type(static_cast<apmpb::StringFilterMatchType>(type));
  filter.set_expression(expression);
  return filter;
}

apmpb::EventFilter eventFilter(int id, const std::string& name) {
  apmpb::EventFilter filter;
  filter.set_filter_id(id);
  filter.set_event_name(name);
  return filter;
}

apmpb::PropertyFilter propertyFilter(int id, const std::string& name, const apmpb::NumberFilter& number) {
  apmpb::PropertyFilter filter;
  filter.set_filter_id(id);
  filter.set_property_name(name);
  *filter.mutable_filter()->mutable_number_filter() = number;
  return filter;
}

apmpb::PropertyFilter propertyFilter(int id, const std::string& name, const apmpb::StringFilter& string) {
  apmpb::PropertyFilter filter;
  filter.set_filter_id(id);
  filter.set_property_name(name);
  *filter.mutable_filter()->mutable_string_filter() = string;
  return filter;
}

apmpb::Audience audience(int id, std::vector<apmpb::EventFilter> events, std::vector<apmpb::PropertyFilter> properties = {}) {
  apmpb::Audience result;
  result.set_audience_id(id);
  for (auto& e : events) *result.add_event_filters() = e;
  for (auto& p : properties) *result.add_property_filters() = p;
  return result;
}

// Serialized by libprotobuf and decoded by the runtime's APMPBAudience, as a configuration
// arrives.
std::shared_ptr<APMPBAudience> nano(const apmpb::Audience& message) {
  return APMPBAudience::initWithBuffer(message.SerializeAsString());
}

std::string hexToBytes(const std::string& hex) {
  std::string bytes;
  // Reads two hex digits per byte and stops at the newline that ends the shell's output; a
  // trailing odd digit is dropped. For example, "0801\n" gives the bytes 0x08 and 0x01.
  for (size_t i = 0; i + 1 < hex.size() && hex[i] != '\n'; i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

class AudienceTest : public apm_database_test::DatabaseTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(DatabaseTest::SetUp());
    // The lambda returns limits_ as it is when called. A test that changes limits_ after SetUp
    // therefore changes the limits of later calls, as the audience count test relies on.
    audience_ = APMAudience::initWithDatabase(database_, [this] { return limits_; });
    ASSERT_TRUE(audience_);
  }

  bool define(const std::vector<apmpb::Audience>& audiences) {
    std::vector<std::shared_ptr<APMPBAudience>> messages;
    for (const auto& a : audiences) messages.push_back(nano(a));
    bool updated = false;
    // The lambda's answer decides the transaction, so an update that answers false is rolled back,
    // and define answers the update's result.
    database_->performTransaction([&] { return updated = audience_->updateAudiences(messages); });
    return updated;
  }

  // One event with the aggregates the bundle builder would hand over (the lifetime count already
  // including it).
  bool event(const std::string& name, const Dictionary& parameters = {}, int32_t lifetime = 1, double time = kNoon,
             APMAudienceTimestampsCache* cache = nullptr, int32_t session = -1) {
    // A negative session count means the session count equals the lifetime count. The aggregates
    // are dereferenced without a check.
    auto aggregates = APMEventAggregates::initWithName(name, lifetime, 1, session < 0 ? lifetime : session, time);
    return audience_->evaluateFiltersForEventName(name, parameters, *aggregates, time, cache);
  }

  bool property(const std::string& name, const Object& value, double time = kNoon,
                APMAudienceTimestampsCache* cache = nullptr) {
    auto attribute = APMUserAttribute::initWithOrigin("app", name, APMValue::fromObject(value), time);
    // The property's set time and the evaluation time are the same value.
    return audience_->evaluateFiltersForUserProperty(*attribute, cache, time);
  }

  // The stored current results of an audience, decoded by libprotobuf; none without a row.
  std::optional<apmpb::ResultData> current(int audienceID, const char* column = "current_results") {
    // The shell prints nothing when no row matches, which becomes none. Bytes that do not parse
    // fail the expectation, but the partly parsed data is still returned.
    const std::string hex = shell(std::string("SELECT hex(") + column +
                                  ") FROM audience_filter_values WHERE audience_id = " + std::to_string(audienceID) + ";");
    if (hex.empty()) return std::nullopt;
    apmpb::ResultData data;
    EXPECT_TRUE(data.ParseFromString(hexToBytes(hex)));
    return data;
  }

  // "evaluated/true" bits of the filter IDs, e.g. "0:T 1:F".
  std::string bits(int audienceID) {
    // A status bit marks a filter as evaluated, and the results bit at the same place tells true
    // from false. Filter 64 is word 1, bit 0; status 5 with results 5 reads "0:T 2:T".
    const auto data = current(audienceID);
    if (!data) return "none";
    std::string text;
    for (int word = 0; word < data->status_size(); ++word) {
      for (int bit = 0; bit < 64; ++bit) {
        if (!(data->status(word) >> bit & 1)) continue;
        const bool isTrue = word < data->results_size() && (data->results(word) >> bit & 1);
        if (!text.empty()) text += " ";
        text += std::to_string(word * 64 + bit) + (isTrue ? ":T" : ":F");
      }
    }
    return text;
  }

  std::vector<std::shared_ptr<APMPBAudienceLeafFilterResult>> bundled() {
    std::vector<std::shared_ptr<APMPBAudienceLeafFilterResult>> results;
    EXPECT_TRUE(audience_->resultsForBundling(&results));
    return results;
  }

  static apmpb::AudienceLeafFilterResult decoded(const std::shared_ptr<APMPBAudienceLeafFilterResult>& leaf) {
    apmpb::AudienceLeafFilterResult result;
    // The leaf's own bytes are parsed again with libprotobuf so its fields can be compared.
    const auto bytes = leaf->protoBuffer();
    EXPECT_TRUE(bytes && result.ParseFromArray(bytes->data(), static_cast<int>(bytes->size())));
    return result;
  }

  APMAudienceLimits limits_;
  std::shared_ptr<APMAudience> audience_;
};

// ---- updateAudiences ----

TEST_F(AudienceTest, DefinitionsAreStoredOneRowPerFilterWithInternalNamesAndReadBackBySqlite) {
  auto screen = eventFilter(0, "screen_view");
  auto* parameter = screen.add_filters();
  parameter->set_param_name("qo_screen");  // a public parameter name with an internal one
  *parameter->mutable_string_filter() = stringFilter(5, "Home");
  auto purchase = eventFilter(1, "level_up");
  purchase.set_session_scoped(true);
  purchase.set_dynamic(true);
  auto first = propertyFilter(2, "first_open_time", numberFilter(2, "0"));
  first.set_sequence(true);
  // Two audiences are defined in one call. The expected rows show the public names replaced
  // (screen_view by _vs, qo_screen by _sn, first_open_time by _fot) and level_up's session_scoped
  // column set.
  ASSERT_TRUE(define({audience(7, {screen, purchase}, {first}), audience(3, {eventFilter(0, "custom_event")})}));

  EXPECT_EQ(shell("SELECT audience_id, filter_id, event_name, session_scoped FROM event_filters ORDER BY 1, 2;"),
            "3|0|custom_event|0\n7|0|_vs|0\n7|1|level_up|1\n");
  EXPECT_EQ(shell("SELECT audience_id, filter_id, property_name, session_scoped FROM property_filters;"), "7|2|_fot|0\n");
  // The stored message is the rewritten one.
  apmpb::EventFilter stored;
  ASSERT_TRUE(stored.ParseFromString(
      hexToBytes(shell("SELECT hex(data) FROM event_filters WHERE audience_id = 7 AND filter_id = 0;"))));
  EXPECT_EQ(stored.event_name(), "_vs");
  EXPECT_EQ(stored.filters(0).param_name(), "_sn");
  apmpb::PropertyFilter storedProperty;
  ASSERT_TRUE(storedProperty.ParseFromString(hexToBytes(shell("SELECT hex(data) FROM property_filters;"))));
  EXPECT_EQ(storedProperty.property_name(), "_fot");
  EXPECT_TRUE(storedProperty.sequence());

  // A new configuration replaces every row.
  ASSERT_TRUE(define({audience(9, {eventFilter(4, "other")})}));
  EXPECT_EQ(shell("SELECT audience_id, filter_id, event_name FROM event_filters;"), "9|4|other\n");
  EXPECT_EQ(shell("SELECT count(*) FROM property_filters;"), "0\n");
}

TEST_F(AudienceTest, TooManyAudiencesChangeNothingAndSucceed) {
  ASSERT_TRUE(define({audience(1, {eventFilter(0, "kept")})}));
  std::vector<apmpb::Audience> many;
  // 101 audiences, one past the limit. define still answers true, one log appears and the stored
  // rows stay as they were.
  for (int i = 0; i < 101; ++i) many.push_back(audience(100 + i, {eventFilter(0, "e")}));
  APMMonitorCapture capture;
  EXPECT_TRUE(define(many));
  EXPECT_EQ(capture.entriesWithCode(kAPMAudienceCodeTooManyAudiences).size(), 1u);
  EXPECT_EQ(shell("SELECT audience_id, event_name FROM event_filters;"), "1|kept\n");
  // 100 is within the limit; a lower configured limit counts.
  many.pop_back();
  EXPECT_TRUE(define(many));
  EXPECT_EQ(shell("SELECT count(*) FROM event_filters;"), "100\n");
  // With maxAudienceCount at 1, two audiences exceed it, so the 100 rows from the previous define
  // stay.
  limits_.maxAudienceCount = 1;
  EXPECT_TRUE(define({audience(1, {eventFilter(0, "a")}), audience(2, {eventFilter(0, "b")})}));
  EXPECT_EQ(shell("SELECT count(*) FROM event_filters;"), "100\n");
}

TEST_F(AudienceTest, EachInvalidAudienceIsSkippedWithItsCodeAndReason) {
  auto withParameter = [](std::function<void(apmpb::Filter*)> edit) {
    auto filter = eventFilter(0, "e");
    auto* parameter = filter.add_filters();
    parameter->set_param_name("p");
    *parameter->mutable_string_filter() = stringFilter(5, "x");
    edit(parameter);
    return audience(1, {filter});
  };
  auto countFilter = [](apmpb::NumberFilter count) {
    auto filter = eventFilter(0, "e");
    *filter.mutable_event_count_filter() = count;
    return audience(1, {filter});
  };
  apmpb::Audience noID = audience(1, {eventFilter(0, "e")});
  noID.clear_audience_id();
  auto floatCount = numberFilter(2, "1");
  floatCount.set_match_as_float(true);
  auto tooManyParameters = eventFilter(0, "e");
  // Twenty-six parameter filters, for the parameter count case below.
  for (int i = 0; i < 26; ++i) {
    auto* parameter = tooManyParameters.add_filters();
    parameter->set_param_name("p" + std::to_string(i));
    *parameter->mutable_number_filter() = numberFilter(3, "1");
  }
  apmpb::EventFilter noFilterID = eventFilter(0, "e");
  noFilterID.clear_filter_id();
  apmpb::PropertyFilter noPropertyFilter;
  noPropertyFilter.set_filter_id(1);
  noPropertyFilter.set_property_name("p");
  apmpb::PropertyFilter bothKinds = propertyFilter(1, "p", numberFilter(3, "1"));
  *bothKinds.mutable_filter()->mutable_string_filter() = stringFilter(5, "x");
  std::vector<apmpb::EventFilter> eleven;
  // Eleven filters with IDs 0 to 9 and then 0 again. The expected reason is the filter count, not
  // the repeated ID.
  for (int i = 0; i < 11; ++i) eleven.push_back(eventFilter(i % 10, "e"));

  const std::vector<std::tuple<apmpb::Audience, int64_t, std::string>> cases = {
      {noID, 9, "Missing audience ID"},
      {audience(-1, {eventFilter(0, "e")}), 9, "Audience ID is negative"},
      {audience(5, {}), 9, "Audience missing filters arrays"},
      {audience(5, eleven), 9, "Audience filter count out of range"},
      {audience(5, {eventFilter(0, "")}), 10, "Event filter missing event name"},
      {audience(5, {noFilterID}), 10, "Missing event filter ID"},
      {audience(5, {eventFilter(10, "e")}), 10, "Event filter ID is out of range"},
      {audience(5, {eventFilter(-1, "e")}), 10, "Event filter ID is out of range"},
      {audience(5, {eventFilter(2, "e"), eventFilter(2, "f")}), 10, "Duplicate event filter ID"},
      {countFilter(floatCount), 10, "Event filter has float event count filter"},
      {countFilter(numberFilter(0, "1")), 10, "Event filter has invalid event count filter"},
      {audience(5, {tooManyParameters}), 10, "Event filter parameters filters count out of range"},
      {withParameter([](apmpb::Filter* p) { p->clear_param_name(); }), 10, "Event filter missing parameter name"},
      {withParameter([](apmpb::Filter* p) { *p->mutable_number_filter() = numberFilter(3, "1"); }), 10,
       "Event filter must have exactly one of number or string filter"},
      {withParameter([](apmpb::Filter* p) { p->clear_string_filter(); }), 10,
       "Event filter must have exactly one of number or string filter"},
      {withParameter([](apmpb::Filter* p) {
         p->clear_string_filter();
         *p->mutable_number_filter() = numberFilter(3, "x");
       }),
       10, "Event filter has invalid number filter"},
      {withParameter([](apmpb::Filter* p) { *p->mutable_string_filter() = stringFilter(1, "(a"); }), 10,
       "Event filter has invalid string filter"},
      {audience(5, {}, {propertyFilter(1, "", numberFilter(3, "1"))}), 11, "Property filter missing property name"},
      {audience(5, {}, {propertyFilter(10, "p", numberFilter(3, "1"))}), 11, "Property filter ID is out of range"},
      {audience(5, {eventFilter(3, "e")}, {propertyFilter(3, "p", numberFilter(3, "1"))}), 11,
       "Duplicate property filter ID"},
      {audience(5, {}, {noPropertyFilter}), 11, "Property filter has no filter"},
      {audience(5, {}, {bothKinds}), 11, "Property filter must have exactly one of number or string filter"},
      {audience(5, {}, {propertyFilter(1, "p", numberFilter(1, ""))}), 11, "Property filter has invalid number filter"},
      {audience(5, {}, {propertyFilter(1, "p", stringFilter(0, "x"))}), 11, "Property filter has invalid string filter"},
  };
  // Each case is first checked directly with APMValidateAudience, which must refuse it with
  // exactly the listed code and message.
  for (const auto& [definition, code, reason] : cases) {
    SCOPED_TRACE(reason);
    platform::Error error;
    EXPECT_FALSE(APMValidateAudience(*nano(definition), {}, limits_, &error));
    EXPECT_EQ(error.code(), code);
    EXPECT_EQ(error.localizedDescription(), reason);
    // Stored beside a valid audience: only the valid one is kept, the other is logged.
    APMMonitorCapture capture;
    ASSERT_TRUE(define({definition, audience(99, {eventFilter(0, "ok")})}));
    EXPECT_EQ(shell("SELECT DISTINCT audience_id FROM event_filters UNION SELECT audience_id FROM property_filters;"),
              "99\n");
    EXPECT_EQ(capture.entriesWithCode(kAPMAudienceCodeInvalidAudience).size(), 1u);
  }
  // Duplicate audience IDs: the first one wins; filter IDs 0 to 9 are in range.
  std::vector<apmpb::EventFilter> ten;
  for (int i = 0; i < 10; ++i) ten.push_back(eventFilter(i, "e"));
  ASSERT_TRUE(define({audience(4, ten), audience(4, {eventFilter(0, "dup")})}));
  // The first audience 4, with ten filters named "e", is kept and the later one named "dup" is
  // dropped: 10 rows, one distinct name.
  EXPECT_EQ(shell("SELECT count(*), count(DISTINCT event_name) FROM event_filters;"), "10|1\n");
}

// ---- evaluation ----

TEST_F(AudienceTest, EventFiltersTestNameCountAndParameters) {
  auto count = eventFilter(1, "level_up");
  *count.mutable_event_count_filter() = numberFilter(2, "2");  // more than two, lifetime
  auto parameters = eventFilter(2, "purchase");
  auto* value = parameters.add_filters();
  value->set_param_name("value");
  *value->mutable_number_filter() = numberFilter(4, "");
  value->mutable_number_filter()->set_min_comparison_value("10");
  value->mutable_number_filter()->set_max_comparison_value("20");
  auto* currency = parameters.add_filters();
  currency->set_param_name("currency");
  *currency->mutable_string_filter() = stringFilter(6, "");
  currency->mutable_string_filter()->add_expression_list("usd");
  currency->mutable_string_filter()->add_expression_list("eur");
  auto numberOnString = eventFilter(3, "tagged");
  auto* tag = numberOnString.add_filters();
  tag->set_param_name("tag");
  *tag->mutable_number_filter() = numberFilter(3, "12");
  ASSERT_TRUE(define({audience(1, {eventFilter(0, "open"), count, parameters, numberOnString})}));

  // After each event the bits show a false filter as F, while a filter whose parameter was missing
  // gets no bit at all.
  ASSERT_TRUE(event("open"));
  EXPECT_EQ(bits(1), "0:T");
  // A lifetime count of 2 is not more than two, so filter 1 is evaluated and false; a count of 3
  // makes it true.
  ASSERT_TRUE(event("level_up", {}, 2));
  EXPECT_EQ(bits(1), "0:T 1:F");
  ASSERT_TRUE(event("level_up", {}, 3));
  EXPECT_EQ(bits(1), "0:T 1:T");
  // A missing parameter: not evaluated (no bit).
  ASSERT_TRUE(event("purchase", {{"value", num(15)}}));
  EXPECT_EQ(bits(1), "0:T 1:T");
  // 25.5 lies outside 10 to 20, so filter 2 is false whatever the currency. With 19.99 it is true,
  // the list's "eur" accepting "EUR".
  ASSERT_TRUE(event("purchase", {{"value", dbl(25.5)}, {"currency", str("USD")}}));
  EXPECT_EQ(bits(1), "0:T 1:T 2:F");
  ASSERT_TRUE(event("purchase", {{"value", dbl(19.99)}, {"currency", str("EUR")}}));
  EXPECT_EQ(bits(1), "0:T 1:T 2:T");
  // A string parameter against a number filter is not evaluated on events (7010).
  APMMonitorCapture capture;
  ASSERT_TRUE(event("tagged", {{"tag", str("12")}}));
  EXPECT_EQ(bits(1), "0:T 1:T 2:T");
  EXPECT_EQ(capture.entriesWithCode(kAPMAudienceCodeStringParamNoStringFilter).size(), 1u);
  // The same value sent as a number meets the number filter and makes filter 3 true.
  ASSERT_TRUE(event("tagged", {{"tag", num(12)}}));
  EXPECT_EQ(bits(1), "0:T 1:T 2:T 3:T");
}

TEST_F(AudienceTest, TruthRulesOfEventAndPropertyFilters) {
  // A true event filter stays true; a dynamic property filter can turn false; a non-dynamic one
  // keeps its true result; a complement of a not-evaluated parameter changes nothing.
  auto big = eventFilter(0, "spend");
  auto* amount = big.add_filters();
  amount->set_param_name("amount");
  *amount->mutable_number_filter() = numberFilter(2, "100");
  auto notSmall = eventFilter(1, "spend");
  auto* negated = notSmall.add_filters();
  negated->set_param_name("missing");
  *negated->mutable_number_filter() = numberFilter(1, "10");
  negated->set_complement(true);
  auto dynamicLevel = propertyFilter(2, "level", numberFilter(2, "5"));
  dynamicLevel.set_dynamic(true);
  auto stickyLevel = propertyFilter(3, "level", numberFilter(2, "5"));
  auto textAsNumber = propertyFilter(4, "code", numberFilter(3, "12"));
  ASSERT_TRUE(define({audience(2, {big, notSmall}, {dynamicLevel, stickyLevel, textAsNumber})}));

  ASSERT_TRUE(event("spend", {{"amount", num(500)}}));
  EXPECT_EQ(bits(2), "0:T");
  // Filter 0, once true, stays true even though 5 fails its condition. Filter 1 never gets a bit
  // because its only parameter is never sent.
  ASSERT_TRUE(event("spend", {{"amount", num(5)}}));
  EXPECT_EQ(bits(2), "0:T");
  ASSERT_TRUE(property("level", num(9)));
  EXPECT_EQ(bits(2), "0:T 2:T 3:T");
  // Level 1 fails both level filters. The dynamic filter 2 turns false while the non-dynamic
  // filter 3 keeps true.
  ASSERT_TRUE(property("level", num(1)));
  EXPECT_EQ(bits(2), "0:T 2:F 3:T");
  // A user property holding the text 12 meets a number filter as the decimal 12.
  ASSERT_TRUE(property("code", str("12")));
  EXPECT_EQ(bits(2), "0:T 2:F 3:T 4:T");
}

TEST_F(AudienceTest, FilterSixtyFourExtendsBothWordLists) {
  limits_.maxFiltersPerAudience = 100;
  // With the per-audience filter limit raised to 100, filter ID 64 is valid. It lands in bit 0 of
  // a second word, so status and results each grow to two words.
  ASSERT_TRUE(define({audience(5, {eventFilter(0, "a"), eventFilter(64, "b")})}));
  ASSERT_TRUE(event("a"));
  EXPECT_EQ(current(5)->status_size(), 1);
  ASSERT_TRUE(event("b"));
  const auto data = *current(5);
  ASSERT_EQ(data.status_size(), 2);
  ASSERT_EQ(data.results_size(), 2);
  EXPECT_EQ(data.status(0), 1u);
  EXPECT_EQ(data.status(1), 1u);
  EXPECT_EQ(data.results(1), 1u);
  EXPECT_EQ(bits(5), "0:T 64:T");
}

TEST_F(AudienceTest, ATrueOrdinaryFilterIsNotEvaluatedAgainWhileDynamicAndSequenceFiltersKeepTheirTimes) {
  auto plain = eventFilter(0, "tap");
  auto dynamic = eventFilter(1, "tap");
  dynamic.set_dynamic(true);
  auto sequence = eventFilter(2, "tap");
  sequence.set_sequence(true);
  auto sequenceProperty = propertyFilter(3, "tier", stringFilter(4, "gold"));
  sequenceProperty.set_sequence(true);
  ASSERT_TRUE(define({audience(8, {plain, dynamic, sequence}, {sequenceProperty})}));

  APMAudienceTimestampsCache cache;
  // 0.2 and 0.7 past kNoon share one whole second, so the sequence filter's list gains kNoon only
  // once. kNoon + 5 then adds a second time and becomes the dynamic filter's time.
  ASSERT_TRUE(event("tap", {}, 1, kNoon + 0.2, &cache));
  ASSERT_TRUE(event("tap", {}, 2, kNoon + 0.7, &cache));  // the same whole second: one timestamp
  ASSERT_TRUE(event("tap", {}, 3, kNoon + 5, &cache));
  // Both property values make filter 3 true. As a sequence property filter its list is replaced
  // each time, so only kNoon + 9 is stored.
  ASSERT_TRUE(property("tier", str("Gold member"), kNoon + 7, &cache));
  ASSERT_TRUE(property("tier", str("gold again"), kNoon + 9, &cache));
  const auto data = *current(8);
  EXPECT_EQ(bits(8), "0:T 1:T 2:T 3:T");
  ASSERT_EQ(data.dynamic_filter_timestamps_size(), 1);
  EXPECT_EQ(data.dynamic_filter_timestamps(0).filter_id(), 1);
  EXPECT_EQ(data.dynamic_filter_timestamps(0).eval_timestamp(), static_cast<int64_t>(kNoon) + 5);
  ASSERT_EQ(data.sequence_filter_timestamps_size(), 2);
  EXPECT_EQ(data.sequence_filter_timestamps(0).filter_id(), 2);
  EXPECT_EQ(std::vector<int64_t>(data.sequence_filter_timestamps(0).eval_timestamps().begin(),
                                 data.sequence_filter_timestamps(0).eval_timestamps().end()),
            (std::vector<int64_t>{static_cast<int64_t>(kNoon), static_cast<int64_t>(kNoon) + 5}));
  EXPECT_EQ(data.sequence_filter_timestamps(1).filter_id(), 3);
  EXPECT_EQ(std::vector<int64_t>(data.sequence_filter_timestamps(1).eval_timestamps().begin(),
                                 data.sequence_filter_timestamps(1).eval_timestamps().end()),
            (std::vector<int64_t>{static_cast<int64_t>(kNoon) + 9}));

  // A later pass loads only the last stored time of each sequence.
  APMAudienceTimestampsCache next;
  // The new cache loads the dynamic time and only kNoon + 5 of the stored sequence list, then adds
  // kNoon + 60 to both.
  ASSERT_TRUE(event("tap", {}, 4, kNoon + 60, &next));
  const auto later = *current(8);
  EXPECT_EQ(later.sequence_filter_timestamps(0).eval_timestamps_size(), 2);
  EXPECT_EQ(later.sequence_filter_timestamps(0).eval_timestamps(0), static_cast<int64_t>(kNoon) + 5);
  EXPECT_EQ(later.dynamic_filter_timestamps(0).eval_timestamp(), static_cast<int64_t>(kNoon) + 60);
}

TEST_F(AudienceTest, EachPatternIsCompiledOnceForItsDefinitionAndEachParameterReadOncePerEvent) {
  // More distinct patterns than the pattern cache holds, all testing the same parameter, plus a
  // number filter on another parameter and one on a parameter the events lack.
  constexpr int kPatterns = static_cast<int>(APMAudienceRegex::kCacheCapacity) + 8;
  std::vector<apmpb::Audience> audiences;
  for (int i = 0; i < kPatterns; ++i) {
    auto filter = eventFilter(0, "search");
    filter.set_dynamic(true);  // evaluated at every event
    auto* parameter = filter.add_filters();
    parameter->set_param_name("phrase");
    *parameter->mutable_string_filter() = stringFilter(1, "^term_" + std::to_string(i) + "$");
    auto count = eventFilter(1, "search");
    auto* number = count.add_filters();
    number->set_param_name("count");
    *number->mutable_number_filter() = numberFilter(2, std::to_string(i));
    auto missing = eventFilter(2, "search");
    auto* absent = missing.add_filters();
    absent->set_param_name("absent");
    *absent->mutable_number_filter() = numberFilter(2, "0");
    // Each audience holds pattern filter 0, count filter 1 whose threshold is the audience's
    // index, and filter 2 on a parameter no event sends.
    audiences.push_back(audience(100 + i, {filter, count, missing}));
  }
  ASSERT_TRUE(define(audiences));

  const size_t before = APMAudienceRegex::compileCountForTesting();
  size_t afterFirstEvent = 0;
  APMMonitorCapture capture;
  for (int pass = 0; pass < 2; ++pass) {
    APMAudienceTimestampsCache cache;
    for (int e = 0; e < 3; ++e) {
      // Three events per pass and two passes, each pass with a fresh cache, rising lifetime counts
      // and rising times.
      ASSERT_TRUE(event("search", {{"phrase", str("TERM_" + std::to_string(e))}, {"count", num(5)}}, 1 + e,
                        kNoon + 10 * pass + e, &cache));
      if (pass == 0 && e == 0) afterFirstEvent = APMAudienceRegex::compileCountForTesting();
    }
  }
  // Compiled (those the validation's compilations no longer hold) when the definitions were first
  // read, not again at each evaluation nor in each pass.
  EXPECT_LE(afterFirstEvent - before, static_cast<size_t>(kPatterns));
  // No compilation happens after the first event, across the other five events and the second
  // pass.
  EXPECT_EQ(APMAudienceRegex::compileCountForTesting(), afterFirstEvent);
  // Case-insensitive: each of the first three patterns met its event and, an event filter, stays
  // true through the later events that do not match it; the count filter holds below 5 only.
  EXPECT_EQ(bits(100), "0:T 1:T");
  EXPECT_EQ(bits(102), "0:T 1:T");
  // term_3 never arrives, because the events send only TERM_0 to TERM_2.
  EXPECT_EQ(bits(103), "0:F 1:T");
  EXPECT_EQ(bits(105), "0:F 1:F");
  // The missing parameter is reported at each evaluation of its filter, and only that filter is
  // left unevaluated.
  EXPECT_EQ(capture.entriesWithCode(kAPMAudienceCodeMissingParameter).size(), static_cast<size_t>(kPatterns) * 6);
}

TEST_F(AudienceTest, ADatabaseFailureStopsThePassAndSavesNothing) {
  ASSERT_TRUE(define({audience(1, {eventFilter(0, "e")})}));
  APMMonitorCapture capture;
  // From here every database read fails. The event answers false and nothing is written.
  failReadsFromNowOn();
  EXPECT_FALSE(event("e"));
  EXPECT_EQ(capture.entriesWithCode(kAPMAudienceCodeEventFiltersQuery).size(), 1u);
  // Reads are allowed again only to check that no result row exists.
  faulting_->clearFaults();
  EXPECT_EQ(bits(1), "none");
}

TEST_F(AudienceTest, AfterAFailedSaveTheNextEventOfThePassReadsTheStoredResultsAgain) {
  auto dynamic = eventFilter(0, "e");
  dynamic.set_dynamic(true);
  // Both audiences hold the same dynamic filter 0. Audience 1 also holds filter 1 on "f", which no
  // event here sends.
  ASSERT_TRUE(define({audience(1, {dynamic, eventFilter(1, "f")}), audience(2, {dynamic})}));
  APMAudienceTimestampsCache cache;
  ASSERT_TRUE(event("e", {}, 1, kNoon, &cache));
  ASSERT_EQ(bits(1), "0:T");

  APMMonitorCapture capture;
  // File writes now fail with EIO, so saving the new kNoon + 5 time fails and the stored time
  // stays kNoon.
  faulting_->addFault(platform::FaultingFileSystem::Operation::kWrite, EIO);
  EXPECT_FALSE(event("e", {}, 2, kNoon + 5, &cache));  // a new time to save: the save fails
  faulting_->clearFaults();
  EXPECT_EQ(capture.entriesWithCode(kAPMAudienceCodeEventResultsSave).size(), 1u);
  EXPECT_EQ(current(1)->dynamic_filter_timestamps(0).eval_timestamp(), static_cast<int64_t>(kNoon));

  // Meanwhile the stored result of audience 1 gains filter 1: the pass goes on from what is stored.
  apmpb::ResultData stored = *current(1);
  // Status and results of 3 set bits 0 and 1. Filter 1 shows as true only if the pass reads the
  // stored row again instead of its kept copy.
  stored.set_status(0, 3);
  stored.set_results(0, 3);
  const std::string bytes = stored.SerializeAsString();
  std::string hex;
  // Hex-encodes the serialized bytes, high digit first, for an SQL blob literal.
  for (unsigned char c : bytes) hex += "0123456789ABCDEF"[c >> 4], hex += "0123456789ABCDEF"[c & 15];
  ASSERT_TRUE(database_->sqliteStore()->executeSQL(
      "UPDATE audience_filter_values SET current_results = x'" + hex + "' WHERE audience_id = 1", nullptr));
  ASSERT_TRUE(event("e", {}, 3, kNoon + 10, &cache));
  EXPECT_EQ(bits(1), "0:T 1:T");
  EXPECT_EQ(bits(2), "0:T");
  EXPECT_EQ(current(1)->dynamic_filter_timestamps(0).eval_timestamp(), static_cast<int64_t>(kNoon) + 10);
  EXPECT_EQ(current(2)->dynamic_filter_timestamps(0).eval_timestamp(), static_cast<int64_t>(kNoon) + 10);
}

TEST_F(AudienceTest, OneEventsParametersNeverAnswerForTheNextOfThePass) {
  apmpb::EventFilter byText = eventFilter(0, "e");
  *byText.add_filters() = [] {
    apmpb::Filter filter;
    filter.set_param_name("p");
    *filter.mutable_string_filter() = stringFilter(5, "a");
    return filter;
  }();
  byText.set_dynamic(true);
  apmpb::EventFilter byNumber = eventFilter(0, "e");
  *byNumber.add_filters() = [] {
    apmpb::Filter filter;
    filter.set_param_name("n");
    *filter.mutable_number_filter() = numberFilter(3, "5");
    return filter;
  }();
  byNumber.set_dynamic(true);
  // Two audiences share each check, so that an answer kept from an earlier event would serve both.
  ASSERT_TRUE(define({audience(1, {byText}), audience(2, {byText}), audience(3, {byNumber}), audience(4, {byNumber})}));

  struct Step {
    Dictionary parameters;
    size_t missing;  // filters that log the missing parameter
  };
  // Step two sends neither parameter, so all four filters log. Step three lacks n, so the two
  // number filters log. Step four's "b" makes the text filters false, and step five lacks p, so
  // the two text filters log.
  const Step steps[] = {
      {{{"p", str("a")}, {"n", num(5)}}, 0},
      {{}, 4},
      {{{"p", str("a")}}, 2},
      {{{"n", num(5)}, {"p", str("b")}}, 0},
      {{{"n", num(4)}}, 2},
  };
  APMAudienceTimestampsCache cache;
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    APMMonitorCapture capture;
    // One cache serves all steps, at kNoon + 10 per step. An answer kept from an earlier event
    // would change the missing counts or the stored times.
    ASSERT_TRUE(event("e", steps[i].parameters, static_cast<int32_t>(i) + 1, kNoon + 10.0 * i, &cache));
    EXPECT_EQ(capture.entriesWithCode(kAPMAudienceCodeMissingParameter).size(), steps[i].missing);
  }
  // The last time each filter was true: the text filter at the third step, the number filter at
  // the fourth.
  for (int id : {1, 2}) EXPECT_EQ(current(id)->dynamic_filter_timestamps(0).eval_timestamp(), static_cast<int64_t>(kNoon) + 20);
  for (int id : {3, 4}) EXPECT_EQ(current(id)->dynamic_filter_timestamps(0).eval_timestamp(), static_cast<int64_t>(kNoon) + 30);
}

// The statements the database runs while it is alive, with their bound values.
class StatementLog {
 public:
  // SQLITE_TRACE_STMT calls onTrace as each statement starts. The destructor removes the callback
  // with mask 0, so the database never calls into a destroyed log.
  explicit StatementLog(sqlite3* db) : db_(db) { sqlite3_trace_v2(db_, SQLITE_TRACE_STMT, &StatementLog::onTrace, this); }
  ~StatementLog() { sqlite3_trace_v2(db_, 0, nullptr, nullptr); }
  StatementLog(const StatementLog&) = delete;
  StatementLog& operator=(const StatementLog&) = delete;
  // The statements that read the given table.
  std::vector<std::string> reading(const std::string& table) const {
    std::vector<std::string> found;
    for (const auto& sql : statements_) {
      // A plain substring match on "FROM " followed by the table name.
      if (sql.find("FROM " + table) != std::string::npos) found.push_back(sql);
    }
    return found;
  }

 private:
  static int onTrace(unsigned, void* context, void* statement, void*) {
    // The expanded SQL has the bound values written in, so tests can look for 'tap'. SQLite
    // allocates it, and it is released with sqlite3_free.
    char* sql = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(statement));
    if (sql) static_cast<StatementLog*>(context)->statements_.push_back(sql);
    sqlite3_free(sql);
    return 0;
  }
  sqlite3* db_;
  std::vector<std::string> statements_;
};

TEST_F(AudienceTest, FilterRowsAreReadOnceForNamesThatHaveSomeAndKeptUntilTheDefinitionsChange) {
  ASSERT_TRUE(define({audience(1, {eventFilter(0, "tap")}, {propertyFilter(1, "tier", stringFilter(1, "gold"))})}));
  struct Case {
    const char* what;
    bool pass;  // one pass cache for every call
  };
  // One run keeps a single cache for all six calls, the other passes none, so each call stands
  // alone. Both must read the tables the same way.
  for (const Case c : {Case{"a pass", true}, Case{"single calls", false}}) {
    SCOPED_TRACE(c.what);
    // A commit of another connection (the shell's): what the evaluator compiled may be stale.
    shell("DELETE FROM audience_filter_values;");
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round == 0 ? "after the other connection's commit" : "again");
      APMAudienceTimestampsCache cache;
      APMAudienceTimestampsCache* passCache = c.pass ? &cache : nullptr;
      StatementLog log(database_->sqliteStore()->sqliteHandle());
      // scroll and swipe have no filters, and scroll comes twice; the name query alone must be
      // enough to skip them.
      for (const char* name : {"scroll", "tap", "swipe", "scroll"}) ASSERT_TRUE(event(name, {}, 1, kNoon, passCache));
      for (const char* name : {"level", "tier"}) ASSERT_TRUE(property(name, str("gold"), kNoon, passCache));
      // The names without filters still evaluate nothing; the ones with filters are evaluated.
      EXPECT_EQ(bits(1), "0:T 1:T");
      const auto eventReads = log.reading("event_filters");
      const auto propertyReads = log.reading("property_filters");
      if (round == 0) {
        // One query for the names that have filters, then the rows of those names alone.
        ASSERT_EQ(eventReads.size(), 2u);
        EXPECT_NE(eventReads[0].find("DISTINCT event_name"), std::string::npos);
        EXPECT_NE(eventReads[1].find("'tap'"), std::string::npos);
        ASSERT_EQ(propertyReads.size(), 2u);
        EXPECT_NE(propertyReads[1].find("'tier'"), std::string::npos);
      } else {
        // Nothing changed them since: the compiled definitions serve.
        EXPECT_TRUE(eventReads.empty()) << eventReads.front();
        EXPECT_TRUE(propertyReads.empty()) << propertyReads.front();
      }
    }
  }
}

TEST_F(AudienceTest, EveryChangeOfTheStoredDefinitionsReachesTheNextEvaluationAndARolledBackOneDoesNot) {
  const auto first = audience(1, {eventFilter(0, "tap")});
  const auto second = audience(2, {eventFilter(0, "tap")});
  // Statements on the engine's own connection (the shell's commits would make every change seen);
  // a reset opens a new one.
  auto exec = [&](const char* sql) {
    // Runs on the engine's own connection. An ASSERT inside the lambda returns only from the
    // lambda.
    ASSERT_EQ(sqlite3_exec(database_->sqliteStore()->sqliteHandle(), sql, nullptr, nullptr, nullptr), SQLITE_OK)
        << sql;
  };
  auto messages = [](const apmpb::Audience& a) { return std::vector<std::shared_ptr<APMPBAudience>>{nano(a)}; };
  struct Case {
    const char* what;
    std::function<void()> change;
    const char* audience1;  // the bits after one "tap"
    const char* audience2;
  };
  // "0:T" for audience 1 means the first definitions served the later "tap"; "0:T" for audience 2
  // means the second ones did; "none" for both means neither did.
  const Case cases[] = {
      {"a new configuration's definitions", [&] { ASSERT_TRUE(define({second})); }, "none", "0:T"},
      {"an update rolled back",
       [&] { database_->performTransaction([&] { return !audience_->updateAudiences(messages(second)); }); }, "0:T",
       "none"},
      {"an update rolled back after an evaluation inside its transaction used it",
       [&] {
         // Inside the transaction the evaluation uses the uncommitted second definitions. The
         // shell's separate connection sees no result row, and returning false rolls everything
         // back.
         database_->performTransaction([&] {
           EXPECT_TRUE(audience_->updateAudiences(messages(second)));
           EXPECT_TRUE(event("tap"));
           EXPECT_EQ(shell("SELECT count(*) FROM audience_filter_values;"), "0\n");  // not committed
           return false;
         });
       },
       "0:T", "none"},
      {"an update returned to its savepoint inside a group",
       [&] {
         // The inner transaction goes back to its savepoint while the group stays open. The DELETE
         // clears any result left in the group, then the group commits.
         ASSERT_TRUE(database_->beginGroupTransaction());
         database_->performTransaction([&] {
           EXPECT_TRUE(audience_->updateAudiences(messages(second)));
           EXPECT_TRUE(event("tap"));
           return false;
         });
         exec("DELETE FROM audience_filter_values");
         ASSERT_TRUE(database_->commitGroupTransaction());
       },
       "0:T", "none"},
      {"rows deleted by plain SQL on the engine's connection", [&] { exec("DELETE FROM event_filters"); }, "none",
       "none"},
      {"rows moved to another audience by another connection",
       [&] { shell("UPDATE event_filters SET audience_id = 2;"); }, "none", "0:T"},
      {"the table rebuilt (its triggers gone) and then changed",
       [&] {
         exec("CREATE TABLE kept AS SELECT * FROM event_filters; DROP TABLE event_filters; "
              "ALTER TABLE kept RENAME TO event_filters; UPDATE event_filters SET audience_id = 2;");
       },
       "none", "0:T"},
      {"the database reset", [&] { ASSERT_TRUE(database_->reset(nullptr)); }, "none", "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts with the first definitions already compiled and used and with an empty
    // result table, so the bits come only from the "tap" after the change.
    ASSERT_TRUE(define({first}));
    // The evaluator has compiled and used the first definitions.
    ASSERT_TRUE(event("tap"));
    ASSERT_EQ(bits(1), "0:T");
    exec("DELETE FROM audience_filter_values");
    c.change();
    APMAudienceTimestampsCache cache;
    ASSERT_TRUE(event("tap", {}, 1, kNoon, &cache));
    EXPECT_EQ(bits(1), c.audience1);
    EXPECT_EQ(bits(2), c.audience2);
    exec("DELETE FROM audience_filter_values");
  }
}

TEST_F(AudienceTest, AudiencesThatTestAParameterTheSameWayEachGetTheAnswerTheirOwnFilterGives) {
  // Several audiences test "p" with one contains filter; one complements it; one tests "q" with it;
  // one tests both; two more test "r" with a pattern that runs out of time on hostile text.
  auto withParameters = [](int id, std::vector<std::pair<std::string, bool>> parameters,
                           const apmpb::StringFilter& string) {
    apmpb::EventFilter filter = eventFilter(id, "e");
    for (const auto& [name, complement] : parameters) {
      apmpb::Filter* parameter = filter.add_filters();
      parameter->set_param_name(name);
      *parameter->mutable_string_filter() = string;
      if (complement) parameter->set_complement(true);
    }
    return filter;
  };
  // The same two string filters serve several audiences, so their checks can be shared between
  // audiences.
  const auto gold = stringFilter(4, "gold");
  const auto hostile = stringFilter(1, "^(a+)+$");
  ASSERT_TRUE(define({audience(1, {withParameters(0, {{"p", false}}, gold)}),
                      audience(2, {withParameters(0, {{"p", false}}, gold)}),
                      audience(3, {withParameters(0, {{"p", true}}, gold)}),
                      audience(4, {withParameters(0, {{"q", false}}, gold)}),
                      audience(5, {withParameters(0, {{"p", false}, {"q", false}}, gold)}),
                      audience(6, {withParameters(0, {{"r", false}}, hostile)}),
                      audience(7, {withParameters(0, {{"r", false}}, hostile)})}));
  struct Case {
    const char* p;
    const char* q;
    std::vector<std::string> bits;  // audiences 1 to 7
  };
  // Forty a's and then "!": text on which the nested pattern runs out of time.
  const std::string slow = std::string(40, 'a') + "!";
  // With p "gold" and q "silver", audiences 1 and 2 are true and 3's complement is false. Audience
  // 4 is false on q, and 5, which needs both, is false. Audiences 6 and 7 get no bit after the
  // time-out.
  const Case cases[] = {
      {"gold", "silver", {"0:T", "0:T", "0:F", "0:F", "0:F", "none", "none"}},
      {"lead", "gold", {"0:F", "0:F", "0:T", "0:T", "0:F", "none", "none"}},
      {"gold", "gold", {"0:T", "0:T", "0:F", "0:T", "0:T", "none", "none"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.p) + "/" + c.q);
    // Results are cleared between cases, so each case's bits come from its own event.
    shell("DELETE FROM audience_filter_values;");
    APMMonitorCapture capture;
    APMAudienceTimestampsCache cache;
    ASSERT_TRUE(event("e", {{"p", str(c.p)}, {"q", str(c.q)}, {"r", str(slow)}}, 1, kNoon, &cache));
    for (int id = 1; id <= 7; ++id) EXPECT_EQ(bits(id), c.bits[id - 1]) << "audience " << id;
    // A search that ran out of time gives no answer to share: each filter runs it and logs it.
    EXPECT_EQ(capture.entriesWithCode(kAPMStringFilterCodeRegexTimedOut).size(), 2u);
  }
}

TEST_F(AudienceTest, AFailedReadOfTheFilterNamesStopsThePass) {
  ASSERT_TRUE(define({audience(1, {eventFilter(0, "e")}, {propertyFilter(1, "tier", stringFilter(1, "gold"))})}));
  APMMonitorCapture capture;
  failReadsFromNowOn();
  APMAudienceTimestampsCache cache;
  EXPECT_FALSE(event("e", {}, 1, kNoon, &cache));
  // Property evaluation fails too, with its own query log.
  EXPECT_FALSE(property("tier", str("gold"), kNoon, &cache));
  EXPECT_EQ(capture.entriesWithCode(kAPMAudienceCodeEventFiltersQuery).size(), 1u);
  EXPECT_EQ(capture.entriesWithCode(kAPMAudienceCodePropertyFiltersQuery).size(), 1u);
  faulting_->clearFaults();
  EXPECT_EQ(bits(1), "none");
}

TEST_F(AudienceTest, UndecodableRowsAreDeletedAndLoggedWithoutStoppingThePass) {
  ASSERT_TRUE(define({audience(1, {eventFilter(0, "e"), eventFilter(1, "e")}), audience(2, {eventFilter(0, "e")})}));
  // One filter row's data is replaced by bytes that do not decode. That filter alone is dropped
  // and its row deleted, while filter 1 of the same audience and audience 2 still evaluate.
  shell("UPDATE event_filters SET data = x'ffffffff' WHERE audience_id = 1 AND filter_id = 0;");
  APMMonitorCapture capture;
  ASSERT_TRUE(event("e"));
  EXPECT_EQ(bits(1), "1:T");
  EXPECT_EQ(bits(2), "0:T");
  EXPECT_EQ(capture.entriesWithCode(kAPMAudienceCodeCorruptEventFilter).size(), 1u);
  EXPECT_EQ(capture.entriesWithCode(kAPMAudienceCodeUndecodableFilterDeleted).size(), 1u);
  EXPECT_EQ(shell("SELECT audience_id, filter_id FROM event_filters ORDER BY 1, 2;"), "1|1\n2|0\n");

  // A result blob that does not decode: deleted, and the audience starts again.
  shell("UPDATE audience_filter_values SET current_results = x'ff' WHERE audience_id = 2;");
  ASSERT_TRUE(event("e", {}, 2));
  EXPECT_EQ(bits(2), "0:T");
  EXPECT_EQ(capture.entriesWithCode(kAPMAudienceCodeUndecodableResultDeleted).size(), 1u);
  // Audience 1's blob is damaged just before bundling. Bundling leaves it out and deletes its row,
  // so only audience 2 remains.
  shell("UPDATE audience_filter_values SET current_results = x'ff' WHERE audience_id = 1;");
  const auto leaves = bundled();
  ASSERT_EQ(leaves.size(), 1u);
  EXPECT_EQ(decoded(leaves[0]).audience_id(), 2);
  EXPECT_EQ(shell("SELECT audience_id FROM audience_filter_values;"), "2\n");
}

TEST_F(AudienceTest, ManyUndecodableRowsAreDeletedInBatchesInsideSqliteLimits) {
  // More rows than one OR chain may name (SQLite's expression depth is 1000).
  std::string script = "BEGIN;";
  for (int i = 0; i < 1500; ++i) {
    // Audience IDs 1000 to 2499, each with data that does not decode.
    script += "INSERT INTO event_filters VALUES (" + std::to_string(1000 + i) + ", 0, 'e', x'ff', 0);";
  }
  script += "COMMIT;";
  shell(script);
  // The evaluation reads all 1500 rows of "e", drops them and deletes every one, so the deletion
  // must be split into batches within SQLite's limit.
  ASSERT_TRUE(event("e"));
  EXPECT_EQ(shell("SELECT count(*) FROM event_filters;"), "0\n");

  // Pruning: far more stale results than the limit go in batches too.
  script = "BEGIN;";
  for (int i = 0; i < 1500; ++i) {
    // Stale result rows for audience IDs 0 to 1499.
    script += "INSERT INTO audience_filter_values VALUES (" + std::to_string(i) + ", x'0801', NULL);";
  }
  script += "COMMIT;";
  shell(script);
  ASSERT_TRUE(define({audience(3, {eventFilter(0, "e")})}));
  // Only audience 3, the one defined, keeps its result row; the other 1499 go.
  EXPECT_EQ(shell("SELECT group_concat(audience_id) FROM audience_filter_values;"), "3\n");
}

TEST_F(AudienceTest, PruningKeepsDefinedAndAcceptedAudiencesAndOnlyRunsAboveTheLimit) {
  limits_.maxFilterResultCount = 2;
  ASSERT_TRUE(define({audience(1, {eventFilter(0, "e")}), audience(2, {eventFilter(0, "e")}),
                      audience(3, {eventFilter(0, "e")})}));
  // Three result rows, one more than the limit of 2.
  ASSERT_TRUE(event("e"));
  // Audience 1 is dropped, 4 is new: results of 1 are stale but kept while defined (the rows
  // are replaced only after pruning); the next update prunes them.
  ASSERT_TRUE(define({audience(2, {eventFilter(0, "e")}), audience(3, {eventFilter(0, "e")}),
                      audience(4, {eventFilter(0, "e")})}));
  EXPECT_EQ(shell("SELECT group_concat(audience_id) FROM audience_filter_values;"), "1,2,3\n");
  ASSERT_TRUE(define({audience(2, {eventFilter(0, "e")}), audience(3, {eventFilter(0, "e")})}));
  EXPECT_EQ(shell("SELECT group_concat(audience_id) FROM audience_filter_values;"), "2,3\n");
}

// ---- bundling and sessions ----

TEST_F(AudienceTest, ResultsForBundlingReportNewUnchangedAndChangedAudiences) {
  auto sequence = eventFilter(1, "s");
  sequence.set_sequence(true);
  ASSERT_TRUE(define({audience(1, {eventFilter(0, "a"), sequence, eventFilter(2, "c")})}));
  ASSERT_TRUE(event("a"));
  auto first = bundled();
  ASSERT_EQ(first.size(), 1u);
  auto leaf = decoded(first[0]);
  EXPECT_TRUE(leaf.new_audience());
  EXPECT_FALSE(leaf.has_previous_data());
  EXPECT_EQ(leaf.current_data().status(0), 1u);

  // Unchanged: not new, no previous data.
  leaf = decoded(bundled()[0]);
  EXPECT_FALSE(leaf.new_audience());
  EXPECT_FALSE(leaf.has_previous_data());

  // Changed: the previous data travels.
  ASSERT_TRUE(event("c"));
  leaf = decoded(bundled()[0]);
  EXPECT_FALSE(leaf.new_audience());
  ASSERT_TRUE(leaf.has_previous_data());
  EXPECT_EQ(leaf.previous_data().status(0), 1u);
  // Filters 0 and 2 are now evaluated (bits 0 and 2, status 5), and the previous data still holds
  // status 1.
  EXPECT_EQ(leaf.current_data().status(0), 5u);

  // A sequence list of two times, unchanged since the last bundle, is cut to its last time.
  APMAudienceTimestampsCache cache;
  // Two different seconds give the sequence filter a list of two times.
  ASSERT_TRUE(event("s", {}, 1, kNoon, &cache));
  ASSERT_TRUE(event("s", {}, 2, kNoon + 10, &cache));
  leaf = decoded(bundled()[0]);
  EXPECT_EQ(leaf.current_data().sequence_filter_timestamps(0).eval_timestamps_size(), 2);
  // The second bundle of the unchanged list keeps only its last time as current, while
  // previous_results keeps the list of two.
  leaf = decoded(bundled()[0]);
  ASSERT_EQ(leaf.current_data().sequence_filter_timestamps(0).eval_timestamps_size(), 1);
  EXPECT_EQ(leaf.current_data().sequence_filter_timestamps(0).eval_timestamps(0), static_cast<int64_t>(kNoon) + 10);
  EXPECT_EQ(current(1)->sequence_filter_timestamps(0).eval_timestamps_size(), 1);
  EXPECT_EQ(current(1, "previous_results")->sequence_filter_timestamps(0).eval_timestamps_size(), 2);
}

TEST_F(AudienceTest, ANewSessionClearsSessionScopedFilters) {
  auto scoped = eventFilter(1, "b");
  scoped.set_session_scoped(true);
  auto onlyScoped = eventFilter(0, "b");
  onlyScoped.set_session_scoped(true);
  ASSERT_TRUE(define({audience(1, {eventFilter(0, "a"), scoped}), audience(2, {onlyScoped})}));
  ASSERT_TRUE(event("a"));
  ASSERT_TRUE(event("b"));
  EXPECT_EQ(bits(1), "0:T 1:T");
  EXPECT_EQ(current(1)->dynamic_filter_timestamps_size(), 1);
  EXPECT_EQ(bits(2), "0:T");
  // Audience 1 loses session-scoped filter 1 and its dynamic time. The previous results keep
  // status 3, for filters 0 and 1.
  ASSERT_TRUE(audience_->clearEvaluationResultsForSessionScopedFilters());
  EXPECT_EQ(bits(1), "0:T");
  EXPECT_EQ(current(1)->dynamic_filter_timestamps_size(), 0);
  EXPECT_EQ(current(1, "previous_results")->status(0), 3u);
  // The only evaluated filter of audience 2 was session-scoped: its row goes.
  EXPECT_EQ(bits(2), "none");
}

TEST_F(AudienceTest, NanoUserPropertiesConvertTheirValueAndSetTime) {
  ASSERT_TRUE(define({audience(1, {}, {propertyFilter(0, "score", numberFilter(2, "1.5"))})}));
  APMPBUserAttribute attribute;
  NANOSetString(attribute, APMPBUserAttribute::kName, "score");
  NANOSetDouble(attribute, APMPBUserAttribute::kDoubleValue, 2.5);
  // A set timestamp of 1500 reads back as 1.5, so the stored value is taken as milliseconds.
  NANOSetInt64(attribute, APMPBUserAttribute::kSetTimestamp, 1500);
  const auto converted = APMUserAttributeFromNanoUserAttribute(attribute);
  ASSERT_TRUE(converted);
  EXPECT_EQ(converted->lastSetTimestamp(), 1.5);
  EXPECT_TRUE(converted->value()->isDouble());
  // No evaluation time is given.
  ASSERT_TRUE(audience_->evaluateFiltersForNanoUserProperty(attribute, nullptr, std::nullopt));
  EXPECT_EQ(bits(1), "0:T");
  // A property without a value is skipped with its log.
  APMPBUserAttribute empty;
  NANOSetString(empty, APMPBUserAttribute::kName, "score");
  APMMonitorCapture capture;
  // Answers true even though the property is skipped.
  EXPECT_TRUE(audience_->evaluateFiltersForNanoUserProperty(empty, nullptr, kNoon));
  EXPECT_EQ(capture.entriesWithCode(kAPMAudienceCodeNanoPropertyUnconvertible).size(), 1u);
}

TEST(AudienceResultBitsTest, UpdatedResultsExtendTheWordsSetOrClearBitsAndKeepThePreviousResults) {
  APMAudienceTimestampsCache cache;
  apmpb::ResultData start;
  start.add_status(1);
  start.add_results(1);
  // Empty current results, so filter 0 is not true. Previous results of {1, 2} travel along.
  const auto current = APMFilterResult::initWithAudienceID(4, platform::Data(), platform::Data{1, 2});
  const auto oneWord = APMFilterResult::initWithAudienceID(
      4, [&] { const std::string b = start.SerializeAsString(); return platform::Data(b.begin(), b.end()); }(),
      platform::Data{1, 2});
  EXPECT_TRUE(APMAudience::isFilterResultTrueForFilterID(oneWord.get(), 0));
  EXPECT_FALSE(APMAudience::isFilterResultTrueForFilterID(oneWord.get(), 64));
  EXPECT_FALSE(APMAudience::isFilterResultTrueForFilterID(current.get(), 0));

  // Filter 64 is evaluated false. A second status word gains bit 0, its results word stays 0, word
  // 0 keeps filter 0, and the previous results pass through unchanged.
  auto updated = APMAudience::updatedFilterResultWithFilterID(64, 4, oneWord.get(), false, cache);
  apmpb::ResultData data;
  ASSERT_TRUE(data.ParseFromArray(updated->currentResults()->data(), static_cast<int>(updated->currentResults()->size())));
  ASSERT_EQ(data.status_size(), 2);
  EXPECT_EQ(data.status(1), 1u);
  EXPECT_EQ(data.results(1), 0u);
  EXPECT_EQ(data.status(0), 1u);
  EXPECT_EQ(updated->previousResults(), (platform::Data{1, 2}));
  // No evaluation result clears the filter's status bit.
  updated = APMAudience::updatedFilterResultWithFilterID(0, 4, updated.get(), std::nullopt, cache);
  ASSERT_TRUE(data.ParseFromArray(updated->currentResults()->data(), static_cast<int>(updated->currentResults()->size())));
  EXPECT_EQ(data.status(0), 0u);
  EXPECT_EQ(data.results(0), 0u);

  // Stored data without one of its word lists is never true, and says so.
  apmpb::ResultData statusOnly;
  statusOnly.add_status(1);
  const std::string bytes = statusOnly.SerializeAsString();
  // A status list with no results list.
  const auto broken = APMFilterResult::initWithAudienceID(4, platform::Data(bytes.begin(), bytes.end()), std::nullopt);
  APMMonitorCapture capture;
  EXPECT_FALSE(APMAudience::isFilterResultTrueForFilterID(broken.get(), 0));
  EXPECT_EQ(capture.entriesWithCode(kAPMAudienceCodeMissingStatusOrResults).size(), 1u);
}

// A dynamic filter's times through the general entry and through the one that keeps the place of
// the filter's time: the same answers, logs and stored seconds.
TEST(AudienceTimestampsTest, DynamicTimesAnswerTheSameThroughEitherEntry) {
  struct Step {
    double time;
    bool changed;        // whether the whole seconds written into results change
    size_t earlierLogs;  // 6037
    size_t rangeLogs;    // 6046
  };
  // 100.2 is new and 100.7 is in the same second. 50, -1e300 and NaN are not later (NaN compares
  // false) and log 6037. 1e19 saturates to int64 max and logs once, for itself. 2e19 and HUGE_VAL
  // compare max with max and log for both sides.
  const Step steps[] = {
      {100.2, true, 0, 0},  {100.7, false, 0, 0}, {101.1, true, 0, 0},   {50, false, 1, 0},
      {-1e300, false, 1, 0}, {1e19, true, 0, 1},  {2e19, false, 0, 2},   {HUGE_VAL, false, 0, 2},
      {std::nan(""), false, 1, 0},
  };
  const auto row = APMEventFilter::initWithAudienceID(7, 3, "e", platform::Data(), false, true, false);
  APMAudienceTimestampsCache general, placed;
  // Shared by every step: the first call sets it. Later calls take the inline path only when both
  // times lie inside the int64 range.
  double* place = nullptr;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.time);
    for (bool keepsPlace : {false, true}) {
      APMMonitorCapture capture;
      const bool changed = keepsPlace ? placed.addDynamicEvaluationTimestamp(step.time, 7, 3, &place)
                                      : general.addEvaluationTimestamp(step.time, *row);
      EXPECT_EQ(changed, step.changed);
      EXPECT_EQ(capture.entriesWithCode(kAPMAudienceCodeEarlierDynamicTimestamp).size(), step.earlierLogs);
      EXPECT_EQ(capture.entriesWithCode(kAPMAudienceCodeTimestampOutOfRange).size(), step.rangeLogs);
    }
  }
  for (const APMAudienceTimestampsCache* cache : {&general, &placed}) {
    const auto times = cache->dynamicTimestampsForAudienceID(7);
    ASSERT_EQ(times.size(), 1u);
    EXPECT_EQ(NANOGetInt32(times[0], APMPBDynamicFilterResultTimestamp::kFilterId), 3);
    // The cache ends with HUGE_VAL, the last later time, which saturates to int64 max when
    // written.
    EXPECT_EQ(NANOGetInt64(times[0], APMPBDynamicFilterResultTimestamp::kEvalTimestamp),
              std::numeric_limits<int64_t>::max());
  }
}

TEST(AudienceTimestampsTest, WholeSecondsSaturateWithALog) {
  APMMonitorCapture capture;
  // Truncation toward zero, with no log. The three out-of-range values below each log once.
  EXPECT_EQ(APMAudienceWholeSeconds(12.9), 12);
  EXPECT_EQ(APMAudienceWholeSeconds(-12.9), -12);
  EXPECT_TRUE(capture.entriesWithCode(kAPMAudienceCodeTimestampOutOfRange).empty());
  EXPECT_EQ(APMAudienceWholeSeconds(1e300), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(APMAudienceWholeSeconds(-HUGE_VAL), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(APMAudienceWholeSeconds(std::nan("")), 0);
  EXPECT_EQ(capture.entriesWithCode(kAPMAudienceCodeTimestampOutOfRange).size(), 3u);
}

}  // namespace
