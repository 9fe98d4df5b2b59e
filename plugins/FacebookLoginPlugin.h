// FacebookLoginPlugin: the web-bridge plugin through which the web layer signs the user in with
// the social-login SDK, reads the token and profile, asks again for data access, logs the SDK's
// app events and sets its switches. Registered as "FacebookLogin".
//
// Its own logic: the option checks, the sign-in configuration (tracking mode and hashed nonce),
// the shape of the token result and the profile request. Tracking is enabled only for the exact
// option "tracking": "enabled"; any other value, or none, asks for limited tracking. A non-empty
// nonce goes to the SDK as the lower-case hexadecimal SHA-256 of its UTF-8 bytes. A sign-in that
// succeeds without a current authentication token or profile is rejected with a message rather
// than resolved as if it had been cancelled.
//
// Sign-in and reauthorisation run on the main queue; the call settles from the SDK's completion.
#ifndef PLUGINS_FACEBOOKLOGINPLUGIN_H_
#define PLUGINS_FACEBOOKLOGINPLUGIN_H_

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/capacitor/CAPPlugin.h"
#include "platform/facebook/FBSDKLoginKit.h"

inline constexpr const char* kFacebookLoginIdentifier = "FacebookLoginPlugin";
inline constexpr const char* kFacebookLoginJSName = "FacebookLogin";

class FacebookLoginPlugin : public CAPPlugin {
 public:
  FacebookLoginPlugin();

  std::string identifier() const override { return kFacebookLoginIdentifier; }
  std::string jsName() const override { return kFacebookLoginJSName; }
  std::vector<CAPPluginMethod> pluginMethods() const override;
  bool invoke(const std::string& methodName, const std::shared_ptr<CAPPluginCall>& call) override;

  void initialize(const std::shared_ptr<CAPPluginCall>& call);
  void login(const std::shared_ptr<CAPPluginCall>& call);
  void logout(const std::shared_ptr<CAPPluginCall>& call);
  void getCurrentAccessToken(const std::shared_ptr<CAPPluginCall>& call);
  void getProfile(const std::shared_ptr<CAPPluginCall>& call);
  void reauthorize(const std::shared_ptr<CAPPluginCall>& call);
  void logEvent(const std::shared_ptr<CAPPluginCall>& call);
  void setAutoLogAppEventsEnabled(const std::shared_ptr<CAPPluginCall>& call);
  void setAdvertiserTrackingEnabled(const std::shared_ptr<CAPPluginCall>& call);
  void setAdvertiserIDCollectionEnabled(const std::shared_ptr<CAPPluginCall>& call);

  // The token result: {"accessToken": {"token", "userId", "name", "email"}}, or none when there is
  // no current authentication token or profile.
  static std::optional<platform::Dictionary> tokenResult();
  // Lower-case hexadecimal SHA-256 of the text's UTF-8 bytes.
  static std::string sha256Hex(const std::string& text);

  std::string className() const override { return kFacebookLoginIdentifier; }

 private:
  // Settles the call with the token result, or with `missing` when there is none.
  static void settleWithToken(const std::shared_ptr<CAPPluginCall>& call, const char* missing);

  std::shared_ptr<FBSDKLoginManager> loginManager_;
};

#endif  // PLUGINS_FACEBOOKLOGINPLUGIN_H_
