/*
 * Runs the conversion service's load hook, then enters the private-set-membership client and the
 * conversion service into the shared class registry, and installs a method-table entry that
 * answers the version-number selector on a conversion service instance.
 */
#include "conversion/ODCRegistration.h"

#include "conversion/psm/ODCPrivateSetMembershipClient.h"
#include "conversion/sdk/ODCConversionService.h"
#include "platform/foundation/class_registry.h"

void ODCRegisterConversionClasses() {
  ODCConversionService::load();
  platform::ClassRegistry& registry = platform::ClassRegistry::shared();
  registry.registerClass(ODCPrivateSetMembershipClient::classInfo());
  registry.registerClass(ODCConversionService::classInfo());
  // The bundle writer asks the service's version through the method table.
  registry.setMethodImplementation(
      kODCConversionServiceClassName, kODCConversionServiceVersionNumberSelector, false,
      [](const std::shared_ptr<platform::Instance>& self, const platform::Array&) {
        const auto service = std::dynamic_pointer_cast<ODCConversionServiceProtocol>(self);
        // An instance that does not implement ODCConversionServiceProtocol makes the cast yield
        // null, so the entry answers 0 instead of failing.
        return service ? platform::Object::integer(service->versionNumber()) : platform::Object::integer(0);
      });
}
