/*
 * Checks APMMetadataMemo against a reference path. For each input, a fresh bundle gets its
 * attributes through APMSetMetadataUserAttributes and is encoded by APMEncodeMetadataBundle. The
 * memo's answer for a bundle built the same way, but without attributes, must match that reference
 * byte for byte and in fingerprint. One test walks a sequence of events to see when the answer
 * repeats, one varies the fields around the attributes and the list's edits, and one varies each
 * attribute's value kind, name and time, then decodes the answer with libprotobuf. Every call
 * passes a null database.
 */
#include "measurement/engine/APMMetadataBundle.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "measurement/messages/APMPBMeasurementBundle.h"
#include "measurement/storage/APMUserAttribute.h"
#include "measurement/storage/APMValue.h"
#include "nano/NANOAccessors.h"
#include "platform/foundation/clock.h"
#include "upload.pb.h"

namespace {

using Attributes = std::vector<std::shared_ptr<const APMUserAttribute>>;

// Equal arguments give equal values in distinct objects, so a repeated call yields a list the memo
// cannot match by object identity even though its bytes are the same.
std::shared_ptr<const APMUserAttribute> attribute(const std::string& name, int64_t value) {
  return APMUserAttribute::initWithOrigin("app", name, APMValue::initWithInt64(value), 1700000000.25);
}

// The app version is the one field the steps change to alter the bundle outside its attributes.
std::shared_ptr<APMPBMeasurementBundle> bundleWithVersion(const std::string& version) {
  auto bundle = std::make_shared<APMPBMeasurementBundle>();
  NANOSetString(bundle, APMPBMeasurementBundle::kPlatform, "ios");
  NANOSetString(bundle, APMPBMeasurementBundle::kAppVersion, version);
  return bundle;
}

// Whatever the memo answers is the encoding of the whole bundle made afresh: the last one again
// only while the rest of the bundle and the attribute objects repeat.
TEST(APMMetadataMemoTest, AnswersTheFreshEncodingOfEveryBundle) {
  const Attributes first = {attribute("a", 1), attribute("b", 2)};
  // Same values as first but new objects: the answer must still be the same bytes.
  const Attributes sameValuesNewObjects = {attribute("a", 1), attribute("b", 2)};
  // Differs from first only in b's value, 2 to 3.
  const Attributes changedValue = {attribute("a", 1), attribute("b", 3)};
  // A list as long as one read of the table answers is encoded whole and not kept.
  Attributes atReadLimit;
  // 1000 entries reach the read limit, so these steps take the path that encodes the whole bundle
  // and keeps nothing for the next event.
  for (int i = 0; i < 1000; ++i) atReadLimit.push_back(attribute("p" + std::to_string(i), i));
  struct Step {
    const char* name;
    std::string version;
    Attributes attributes;
  };
  const std::vector<Step> steps = {
      {"the first event", "1.0", first},
      {"the same inputs", "1.0", first},
      {"equal attributes in new objects", "1.0", sameValuesNewObjects},
      {"an attribute's value changed", "1.0", changedValue},
      {"another field of the bundle changed", "2.0", changedValue},
      {"no attributes", "2.0", {}},
      {"no attributes again", "2.0", {}},
      {"a list at the read limit", "2.0", atReadLimit},
      {"the list at the read limit again", "2.0", atReadLimit},
      {"back to the first inputs", "1.0", first},
      {"the first inputs again", "1.0", first},
  };
  // One memo across all steps, so each step meets whatever the previous step left kept.
  APMMetadataMemo memo;
  std::optional<int64_t> previous;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // The reference bundle; the memo gets a separate bundle of the same version without
    // attributes.
    auto fresh = bundleWithVersion(step.version);
    APMSetMetadataUserAttributes(*fresh, step.attributes, nullptr);
    const auto expected = APMEncodeMetadataBundle(*fresh);
    ASSERT_TRUE(expected);
    const auto answered = memo.encode(*bundleWithVersion(step.version), step.attributes, nullptr);
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->bytes, expected->bytes);
    EXPECT_EQ(answered->fingerprint, expected->fingerprint);
    // Equal fingerprints stand for equal bytes here. A step repeats the previous answer only when
    // its version and attribute values match the previous step. For example, "back to the first
    // inputs" follows the read-limit list and so differs, while "the first inputs again" repeats
    // it. "another field of the bundle changed" keeps changedValue but moves 1.0 to 2.0, so it
    // differs.
    if (previous) {
      const bool sameBytesAsBefore = answered->fingerprint == *previous;
      const std::string name = step.name;
      EXPECT_EQ(sameBytesAsBefore, name == "the same inputs" || name == "equal attributes in new objects" ||
                                       name == "no attributes again" || name == "the list at the read limit again" ||
                                       name == "the first inputs again");
    }
    previous = answered->fingerprint;
  }
}

