// CapacitorTamsorelDynamicLinks: the web-bridge plugin through which the web layer builds long and
// short dynamic links and hears of dynamic links that opened the app ("deepLinkOpen").
//
// Create calls need "uri" and "domainUriPrefix" as strings, and in a present option group its
// typed keys with their types ("packageName", "bundleId" strings; "minimumVersion" of
// "androidParameters" an integer; "fallbackUrl", "ipadFallbackUrl", "imageUrl" strings); a call
// that breaks this, a "uri" that is not a URL and a prefix the library refuses are rejected with
// a message saying which. Untyped keys that are not strings set nothing (nil); a URL key whose
// text is not a URL sets nil and still sets its group.
//
// Incoming links arrive through the bridge's open-URL and universal-link notifications; each
// dynamic link found is sent as "deepLinkOpen" {"url": ...} with retain-until-consumed, so a link
// that opened the app before the web layer listened reaches its first listener.
#ifndef PLUGINS_CAPACITORTAMSORELDYNAMICLINKS_H_
#define PLUGINS_CAPACITORTAMSORELDYNAMICLINKS_H_

#include <memory>
#include <string>
#include <vector>

#include "platform/capacitor/CAPPlugin.h"
#include "platform/core/VLXDynamicLinkComponents.h"
#include "platform/core/VLXDynamicLinks.h"
#include "platform/foundation/notification_center.h"

inline constexpr const char* kCapacitorTamsorelDynamicLinksName = "CapacitorTamsorelDynamicLinks";
inline constexpr const char* kDeepLinkOpenEvent = "deepLinkOpen";

class CapacitorTamsorelDynamicLinks : public CAPPlugin {
 public:
  ~CapacitorTamsorelDynamicLinks() override;

  std::string identifier() const override { return kCapacitorTamsorelDynamicLinksName; }
  std::string jsName() const override { return kCapacitorTamsorelDynamicLinksName; }
  std::vector<CAPPluginMethod> pluginMethods() const override;
  void load() override;
  bool invoke(const std::string& methodName, const std::shared_ptr<CAPPluginCall>& call) override;

  void createDynamicLink(const std::shared_ptr<CAPPluginCall>& call);
  void createDynamicShortLink(const std::shared_ptr<CAPPluginCall>& call);
  void handleUrlOpenedWithNotification(const platform::Notification& notification);
  void handleUniversalLinkWithNotification(const platform::Notification& notification);
  void handleLink(const VLXDynamicLink& dynamicLink);

  std::string className() const override { return kCapacitorTamsorelDynamicLinksName; }

 private:
  // The components of a create call, or null after rejecting the call.
  std::shared_ptr<VLXDynamicLinkComponents> components(const std::shared_ptr<CAPPluginCall>& call);

  std::vector<platform::NotificationCenter::Token> observers_;
};

#endif  // PLUGINS_CAPACITORTAMSORELDYNAMICLINKS_H_
