/*
 * Tests for APMEvent: which origins and names the initialisers accept; how an event read back from
 * stored bytes keeps its parameters encoded yet answers every lookup as the dictionary-built event
 * does; how a StoredBlock builds many such events that outlive it; the libprotobuf round trip of
 * protoEvent; events built from messages; the classifier helpers; and how copyOfFreshEvent shares
 * parameters with its source until either changes. Most tests build a reference event through
 * initWithOrigin or initStoredWithOrigin and compare another road against it. The fixture's
 * monitor capture records logged lines by code, so reported errors can be counted.
 */
#include "measurement/storage/APMEvent.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "measurement/base/APMMonitor.h"
#include "measurement/messages/APMPBEvent.h"
#include "measurement/messages/APMPBEventParam.h"
#include "nano/NANOAccessors.h"
#include "measurement/storage/APMEventClassifiers.h"
#include "measurement/storage/APMEventParameters.h"
#include "measurement/storage/APMEventWire.h"
#include "measurement/storage/APMValue.h"
#include "measurement/storage/APMStoredEventTesting.h"
#include "tests/support/platform_fixture.h"
#include "upload.pb.h"

namespace {

using apm_storage_testing::storedBytes;
using apm_storage_testing::tagged;

using platform::Array;
using platform::Dictionary;
using platform::Object;

// The capture lives for the whole test, and entries pile up across calls, so some checks count
// before and after a call.
class APMEventTest : public vlx::test::PlatformTest {
 protected:
  APMMonitorCapture capture_;
};


TEST_F(APMEventTest, OriginsAndNames) {
  struct Case {
    std::string origin;
    bool isPublic;
    std::string name;
    bool made;
  };
  // Origins of up to 32 characters are accepted and 33 refused, as are origins that are empty,
  // start with "+" or contain "-"; "first_open" is refused only for a public event; empty names
  // and 41-character names are refused.
  const Case cases[] = {
      {"app+qtr", true, "level_up", true},
      {"app", true, "level_up", true},
      {"wqcd", false, "_f", true},
      {std::string(33, 'o'), true, "level_up", false},
      {std::string(32, 'o'), true, "level_up", true},
      {"", true, "level_up", false},
      {"+qtr", true, "level_up", false},
      {"a-b", true, "level_up", false},
      {"app", true, "first_open", false},
      {"app", false, "first_open", true},
      {"app", true, "screen_view", true},
      {"app", false, "", false},
      {"app", false, std::string(41, 'e'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.origin + " " + c.name);
    auto event = APMEvent::initWithOrigin(c.origin, c.isPublic, c.name, 10, 0, {});
    // The initialiser returns null for a refused origin or name.
    EXPECT_EQ(event != nullptr, c.made);
    if (!event) continue;
    EXPECT_EQ(event->origin(), c.origin);
    EXPECT_EQ(event->name(), c.name);
    // With no parameters given, the event holds only the "_o" entry, tagged with its origin.
    EXPECT_EQ(event->parameters(), (Dictionary{{"_o", tagged(c.origin.c_str())}}));
  }
  // An event read back from the store passes the same origin and name checks (as a non-public
  // event).
  for (const Case& c : cases) {
    SCOPED_TRACE("stored " + c.origin + " " + c.name);
    // The stored initialiser takes no public flag; its verdict must match initWithOrigin with
    // isPublic false.
    auto stored = APMEvent::initStoredWithOrigin(c.origin, c.name, 10, 0, {});
    EXPECT_EQ(stored != nullptr, APMEvent::initWithOrigin(c.origin, false, c.name, 10, 0, {}) != nullptr);
  }
}

TEST_F(APMEventTest, StoredEventsAreRebuiltWithTheirParametersAsStored) {
  // Parameters as the initialiser leaves them (tagged) come back unchanged, with the origin entry
  // and the value-and-currency rule applied as the initialiser applies them.
  const Dictionary cases[] = {
      {{"level", tagged(int64_t{12})}, {"character", tagged("wizard")}, {"_r", tagged(int64_t{1})}},
      {{"_c", tagged(int64_t{1})}, {"value", tagged(1.5)}},
      {{"_c", tagged(int64_t{1})}, {"value", tagged(1.5)}, {"currency", tagged("EUR")}},
      {{"_o", tagged("someone_else")}, {"items", APMValue::initWithArray({Object(Dictionary{{"item_id", tagged("a")}})})->object()}},
  };
  // "ad_impression" is a name the value rule applies to (see Classifiers); the others are not.
  for (const char* name : {"level_up", "ad_impression", "_e"}) {
    for (const Dictionary& parameters : cases) {
      SCOPED_TRACE(name);
      auto made = APMEvent::initWithOrigin("app", false, name, 10, 5, parameters);
      ASSERT_NE(made, nullptr);
      auto stored = APMEvent::initStoredWithOrigin("app", name, 10, 5, parameters);
      ASSERT_NE(stored, nullptr);
      // Rebuilding from the parameters must give what the initialiser gives, flag, origin and
      // value rule included.
      EXPECT_EQ(stored->parameters(), made->parameters());
      EXPECT_EQ(stored->timestamp(), 10);
      EXPECT_EQ(stored->previousTimestamp(), 5);
      // Read back again, an event stays as it is.
      EXPECT_EQ(APMEvent::initStoredWithOrigin("app", name, 10, 5, stored->parameters())->parameters(),
                stored->parameters());
    }
  }
  // A previous timestamp after the timestamp is reported as by the initialiser.
  const size_t before = capture_.entriesWithCode(16002).size();
  // Previous timestamp 11 is after timestamp 10; the event is still made.
  ASSERT_NE(APMEvent::initStoredWithOrigin("app", "_e", 10, 11, {}), nullptr);
  EXPECT_EQ(capture_.entriesWithCode(16002).size(), before + 1);
}


// An event read back from stored bytes with its parameters kept encoded.
std::shared_ptr<APMEvent> encodedStoredEvent(const std::string& bytes, const std::string& name,
                                             std::string* entries = nullptr) {
  // The check, not the full read, so the parameters stay encoded; timestamp 10 and previous 5 are
  // fixed for every event made here.
  APMStoredEventFields fields;
  if (!APMCheckCanonicalStoredEvent(bytes, &fields)) return nullptr;
  EXPECT_TRUE(fields.parameters.empty());
  // The entries are copied out so the pass-through view can be compared with them.
  if (entries) entries->assign(fields.encodedParams);
  // The encoded overload takes the parameter count and the conversion-or-realtime flag the check
  // reported.
  return APMEvent::initStoredWithOrigin(fields.origin, name, 10, 5, fields.encodedParams, fields.parameterCount,
                                        fields.hasConversionOrRealtime);
}

TEST_F(APMEventTest, EncodedStoredEventsAnswerAsTheDictionaryFormBeforeAndAfterDecoding) {
  struct Case {
    const char* what;
    const char* name;
    Dictionary parameters;
    bool passThrough;  // the stored entries can go into a bundle as they are
  };
  // Cases with "_r" or "_c" are not passed through; the others, items included, are.
  const Case cases[] = {
      {"plain", "level_up", {{"level", tagged(int64_t{12})}, {"character", tagged("wizard")}, {"_et", tagged(int64_t{40})}}, true},
      {"realtime", "level_up", {{"_r", tagged(int64_t{1})}, {"score", tagged(2.5)}}, false},
      {"realtime of another kind", "level_up", {{"_r", tagged("1")}}, false},
      {"conversion", "purchase", {{"_c", tagged(int64_t{1})}, {"value", tagged(1.5)}, {"currency", tagged("EUR")}}, false},
      {"checked, passes", "ad_impression", {{"value", tagged(1.5)}, {"currency", tagged("EUR")}}, true},
      {"items", "level_up", {{"items", APMValue::initWithArray({Object(Dictionary{{"item_id", tagged("a")}})})->object()}}, true},
  };
  // Keys include "missing", which no case holds, so absent lookups are compared too.
  const char* keys[] = {"_o", "_r", "_c", "_et", "level", "value", "items", "missing"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto reference = APMEvent::initStoredWithOrigin("app", c.name, 10, 5, c.parameters);
    ASSERT_NE(reference, nullptr);
    std::string entries;
    auto event = encodedStoredEvent(storedBytes(*reference), c.name, &entries);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(event->origin(), "app");
    // Lookups of single parameters, first on the entries, then on the decoded dictionary.
    for (int pass = 0; pass < 2; ++pass) {
      SCOPED_TRACE(pass);
      const bool realtime = reference->isRealtime();
      // Only the case with a text "_r" logs the realtime-not-int64 line, once on each pass.
      const size_t before = capture_.entriesWithCode(kAPMEventCodeRealtimeNotInt64).size();
      EXPECT_EQ(event->isRealtime(), realtime);
      EXPECT_EQ(capture_.entriesWithCode(kAPMEventCodeRealtimeNotInt64).size() - before,
                std::string(c.what) == "realtime of another kind" ? 1u : 0u);
      EXPECT_EQ(event->isConversion(), reference->isConversion());
      for (const char* key : keys) {
        EXPECT_EQ(event->hasParameter(key), reference->hasParameter(key)) << key;
        EXPECT_TRUE(APMValueEqual(event->parameterValue(key), reference->parameterValue(key))) << key;
      }
      // Non-null only while the stored entries still describe the event; then they equal the
      // entries the check reported.
      const std::string_view* passed = event->storedParametersIfUnchanged();
      EXPECT_EQ(passed != nullptr, c.passThrough);
      if (passed) {
        EXPECT_EQ(*passed, entries);
      }
      // Decoding gives the dictionary form.
      EXPECT_EQ(event->parameters(), reference->parameters());
    }
    if (!c.passThrough) continue;
    // A change the engine makes in place ends the pass-through; undoing it restores it.
    event->setRealtime(true);
    EXPECT_EQ(event->storedParametersIfUnchanged(), nullptr);
    event->setRealtime(false);
    EXPECT_NE(event->storedParametersIfUnchanged(), nullptr);
    // Copies are events of their own, made from the dictionary.
    EXPECT_EQ(event->copy()->storedParametersIfUnchanged(), nullptr);
    EXPECT_EQ(event->copy()->parameters(), event->parameters());
  }
}

// Events added to a StoredBlock must answer as events made alone from the same stored fields, and
// must stay usable after the block is destroyed.
TEST_F(APMEventTest, EventsMadeTogetherInABlockAnswerAsEventsMadeAloneAndOutliveTheBlock) {
  struct Case {
    const char* what;
    const char* name;
    Dictionary parameters;
  };
  const Case cases[] = {
      {"plain", "level_up", {{"level", tagged(int64_t{12})}, {"character", tagged("wizard")}}},
      {"realtime", "level_up", {{"_r", tagged(int64_t{1})}, {"score", tagged(2.5)}}},
      {"conversion", "purchase", {{"_c", tagged(int64_t{1})}, {"value", tagged(1.5)}, {"currency", tagged("EUR")}}},
      {"value rule drops the value", "ad_impression", {{"value", tagged("ten")}}},
      {"items", "level_up", {{"items", APMValue::initWithArray({Object(Dictionary{{"item_id", tagged("a")}})})->object()}}},
      // Entries larger than the block's first chunk of bytes.
      {"long text", "level_up", {{"note", tagged(std::string(9000, 'n').c_str())}, {"more", tagged(std::string(7000, 'm').c_str())}}},
      {"no parameters but the origin", "level_up", {}},
  };
  struct Made {
    std::shared_ptr<APMEvent> alone;
    std::shared_ptr<APMEvent> inBlock;
  };
  std::vector<Made> made;
  {
    // Fewer expected than made: the block grows past its first slab and chunk.
    APMEvent::StoredBlock block(2);
    // Forty rounds of seven cases make 280 events against an expected count of 2.
    for (int round = 0; round < 40; ++round) {
      for (const Case& c : cases) {
        // Bytes stored under a name the value rule does not apply to, read under the case's name.
        auto source = APMEvent::initStoredWithOrigin("app", "level_up", 10, 5, c.parameters);
        ASSERT_NE(source, nullptr) << c.what;
        const std::string bytes = storedBytes(*source);
        APMStoredEventFields fields;
        ASSERT_TRUE(APMCheckCanonicalStoredEvent(bytes, &fields)) << c.what;
        // Each round gets its own timestamp, so the events of one case differ from round to round.
        const double timestamp = 10 + round;
        Made one;
        one.alone = APMEvent::initStoredWithOrigin(fields.origin, c.name, timestamp, 5, fields.encodedParams,
                                                   fields.parameterCount, fields.hasConversionOrRealtime);
        // Same arguments as the event made alone.
        one.inBlock = block.add(fields.origin, c.name, timestamp, 5, fields.encodedParams, fields.parameterCount,
                                fields.hasConversionOrRealtime);
        ASSERT_NE(one.alone, nullptr) << c.what;
        ASSERT_NE(one.inBlock, nullptr) << c.what;
        made.push_back(std::move(one));
      }
      // A refused origin or name makes nothing, in the block as alone.
      EXPECT_EQ(block.add("a-b", "level_up", 10, 5, "", 0, false), nullptr);
      EXPECT_EQ(block.add("app", "", 10, 5, "", 0, false), nullptr);
    }
  }
  // The block is gone; its events keep what they were made with.
  ASSERT_EQ(made.size(), 40 * std::size(cases));
  for (size_t i = 0; i < made.size(); ++i) {
    // Events were pushed case by case within each round, so i modulo the case count gives the
    // case.
    const Case& c = cases[i % std::size(cases)];
    SCOPED_TRACE(testing::Message() << c.what << " #" << i);
    const APMEvent& alone = *made[i].alone;
    APMEvent& inBlock = *made[i].inBlock;
    EXPECT_EQ(inBlock.origin(), alone.origin());
    EXPECT_EQ(inBlock.name(), alone.name());
    EXPECT_EQ(inBlock.timestamp(), alone.timestamp());
    EXPECT_EQ(inBlock.previousTimestamp(), alone.previousTimestamp());
    EXPECT_EQ(inBlock.isRealtime(), alone.isRealtime());
    EXPECT_EQ(inBlock.isConversion(), alone.isConversion());
    for (const char* key : {"_o", "_r", "_c", "value", "note", "items", "missing"}) {
      EXPECT_EQ(inBlock.hasParameter(key), alone.hasParameter(key)) << key;
      EXPECT_TRUE(APMValueEqual(inBlock.parameterValue(key), alone.parameterValue(key))) << key;
    }
    const std::string_view* passedAlone = alone.storedParametersIfUnchanged();
    const std::string_view* passedInBlock = inBlock.storedParametersIfUnchanged();
    ASSERT_EQ(passedInBlock != nullptr, passedAlone != nullptr);
    if (passedInBlock) {
      EXPECT_EQ(*passedInBlock, *passedAlone);
    }
    EXPECT_EQ(inBlock.parameters(), alone.parameters());
    // A change works on the event's own parameters, whatever the block held.
    inBlock.setRealtime(true);
    EXPECT_TRUE(inBlock.isRealtime());
    EXPECT_EQ(inBlock.storedParametersIfUnchanged(), nullptr);
  }
}

// Stored under "level_up" and read under "ad_impression", the text value is dropped, so the
// entries no longer match the parameters.
TEST_F(APMEventTest, AStoredEventTheValueRuleChangesOnReadIsNotPassedThrough) {
  // Bytes stored without the rule (a name it does not apply to), read back under a name it
  // applies to: the value is dropped and an error recorded, so the stored entries are stale.
  auto unchecked = APMEvent::initStoredWithOrigin("app", "level_up", 10, 5, {{"value", tagged("ten")}});
  ASSERT_NE(unchecked, nullptr);
  auto event = encodedStoredEvent(storedBytes(*unchecked), "ad_impression");
  ASSERT_NE(event, nullptr);
  auto reference = APMEvent::initStoredWithOrigin("app", "ad_impression", 10, 5, {{"value", tagged("ten")}});
  EXPECT_EQ(event->parameters(), reference->parameters());
  EXPECT_FALSE(event->hasParameter("value"));
  // The stale entries must not be offered for a bundle.
  EXPECT_EQ(event->storedParametersIfUnchanged(), nullptr);
}

// Four threads decode the same encoded event at once; all must get the same dictionary object.
TEST_F(APMEventTest, AStoredEventDecodesOnceWhenReadFromSeveralThreads) {
  Dictionary parameters;
  // Forty integer parameters, so the decoding has real work to do while the threads race.
  for (int i = 0; i < 40; ++i) parameters["p" + std::to_string(i)] = tagged(int64_t{i});
  auto reference = APMEvent::initStoredWithOrigin("app", "level_up", 10, 5, parameters);
  auto event = encodedStoredEvent(storedBytes(*reference), "level_up");
  ASSERT_NE(event, nullptr);
  // Each thread records the address of the dictionary it got; equal addresses show a single
  // decoding shared by all.
  std::vector<const Dictionary*> seen(4, nullptr);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] { seen[i] = &event->parameters(); });
  }
  for (auto& thread : threads) thread.join();
  for (const Dictionary* one : seen) {
    EXPECT_EQ(one, seen.front());
    EXPECT_EQ(*one, reference->parameters());
  }
}

