// The wire form of events: the direct reader of stored events must give exactly what the message
// decoder and the parameter conversion give, and take only the bytes that encoding the event again
// reproduces; the writer of bundle events must give the message encoder's bytes, which libprotobuf
// reads.
#include "measurement/storage/APMEventWire.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "measurement/base/APMMonitor.h"
#include "measurement/messages/APMPBEvent.h"
#include "measurement/messages/APMPBEventParam.h"
#include "measurement/messages/APMPBMeasurementBundle.h"
#include "measurement/messages/APMPBUserAttribute.h"
#include "measurement/storage/APMDatabase.h"
#include "measurement/storage/APMEvent.h"
#include "measurement/storage/APMValue.h"
#include "measurement/storage/APMStoredEventTesting.h"
#include "nano/NANOAccessors.h"
#include "tests/support/platform_fixture.h"
#include "upload.pb.h"

namespace {

using apm_storage_testing::storedBytes;

using platform::Dictionary;
using platform::Object;

// Wraps a string in an APMValue and returns its object form, the tagged form that the parameter
// dictionaries below hold; the helpers that follow do the same for int64, double and arrays, so
// the case tables stay short.
Object text(const std::string& value) { return APMValue::initWithString(value)->object(); }
Object integer(int64_t value) { return APMValue::initWithInt64(value)->object(); }
Object real(double value) { return APMValue::initWithDouble(value)->object(); }
// Builds an items value: each dictionary is moved into a platform array, which is then wrapped as
// one tagged array value.
Object items(std::vector<Dictionary> list) {
  platform::Array array;
  for (auto& item : list) array.emplace_back(std::move(item));
  return APMValue::initWithArray(std::move(array))->object();
}


// What the general road reads from stored bytes: the message decoder, then the conversion of each
// parameter. False when that road refuses the bytes.
bool generalRead(const std::string& bytes, std::string* origin, Dictionary* parameters, int64_t* previous) {
  // A buffer the message decoder refuses makes the whole read false, and the caller asserts true,
  // so every case below must be bytes the general road takes.
  auto message = APMPBEvent::initWithBuffer(bytes);
  if (!message) return false;
  for (const auto& param : NANOGetArray<std::shared_ptr<APMPBEventParam>>(message, APMPBEvent::kParams)) {
    const auto name = NANOGetString(param, APMPBEventParam::kName);
    // The "_o" entry becomes the origin and is kept out of the parameters; an absent name never
    // equals the engaged optional, and an "_o" with no string value refuses the whole read.
    if (name == std::optional<std::string>("_o")) {
      const auto value = NANOGetString(param, APMPBEventParam::kStringValue);
      if (!value) return false;
      *origin = *value;
      continue;
    }
    // Each other entry is converted on its own, and the result must hold the entry's own name; a
    // nameless entry or one that converts to nothing refuses. A repeated name overwrites the
    // earlier value, so the later entry wins.
    const auto converted = APMEventParametersFromProtoParams(param.get(), false, nullptr);
    if (!converted || !name || !converted->count(*name)) return false;
    (*parameters)[*name] = converted->at(*name);
  }
  *previous = NANOGetInt64(message, APMPBEvent::kPreviousTimestamp);
  // The previous timestamp is read whether or not the field is present; an empty origin counts as
  // a refusal, the same as a missing one.
  return !origin->empty();
}

// libprotobuf's bytes for the message; a failed serialisation is recorded as a test failure, but
// whatever bytes were produced are still returned.
std::string serialized(const apmpb::Event& event) {
  std::string bytes;
  EXPECT_TRUE(event.SerializeToString(&bytes));
  return bytes;
}

// Appends an entry that carries only a name; the caller chains a setter to give it a value, or
// leaves it without one.
apmpb::EventParam* add(apmpb::Event& event, const std::string& name) {
  auto* param = event.add_params();
  param->set_name(name);
  return param;
}

// A stored event in the form this engine writes, built by libprotobuf: "_o" first, then the
// given parameters, the timestamp and the previous timestamp.
apmpb::Event storedEvent(const std::function<void(apmpb::Event&)>& more) {
  // The callback may add entries after "_o" or set other fields; a null callback leaves an event
  // whose only parameter is the origin.
  apmpb::Event event;
  add(event, "_o")->set_string_value("app");
  if (more) more(event);
  event.set_timestamp(1767225600000);
  event.set_previous_timestamp(1767225500000);
  return event;
}

// The monitor is up, so that logged lines can be captured.
class APMEventWireTest : public vlx::test::PlatformTest {};

// Every case must be read by the general road; the direct reader and the check must take exactly
// the cases marked direct, and for those they must agree with the general road and with a fresh
// encoding.
TEST_F(APMEventWireTest, TheDirectReaderTakesOnlyTheFormEncodingGivesAndReadsItAsTheDecoderDoes) {
  // One parameter of each value kind the engine writes: text, empty text, a negative and the
  // largest int64, a plain and a tiny negative double, items holding nested dictionaries, and a
  // name and a value outside ASCII.
  const Dictionary every{
      {"a_text", text("hello")},
      {"b_empty", text("")},
      {"c_count", integer(-7)},
      {"d_large", integer(INT64_MAX)},
      {"e_share", real(0.25)},
      {"f_tiny", real(-1e-300)},
      {"items", items({Dictionary{{"item_id", text("sku")}, {"price", real(9.5)}, {"quantity", integer(2)}},
                       Dictionary{{"item_id", text("caf\xc3\xa9")}}})},
      {"z\xe2\x82\xac", text("\xf0\x9f\x98\x80")},
  };
  // Timestamps are in seconds with fractions; the stored form keeps them as milliseconds.
  auto event = APMEvent::initWithOrigin("app", false, "purchase", 1767225600.125, 1767225500.5, every);
  ASSERT_TRUE(event);
  // One input for the readers, labelled for SCOPED_TRACE, together with the verdict expected from
  // the direct reader.
  struct Case {
    const char* what;
    std::string bytes;
    bool direct;  // whether the direct reader takes the bytes
  };
  // The refused cases decode through the general road to the same kind of dictionary, but the
  // bytes are not what encoding that dictionary again would write, so the direct reader must
  // reject them.
  const std::vector<Case> cases = {
      {"the engine's own encoding", storedBytes(*event), true},
      {"no parameters but the origin", storedBytes(*APMEvent::initWithOrigin("app", false, "_e", 1, 0, {})), true},
      {"libprotobuf's encoding of the same form", serialized(storedEvent([](apmpb::Event& e) {
         add(e, "count")->set_int_value(3);
         add(e, "title")->set_string_value("t");
       })),
       true},
      {"parameters out of name order", serialized(storedEvent([](apmpb::Event& e) {
         // The general road still builds a dictionary from these, but encoding it again puts
         // "alpha" before "zeta", so these bytes are not canonical.
         add(e, "zeta")->set_int_value(1);
         add(e, "alpha")->set_int_value(2);
       })),
       false},
      {"a repeated parameter name", serialized(storedEvent([](apmpb::Event& e) {
         // The general road keeps the second value, and encoding that again gives one entry, not
         // two.
         add(e, "twice")->set_int_value(1);
         add(e, "twice")->set_int_value(2);
       })),
       false},
      {"two values in one parameter", serialized(storedEvent([](apmpb::Event& e) {
         // A second value in one entry is ignored by the conversion, but encoding again would drop
         // it.
         auto* p = add(e, "both");
         p->set_string_value("s");
         p->set_int_value(4);
       })),
       false},
      {"a float beside an integer", serialized(storedEvent([](apmpb::Event& e) {
         auto* p = add(e, "f");
         p->set_int_value(4);
         p->set_float_value(1.5f);
       })),
       false},
      {"a name field", serialized(storedEvent([](apmpb::Event& e) { e.set_name("named"); })), false},
      {"an unknown field", serialized(storedEvent([](apmpb::Event& e) { e.set_field_5(9); })), false},
      {"a string value that is not UTF-8", serialized(storedEvent([](apmpb::Event& e) {
         // Two bytes that are not valid UTF-8 in a string value.
         add(e, "bad")->set_string_value(std::string("\xff\xfe", 2));
       })),
       false},
      {"an item with a named value of its own", serialized(storedEvent([](apmpb::Event& e) {
         // An item entry that has a string value of its own beside a named child; the engine
         // writes items with named children only.
         auto* item = add(e, "items")->add_param_value();
         item->set_string_value("loose");
         auto* child = item->add_param_value();
         child->set_name("id");
         child->set_int_value(1);
       })),
       false},
      {"items out of name order", serialized(storedEvent([](apmpb::Event& e) {
         // Children of one item in reverse name order ("b" before "a").
         auto* item = add(e, "items")->add_param_value();
         auto* b = item->add_param_value();
         b->set_name("b");
         b->set_int_value(1);
         auto* a = item->add_param_value();
         a->set_name("a");
         a->set_int_value(2);
       })),
       false},
      {"an integer in a longer varint than needed",
       std::string("\x0a\x09\x0a\x02_o\x12\x03" "app" "\x0a\x08\x0a\x03one\x18\x81\x00\x18\x01", 23), false},
      {"long names and texts, and text that is not ASCII", serialized(storedEvent([](apmpb::Event& e) {
         // A 130-byte name and a 200-byte text each need a two-byte length varint, so the reader's
         // length handling is exercised past one byte; the third value is multi-byte UTF-8.
         add(e, std::string(130, 'n'))->set_string_value("v");
         add(e, "p")->set_string_value(std::string(200, 't'));
         add(e, "q")->set_string_value("\xc3\xa9t\xc3\xa9 \xe2\x82\xac");
       })),
       true},
      {"a long text that is not UTF-8 at its end", serialized(storedEvent([](apmpb::Event& e) {
         // The bad bytes sit after 150 ASCII bytes, so a scan that checks long ASCII runs in bulk
         // must still reach the tail.
         add(e, "bad")->set_string_value(std::string(150, 'a') + "\xed\xa0\x80");
       })),
       false},
      {"entries of every scalar kind, then a name that is UTF-8 but not ASCII", serialized(storedEvent([](apmpb::Event& e) {
         // Integer, double and text entries come before a name holding a two-byte UTF-8 character,
         // which is accepted.
         add(e, "a")->set_int_value(1);
         add(e, "b")->set_double_value(0.5);
         add(e, "c")->set_string_value("plain text");
         add(e, "d\xc3\xa9")->set_int_value(2);
       })),
       true},
      {"entries of every scalar kind, then a short text that is not UTF-8", serialized(storedEvent([](apmpb::Event& e) {
         // The same run of entries, then a short text whose last byte is not valid UTF-8, which is
         // refused.
         add(e, "a")->set_int_value(1);
         add(e, "b")->set_double_value(0.5);
         add(e, "c")->set_string_value("plain text");
         add(e, "d")->set_string_value(std::string("ok\x80", 3));
       })),
       false},
      {"a double beside a text", serialized(storedEvent([](apmpb::Event& e) {
         // Text and double both set in one entry.
         auto* p = add(e, "d");
         p->set_string_value("s");
         p->set_double_value(2.5);
       })),
       false},
      // Names compared eight bytes at a time: a shared prefix longer than that, a name and its
      // extension, and entries that end the bytes (no timestamp after them).
      {"names sharing more than eight bytes, in order", serialized(storedEvent([](apmpb::Event& e) {
         // "parameter_a1" and "parameter_a2" share eleven bytes, so the order is settled only
         // after the first eight-byte block is compared.
         add(e, "parameter_a1")->set_int_value(1);
         add(e, "parameter_a2")->set_int_value(2);
         add(e, "parameter_b")->set_string_value("x");
       })),
       true},
      {"names sharing more than eight bytes, out of order", serialized(storedEvent([](apmpb::Event& e) {
         // "parameter_b" sorts after "parameter_a9", but the two differ only at their eleventh
         // byte.
         add(e, "parameter_b")->set_int_value(1);
         add(e, "parameter_a9")->set_int_value(2);
       })),
       false},
      {"a name of eight bytes before its extension", serialized(storedEvent([](apmpb::Event& e) {
         // "abcdefgh" fills exactly one eight-byte block and is a prefix of "abcdefghi"; the
         // shorter name sorts first.
         add(e, "abcdefgh")->set_int_value(1);
         add(e, "abcdefghi")->set_int_value(2);
       })),
       true},
      {"a name after its extension", serialized(storedEvent([](apmpb::Event& e) {
         // The same pair reversed, which is out of order.
         add(e, "abcdefghi")->set_int_value(1);
         add(e, "abcdefgh")->set_int_value(2);
       })),
       false},
      {"short entries that end the bytes, in order",
       std::string("\x0a\x09\x0a\x02_o\x12\x03" "app" "\x0a\x05\x0a\x01" "a" "\x18\x02" "\x0a\x05\x0a\x01" "b\x18\x01",
                   25),
       true},
      {"short entries that end the bytes, out of order",
       std::string("\x0a\x09\x0a\x02_o\x12\x03" "app" "\x0a\x05\x0a\x01" "b" "\x18\x01" "\x0a\x05\x0a\x01" "a\x18\x02",
                   25),
       false},
      {"a short text that is not UTF-8 at the very end of the bytes",
       std::string("\x0a\x09\x0a\x02_o\x12\x03" "app" "\x0a\x07\x0a\x01t\x12\x02o\xff", 20), false},
      {"the timestamp before the parameters", std::string("\x18\x01", 2) +
                                                  storedBytes(*APMEvent::initWithOrigin("app", false, "_e", 0, 0, {})),
       false},
  };
  // Each case is checked on every road; SCOPED_TRACE labels any failure with the case name.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string origin;
    Dictionary expected;
    int64_t previous = 0;
    // The general road takes every case in this table, so each refused case differs from an
    // accepted one only in form, not in what it decodes to.
    ASSERT_TRUE(generalRead(c.bytes, &origin, &expected, &previous));
    APMStoredEventFields fields;
    // The direct reader fills fields only on success; its verdict alone is compared for every
    // case.
    ASSERT_EQ(APMReadCanonicalStoredEvent(c.bytes, &fields), c.direct);
    // The check alone (the bundling road's) takes the same bytes and answers the same fields.
    APMStoredEventFields checked;
    // A second, fresh struct, so what the check reports cannot come from the reader's earlier
    // fill.
    ASSERT_EQ(APMCheckCanonicalStoredEvent(c.bytes, &checked), c.direct);
    // Refused cases have nothing more to compare.
    if (!c.direct) continue;
    EXPECT_EQ(checked.origin, fields.origin);
    EXPECT_EQ(checked.encodedParams, fields.encodedParams);
    EXPECT_EQ(checked.parameterCount, fields.parameterCount);
    EXPECT_EQ(checked.previousTimestampMs, fields.previousTimestampMs);
    EXPECT_EQ(checked.hasConversionOrRealtime, fields.hasConversionOrRealtime);
    // The check reports the encoded entries and the count, and leaves the parameter dictionary
    // empty.
    EXPECT_TRUE(checked.parameters.empty());
    // Entries once checked decode to the parameters the full reader gives.
    Dictionary decoded = APMDecodeCanonicalParams(checked.encodedParams);
    // The encoded entries include the "_o" entry, which the full reader reports as the origin
    // instead, so it is removed before comparing.
    decoded.erase("_o");
    EXPECT_EQ(decoded, fields.parameters);
    // The direct reader must agree with the message decoder and the per-parameter conversion.
    EXPECT_EQ(fields.origin, origin);
    EXPECT_EQ(fields.parameters, expected);
    EXPECT_EQ(fields.previousTimestampMs, previous);
    // None of the cases carries "_c" or "_r", the only flags the next test expects to be reported.
    EXPECT_FALSE(fields.hasConversionOrRealtime);
    // The stored parameters are exactly what encoding the event read from them gives.
    auto reread = APMEvent::initStoredWithOrigin(fields.origin, "n", 1, 0, fields.parameters);
    ASSERT_TRUE(reread);
    auto message = reread->protoEvent();
    NANOSetString(message, APMPBEvent::kName, std::nullopt);
    NANOClearField(message, APMPBEvent::kTimestamp);
    const auto params = message->protoBuffer();
    // Byte equality is the rule the reader keeps: it takes only bytes that a fresh encoding of
    // what it read would reproduce.
    EXPECT_EQ(fields.encodedParams, std::string(params->begin(), params->end()));
  }
}