// The whole encoding is put together from the bundle without its attributes and each attribute's
// own entry, kept per attribute object: whatever the bundle's fields around the attributes and
// however the attribute list changes (one changed, reordered, added, removed, a null among them),
// the answer is byte for byte the encoding of the whole bundle made afresh.
TEST(APMMetadataMemoTest, AnEncodingPutTogetherFromKeptAttributeEntriesIsTheWholeBundlesEncoding) {
  using Make = std::shared_ptr<APMPBMeasurementBundle> (*)();
  struct Shape {
    const char* name;
    Make make;
  };
  // The empty bundle with an empty list encodes to nothing, which exercises the null answer; the
  // 300-byte app id needs a two-byte length prefix.
  const Shape shapes[] = {
      {"an empty bundle", [] { return std::make_shared<APMPBMeasurementBundle>(); }},
      {"a protocol version alone", [] {
         auto bundle = std::make_shared<APMPBMeasurementBundle>();
         NANOSetInt32(bundle, APMPBMeasurementBundle::kProtocolVersion, 1);
         return bundle;
       }},
      {"fields before and after the attributes", [] {
         auto bundle = bundleWithVersion("3.1.4");
         NANOSetInt32(bundle, APMPBMeasurementBundle::kProtocolVersion, 1);
         NANOSetString(bundle, APMPBMeasurementBundle::kAppId, std::string(300, 'x'));
         NANOSetInt32(bundle, APMPBMeasurementBundle::kTimeZoneOffsetMinutes, -480);
         NANOSetInt64(bundle, APMPBMeasurementBundle::kLibraryVersion, 111500);
         return bundle;
       }},
  };
  const auto text = [](const std::string& name, const std::string& value) {
    return APMUserAttribute::initWithOrigin("auto", name, APMValue::initWithString(value), 1700000000.5);
  };
  const auto a = attribute("a", 1);
  // A 200-byte text makes b's entry longer than 127 bytes, so its length prefix takes two bytes.
  const auto b = text("b", std::string(200, 'b'));
  // A double value with time zero, unlike the integer attributes.
  const auto c = APMUserAttribute::initWithOrigin("app", "c", APMValue::initWithDouble(-2.5), 0);
  const auto d = attribute("d", 4);
  // Each list is read against the one before: a repeat, b replaced by a new object, a reorder, d
  // added, a and c removed, a null in the middle, empty, d alone, then a replaced by an equal
  // value in a new object. Kept entries of unchanged objects are reused across these.
  const std::vector<Attributes> lists = {
      {a, b, c},       {a, b, c},          {a, text("b", "changed"), c}, {c, a, b}, {a, b, c, d},
      {b, d},          {a, nullptr, d},    {},                           {d},       {attribute("a", 1), b, c},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    // A fresh memo per shape, so the list sequence starts with nothing kept.
    APMMetadataMemo memo;
    for (size_t i = 0; i < lists.size(); ++i) {
      SCOPED_TRACE("list " + std::to_string(i));
      auto fresh = shape.make();
      APMSetMetadataUserAttributes(*fresh, lists[i], nullptr);
      const auto expected = APMEncodeMetadataBundle(*fresh);
      const auto answered = memo.encode(*shape.make(), lists[i], nullptr);
      // When the reference has no encoding the memo must answer null; only then is the comparison
      // skipped.
      ASSERT_EQ(answered != nullptr, expected.has_value());
      if (!expected) continue;
      EXPECT_EQ(answered->bytes, expected->bytes);
      EXPECT_EQ(answered->fingerprint, expected->fingerprint);
    }
  }
}

