/*
 * Exercises APMValue, a typed wrapper around a platform Object, inside the PlatformTest
 * environment. It checks which kind valueFromObject picks for each input and which monitor entries
 * the checked initialisers log when they refuse. It also checks that the readers answer defaults
 * rather than converting, how equality treats copies and the VLXAValue subclass, and how
 * fromObject and borrowFromObject find a value again from the Object that carries it. Tests about
 * refusals read the log lines through the fixture's capture_.
 */
#include "measurement/storage/APMValue.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "measurement/base/APMMonitor.h"
#include "tests/support/platform_fixture.h"

namespace {

using platform::Array;
using platform::Dictionary;
using platform::Object;

// Fixture that adds a monitor capture, so each test can assert on the log entries its APMValue
// calls write.
class APMValueTest : public vlx::test::PlatformTest {
 protected:
  APMMonitorCapture capture_;
};

// Table-driven. Each case gives an input, whether arrays are allowed, and either the expected kind
// and payload or no value. A case with no value must log exactly one unsupported-value entry at
// level 0, with the input as its only context. Booleans come out as Int64 (YES becomes 1), while
// an integral double such as 5.0 stays a Double rather than being narrowed.
TEST_F(APMValueTest, ValueFromObjectPicksTheKindByTheFirstRuleThatApplies) {
  struct Case {
    const char* label;
    Object object;
    bool allowArray;
    std::optional<APMValueType> expectedType;  // none: no value, with line 35001
    Object expectedValue;
  };
  const Case cases[] = {
      {"bool YES is the integer 1", Object::boolean(true), false, kAPMValueTypeInt64, Object::integer(1)},
      {"bool NO is the integer 0", Object::boolean(false), false, kAPMValueTypeInt64, Object::integer(0)},
      {"double", Object::number(2.5), false, kAPMValueTypeDouble, Object::number(2.5)},
      {"integral double stays a double", Object::number(5.0), false, kAPMValueTypeDouble, Object::number(5.0)},
      {"int64", Object::integer(-7), false, kAPMValueTypeInt64, Object::integer(-7)},
      {"string", Object("abc"), false, kAPMValueTypeString, Object("abc")},
      {"array refused without allowArray", Object(Array{Object("x")}), false, std::nullopt, Object()},
      {"array with allowArray", Object(Array{Object("x")}), true, kAPMValueTypeArray, Object(Array{Object("x")})},
      {"null object", Object::null(), true, std::nullopt, Object()},
      {"date", Object::date(1), true, std::nullopt, Object()},
      {"dictionary", Object(Dictionary{}), true, std::nullopt, Object()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Cleared for every case, so the entry counts below see only this case's call.
    capture_.clear();
    auto value = APMValue::valueFromObject(c.object, c.allowArray);
    if (!c.expectedType) {
      EXPECT_EQ(value, nullptr);
      auto lines = capture_.entriesWithCode(kAPMValueCodeUnsupportedValue);
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].level, 0);
      EXPECT_EQ(lines[0].message,
                "Cannot create Value type with unsupported value. The Value has to be NSNumber, NSString or NSArray "
                "(if supported). Value");
      ASSERT_EQ(lines[0].contexts.size(), 1u);
      EXPECT_EQ(lines[0].contexts[0], c.object);
      continue;
    }
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->valueType(), *c.expectedType);
    EXPECT_EQ(value->value(), c.expectedValue);
    // A successful conversion must log nothing at all.
    EXPECT_TRUE(capture_.entries().empty());
  }
}

// A null pointer logs the nil-value code. An Object that already carries an APMValue comes back as
// that same shared value instead of being wrapped again. The allowArray flag is not consulted for
// it, so an array value passes even with false.
TEST_F(APMValueTest, NilAndTaggedInputs) {
  EXPECT_EQ(APMValue::valueFromObject(nullptr), nullptr);
  auto nilLines = capture_.entriesWithCode(kAPMValueCodeNilValue);
  ASSERT_EQ(nilLines.size(), 1u);
  EXPECT_EQ(nilLines[0].message, "Cannot create Value type with nil value");

  // A tagged value comes back as the very same object, even when arrays are not allowed.
  auto array = APMValue::initWithArray(Array{Object("x")});
  EXPECT_EQ(APMValue::valueFromObject(array->object()), array);
  EXPECT_EQ(APMValue::valueFromObject(array->object(), false), array);
}

// The pointer-taking initialisers refuse null and other kinds, and each refusal logs one entry in
// call order. Only the non-string refusal is checked for carrying the offending object as its
// context.
TEST_F(APMValueTest, CheckedInitialisersRefuseNilAndOtherKinds) {
  const Object number = Object::integer(1);
  EXPECT_EQ(APMValue::initWithString(static_cast<const Object*>(nullptr)), nullptr);
  EXPECT_EQ(APMValue::initWithString(&number), nullptr);
  EXPECT_EQ(APMValue::initWithArray(static_cast<const Object*>(nullptr)), nullptr);
  EXPECT_EQ(APMValue::initWithArray(&number), nullptr);
  const std::pair<int64_t, const char*> expected[] = {
      {kAPMValueCodeNilString, "Cannot create String value with nil"},
      {kAPMValueCodeNonStringValue, "Cannot create String value with non-string value. Value"},
      {kAPMValueCodeNilArray, "Cannot create Array value with nil"},
      {kAPMValueCodeNonArrayValue, "Cannot create Array value with non-array value. Value"},
  };
  auto entries = capture_.entries();
  ASSERT_EQ(entries.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(entries[i].level, 0);
    EXPECT_EQ(entries[i].messageCode, expected[i].first);
    EXPECT_EQ(entries[i].message, expected[i].second);
  }
  EXPECT_EQ(entries[1].contexts, Array{number});
}

