// The plugins library's registration function: puts the three plugin classes in the class
// registry under their class names ("TamsorelAnalytics", "FacebookLoginPlugin",
// "CapacitorTamsorelDynamicLinks"), each with a factory and the protocol "CAPBridgedPlugin", so
// that the bridge host can make the plugins by name. Calling it again changes nothing.
#ifndef PLUGINS_PLUGINSREGISTRATION_H_
#define PLUGINS_PLUGINSREGISTRATION_H_

#include <memory>
#include <string>
#include <vector>

class CAPPlugin;

inline constexpr const char* kCAPBridgedPluginProtocol = "CAPBridgedPlugin";

void PluginsRegisterClasses();
// The class names of the plugins, in the order the bridge loads them.
const std::vector<std::string>& PluginsClassNames();
// A new instance of a registered plugin class, or null.
std::shared_ptr<CAPPlugin> PluginsMake(const std::string& className);

#endif  // PLUGINS_PLUGINSREGISTRATION_H_
