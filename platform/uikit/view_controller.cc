#include "platform/uikit/view_controller.h"

#include "platform/foundation/class_registry.h"
#include "platform/uikit/application.h"

namespace platform {

namespace {

void callAppearanceMethod(UIViewController& controller, const char* selector, bool animated) {
  auto implementation = ClassRegistry::shared().methodImplementation(kUIViewControllerClassName, selector, false);
  if (implementation) implementation(controller.shared_from_this(), {Object::boolean(animated)});
}

// The original appearance methods have nothing to do in the stand-in.
Object originalAppearanceMethod(const std::shared_ptr<Instance>&, const Array&) { return Object::null(); }

}  // namespace

void UIViewController::viewDidAppear(bool animated) { callAppearanceMethod(*this, kViewDidAppearSelector, animated); }

void UIViewController::viewDidDisappear(bool animated) {
  callAppearanceMethod(*this, kViewDidDisappearSelector, animated);
}

void registerUIKitClasses() {
  ClassInfo application;
  application.name = "UIApplication";
  application.classMethods["sharedApplication"] = [](const Array&) {
    return Object(std::shared_ptr<const Instance>(UIApplication::shared()));
  };
  ClassRegistry::shared().registerClass(std::move(application));

  ClassInfo viewController;
  viewController.name = kUIViewControllerClassName;
  viewController.factory = [] { return std::make_shared<UIViewController>(); };
  viewController.instanceSelectors = {kViewDidAppearSelector, kViewDidDisappearSelector};
  ClassRegistry::shared().registerClass(std::move(viewController));

  for (const char* selector : {kViewDidAppearSelector, kViewDidDisappearSelector}) {
    if (!ClassRegistry::shared().methodImplementation(kUIViewControllerClassName, selector, false)) {
      ClassRegistry::shared().setMethodImplementation(kUIViewControllerClassName, selector, false, originalAppearanceMethod);
    }
  }
}

}  // namespace platform
