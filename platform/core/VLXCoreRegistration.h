// The platform core's registration function: puts the core's classes into
// platform::ClassRegistry under their class names, as linking the core makes them visible to the
// runtime. Called by the app's start-up and by the test fixtures; calling it again is harmless.
//
//   "VLXApp"            class methods "configure" (→ bool), "isDefaultAppConfigured" (→ bool),
//                       "defaultApp" (→ the app, or null)
//   "VLXConfiguration"  class method "sharedInstance"
//   "VLXInstallations"  class method "installations"
#ifndef PLATFORM_CORE_VLXCOREREGISTRATION_H_
#define PLATFORM_CORE_VLXCOREREGISTRATION_H_

void registerPlatformCoreClasses();

#endif  // PLATFORM_CORE_VLXCOREREGISTRATION_H_