TEST_F(APMEventTest, ConstructionDetails) {
  // A previous timestamp after the timestamp is reported and the event made all the same.
  auto event = APMEvent::initWithOrigin("app", false, "_e", 10, 11, {{"_o", Object("someone_else")}});
  ASSERT_NE(event, nullptr);
  auto lines = capture_.entriesWithCode(16002);
  ASSERT_EQ(lines.size(), 1u);
  // The line is logged at level 5 with this exact message.
  EXPECT_EQ(lines[0].level, 5);
  EXPECT_EQ(lines[0].message, "Event created with previous timestamp after current timestamp");
  // A given "_o" is replaced by the event's origin.
  EXPECT_EQ(APMParameterValue(event->parameters(), "_o")->stringValue(), "app");

  // Copies are plain events with the fields they say.
  auto later = event->copyWithPreviousTimestamp(5);
  EXPECT_EQ(later->previousTimestamp(), 5);
  EXPECT_EQ(later->timestamp(), 10);
  // The given dictionary becomes the copy's parameters.
  auto withParams = event->copyWithParameters({{"x", Object::integer(1)}});
  EXPECT_EQ(APMParameterValue(withParams->parameters(), "x")->int64Value(), 1);
  EXPECT_EQ(event->copy()->parameters(), event->parameters());

  // Flags.
  event->setRealtime(true);
  // Debug is kept as a "_dbg" entry of 1, and clearing it removes the entry.
  event->setDebug(true);
  EXPECT_TRUE(event->isRealtime());
  EXPECT_EQ(APMParameterValue(event->parameters(), "_dbg")->int64Value(), 1);
  event->setRealtime(false);
  event->setDebug(false);
  EXPECT_FALSE(event->isRealtime());
  EXPECT_EQ(event->parameters().count("_dbg"), 0u);
  // A text "_r" does not make an event realtime, and one line of code 16006 is logged.
  auto oddRealtime = APMEvent::initWithOrigin("app", false, "_e", 10, 0, {{"_r", Object("1")}});
  EXPECT_FALSE(oddRealtime->isRealtime());
  ASSERT_EQ(capture_.entriesWithCode(16006).size(), 1u);
  EXPECT_EQ(capture_.entriesWithCode(16006)[0].message, "Realtime parameter must be an int64. Event name");
}