// The entry of each attribute is written straight from the attribute: whatever its value's kind
// and extremes, its name and its time, the bytes are those of the attribute's message encoded,
// and libprotobuf reads back the very values.
TEST(APMMetadataMemoTest, EachKindOfAttributeIsWrittenAsItsMessageEncodes) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double infinity = std::numeric_limits<double>::infinity();
  std::string emoji512;
  // 512 copies of a four-byte UTF-8 sequence, 2048 bytes in all.
  for (int i = 0; i < 512; ++i) emoji512 += "\xf0\x9f\x98\x80";
  struct Case {
    const char* name;
    std::string attributeName;
    std::shared_ptr<const APMValue> value;
    double timestamp;
  };
  const std::vector<Case> cases = {
      {"a small integer", "n", APMValue::initWithInt64(7), 1700000000.25},
      {"zero", "n", APMValue::initWithInt64(0), 1700000000},
      {"a negative integer", "n", APMValue::initWithInt64(-1), 1700000000},
      {"the largest integer", "n", APMValue::initWithInt64(std::numeric_limits<int64_t>::max()), 1},
      {"the smallest integer", "n", APMValue::initWithInt64(std::numeric_limits<int64_t>::min()), 1},
      {"a double", "d", APMValue::initWithDouble(-2.5), 1700000000.999},
      {"negative zero", "d", APMValue::initWithDouble(-0.0), 0},
      {"not a number", "d", APMValue::initWithDouble(nan), 0},
      {"infinity", "d", APMValue::initWithDouble(-infinity), 0},
      {"a text", "s", APMValue::initWithString("value"), 1700000000},
      {"a one-character text", "s", APMValue::initWithString("v"), 1700000000},
      {"a text of 256 bytes", "_id", APMValue::initWithString(std::string(256, 'v')), 1700000000},
      {"a text of 2048 bytes", "_psmvalue", APMValue::initWithString(emoji512), 1700000000},
      {"non-ASCII text", "\xc3\xa9t\xc3\xa9", APMValue::initWithString("\xe2\x82\xac \xf0\x9f\x98\x80"), 1700000000},
      {"bytes that are not UTF-8", "x", APMValue::initWithString(std::string("\xff\xfe\0z", 4)), 1700000000},
      {"a one-character name", "a", APMValue::initWithInt64(1), 1700000000},
      {"a name of 24 bytes", std::string(24, 'a'), APMValue::initWithInt64(1), 1700000000},
      {"a time before 1970", "n", APMValue::initWithInt64(1), -86400.5},
      {"a time of zero", "n", APMValue::initWithInt64(1), 0},
      {"a time past the largest milliseconds", "n", APMValue::initWithInt64(1), 1e300},
      {"a time before the smallest milliseconds", "n", APMValue::initWithInt64(1), -1e300},
      {"a time that is not a number", "n", APMValue::initWithInt64(1), nan},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    ASSERT_TRUE(test.value);
    const auto made = APMUserAttribute::initWithOrigin("app", test.attributeName, test.value, test.timestamp);
    ASSERT_TRUE(made);
    // The case's attribute sits second, after an ordinary one, so its entry follows another entry
    // and is read back at index 1.
    const Attributes list = {attribute("before", 1), made};
    auto fresh = bundleWithVersion("1.0");
    APMSetMetadataUserAttributes(*fresh, list, nullptr);
    const auto expected = APMEncodeMetadataBundle(*fresh);
    ASSERT_TRUE(expected);
    // A new memo per case, so each answer is the memo's first encoding.
    APMMetadataMemo memo;
    const auto answered = memo.encode(*bundleWithVersion("1.0"), list, nullptr);
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->bytes, expected->bytes);
    EXPECT_EQ(answered->fingerprint, expected->fingerprint);

    apmpb::MeasurementBundle decoded;
    ASSERT_TRUE(decoded.ParseFromArray(answered->bytes.data(), static_cast<int>(answered->bytes.size())));
    ASSERT_EQ(decoded.user_attributes_size(), 2);
    const apmpb::UserAttribute& read = decoded.user_attributes(1);
    EXPECT_EQ(read.name(), test.attributeName);
    // The expected time comes from platform::millisecondsFromSeconds, which also fixes the
    // expectation for the 1e300, -1e300 and NaN cases.
    EXPECT_EQ(read.set_timestamp(), platform::millisecondsFromSeconds(test.timestamp));
    EXPECT_FALSE(read.has_float_value());
    EXPECT_EQ(read.has_int_value(), test.value->isInt64());
    EXPECT_EQ(read.has_double_value(), test.value->isDouble());
    // A value that is neither integer nor double must come back as a string.
    EXPECT_EQ(read.has_string_value(), !test.value->isInt64() && !test.value->isDouble());
    if (test.value->isInt64()) {
      EXPECT_EQ(read.int_value(), test.value->int64Value());
    }
    if (test.value->isDouble()) {
      const double expectedNumber = test.value->doubleValue();
      const double readNumber = read.double_value();
      // Comparing bits rather than with == makes NaN (never equal to itself) and -0.0 (equal to
      // 0.0) prove they round-trip exactly.
      EXPECT_EQ(std::memcmp(&readNumber, &expectedNumber, sizeof(double)), 0);
    }
    if (read.has_string_value()) {
      EXPECT_EQ(read.string_value(), *test.value->stringPointer());
    }
  }
}

}  // namespace