// Bytes the general road refuses must be refused by the direct reader and by the check as well.
TEST_F(APMEventWireTest, BytesTheGeneralReaderRefusesAreNotTakenEither) {
  for (const std::string& bytes : {
           // Four 0xff bytes.
           std::string("\xff\xff\xff\xff", 4),
           std::string("\x18\xe8\x07", 3),                  // no origin
           std::string("\x0a\x06\x0a\x02_o\x18\x01", 8),    // an origin that is no string
           serialized(storedEvent([](apmpb::Event& e) { add(e, "empty"); })),
           // A name that is not UTF-8.
           serialized(storedEvent([](apmpb::Event& e) { add(e, std::string("b\xc0\xaf" "d", 4))->set_int_value(1); })),
           // A name that is not UTF-8, before entries in ASCII.
           serialized(storedEvent([](apmpb::Event& e) {
             add(e, std::string("a\xc0", 2))->set_int_value(1);
             add(e, "b")->set_string_value("plain text");
           })),
           // A name that is not UTF-8 past its eighth byte, after a name sharing those eight.
           serialized(storedEvent([](apmpb::Event& e) {
             add(e, "abcdefgh")->set_int_value(1);
             add(e, std::string("abcdefgh\xc0", 9))->set_int_value(2);
           })),
           std::string(),
       }) {
    std::string origin;
    Dictionary parameters;
    int64_t previous = 0;
    // The general road must refuse each of these for the comparison to mean anything.
    EXPECT_FALSE(generalRead(bytes, &origin, &parameters, &previous));
    APMStoredEventFields fields;
    // The same fields struct is passed to both calls, and neither may answer true.
    EXPECT_FALSE(APMReadCanonicalStoredEvent(bytes, &fields));
    EXPECT_FALSE(APMCheckCanonicalStoredEvent(bytes, &fields));
  }
}