// Screen parameters are added at most once, and only with a valid "_si"; the refusals here log
// only for the empty screen class.
TEST_F(APMEventTest, ScreenParameters) {
  auto event = APMEvent::initWithOrigin("app", true, "level_up", 1, 0, {});
  // Refused: nothing given, no "_si", "_si" as text, "_si" as a tagged double, and an empty "_sc".
  EXPECT_FALSE(event->addScreenParameters({}));
  EXPECT_FALSE(event->addScreenParameters({{"_sc", Object("Cls")}}));                         // no "_si"
  EXPECT_FALSE(event->addScreenParameters({{"_si", Object("7")}}));                           // "_si" not a number
  EXPECT_FALSE(event->addScreenParameters({{"_si", tagged(7.5)}}));                           // tagged double
  EXPECT_FALSE(event->addScreenParameters({{"_si", Object::integer(7)}, {"_sc", Object("")}}));
  ASSERT_EQ(capture_.entriesWithCode(16003).size(), 1u);
  EXPECT_EQ(capture_.entriesWithCode(16003)[0].message, "Received invalid screen class");
  // After the refusals only the "_o" entry is there.
  EXPECT_EQ(event->parameters().size(), 1u);

  // A plain number with a fraction is accepted for "_si" and kept as a double.
  EXPECT_TRUE(event->addScreenParameters({{"_si", Object::number(7.5)}, {"_sn", tagged("Home")}}));
  EXPECT_TRUE(APMParameterValue(event->parameters(), "_si")->isDouble());  // a plain number with a fraction
  EXPECT_EQ(APMParameterValue(event->parameters(), "_sn")->stringValue(), "Home");
  EXPECT_TRUE(APMHasScreenParameters(event->parameters()));
  // The two screen entries are reported apart from "_o".
  EXPECT_EQ(APMScreenParameters(event->parameters()).size(), 2u);
  // Only once.
  EXPECT_FALSE(event->addScreenParameters({{"_si", Object::integer(8)}}));
}

