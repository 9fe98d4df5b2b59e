// Which bundle a class's code comes from (the platform's "bundle for class").
//
// The app's own classes come from the main bundle; the platform's UI classes, and the private
// classes of its frameworks, come from the framework that holds them. A class is from the main
// bundle unless a bundle path was registered for it. registerUIKitClasses() registers the UIKit
// classes under kUIKitCoreBundlePath; tests register others to play classes of other frameworks.
// Thread-safe.
#ifndef PLATFORM_UIKIT_CLASS_BUNDLE_H_
#define PLATFORM_UIKIT_CLASS_BUNDLE_H_

#include <string>

namespace platform {

inline constexpr const char* kUIKitCoreBundlePath = "/System/Library/PrivateFrameworks/UIKitCore.framework";

// Registers the bundle of `className`; an empty path removes the registration (the class is then
// from the main bundle again).
void setBundlePathForClass(const std::string& className, const std::string& bundlePath);
// The path of the bundle the class comes from: the registered one, else the main bundle's.
std::string bundlePathForClass(const std::string& className);
// Whether the class comes from the main bundle.
bool isClassFromMainBundle(const std::string& className);

}  // namespace platform

#endif  // PLATFORM_UIKIT_CLASS_BUNDLE_H_
