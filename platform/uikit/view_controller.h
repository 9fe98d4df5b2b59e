// The view controller, as far as its appearance hooks go.
//
// When a view controller's view has appeared or disappeared, the platform calls its
// viewDidAppear: / viewDidDisappear: with the animated flag. Those methods can be hooked: each
// call runs the implementation in force for ("UIViewController", selector) in the class registry's
// method table, with the view controller as self and the flag (a bool number) as the one
// argument. registerUIKitClasses() puts the original implementations there; a missing
// implementation makes the call do nothing. A view controller must be held by a shared_ptr.
#ifndef PLATFORM_UIKIT_VIEW_CONTROLLER_H_
#define PLATFORM_UIKIT_VIEW_CONTROLLER_H_

#include <memory>
#include <string>

#include "platform/foundation/object.h"

namespace platform {

inline constexpr const char* kUIViewControllerClassName = "UIViewController";
inline constexpr const char* kViewDidAppearSelector = "viewDidAppear:";
inline constexpr const char* kViewDidDisappearSelector = "viewDidDisappear:";

class UIViewController : public Instance, public std::enable_shared_from_this<UIViewController> {
 public:
  std::string className() const override { return kUIViewControllerClassName; }

  // Called by the platform after the view appeared / disappeared.
  void viewDidAppear(bool animated);
  void viewDidDisappear(bool animated);
};

// Registers the platform's UI classes: "UIApplication" (class method "sharedApplication") and
// "UIViewController" in the class registry, and the original implementations of the view
// controller's appearance methods in the method table (only where none is in force, so calling it
// again never undoes a hook). Called by the app's start-up and by test fixtures.
void registerUIKitClasses();

}  // namespace platform

#endif  // PLATFORM_UIKIT_VIEW_CONTROLLER_H_
