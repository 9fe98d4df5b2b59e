/*
 * Tests the table of replaceable implementations that QPLSwizzler keeps per class name, selector
 * and class-or-instance flag. Hooks chain by capturing the implementation they replace, and
 * entries stay apart by key. An empty implementation is ignored, removal clears a single key, and
 * an implementation may replace itself while it runs. The tests share one process-wide table and
 * mostly use their own class names; the first test also needs "Receiver" to be unset when it
 * starts.
 */
#include "platform/utilities/QPLSwizzler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using platform::Array;
using platform::Object;

// Records each hook's call so the test can check the order in which hooks ran.
class Receiver : public platform::Instance {
 public:
  std::string className() const override { return "Receiver"; }
  std::vector<std::string> calls;
};

// A hook in the way a caller installs one: read the previous implementation, then replace it
// with one that records its name and calls the previous one.
void hook(const std::string& name) {
  // Read before swizzling, because the new closure captures this value: each hook calls the one
  // installed before it, and the first hook finds nothing.
  auto previous = QPLSwizzler::currentImplementationForClass("Receiver", "viewDidAppear:", false);
  QPLSwizzler::swizzleClass("Receiver", "viewDidAppear:", false,
                            [name, previous](const std::shared_ptr<platform::Instance>& self, const Array& args) {
                              auto receiver = std::static_pointer_cast<Receiver>(self);
                              receiver->calls.push_back(name + "(" + args.at(0).description() + ")");
                              // Only the innermost hook, installed when nothing was set, has no
                              // previous implementation, so it supplies the result; after hooks
                              // original, first and second, the result is Object("original").
                              return previous ? previous(self, args) : Object(name);
                            });
}

TEST(QPLSwizzlerTest, LaterHooksWrapEarlierOnesDownToTheOriginal) {
  EXPECT_FALSE(QPLSwizzler::currentImplementationForClass("Receiver", "viewDidAppear:", false));
  hook("original");
  hook("first");
  hook("second");
  auto receiver = std::make_shared<Receiver>();
  auto current = QPLSwizzler::currentImplementationForClass("Receiver", "viewDidAppear:", false);
  ASSERT_TRUE(current);
  // "second" records "second(1)" (boolean true describes as "1") and calls "first", which calls
  // "original", giving the expected order.
  const Object result = current(receiver, {Object::boolean(true)});
  EXPECT_EQ(receiver->calls, (std::vector<std::string>{"second(1)", "first(1)", "original(1)"}));
  EXPECT_EQ(result, Object("original"));
}

TEST(QPLSwizzlerTest, ImplementationsAreKeptPerClassSelectorAndKind) {
  auto answer = [](const char* text) {
    return [text](const std::shared_ptr<platform::Instance>&, const Array&) { return Object(text); };
  };
  QPLSwizzler::swizzleClass("A", "load", true, answer("class A"));
  QPLSwizzler::swizzleClass("A", "load", false, answer("instance A"));
  QPLSwizzler::swizzleClass("B", "load", true, answer("class B"));
  EXPECT_EQ(QPLSwizzler::currentImplementationForClass("A", "load", true)(nullptr, {}), Object("class A"));
  EXPECT_EQ(QPLSwizzler::currentImplementationForClass("A", "load", false)(nullptr, {}), Object("instance A"));
  EXPECT_EQ(QPLSwizzler::currentImplementationForClass("B", "load", true)(nullptr, {}), Object("class B"));
  // B has only a class-kind entry and "other" was never set on A, so both lookups come back empty.
  EXPECT_FALSE(QPLSwizzler::currentImplementationForClass("B", "load", false));
  EXPECT_FALSE(QPLSwizzler::currentImplementationForClass("A", "other", true));

  // An empty implementation changes nothing; removal makes the method missing.
  QPLSwizzler::swizzleClass("A", "load", true, {});
  EXPECT_EQ(QPLSwizzler::currentImplementationForClass("A", "load", true)(nullptr, {}), Object("class A"));
  // Removes only the class-kind entry; the instance-kind entry under the same class and selector
  // stays.
  QPLSwizzler::removeImplementationForClass("A", "load", true);
  EXPECT_FALSE(QPLSwizzler::currentImplementationForClass("A", "load", true));
  EXPECT_TRUE(QPLSwizzler::currentImplementationForClass("A", "load", false));
}

TEST(QPLSwizzlerTest, AnImplementationMayReplaceItselfWhileRunning) {
  // The first call installs a replacement from inside the running implementation; it still returns
  // "first", and the next lookup finds the replacement.
  QPLSwizzler::swizzleClass("C", "run", false, [](const std::shared_ptr<platform::Instance>&, const Array&) {
    QPLSwizzler::swizzleClass("C", "run", false, [](const std::shared_ptr<platform::Instance>&, const Array&) {
      return Object("second");
    });
    return Object("first");
  });
  auto run = [] { return QPLSwizzler::currentImplementationForClass("C", "run", false)(nullptr, {}); };
  EXPECT_EQ(run(), Object("first"));
  EXPECT_EQ(run(), Object("second"));
}

}  // namespace