// Each reader gives a zero, 0.0 or nullopt default for any kind but the stored one; for example,
// Int64 5 reads as 0.0 through doubleValue. isEqual requires the same kind, so Int64 5 and Double
// 5.0 differ even though they are numerically equal.
TEST_F(APMValueTest, ReadersDoNotConvertBetweenKinds) {
  auto integer = APMValue::initWithInt64(5);
  auto floating = APMValue::initWithDouble(5.0);
  auto text = APMValue::initWithString("5");
  EXPECT_EQ(integer->int64Value(), 5);
  EXPECT_EQ(integer->doubleValue(), 0.0);
  EXPECT_EQ(integer->stringValue(), std::nullopt);
  EXPECT_EQ(integer->arrayValue(), std::nullopt);
  EXPECT_EQ(floating->int64Value(), 0);
  EXPECT_EQ(floating->doubleValue(), 5.0);
  EXPECT_EQ(text->int64Value(), 0);
  EXPECT_EQ(text->stringValue(), "5");
  EXPECT_FALSE(integer->isEqual(*floating));
  EXPECT_FALSE(floating->isEqual(*integer));
  EXPECT_FALSE(text->isEqual(*integer));
  EXPECT_TRUE(integer->isEqual(*APMValue::initWithInt64(5)));
  EXPECT_EQ(integer->description(), "5");
  EXPECT_EQ(integer->className(), "APMValue");
}

// copy() makes a new APMValue that points at the same array payload. A VLXAValue wrapping that
// value is unequal to the plain value in both directions, and even to another VLXAValue of the
// same value. Its copy, by contrast, is a plain APMValue that equals the original.
TEST_F(APMValueTest, CopiesShareTheWrappedObjectAndSubclassValuesAreNeverEqual) {
  auto array = APMValue::initWithArray(Array{Object(Dictionary{{"a", Object("b")}})});
  auto copy = array->copy();
  EXPECT_NE(copy, array);
  EXPECT_TRUE(copy->isEqual(*array));
  EXPECT_EQ(copy->arrayPointer(), array->arrayPointer());  // the same payload

  auto connectorValue = VLXAValue::initWithValue(*array);
  EXPECT_EQ(connectorValue->className(), "VLXAValue");
  EXPECT_FALSE(connectorValue->isEqual(*array));
  EXPECT_FALSE(array->isEqual(*connectorValue));
  EXPECT_FALSE(connectorValue->isEqual(*VLXAValue::initWithValue(*array)));
  // A copy of a subclass value is a plain APMValue again.
  auto plain = connectorValue->copy();
  EXPECT_EQ(plain->className(), "APMValue");
  EXPECT_TRUE(plain->isEqual(*array));
}

// An Instance of a foreign class, used to show that fromObject answers null for instances that are
// neither APMValue nor VLXAValue.
class OtherInstance : public platform::Instance {
 public:
  std::string className() const override { return "Other"; }
};

// fromObject (shared) and borrowFromObject (raw pointer) must agree. Both return the carried value
// for APMValue and VLXAValue instances, and null for other instances, plain strings, plain numbers
// and null.
TEST_F(APMValueTest, FromObjectFindsValuesOfTheClassAndItsSubclassOnly) {
  const auto integer = APMValue::initWithInt64(3);
  const auto text = APMValue::initWithString("t");
  const auto connector = VLXAValue::initWithValue(*integer);
  const struct {
    const char* label;
    Object object;
    const APMValue* expected;
  } cases[] = {
      {"integer value", integer->object(), integer.get()},
      {"string value", text->object(), text.get()},
      {"subclass value", Object(std::shared_ptr<const platform::Instance>(connector)), connector.get()},
      {"other instance", Object(std::make_shared<const OtherInstance>()), nullptr},
      {"plain string", Object("t"), nullptr},
      {"plain number", Object::integer(3), nullptr},
      {"null", Object::null(), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(APMValue::fromObject(c.object).get(), c.expected);
    EXPECT_EQ(APMValue::borrowFromObject(c.object), c.expected);
  }
  EXPECT_EQ(APMValue::fromObject(nullptr), nullptr);
}

// A string value keeps the given text's own storage, so its pointer equals the source Object's
// while that Object lives. The text stays readable after the source goes out of scope.
TEST_F(APMValueTest, AStringValueSharesTheGivenTextAndOutlivesIt) {
  std::shared_ptr<const APMValue> value;
  const std::string* given = nullptr;
  {
    const Object text(std::string(100, 'x'));
    given = text.asString();
    value = APMValue::valueFromObject(text);
    ASSERT_TRUE(value && value->isString());
    EXPECT_EQ(value->stringPointer(), given);
  }
  EXPECT_EQ(*value->stringPointer(), std::string(100, 'x'));
  EXPECT_TRUE(value->isEqual(*APMValue::initWithString(std::string(100, 'x'))));
  // The value object shares the value itself; the value lives as long as any object holding it.
  Object held = value->object();
  // After the last shared_ptr is reset, the held Object still keeps the APMValue alive. The raw
  // pointer taken earlier therefore stays valid, and borrowFromObject finds it again.
  const APMValue* raw = value.get();
  value.reset();
  EXPECT_EQ(APMValue::borrowFromObject(held), raw);
  EXPECT_EQ(*raw->stringPointer(), std::string(100, 'x'));
}

}  // namespace