// protoEvent's bytes, read by libprotobuf.
apmpb::Event theirs(const APMEvent& event) {
  // Serialises protoEvent and parses it with libprotobuf; failures are recorded and the partly
  // filled message is still returned.
  auto bytes = event.protoEvent()->protoBuffer();
  EXPECT_TRUE(bytes.has_value());
  apmpb::Event parsed;
  EXPECT_TRUE(parsed.ParseFromArray(bytes->data(), static_cast<int>(bytes->size())));
  return parsed;
}

// libprotobuf's bytes, read back into an event.
std::shared_ptr<APMEvent> ours(const apmpb::Event& message) {
  // Serialises with libprotobuf and builds an event through APMPBEvent; null if the decoder
  // refuses the bytes.
  const std::string bytes = message.SerializeAsString();
  auto parsed = APMPBEvent::initWithBuffer(platform::Data(bytes.begin(), bytes.end()));
  EXPECT_NE(parsed, nullptr);
  return parsed ? APMEvent::initWithEventProto(*parsed) : nullptr;
}

TEST_F(APMEventTest, ProtoEventBytesAsLibprotobufReadsThem) {
  // 1767225600.1239 s is 1767225600123.9 ms, which becomes 1767225600123, the fraction of a
  // millisecond dropped; the previous timestamp 1.5 s becomes 1500.
  auto event = APMEvent::initWithOrigin(
      "app", true, "purchase", 1767225600.1239, 1.5,
      {{"currency", Object("EUR")},
       {"value", Object::number(9.99)},
       {"quantity", Object::integer(-3)},
       {"items", Object(Array{Object(Dictionary{{"item_id", Object("sku1")}, {"price", Object::number(2.5)}}),
                              Object(Dictionary{{"quantity", Object::integer(2)}})})}});
  ASSERT_NE(event, nullptr);
  apmpb::Event parsed = theirs(*event);
  EXPECT_EQ(parsed.name(), "purchase");
  EXPECT_EQ(parsed.timestamp(), 1767225600123);
  EXPECT_EQ(parsed.previous_timestamp(), 1500);
  EXPECT_FALSE(parsed.has_field_5());
  // One parameter per entry, in key order: _o, currency, items, quantity, value.
  ASSERT_EQ(parsed.params_size(), 5);
  EXPECT_EQ(parsed.params(0).name(), "_o");
  EXPECT_EQ(parsed.params(0).string_value(), "app");
  EXPECT_EQ(parsed.params(1).name(), "currency");
  EXPECT_EQ(parsed.params(1).string_value(), "EUR");
  const apmpb::EventParam& items = parsed.params(2);
  EXPECT_EQ(items.name(), "items");
  // The items entry carries no scalar; each item is an unnamed child holding named children.
  EXPECT_FALSE(items.has_string_value() || items.has_int_value() || items.has_double_value());
  ASSERT_EQ(items.param_value_size(), 2);
  EXPECT_FALSE(items.param_value(0).has_name());
  ASSERT_EQ(items.param_value(0).param_value_size(), 2);
  EXPECT_EQ(items.param_value(0).param_value(0).name(), "item_id");
  EXPECT_EQ(items.param_value(0).param_value(0).string_value(), "sku1");
  EXPECT_EQ(items.param_value(0).param_value(1).name(), "price");
  EXPECT_EQ(items.param_value(0).param_value(1).double_value(), 2.5);
  // The second item holds only its "quantity" child.
  EXPECT_EQ(items.param_value(1).param_value(0).int_value(), 2);
  EXPECT_EQ(parsed.params(3).name(), "quantity");
  EXPECT_TRUE(parsed.params(3).has_int_value());
  EXPECT_EQ(parsed.params(3).int_value(), -3);
  // The number is written as a double, never as a float.
  EXPECT_TRUE(parsed.params(4).has_double_value());
  EXPECT_FALSE(parsed.params(4).has_float_value());
  EXPECT_EQ(parsed.params(4).double_value(), 9.99);

  // libprotobuf's bytes of the same message come back as the same event, items included.
  auto back = ours(parsed);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->origin(), "app");
  EXPECT_EQ(back->name(), "purchase");
  // Read back from the message, the timestamp is 1767225600.123 s.
  EXPECT_DOUBLE_EQ(back->timestamp(), 1767225600.123);
  EXPECT_DOUBLE_EQ(back->previousTimestamp(), 1.5);
  EXPECT_EQ(back->parameters(), event->parameters());
  // And the bytes are identical.
  EXPECT_EQ(back->protoEvent()->protoBuffer(), event->protoEvent()->protoBuffer());

  // A previous timestamp of 0 leaves the field absent.
  auto first = APMEvent::initWithOrigin("app", false, "_e", 2, 0, {});
  EXPECT_FALSE(theirs(*first).has_previous_timestamp());
}

