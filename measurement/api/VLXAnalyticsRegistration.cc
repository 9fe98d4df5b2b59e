/*
 * Registers the public API's class and the connector class in the shared class registry, then
 * registers the connector with the platform core as an internal library, and installs the
 * analytics start hook. The library registration first scans the core's registered libraries for
 * the library name, so calling this function repeatedly leaves a single library entry.
 */
#include "measurement/api/VLXAnalyticsRegistration.h"

#include "measurement/api/VLXAnalytics.h"
#include "measurement/api/VLXAnalyticsConnector.h"
#include "platform/core/VLXApp.h"
#include "platform/core/VLXComponent.h"
#include "platform/foundation/class_registry.h"

void VLXRegisterAnalyticsLibrary() {
  platform::ClassRegistry& registry = platform::ClassRegistry::shared();

  platform::ClassInfo analytics;
  analytics.name = kVLXAnalyticsClassName;
  // The class method ignores its argument array and wraps the version string in an Object.
  analytics.classMethods[kVLXTopLevelVersionSelector] = [](const platform::Array&) {
    return platform::Object(VLXAnalytics::topLevelVersion());
  };
  registry.registerClass(std::move(analytics));

  platform::ClassInfo connector;
  connector.name = kVLXAnalyticsConnectorClassName;
  connector.classMethods[kVLXComponentsToRegisterSelector] = [](const platform::Array&) {
    return platform::Object(VLXAnalyticsConnector::componentsToRegister());
  };
  // Conforming to the interop protocol lets the core's component container hand out a connector
  // for kVLXAnalyticsInteropProtocol.
  connector.protocols.insert(kVLXLibraryProtocol);
  connector.protocols.insert(kVLXAnalyticsInteropProtocol);
  registry.registerClass(std::move(connector));

  // The core refuses (and logs) a second registration under the same name.
  bool registered = false;
  // The `||` short-circuit stops comparing names once a match is found, though the loop still
  // walks every library.
  for (const auto& library : VLXApp::registeredLibraries()) registered = registered || library.name == kVLXAnalyticsLibraryName;
  if (!registered) {
    VLXApp::registerInternalLibrary(kVLXAnalyticsConnectorClassName, kVLXAnalyticsLibraryName,
                                    kVLXAnalyticsLibraryVersion);
  }

  // The hook passes both shared pointers straight through; a null options pointer leads to no
  // engine being started.
  VLXApp::registerAnalyticsStartHook(
      [](std::shared_ptr<VLXAnalyticsConfiguration> configuration, std::shared_ptr<VLXOptions> options) {
        VLXAnalytics::startWithConfiguration(configuration, options);
      });
}
