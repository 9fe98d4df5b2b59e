/*
 * Round-trips events through the editing bridge. An engine event with double, integer, string and
 * item-array parameters becomes a script event with its public name and plain values. Script
 * events come back with their internal name, the given or default origin and a previous timestamp
 * of 0, and a name the initialiser refuses yields null.
 */
#include "measurement/engine/APMEvent+Editing.h"

#include <gtest/gtest.h>

#include "measurement/storage/APMEventClassifiers.h"
#include "measurement/storage/APMEventParameters.h"
#include "measurement/storage/APMValue.h"
#include "tests/support/platform_fixture.h"

namespace {

using platform::Array;
using platform::Dictionary;
using platform::Object;

class APMEventEditingTest : public vlx::test::PlatformTest {};

// Wraps a string as a tagged value object, the form that item parameters take inside events.
Object tagged(const char* s) { return APMValue::initWithString(s)->object(); }

TEST_F(APMEventEditingTest, EditEventConversions) {
  auto event = APMEvent::initWithOrigin(
      "app", false, "_vs", 3.25, 1,
      {{"d", Object::number(2.0)},
       {"i", Object::integer(2)},
       {"s", Object("x")},
       {"items", APMValue::initWithArray(Array{Object(Dictionary{{"item_id", tagged("a")},
                                                                 {"nested", APMValue::initWithArray(Array{})->object()}})})
                     ->object()}});
  ASSERT_NE(event, nullptr);
  APMPEvent edit = editEvent(*event);
  EXPECT_EQ(edit.name(), "screen_view");
  EXPECT_EQ(edit.timestamp(), 3.25);
  const Dictionary& plain = edit.parameters();
  // The four given parameters plus the origin parameter that the built event carries.
  ASSERT_EQ(plain.size(), 5u);
  EXPECT_TRUE(plain.at("d").asNumber()->isFloating());
  EXPECT_EQ(plain.at("i").asNumber()->kind(), platform::Number::Kind::kInt64);
  EXPECT_EQ(plain.at("s"), Object("x"));
  EXPECT_EQ(plain.at("_o"), Object("app"));
  // Arrays inside items are left out.
  EXPECT_EQ(plain.at("items"), Object(Array{Object(Dictionary{{"item_id", Object("a")}})}));

  APMPEvent created("screen_view", 9, {{"p", Object::integer(1)}});
  auto back = eventFromEditEvent(created);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->name(), "_vs");
  EXPECT_EQ(back->origin(), "app");
  EXPECT_EQ(back->timestamp(), 9);
  EXPECT_EQ(back->previousTimestamp(), 0);
  // The plain integer was converted back into a tagged int64 parameter.
  EXPECT_EQ(APMParameterValue(back->parameters(), "p")->int64Value(), 1);

  // The plain items produced above are fed back in, with an explicit origin.
  APMPEvent fromScript("purchase", 9, {{"_o", Object("auto")}, {"items", plain.at("items")}});
  auto purchase = eventFromEditEvent(fromScript);
  ASSERT_NE(purchase, nullptr);
  EXPECT_EQ(purchase->origin(), "auto");
  EXPECT_EQ(APMArrayParameterItemCount(purchase.get()), 1);
  // A name with a space is refused by the initialiser, so no event comes back.
  EXPECT_EQ(eventFromEditEvent(APMPEvent("bad name", 1, {})), nullptr);
}

}  // namespace