TEST_F(APMEventTest, EventsFromMessages) {
  // A message with one valid entry besides "_o" and three that are nameless, float-valued or carry
  // two values.
  apmpb::Event message;
  message.set_name("_e");
  // Timestamps are milliseconds; 2500 becomes 2.5 s.
  message.set_timestamp(2500);
  auto* origin = message.add_params();
  origin->set_name("_o");
  origin->set_string_value("auto");
  // The nameless entry is dropped and logged with code 15000.
  message.add_params()->set_int_value(5);  // no name
  // The float entry is dropped and logged with code 15002 at level 5, with "f" as its context.
  auto* floating = message.add_params();
  floating->set_name("f");
  floating->set_float_value(1.5f);  // a value the engine never writes
  auto* mixed = message.add_params();
  mixed->set_name("m");
  mixed->set_int_value(3);
  // With both set, the integer is kept: "m" reads back as 3.
  mixed->set_double_value(4.5);  // integer first
  auto event = ours(message);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(event->origin(), "auto");
  EXPECT_DOUBLE_EQ(event->timestamp(), 2.5);
  EXPECT_EQ(event->previousTimestamp(), 0);
  EXPECT_EQ(event->parameters(), (Dictionary{{"_o", tagged("auto")}, {"m", tagged(int64_t{3})}}));
  ASSERT_EQ(capture_.entriesWithCode(15000).size(), 1u);
  EXPECT_EQ(capture_.entriesWithCode(15000)[0].message, "Ignoring parameter. Parameter name is nil. Event name");
  auto unknown = capture_.entriesWithCode(15002);
  ASSERT_EQ(unknown.size(), 1u);
  EXPECT_EQ(unknown[0].level, 5);
  EXPECT_EQ(unknown[0].contexts, Array{Object("f")});

  // Without "_o", or with an "_o" that is not a string, there is no event.
  apmpb::Event noOrigin;
  noOrigin.set_name("_e");
  EXPECT_EQ(ours(noOrigin), nullptr);
  apmpb::Event numericOrigin = noOrigin;
  auto* badOrigin = numericOrigin.add_params();
  badOrigin->set_name("_o");
  badOrigin->set_int_value(1);
  EXPECT_EQ(ours(numericOrigin), nullptr);
  // The two refused messages together log one line of code 15001.
  ASSERT_EQ(capture_.entriesWithCode(15001).size(), 1u);
}