// The fields flag is expected to be set for "_c" or "_r", and not for "_a" or "_d".
TEST_F(APMEventWireTest, ConversionAndRealtimeFlagsAreReported) {
  // Each event carries exactly one of the four names with the integer 1.
  for (const char* flag : {"_c", "_r", "_a", "_d"}) {
    auto event = APMEvent::initWithOrigin("app", false, "level_up", 1, 0, {{flag, integer(1)}});
    ASSERT_TRUE(event);
    // Picks the expected answer from the second character: true only for "_c" and "_r".
    const bool expected = flag[1] == 'c' || flag[1] == 'r';
    APMStoredEventFields fields;
    // The full reader and the check must report the same flag.
    ASSERT_TRUE(APMReadCanonicalStoredEvent(storedBytes(*event), &fields));
    EXPECT_EQ(fields.hasConversionOrRealtime, expected) << flag;
    APMStoredEventFields checked;
    ASSERT_TRUE(APMCheckCanonicalStoredEvent(storedBytes(*event), &checked));
    EXPECT_EQ(checked.hasConversionOrRealtime, expected) << flag;
  }
}

// Events written straight into a bundle, spliced into the bundle's bytes, must equal what the
// message encoder writes for the same bundle with its events set.
TEST_F(APMEventWireTest, EncodedBundleEventsAreTheMessageEncodersBytes) {
  // The bundle gets a protocol version, app id, end timestamp and one user attribute, so the
  // events have to be inserted among other fields.
  auto bundle = std::make_shared<APMPBMeasurementBundle>();
  NANOSetInt32(bundle, APMPBMeasurementBundle::kProtocolVersion, 1);
  NANOSetString(bundle, APMPBMeasurementBundle::kAppId, "com.vorlix.test");
  NANOSetInt64(bundle, APMPBMeasurementBundle::kEndTimestamp, 1767225600000);
  auto attribute = std::make_shared<APMPBUserAttribute>();
  NANOSetString(attribute, APMPBUserAttribute::kName, "_fot");
  NANOSetInt64(attribute, APMPBUserAttribute::kIntValue, 1);
  NANOSetArray(bundle, APMPBMeasurementBundle::kUserAttributes,
               std::vector<std::shared_ptr<APMPBUserAttribute>>{attribute});

  // One event for the bundle, with its previous timestamp in milliseconds and the integer
  // parameters added after the event's own.
  struct Source {
    std::shared_ptr<APMEvent> event;
    int64_t previous;
    std::vector<std::pair<const char*, int64_t>> added;  // parameters added after the event's own
  };
  // The first event has a positive previous timestamp and items; the second has a negative
  // timestamp of -1.5 s and two added parameters; the third has a negative previous timestamp,
  // which must write no field.
  const std::vector<Source> sources = {
      {APMEvent::initWithOrigin("app", false, "purchase", 1767225600.125, 0,
                                {{"value", real(9.99)}, {"currency", text("EUR")},
                                 {"items", items({Dictionary{{"item_id", text("sku")}}})}}),
       1767225500500, {}},
      {APMEvent::initWithOrigin("auto", false, "_e", -1.5, 0, {{"_et", integer(-3)}}), 0, {{"_sr", 10}, {"_efs", 1}}},
      {APMEvent::initWithOrigin("app", false, "n", 0, 0, {}), -5, {{"_sr", -1}}},
  };
  // messages feeds the expected encoding through the message encoder; entries collects the same
  // events written directly.
  std::vector<std::shared_ptr<APMPBEvent>> messages;
  platform::Data entries;
  for (const auto& source : sources) {
    ASSERT_TRUE(source.event);
    // Expected side: the added parameters are appended after the event's own entries, and
    // APMAppendEncodedIntParam writes the same parameters in encoded form into added.
    auto message = source.event->protoEvent();
    std::string added;
    std::vector<std::shared_ptr<APMPBEventParam>> params =
        NANOGetArray<std::shared_ptr<APMPBEventParam>>(message, APMPBEvent::kParams);
    for (const auto& [name, value] : source.added) {
      auto param = std::make_shared<APMPBEventParam>();
      NANOSetString(param, APMPBEventParam::kName, name);
      NANOSetInt64(param, APMPBEventParam::kIntValue, value);
      params.push_back(param);
      APMAppendEncodedIntParam(&added, name, value);
    }
    NANOSetArray(message, APMPBEvent::kParams, params);
    // The field is set only when positive, so the values 0 and -5 leave it absent, as checked on
    // the parsed bundle below.
    if (source.previous > 0) NANOSetInt64(message, APMPBEvent::kPreviousTimestamp, source.previous);
    messages.push_back(message);

    // Clearing the name and the timestamp (previous is 0 here) leaves only the event's own
    // parameter entries, the form the direct writer takes.
    auto own = source.event->protoEvent();
    NANOSetString(own, APMPBEvent::kName, std::nullopt);
    NANOClearField(own, APMPBEvent::kTimestamp);
    const auto ownBytes = own->protoBuffer();
    const std::string ownParams(ownBytes->begin(), ownBytes->end());
    // -1.5 s becomes -1500 ms, the value libprotobuf reads back for the second event.
    const int64_t timestamp = platform::millisecondsFromSeconds(source.event->timestamp());
    // The size function must predict exactly what the append writes, so a caller can size a buffer
    // before writing.
    const size_t before = entries.size();
    APMAppendEncodedBundleEvent(&entries, ownParams, added, source.event->name(), timestamp, source.previous);
    EXPECT_EQ(entries.size() - before,
              APMEncodedBundleEventSize(ownParams, added, source.event->name(), timestamp, source.previous));
  }
  // The bundle's bytes before any events are set.
  const auto withoutEvents = bundle->protoBuffer();
  ASSERT_TRUE(withoutEvents);
  // Where the entries of field 2 belong in those bytes; the spliced copy inserts all event bytes
  // at that offset.
  const auto offset = APMEncodedFieldOffset(*withoutEvents, 2);
  ASSERT_TRUE(offset);
  auto spliced = std::optional<platform::Data>(*withoutEvents);
  spliced->insert(spliced->begin() + static_cast<std::ptrdiff_t>(*offset), entries.begin(), entries.end());
  // Only now are the events set on the message, so the expected bytes come from the encoder.
  NANOSetArray(bundle, APMPBMeasurementBundle::kEvents, messages);
  const auto expected = bundle->protoBuffer();
  ASSERT_TRUE(spliced && expected);
  EXPECT_EQ(*spliced, *expected);

  // libprotobuf must parse the spliced bytes and see all three events with their fields.
  apmpb::MeasurementBundle theirs;
  ASSERT_TRUE(theirs.ParseFromArray(spliced->data(), static_cast<int>(spliced->size())));
  ASSERT_EQ(theirs.events_size(), 3);
  EXPECT_EQ(theirs.events(0).name(), "purchase");
  EXPECT_EQ(theirs.events(0).previous_timestamp(), 1767225500500);
  EXPECT_EQ(theirs.events(1).timestamp(), -1500);
  // Entries are in name order, "_et" then "_o", and then the added "_sr" and "_efs", so "_efs" is
  // at index 3.
  EXPECT_EQ(theirs.events(1).params(3).name(), "_efs");
  EXPECT_FALSE(theirs.events(2).has_previous_timestamp());
  // The third event's entries are "_o" then the added "_sr" with -1.
  EXPECT_EQ(theirs.events(2).params(1).int_value(), -1);
  EXPECT_EQ(theirs.user_attributes(0).name(), "_fot");

  // In an empty message the entries go first; bytes that do not parse have no place for them.
  EXPECT_EQ(APMEncodedFieldOffset(platform::Data(), 2), 0u);
  // For these bytes the offset reported is 2.
  EXPECT_EQ(APMEncodedFieldOffset(platform::Data{0x08, 0x01, 0x28, 0x02}, 2), 2u);
  EXPECT_FALSE(APMEncodedFieldOffset(platform::Data{0x0a, 0x05}, 2));
}

