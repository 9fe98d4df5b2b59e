/*
 * Tests the user-attribute factory, its public/private split and its wire message. The message
 * test serializes through the nano accessors and parses the bytes back with the generated
 * libprotobuf class, so the two encoders are checked against each other field by field for every
 * value kind.
 */
#include "measurement/storage/APMUserAttribute.h"

#include <gtest/gtest.h>

#include <string>

#include "measurement/base/APMMonitor.h"
#include "measurement/messages/APMPBUserAttribute.h"
#include "measurement/storage/APMValue.h"
#include "tests/support/platform_fixture.h"
#include "upload.pb.h"

namespace {

using platform::Array;
using platform::Object;

class APMUserAttributeTest : public vlx::test::PlatformTest {};

// Parses our bytes with libprotobuf.
apmpb::UserAttribute theirs(const APMUserAttribute& attribute) {
  auto bytes = attribute.protoUserAttribute()->protoBuffer();
  EXPECT_TRUE(bytes.has_value());
  apmpb::UserAttribute parsed;
  EXPECT_TRUE(parsed.ParseFromArray(bytes->data(), static_cast<int>(bytes->size())));
  return parsed;
}

TEST_F(APMUserAttributeTest, ValueLengthLimitDependsOnTheName) {
  // 256 characters is accepted for "_id" but rejected for "favorite_food", whose limit the logged
  // line gives as 36.
  const std::string long256(256, 'x');
  auto id = APMUserAttribute::initWithOrigin("app", "_id", APMValue::initWithString(long256), 1);
  ASSERT_NE(id, nullptr);
  EXPECT_EQ(id->origin(), "app");
  EXPECT_EQ(id->value()->stringValue(), long256);

  // The capture is read after the rejected call, and exactly one line with code 13000 is expected
  // from it.
  APMMonitorCapture capture;
  EXPECT_EQ(APMUserAttribute::initWithOrigin("app", "favorite_food", APMValue::initWithString(long256), 1), nullptr);
  auto lines = capture.entriesWithCode(13000);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, 3);
  EXPECT_EQ(lines[0].message, "User property value is too long. The maximum supported length is 36");

  // Rejected names: one with a space, and one of 25 code points (one past the limit of 24); then a
  // valid name with a null value is rejected too.
  EXPECT_EQ(APMUserAttribute::initWithOrigin("app", "has space", APMValue::initWithInt64(1), 1), nullptr);
  EXPECT_EQ(APMUserAttribute::initWithOrigin("app", "a_name_of_twenty_five_cps", APMValue::initWithInt64(1), 1),
            nullptr);
  EXPECT_EQ(APMUserAttribute::initWithOrigin("app", "ok", nullptr, 1), nullptr);
}

TEST_F(APMUserAttributeTest, IsPublic) {
  auto make = [](const std::string& name) {
    return APMUserAttribute::initWithOrigin("app", name, APMValue::initWithInt64(1), 0);
  };
  // A leading underscore marks the name as not public.
  EXPECT_FALSE(make("_fot")->isPublic());
  EXPECT_TRUE(make("favorite_food")->isPublic());
  // An empty name never makes an attribute.
  EXPECT_EQ(make(""), nullptr);
}

TEST_F(APMUserAttributeTest, ProtoCarriesOneValueFieldAndMilliseconds) {
  struct Case {
    std::shared_ptr<const APMValue> value;
    double seconds;
    int64_t expectedMilliseconds;
  };
  // One case per value kind; the times include a fraction dropped when converting (1.9999 s to
  // 1999 ms), a large positive time whose milliseconds exceed 32 bits, and a negative time.
  const Case cases[] = {
      {APMValue::initWithDouble(2.5), 1.9999, 1999},
      {APMValue::initWithInt64(-3), 1767225600.123, 1767225600123},
      {APMValue::initWithString("blue"), -1.5, -1500},
      {APMValue::initWithArray(Array{Object("x")}), 0, 0},
  };
  for (const Case& c : cases) {
    // Adds the value's description to any failure raised in this iteration, so the cases can be
    // told apart.
    SCOPED_TRACE(c.value->description());
    auto attribute = APMUserAttribute::initWithOrigin("auto", "_x", c.value, c.seconds);
    ASSERT_NE(attribute, nullptr);
    apmpb::UserAttribute parsed = theirs(*attribute);
    EXPECT_EQ(parsed.name(), "_x");
    EXPECT_TRUE(parsed.has_set_timestamp());
    EXPECT_EQ(parsed.set_timestamp(), c.expectedMilliseconds);
    // float_value is never written, and each has_ flag must match the value's kind exactly, so the
    // array case expects all of them false.
    EXPECT_FALSE(parsed.has_float_value());
    EXPECT_EQ(parsed.has_double_value(), c.value->isDouble());
    EXPECT_EQ(parsed.has_int_value(), c.value->isInt64());
    EXPECT_EQ(parsed.has_string_value(), c.value->isString());
    if (c.value->isDouble()) {
      EXPECT_EQ(parsed.double_value(), c.value->doubleValue());
    }
    if (c.value->isInt64()) {
      EXPECT_EQ(parsed.int_value(), c.value->int64Value());
    }
    if (c.value->isString()) {
      EXPECT_EQ(parsed.string_value(), *c.value->stringValue());
    }
  }
}

}  // namespace