// Fixed answers of the classifier helpers for chosen names and parameters.
TEST_F(APMEventTest, Classifiers) {
  auto make = [](const std::string& name, const Dictionary& params = {}) {
    return APMEvent::initWithOrigin("app", false, name, 1, 0, params);
  };
  EXPECT_TRUE(APMIsErrorEvent(*make("_err")));
  EXPECT_FALSE(APMIsErrorEvent(*make("_e")));
  EXPECT_TRUE(APMIsNotErrorEventName("error"));
  EXPECT_FALSE(APMIsNotErrorEventName("_err"));
  EXPECT_TRUE(APMIsSubscriptionEvent(*make("_assc")));
  EXPECT_TRUE(APMIsSubscriptionEvent(*make("_assr")));
  // "subscription" counts only as an integer: the number 1 does not.
  EXPECT_TRUE(APMIsSubscriptionEvent(*make("_iap", {{"subscription", Object::integer(1)}})));
  EXPECT_FALSE(APMIsSubscriptionEvent(*make("_iap", {{"subscription", Object::number(1)}})));
  EXPECT_FALSE(APMIsSubscriptionEvent(*make("_iap")));
  for (const char* name : {"ecommerce_purchase", "_f", "_iap", "purchase", "refund"}) {
    EXPECT_TRUE(APMIsDefaultConversionEventName(name)) << name;
  }
  EXPECT_FALSE(APMIsDefaultConversionEventName("_ai"));
  EXPECT_TRUE(APMIsPurchaseEventName("ecommerce_purchase"));
  EXPECT_FALSE(APMIsPurchaseEventName("refund"));
  EXPECT_TRUE(APMIsEcommerceItemParameter("item_location_id"));
  EXPECT_FALSE(APMIsEcommerceItemParameter("item_category6"));
  // Keys with the "zub_" prefix are removed, while "zu_b" stays.
  EXPECT_EQ(APMRemoveZubParameters({{"zub_a", Object::integer(1)}, {"zu_b", Object::integer(2)}, {"a", Object::integer(3)}}),
            (Dictionary{{"zu_b", Object::integer(2)}, {"a", Object::integer(3)}}));
  // A null array has zero items.
  EXPECT_EQ(APMArrayParameterItemCount(nullptr), 0);
  // The value rule applies to "ad_impression" and "_ai", and not to "_e".
  EXPECT_TRUE(make("ad_impression")->shouldValidateParams());
  EXPECT_TRUE(make("_ai")->shouldValidateParams());
  EXPECT_FALSE(make("_e")->shouldValidateParams());

  // The message-side lookup finds "_sr" and not "_efs", and one line of code 23156 is logged at
  // level 4 with this message.
  auto param = std::make_shared<APMPBEventParam>();
  NANOSetString(param, APMPBEventParam::kName, "_sr");
  EXPECT_TRUE(APMEventProtoHasParameter({param}, "_sr"));
  EXPECT_FALSE(APMEventProtoHasParameter({param}, "_efs"));
  auto duplicate = capture_.entriesWithCode(23156);
  ASSERT_EQ(duplicate.size(), 1u);
  EXPECT_EQ(duplicate[0].level, 4);
  EXPECT_EQ(duplicate[0].message, "Event parameter already exists. Parameter name");
}

}  // namespace

