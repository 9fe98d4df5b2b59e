/*
 * Tests three behaviours of the shared application and of view controllers. The application passes
 * an event to its delegate only when the delegate says it implements the matching method. Its
 * state can be set and read back. View controller appearance calls go through the class registry,
 * where hooks can wrap them. PartialDelegate records every URL and options dictionary it receives,
 * and it calls its background-session completion twice so the test can count how many calls get
 * through. The tests share process-wide objects (the shared application and the class registry),
 * so the first and third tests undo their changes before returning.
 */
#include "platform/uikit/application.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/foundation/class_registry.h"
#include "platform/uikit/view_controller.h"

namespace platform {
namespace {

// A delegate that implements only the methods it is told to.
class PartialDelegate : public UIApplicationDelegate {
 public:
  // The flag decides what respondsToOpenURL reports, so one class can play a delegate with the
  // method and one without.
  explicit PartialDelegate(bool implementsOpenURL) : implementsOpenURL_(implementsOpenURL) {}
  bool respondsToOpenURL() const override { return implementsOpenURL_; }
  bool openURL(UIApplication&, const URL& url, const Dictionary& options) override {
    opened.push_back(url.absoluteString());
    lastOptions = options;
    return true;
  }
  bool respondsToHandleEventsForBackgroundURLSession() const override { return true; }
  // The test expects its counter to reach exactly 1, so the application must hand over a
  // completion that passes on only its first call.
  void handleEventsForBackgroundURLSession(UIApplication&, const std::string&, const Block& completion) override {
    completion();
    completion();  // a second call must not reach the platform's handler again
  }

  std::vector<std::string> opened;
  Dictionary lastOptions;

 private:
  bool implementsOpenURL_;
};

TEST(UIApplicationTest, EventsReachTheDelegateOnlyForMethodsItImplements) {
  auto app = UIApplication::shared();
  // Repeated calls to shared() must return the same object.
  EXPECT_EQ(app, UIApplication::shared());
  EXPECT_FALSE(app->deliverOpenURL(*URL::parse("myapp://nobody")));  // no delegate at all

  auto without = std::make_shared<PartialDelegate>(false);
  app->setDelegate(without);
  // This delegate reports no openURL, so delivery returns false and openURL is never entered,
  // which the empty list below confirms.
  EXPECT_FALSE(app->deliverOpenURL(*URL::parse("myapp://a")));
  EXPECT_TRUE(without->opened.empty());
  // PartialDelegate overrides neither the launch methods nor the user-activity methods; both
  // deliveries are expected to report false for it.
  EXPECT_FALSE(app->deliverDidFinishLaunching({}));
  EXPECT_FALSE(app->deliverContinueUserActivity(UserActivity(kUserActivityTypeBrowsingWeb)));

  auto with = std::make_shared<PartialDelegate>(true);
  app->setDelegate(with);
  // The options must reach the delegate unchanged: lastOptions is compared against them after
  // delivery.
  const Dictionary options = {{kUIApplicationOpenURLOptionsSourceApplicationKey, Object("com.other")}};
  EXPECT_TRUE(app->deliverOpenURL(*URL::parse("myapp://b?x=1"), options));
  EXPECT_EQ(with->opened, std::vector<std::string>{"myapp://b?x=1"});
  EXPECT_EQ(with->lastOptions, options);

  int completions = 0;
  // "bg" is the session identifier; the lambda counts calls that reach the caller.
  EXPECT_TRUE(app->deliverHandleEventsForBackgroundURLSession("bg", [&] { ++completions; }));
  EXPECT_EQ(completions, 1);
  // Clears this test's delegate so later tests that use the shared application don't reach it.
  app->setDelegate(nullptr);
}

TEST(UIApplicationTest, StateStartsInactiveAndIsSettable) {
  auto app = UIApplication::shared();
  EXPECT_EQ(app->applicationState(), UIApplicationState::kInactive);
  // Each set replaces the previous value; nothing but storage is involved.
  app->setApplicationState(UIApplicationState::kActive);
  EXPECT_EQ(app->applicationState(), UIApplicationState::kActive);
  app->setApplicationState(UIApplicationState::kBackground);
  EXPECT_EQ(app->applicationState(), UIApplicationState::kBackground);
}

TEST(UIViewControllerTest, AppearanceCallsRunTheHookedImplementations) {
  auto controller = std::make_shared<UIViewController>();
  // No implementation is registered yet, so the lookup finds nothing and the call is skipped.
  controller->viewDidAppear(true);  // nothing registered yet: nothing runs, nothing breaks

  registerUIKitClasses();
  // The hooks below call `previous` unconditionally, so both implementations must exist before
  // hooking.
  ASSERT_TRUE(ClassRegistry::shared().methodImplementation(kUIViewControllerClassName, kViewDidAppearSelector, false));
  ASSERT_TRUE(ClassRegistry::shared().methodImplementation(kUIViewControllerClassName, kViewDidDisappearSelector, false));

  // Hook both methods the way an observer does: call the previous implementation, then record.
  std::vector<std::string> seen;
  // Index 0 holds the appear implementation and index 1 the disappear one, matching the loop
  // order; both are used to restore the registry at the end.
  std::vector<ClassRegistry::MethodImplementation> originals;
  for (const char* selector : {kViewDidAppearSelector, kViewDidDisappearSelector}) {
    auto previous = ClassRegistry::shared().methodImplementation(kUIViewControllerClassName, selector, false);
    originals.push_back(previous);
    ClassRegistry::shared().setMethodImplementation(kUIViewControllerClassName, selector, false,
                              [&seen, previous, selector](const std::shared_ptr<Instance>& self, const Array& args) {
                                // Chains to the implementation that was installed before, as an
                                // observer must, and returns its result unchanged.
                                Object result = previous(self, args);
                                // Each record joins the selector, the class name and the argument,
                                // e.g. "viewDidAppear:" + "UIViewController" + " 1".
                                seen.push_back(std::string(selector) + self->className() + " " +
                                               args.at(0).description());
                                return result;
                              });
  }
  // Registering again keeps the hooks.
  registerUIKitClasses();
  // The controller was made before hooking but still reaches the hooks, because each call looks
  // its implementation up at that moment.
  controller->viewDidAppear(true);
  controller->viewDidDisappear(false);
  // The animated flag is described as 1 for true and 0 for false.
  EXPECT_EQ(seen, (std::vector<std::string>{"viewDidAppear:UIViewController 1", "viewDidDisappear:UIViewController 0"}));
  // The hooks point at this test's locals: put the originals back.
  ClassRegistry::shared().setMethodImplementation(kUIViewControllerClassName, kViewDidAppearSelector, false,
                                                  originals[0]);
  ClassRegistry::shared().setMethodImplementation(kUIViewControllerClassName, kViewDidDisappearSelector, false,
                                                  originals[1]);
}

TEST(UIViewControllerTest, RegistrationPutsTheClassesInTheRegistry) {
  registerUIKitClasses();
  auto& registry = ClassRegistry::shared();
  EXPECT_TRUE(registry.hasClass(kUIViewControllerClassName));
  EXPECT_TRUE(registry.instancesRespondToSelector(kUIViewControllerClassName, kViewDidAppearSelector));
  // The class method returns the shared application wrapped as an object; unwrapping it must give
  // back the same pointer.
  auto shared = registry.callClassMethod("UIApplication", "sharedApplication");
  ASSERT_TRUE(shared);
  EXPECT_EQ(shared->instanceAs<UIApplication>(), UIApplication::shared());
}

}  // namespace
}  // namespace platform
