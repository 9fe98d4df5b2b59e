// TamsorelAnalytics: the web-bridge plugin through which the web layer logs analytics events and
// sets the user ID, user properties, the screen, collection and the session timeout. A thin
// adapter over VLXAnalytics: each method reads its options, calls one method of the API and
// settles the call. Its own logic is logEvent's handling of the "items" quantities.
//
// Every method settles its call once: resolve, resolve with data, or reject with a message and no
// code. Methods run on the bridge's plugin queue; setScreenName queues its screen view on the main
// queue and resolves without waiting for it. A screen view without a class override reaches the
// API with a null class.
#ifndef PLUGINS_TAMSORELANALYTICS_H_
#define PLUGINS_TAMSORELANALYTICS_H_

#include <memory>
#include <string>
#include <vector>

#include "platform/capacitor/CAPPlugin.h"

inline constexpr const char* kTamsorelAnalyticsName = "TamsorelAnalytics";

class TamsorelAnalytics : public CAPPlugin {
 public:
  std::string identifier() const override { return kTamsorelAnalyticsName; }
  std::string jsName() const override { return kTamsorelAnalyticsName; }
  std::vector<CAPPluginMethod> pluginMethods() const override;
  void load() override;
  bool invoke(const std::string& methodName, const std::shared_ptr<CAPPluginCall>& call) override;

  void setUserId(const std::shared_ptr<CAPPluginCall>& call);
  void setUserProperty(const std::shared_ptr<CAPPluginCall>& call);
  void getAppInstanceId(const std::shared_ptr<CAPPluginCall>& call);
  void setScreenName(const std::shared_ptr<CAPPluginCall>& call);
  void reset(const std::shared_ptr<CAPPluginCall>& call);
  void logEvent(const std::shared_ptr<CAPPluginCall>& call);
  void setCollectionEnabled(const std::shared_ptr<CAPPluginCall>& call);
  void setSessionTimeoutDuration(const std::shared_ptr<CAPPluginCall>& call);
  void enable(const std::shared_ptr<CAPPluginCall>& call);
  void disable(const std::shared_ptr<CAPPluginCall>& call);

  std::string className() const override { return kTamsorelAnalyticsName; }
};

#endif  // PLUGINS_TAMSORELANALYTICS_H_