namespace {

// A copy of an event just made by the initialiser, taken without sanitising again, is what the
// initialiser's copy gives, for what sanitising does to events: plain values tagged, bad names and
// values dropped with their error entries, values cut, too many parameters, items, screen
// parameters, internal events, and the events that still go the initialiser's way.
TEST_F(APMEventTest, ACopyOfAFreshEventIsTheInitialisersCopy) {
  // One event built by the initialiser, with optional screen parameters added before copying.
  struct Case {
    const char* what;
    bool isPublic;
    std::string name;
    Dictionary parameters;
    double previous;
    std::optional<Dictionary> screen;
  };
  // Forty parameters, so the case exercises how the initialiser handles too many parameters.
  Dictionary many;
  for (int i = 0; i < 40; ++i) many["p" + std::to_string(i)] = Object::integer(i);
  // The cases cover the listed kinds of sanitising: reserved, digit-first and too-long names or
  // values, a data value, items, screen parameters and internal events.
  const std::vector<Case> cases = {
      {"plain values", true, "level_up", {{"level", Object::integer(3)}, {"hero", Object("wizard")}, {"score", Object::number(2.5)}}, 0, {}},
      {"bad names and values", true, "level_up",
       {{"_reserved", Object("x")}, {"1digit", Object::integer(1)}, {"long", Object(std::string(500, 'v'))},
        {"ok", Object("fine")}, {"data", Object::data({1, 2})}},
       0, {}},
      {"too many parameters", true, "level_up", many, 0, {}},
      {"items", true, "purchase",
       {{"items", Object(Array{Object(Dictionary{{"item_id", Object("sku")}, {"price", Object::number(1.5)}})})},
        {"currency", Object("EUR")}},
       0, {}},
      {"screen parameters", true, "level_up", {{"a", Object("b")}},
       0, Dictionary{{"_si", Object::integer(7)}, {"_sc", Object("Main")}, {"_sn", Object("home")}}},
      {"internal event, long internal value", false, "_vs", {{"_ev", Object(std::string(400, 'e'))}, {"_et", Object::integer(5)}}, 0, {}},
      {"checked value (the initialiser's way)", true, "ad_impression", {{"value", Object("ten")}}, 0, {}},
      {"previous after the timestamp (the initialiser's way)", false, "_e", {{"_et", Object::integer(5)}}, 20, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto event = APMEvent::initWithOrigin("app", c.isPublic, c.name, 10, c.previous, c.parameters);
    ASSERT_TRUE(event);
    // Screen parameters are added before both copies are taken, so both must carry them.
    if (c.screen) event->addScreenParameters(*c.screen);
    const auto reference = event->copy();
    // copyOfFreshEvent must match copy() field by field and in stored bytes.
    const auto fresh = event->copyOfFreshEvent();
    ASSERT_TRUE(reference && fresh);
    // The copy is a separate object, not the event itself.
    EXPECT_NE(fresh.get(), event.get());
    EXPECT_EQ(fresh->origin(), reference->origin());
    EXPECT_EQ(fresh->name(), reference->name());
    EXPECT_EQ(fresh->timestamp(), reference->timestamp());
    EXPECT_EQ(fresh->previousTimestamp(), reference->previousTimestamp());
    EXPECT_EQ(fresh->parameters(), reference->parameters());
    // Equal stored bytes show that the encoded form matches too, not only the dictionary.
    EXPECT_EQ(storedBytes(*fresh), storedBytes(*reference));
  }
}

// A copy of a fresh event shares its parameters until one of the two changes: every change, on
// either side, leaves the other as it was.
TEST_F(APMEventTest, AFreshEventAndItsCopyChangeApart) {
  // Each case names the starting parameters and one change of the kind the engine makes in place.
  const struct {
    const char* what;
    Dictionary parameters;
    void (*change)(APMEvent&);
  } cases[] = {
      {"conversion set", {{"a", Object("b")}}, [](APMEvent& e) { e.setConversion(true); }},
      {"conversion cleared", {{"_c", tagged(1)}}, [](APMEvent& e) { e.setConversion(false); }},
      {"realtime set", {{"a", Object("b")}}, [](APMEvent& e) { e.setRealtime(true); }},
      {"realtime cleared", {{"_r", tagged(1)}}, [](APMEvent& e) { e.setRealtime(false); }},
      {"debug set", {{"a", Object("b")}}, [](APMEvent& e) { e.setDebug(true); }},
      {"debug cleared", {{"_dbg", tagged(1)}}, [](APMEvent& e) { e.setDebug(false); }},
      {"screen parameters", {{"a", Object("b")}},
       [](APMEvent& e) {
         ASSERT_TRUE(e.addScreenParameters(Dictionary{{"_si", Object::integer(4)}, {"_sc", Object("Main")}}));
       }},
      {"default parameters", {{"a", Object("b")}},
       [](APMEvent& e) { e.applyParameters(Dictionary{{"d", Object("default")}, {"a", Object("lost")}}, true); }},
  };
  for (const auto& c : cases) {
    // Each change is made once to the original and once to the copy.
    for (const bool changeTheCopy : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (changeTheCopy ? ", the copy changed" : ", the original changed"));
      const auto event = APMEvent::initWithOrigin("app", false, "level_up", 10, 0, c.parameters);
      ASSERT_TRUE(event);
      const auto copy = event->copyOfFreshEvent();
      ASSERT_TRUE(copy);
      // A snapshot of the shared parameters taken before any change.
      const Dictionary before = event->parameters();
      APMEvent& changed = changeTheCopy ? *copy : *event;
      const APMEvent& kept = changeTheCopy ? *event : *copy;
      // The change must show on the changed event and leave the other's dictionary untouched.
      c.change(changed);
      EXPECT_NE(changed.parameters(), before);
      EXPECT_EQ(kept.parameters(), before);
      // The kept event's stored bytes must equal a new event built from the snapshot, so the
      // change leaves no trace in its encoded form.
      EXPECT_EQ(storedBytes(kept), storedBytes(*APMEvent::initWithOrigin("app", false, "level_up", 10, 0, before)));
      // A second change of the changed one goes on in place; the kept one is still untouched.
      changed.setRealtime(true);
      EXPECT_TRUE(changed.isRealtime());
      EXPECT_EQ(kept.parameters(), before);
    }
  }
}

}  // namespace