// Encoded-parameter lookups answer from the first entry with the given name and log a line like
// the message-side lookup.
TEST_F(APMEventWireTest, ParameterLookupsReadTheFirstEntryOfTheName) {
  std::string params;
  // Two entries with the same name, 77 then 78; the lookup returns 77.
  APMAppendEncodedIntParam(&params, "_eid", 77);
  APMAppendEncodedIntParam(&params, "_eid", 78);
  APMAppendEncodedIntParam(&params, "_sr", 0);
  EXPECT_EQ(APMEncodedParamsInt64(params, "_eid"), 77);
  EXPECT_EQ(APMEncodedParamsInt64(params, "_sr"), 0);
  // An absent name gives nullopt, while "_sr" with the value 0 gives 0, so zero and absence stay
  // apart.
  EXPECT_EQ(APMEncodedParamsInt64(params, "_e"), std::nullopt);
  auto withText = APMEvent::initWithOrigin("app", false, "n", 0, 0, {{"_eid", text("x")}});
  // A text value under the name gives 0, not nullopt; here the lookup is given the stored bytes of
  // a whole event.
  EXPECT_EQ(APMEncodedParamsInt64(storedBytes(*withText), "_eid"), 0);

  // Captures only the lines logged from here on.
  APMMonitorCapture capture;
  EXPECT_TRUE(APMEncodedParamsHaveParameter(params, "_sr"));
  EXPECT_FALSE(APMEncodedParamsHaveParameter(params, "_efs"));
  // The two calls together log one line with code 23156 at level 4.
  const auto logged = capture.entriesWithCode(23156);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, 4);
}

}  // namespace

