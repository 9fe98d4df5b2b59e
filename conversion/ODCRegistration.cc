#include "conversion/ODCRegistration.h"

#include "conversion/psm/ODCPrivateSetMembershipClient.h"
#include "platform/foundation/class_registry.h"

void ODCRegisterConversionClasses() {
  platform::ClassRegistry& registry = platform::ClassRegistry::shared();
  registry.registerClass(ODCPrivateSetMembershipClient::classInfo());
}
