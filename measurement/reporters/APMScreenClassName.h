// The screen-view reporter's view of view controllers and windows: screen class names, the screen
// attached to a view controller, the stack of view controllers attached to a window, which view
// controllers can be tracked, which one is visible, and the appearance hooks.
//
// A view controller carries its screen under the associated-object key "apmScreen"; a window
// carries, under "apmStack", the view controllers that appeared in it in order of appearance
// (index 0 is the root), held weakly. The getters check what they find: another class logs 36000
// (view controller) or 38000 (window), level 4 "Found unknown associated object" with its class
// name, and the entry is cleared.
//
// The key window is the shared application's (found by class name, so none inside an app
// extension). Main thread, like the UI objects they read (the stack is also read on the reporter's
// queue while the main thread waits for it).
#ifndef MEASUREMENT_REPORTERS_APMSCREENCLASSNAME_H_
#define MEASUREMENT_REPORTERS_APMSCREENCLASSNAME_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "measurement/reporters/APMScreen.h"
#include "platform/foundation/object.h"
#include "platform/uikit/view.h"
#include "platform/uikit/view_controller.h"

inline constexpr const char* kAPMScreenAssociatedObjectKey = "apmScreen";
inline constexpr const char* kAPMStackAssociatedObjectKey = "apmStack";
// Where the appearance hooks' own lines go (the utilities logger, since they are installed before
// the engine exists).
inline constexpr const char* kAPMScreenHooksLogSubsystem = "com.vorlix.tamsorel.analytics";
// The class whose presence means that an older framework is linked into the app.
inline constexpr const char* kAPMOlderFrameworkClassName = "VLXADatabase";

enum APMScreenClassNameMessageCode : int64_t {
  kAPMScreenClassNameCodeRootNotFound = 31011,
  kAPMScreenClassNameCodeUnknownViewControllerObject = 36000,
  kAPMScreenClassNameCodeReportingDisabled = 36001,
  kAPMScreenClassNameCodeNoViewDidAppear = 36003,
  kAPMScreenClassNameCodeNoViewDidDisappear = 36004,
  kAPMScreenClassNameCodeOlderFramework = 36005,
  kAPMScreenClassNameCodeUnknownWindowObject = 38000,
};

// A class's name without its module prefix: the text after the last "." when there is one that
// is not the last character, else the whole name.
std::string APMScreenClassName(std::string_view className);

// A list of view controllers held weakly: an entry whose view controller is gone stays (as null)
// until compact() drops it. Thread-safe.
class APMViewControllerStack : public platform::Instance {
 public:
  std::string className() const override { return "NSPointerArray"; }

  // Entries, gone ones included.
  size_t count() const;
  // The view controller at `index`; null when gone or out of range.
  std::shared_ptr<platform::UIViewController> at(size_t index) const;
  void add(const std::shared_ptr<platform::UIViewController>& controller);
  void removeAt(size_t index);
  // Drops the entries whose view controllers are gone.
  void compact();

 private:
  mutable std::mutex mutex_;
  std::vector<std::weak_ptr<platform::UIViewController>> entries_;
};

inline constexpr size_t kAPMNotFound = static_cast<size_t>(-1);
// The index of `controller` in the stack, or kAPMNotFound.
size_t APMIndexOfPointer(const platform::UIViewController* controller, const APMViewControllerStack& stack);

// The screen attached to a view controller (checked as above), or null; null detaches it.
std::shared_ptr<APMScreen> APMViewControllerScreen(platform::UIViewController& controller);
void APMSetViewControllerScreen(platform::UIViewController& controller, std::shared_ptr<APMScreen> screen);
// The stack attached to a window (checked as above), or null; null detaches it.
std::shared_ptr<APMViewControllerStack> APMWindowStack(platform::UIWindow& window);
void APMSetWindowStack(platform::UIWindow& window, std::shared_ptr<APMViewControllerStack> stack);

// The shared application's key window, or null.
std::shared_ptr<platform::UIWindow> APMKeyWindow();
// The key window's stack, made (empty) and attached when missing; null without a key window.
std::shared_ptr<APMViewControllerStack> APMKeyWindowStack();

// Whether the view controller can become the current one: for a class that does not come from the
// main bundle, not when its screen class name or its superclass's starts with "_"; then exactly
// when its view is loaded and lies inside the key window.
bool APMIsTrackableViewController(const std::shared_ptr<platform::UIViewController>& controller);
// The view controller the user sees, searched from the top of the stack down: first one whose
// screen was named by the app, then the first that has a screen or whose container shows one
// that is on screen, else entry 0. Null for a missing or empty stack (silent log 31011).
std::shared_ptr<platform::UIViewController> APMVisibleViewController(
    const std::shared_ptr<APMViewControllerStack>& stack);

// Hooks viewDidAppear: and viewDidDisappear: of every view controller (through QPLSwizzler) so
// that, after the platform's own handling, the shared screen-view reporter hears of each. The
// start-up hook of the screen-view reporter: called by the app's start-up and by test fixtures,
// before the engine starts; does its work once per process. Installs nothing when screen
// reporting is switched off in the Info.plist (36001), when an older framework is linked (36005)
// or when either method has no implementation (36003, 36004).
void APMInstallScreenClassNameHooks();

#endif  // MEASUREMENT_REPORTERS_APMSCREENCLASSNAME_H_
