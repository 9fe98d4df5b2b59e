/*
 * Fills in one platform::ClassInfo per core class and maps each class-method name to a lambda that
 * ignores its argument array and wraps the C++ result as a platform::Object. Each info is then
 * handed to the shared registry.
 */
#include "platform/core/VLXCoreRegistration.h"

#include "platform/core/VLXApp.h"
#include "platform/core/VLXConfiguration.h"
#include "platform/core/VLXInstallations.h"
#include "platform/foundation/class_registry.h"

void registerPlatformCoreClasses() {
  platform::ClassRegistry& registry = platform::ClassRegistry::shared();

  platform::ClassInfo app;
  app.name = "VLXApp";
  // Booleans are boxed with Object::boolean, so callers going through the registry receive an
  // Object rather than a raw bool.
  app.classMethods["configure"] = [](const platform::Array&) { return platform::Object::boolean(VLXApp::configure()); };
  app.classMethods["isDefaultAppConfigured"] = [](const platform::Array&) {
    return platform::Object::boolean(VLXApp::isDefaultAppConfigured());
  };
  app.classMethods["defaultApp"] = [](const platform::Array&) {
    std::shared_ptr<VLXApp> defaultApp = VLXApp::defaultApp();
    // Answers the null object, rather than an empty instance, when no default app exists yet.
    return defaultApp ? platform::Object(std::shared_ptr<const platform::Instance>(defaultApp)) : platform::Object::null();
  };
  registry.registerClass(std::move(app));

  platform::ClassInfo configuration;
  configuration.name = "VLXConfiguration";
  configuration.classMethods["sharedInstance"] = [](const platform::Array&) {
    return platform::Object(std::shared_ptr<const platform::Instance>(VLXConfiguration::sharedInstance()));
  };
  registry.registerClass(std::move(configuration));

  platform::ClassInfo installations;
  installations.name = "VLXInstallations";
  installations.classMethods["installations"] = [](const platform::Array&) {
    return platform::Object(std::shared_ptr<const platform::Instance>(VLXInstallations::installations()));
  };
  registry.registerClass(std::move(installations));
}