namespace {

// The stored form written straight from the parameters is the message encoder's, byte for byte,
// and libprotobuf reads it back; events it cannot write (items, untagged values) are refused with
// nothing written, and the raw-event store writes those through the message.
TEST_F(APMEventWireTest, StoredEventsWrittenDirectlyAreTheMessageEncodersBytes) {
  // One stored event: its parameters and its timestamps in seconds.
  struct Case {
    const char* what;
    Dictionary parameters;
    double timestamp;
    double previous;
  };
  // The cases cover the extremes of every scalar kind, long texts one after another, and previous
  // timestamps that are tiny, zero, negative or absent.
  const std::vector<Case> cases = {
      {"no parameters but the origin", {}, 1767225600.125, 0},
      {"every scalar kind and edge",
       {{"a_text", text("hello")},
        {"b_empty", text("")},
        {"c_negative", integer(-7)},
        {"d_min", integer(INT64_MIN)},
        {"e_max", integer(INT64_MAX)},
        {"f_zero", integer(0)},
        {"g_share", real(0.25)},
        {"h_negative_zero", real(-0.0)},
        {"i_tiny", real(-1e-300)},
        {"j_infinite", real(std::numeric_limits<double>::infinity())},
        {"k_long", text(std::string(300, 'x'))},
        {"z\xe2\x82\xac", text("\xf0\x9f\x98\x80")}},
       1767225600.999, 1767225500.5},
      {"texts far longer than most, one after the other",
       {{"a", text(std::string(5000, 'y'))}, {"b", integer(1)}, {"c", text(std::string(200, 'z'))}},
       1767225600.5, 0},
      {"a previous timestamp below a millisecond", {{"value", real(9.99)}}, 1767225600, 0.0004},
      {"a timestamp of zero and a negative one", {{"n", integer(1)}}, 0, -3},
      {"a negative timestamp", {{"n", integer(1)}}, -1.5, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The reference event, whose stored bytes the direct encoding must match.
    const auto event = APMEvent::initStoredWithOrigin("app", "level_up", c.timestamp, c.previous, c.parameters);
    ASSERT_TRUE(event);
    // The leading 0x7f must survive, which shows the encoder appends rather than replacing the
    // buffer.
    platform::Data direct{0x7f};  // appended to, never replaced
    // A previous timestamp is passed only when above DBL_EPSILON, so 0 and -3 give none, while
    // 0.0004 s is passed, and the parsed event must then carry the field.
    const std::optional<int64_t> previousMs =
        c.previous > DBL_EPSILON ? std::optional<int64_t>(platform::millisecondsFromSeconds(c.previous)) : std::nullopt;
    ASSERT_TRUE(APMEncodeStoredEvent(event->parameters(), platform::millisecondsFromSeconds(c.timestamp), previousMs,
                                     &direct));
    ASSERT_EQ(direct.front(), 0x7f);
    const std::string bytes(direct.begin() + 1, direct.end());
    // The bytes after the sentinel must equal the stored bytes of the same event.
    EXPECT_EQ(bytes, storedBytes(*event));

    apmpb::Event theirs;
    ASSERT_TRUE(theirs.ParseFromString(bytes));
    // The stored form carries no event name.
    EXPECT_FALSE(theirs.has_name());
    EXPECT_EQ(theirs.timestamp(), platform::millisecondsFromSeconds(c.timestamp));
    EXPECT_EQ(theirs.has_previous_timestamp(), c.previous > DBL_EPSILON);
    // The parameter dictionary includes "_o", so both counts include the origin entry.
    ASSERT_EQ(static_cast<size_t>(theirs.params_size()), event->parameters().size());
    for (const auto& param : theirs.params()) {
      // Each parsed entry is checked against the dictionary value of the same name, by kind.
      const auto value = APMValue::fromObject(event->parameters().at(param.name()));
      ASSERT_TRUE(value);
      if (value->isString()) {
        EXPECT_EQ(param.string_value(), *value->stringPointer());
      } else if (value->isInt64()) {
        EXPECT_EQ(param.int_value(), value->int64Value());
      } else {
        // The sign check tells -0.0 from 0.0, which compare equal with ==; infinity compares equal
        // directly.
        EXPECT_EQ(std::signbit(param.double_value()), std::signbit(value->doubleValue()));
        EXPECT_EQ(param.double_value(), value->doubleValue());
      }
    }
  }

  // Refused: an items array, an untagged value. Nothing is appended.
  for (const Dictionary& parameters :
       {Dictionary{{"a", text("x")}, {"items", items({Dictionary{{"item_id", text("sku")}}})}},
        Dictionary{{"a", text("x")}, {"plain", Object("not tagged")}}}) {
    // The buffer's starting bytes must be left exactly as they were when the encoder refuses.
    platform::Data bytes{1, 2, 3};
    EXPECT_FALSE(APMEncodeStoredEvent(parameters, 1, std::nullopt, &bytes));
    EXPECT_EQ(bytes, (platform::Data{1, 2, 3}));
  }
}

}  // namespace
