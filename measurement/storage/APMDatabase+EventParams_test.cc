/*
 * Checks APMEventParametersFromProtoParams on parameters serialised by libprotobuf and parsed back
 * by APMPBEventParam. It covers which scalar field wins when several are set, and which parameters
 * are refused with which code and description. It also shows how a parameter whose values are
 * nested params becomes an array of item dictionaries.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "measurement/messages/APMPBEventParam.h"
#include "measurement/storage/APMDatabase.h"
#include "measurement/storage/APMValue.h"
#include "upload.pb.h"

namespace {

using platform::Array;
using platform::Dictionary;
using platform::Error;
using platform::Object;

// Stored parameters are written by the engine's message classes; here libprotobuf writes them, so
// the reading is checked against bytes nobody here produced.
std::optional<Dictionary> convert(const apmpb::EventParam& param, bool nested, Error* error) {
  std::string bytes;
  EXPECT_TRUE(param.SerializeToString(&bytes));
  // The engine's message class must parse libprotobuf's bytes; if it cannot, the expectation fails
  // and a null message reaches the conversion.
  auto message = APMPBEventParam::initWithBuffer(bytes);
  EXPECT_TRUE(message);
  return APMEventParametersFromProtoParams(message.get(), nested, error);
}

// Wraps an APMValue as the Object that the converted dictionaries hold, so expected and converted
// values compare directly.
Object value(std::shared_ptr<const APMValue> v) { return v->object(); }

TEST(APMEventParametersFromProtoParamsTest, ScalarValuesByTheFirstFieldPresent) {
  apmpb::EventParam text;
  text.set_name("a");
  text.set_string_value("x");
  text.set_int_value(3);  // string_value comes first
  EXPECT_EQ(convert(text, false, nullptr), (Dictionary{{"a", value(APMValue::initWithString("x"))}}));

  apmpb::EventParam integer;
  integer.set_name("b");
  integer.set_int_value(-9);
  // With both set, the integer wins over the double.
  integer.set_double_value(1.5);
  EXPECT_EQ(convert(integer, false, nullptr), (Dictionary{{"b", value(APMValue::initWithInt64(-9))}}));

  apmpb::EventParam real;
  real.set_name("c");
  real.set_double_value(0.25);
  auto converted = convert(real, false, nullptr);
  ASSERT_TRUE(converted);
  // The stored value must stay a double and not be read as an integer.
  EXPECT_TRUE(APMValue::fromObject(converted->at("c"))->isDouble());
  EXPECT_EQ(APMValue::fromObject(converted->at("c"))->doubleValue(), 0.25);
}

TEST(APMEventParametersFromProtoParamsTest, RefusedParameters) {
  Error error;
  // A null message has its own description; its code is not checked here.
  EXPECT_FALSE(APMEventParametersFromProtoParams(nullptr, false, &error));
  EXPECT_EQ(error.localizedDescription(), "Failed to parse empty event params data");

  apmpb::EventParam floatOnly;
  floatOnly.set_name("f");
  // A float value alone is not one of the fields the conversion reads, so the parameter counts as
  // invalid data with code 2.
  floatOnly.set_float_value(1.5f);
  EXPECT_FALSE(convert(floatOnly, false, &error));
  EXPECT_EQ(error.code(), 2);
  EXPECT_EQ(error.localizedDescription(), "Failed to parse invalid event params data");

  apmpb::EventParam nameless;
  nameless.set_int_value(1);
  EXPECT_FALSE(convert(nameless, false, &error));
  EXPECT_EQ(error.code(), 1);
  EXPECT_EQ(error.localizedDescription(), "Event parameter name is empty");
  // A nameless parameter still fails when no error slot is given.
  EXPECT_FALSE(convert(nameless, false, nullptr));
}

TEST(APMEventParametersFromProtoParamsTest, ArrayParameterBecomesItemDictionaries) {
  apmpb::EventParam items;
  items.set_name("items");
  apmpb::EventParam* first = items.add_param_value();
  apmpb::EventParam* id = first->add_param_value();
  id->set_name("item_id");
  id->set_string_value("s1");
  apmpb::EventParam* quantity = first->add_param_value();
  quantity->set_name("quantity");
  quantity->set_int_value(2);
  apmpb::EventParam* second = items.add_param_value();
  second->add_param_value()->set_int_value(5);  // no name: skipped
  apmpb::EventParam* price = second->add_param_value();
  price->set_name("price");
  price->set_double_value(1.5);
  items.add_param_value();  // an item with nothing in it cannot be read and is left out

  auto converted = convert(items, false, nullptr);
  ASSERT_TRUE(converted);
  auto array = APMValue::fromObject(converted->at("items"));
  ASSERT_TRUE(array && array->isArray());
  // Only two dictionaries come out: the empty third item is dropped, and the nameless entry of the
  // second is skipped, leaving "price".
  EXPECT_EQ(*array->arrayValue(),
            (Array{Object(Dictionary{{"item_id", value(APMValue::initWithString("s1"))},
                                     {"quantity", value(APMValue::initWithInt64(2))}}),
                   Object(Dictionary{{"price", value(APMValue::initWithDouble(1.5))}})}));
}

}  // namespace
