/*
 * Tests lookups, class-method calls, replacement and removal of classes through a helper that
 * builds one sample class. The first test uses the process-wide registry; the others build local
 * registries so removals leave the shared one untouched.
 */
#include "platform/foundation/class_registry.h"

#include <gtest/gtest.h>

#include <string>

namespace platform {
namespace {

class Widget : public Instance {
 public:
  std::string className() const override { return "VLXWidget"; }
};

// The version is returned by topLevelVersion, so tests can tell which registration is in force.
ClassInfo widgetClass(int64_t version) {
  ClassInfo info;
  info.name = "VLXWidget";
  info.factory = [] { return std::make_shared<Widget>(); };
  // Captures version by value, so each ClassInfo keeps its own number after this function returns.
  info.classMethods["topLevelVersion"] = [version](const Array&) { return Object::integer(version); };
  // Appends each argument's description; the test expects Object("a") then integer 2 to give "a2".
  info.classMethods["joined"] = [](const Array& args) {
    std::string text;
    for (const Object& arg : args) text += arg.description();
    return Object(text);
  };
  info.instanceSelectors = {"start", "stop"};
  info.protocols = {"VLXLibrary"};
  return info;
}

// Registers into the shared registry, so VLXWidget stays registered for the rest of the test
// process.
TEST(ClassRegistryTest, RegisteredClassAnswersLookupsAndClassMethods) {
  ClassRegistry& registry = ClassRegistry::shared();
  registry.registerClass(widgetClass(1));

  ASSERT_TRUE(registry.hasClass("VLXWidget"));
  auto info = registry.classNamed("VLXWidget");
  ASSERT_NE(info, nullptr);
  ASSERT_TRUE(info->factory);
  EXPECT_EQ(info->factory()->className(), "VLXWidget");

  EXPECT_EQ(registry.callClassMethod("VLXWidget", "topLevelVersion"), Object::integer(1));
  EXPECT_EQ(registry.callClassMethod("VLXWidget", "joined", {Object("a"), Object::integer(2)}), Object("a2"));
  // An unknown selector yields no value at all rather than an empty Object.
  EXPECT_EQ(registry.callClassMethod("VLXWidget", "missing"), std::nullopt);

  // Each name is checked against all three query kinds, showing that class methods, instance
  // selectors and protocols are separate sets.
  struct Query {
    const char* selectorOrProtocol;
    bool classMethod, instanceMethod, protocol;
  } queries[] = {
      {"topLevelVersion", true, false, false},
      {"start", false, true, false},
      {"VLXLibrary", false, false, true},
      {"other", false, false, false},
  };
  for (const Query& q : queries) {
    // Streams the name so a failure reports which row broke.
    EXPECT_EQ(registry.respondsToSelector("VLXWidget", q.selectorOrProtocol), q.classMethod) << q.selectorOrProtocol;
    EXPECT_EQ(registry.instancesRespondToSelector("VLXWidget", q.selectorOrProtocol), q.instanceMethod)
        << q.selectorOrProtocol;
    EXPECT_EQ(registry.conformsToProtocol("VLXWidget", q.selectorOrProtocol), q.protocol) << q.selectorOrProtocol;
  }
}

TEST(ClassRegistryTest, ReplacingAndRemovingSimulateAnotherOrAMissingFramework) {
  ClassRegistry registry;
  registry.registerClass(widgetClass(1));
  // Held across the replacement to show the old entry is not changed.
  auto old = registry.classNamed("VLXWidget");
  registry.registerClass(widgetClass(2));
  EXPECT_EQ(registry.callClassMethod("VLXWidget", "topLevelVersion"), Object::integer(2));
  // An entry already handed out stays as it was.
  EXPECT_EQ(old->classMethods.at("topLevelVersion")({}), Object::integer(1));

  EXPECT_TRUE(registry.removeClass("VLXWidget"));
  // Removing an absent name reports false.
  EXPECT_FALSE(registry.removeClass("VLXWidget"));
  EXPECT_FALSE(registry.hasClass("VLXWidget"));
  EXPECT_EQ(registry.classNamed("VLXWidget"), nullptr);
  EXPECT_EQ(registry.callClassMethod("VLXWidget", "topLevelVersion"), std::nullopt);
  EXPECT_FALSE(registry.respondsToSelector("VLXWidget", "topLevelVersion"));
  EXPECT_FALSE(registry.instancesRespondToSelector("VLXWidget", "start"));
  EXPECT_FALSE(registry.conformsToProtocol("VLXWidget", "VLXLibrary"));
}

TEST(ClassRegistryTest, ClassMethodMayUseTheRegistry) {
  // No lock is held while a class method runs.
  ClassRegistry registry;
  ClassInfo info;
  info.name = "VLXSelfAware";
  // Captures the registry by reference and calls hasClass while callClassMethod is running; this
  // would block on the non-recursive mutex if the call held it.
  info.classMethods["peer"] = [&registry](const Array&) {
    return Object::boolean(registry.hasClass("VLXSelfAware"));
  };
  registry.registerClass(info);
  EXPECT_EQ(registry.callClassMethod("VLXSelfAware", "peer"), Object::boolean(true));
}

}  // namespace
}  // namespace platform
