/*
 * Registers the three bridge plugin classes in the shared class registry and builds them again by
 * name. PluginsRegisterClasses gives each class a factory and tags it with
 * kCAPBridgedPluginProtocol. PluginsMake only builds classes that carry that tag, so registration
 * must run before any PluginsMake call can succeed.
 */
#include "plugins/PluginsRegistration.h"

#include "platform/foundation/class_registry.h"
#include "plugins/CapacitorTamsorelDynamicLinks.h"
#include "plugins/FacebookLoginPlugin.h"
#include "plugins/TamsorelAnalytics.h"

namespace {

template <typename T>
void registerPlugin(const std::string& name) {
  platform::ClassInfo info;
  info.name = name;
  // The factory captures nothing, so each call makes a fresh default-constructed T.
  info.factory = [] { return std::make_shared<T>(); };
  info.protocols = {kCAPBridgedPluginProtocol};
  platform::ClassRegistry::shared().registerClass(std::move(info));
}

}  // namespace

const std::vector<std::string>& PluginsClassNames() {
  // Allocated once and never freed, so the returned reference stays valid even while other statics
  // are being destroyed.
  static const auto* names = new std::vector<std::string>{kTamsorelAnalyticsName, kFacebookLoginIdentifier,
                                                          kCapacitorTamsorelDynamicLinksName};
  return *names;
}

void PluginsRegisterClasses() {
  registerPlugin<TamsorelAnalytics>(kTamsorelAnalyticsName);
  registerPlugin<FacebookLoginPlugin>(kFacebookLoginIdentifier);
  registerPlugin<CapacitorTamsorelDynamicLinks>(kCapacitorTamsorelDynamicLinksName);
}

std::shared_ptr<CAPPlugin> PluginsMake(const std::string& className) {
  const auto info = platform::ClassRegistry::shared().classNamed(className);
  // Returns null for an unregistered name, for an entry without a factory, and for a class
  // registered without the bridged-plugin protocol.
  if (!info || !info->factory || !info->protocols.count(kCAPBridgedPluginProtocol)) return nullptr;
  // Null also when the factory's object is not a CAPPlugin.
  return std::dynamic_pointer_cast<CAPPlugin>(info->factory());
}
