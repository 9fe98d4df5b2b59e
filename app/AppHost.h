// The app's host on this platform: what runs before main, the application's launch, and the web
// layer, which is a separate process speaking the bridge's line protocol (CAPBridgeMessage.h).
//
// AppRunStartupRegistrations() runs, in the order the platform runs them before main: the
// platform's own classes, the engine side's registrations (APMRunStartupRegistrations), the base
// library (base::RegisterBaseLibrary), then the classes of the app and of its plugins.
//
// AppHost::launch() makes the delegate by its class name "App.AppDelegate", finishes the
// application's launch (the delegate's launch sequence, then the did-finish-launching
// notification), makes the bridge with the three plugins (each loaded once) and writes the
// handshake line. Input lines then go to handleLine(); commands (the platform events the web
// layer cannot cause) act on the application:
//   activate                 the application becomes active (its notification), then the
//                            delegate's activation sequence;
//   resign                   the delegate's resign (nothing), then the application resigns active
//                            (its notification);
//   openURL {url, options?}  the platform opens the URL: the application's open-URL entry;
//   continueActivity {url}   a universal link: a web-browsing user activity with the URL;
//   trackingAuthorization {status}   the user's tracking answer (0-3) from now on.
// A command with missing or malformed arguments is reported through the error writer and changes
// nothing.
//
// AppMain() is the process entry: arguments and environment into the process information, the
// collection endpoint (--collection-endpoint URL, default APP_DEFAULT_COLLECTION_ENDPOINT) as the
// host map of the analytics and links hosts unless $QPL_NETWORK_HOST_MAP is set, the bridge's
// output descriptor (--bridge-fd N, default 3; standard error when it is not open), then reads
// standard input until it ends, or until SIGTERM or SIGINT, and exits 0.
// Input is read only as fast as the app takes it: a line is handed on only while the lines before
// it and the calls analytics has accepted leave room in analytics' intake bound; otherwise the
// host stops reading and the web layer's writes wait in the pipe. At the end, before the process
// exits, the calls of the lines read run and the engine stores what it accepted, within
// kAppExitDrainSeconds (analytics logs how many calls were left when that runs out, and the log's
// lines are written out before the process ends); an upload in progress is left to the engine's
// next launch.
#ifndef APP_APPHOST_H_
#define APP_APPHOST_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/AppDelegate.h"
#include "platform/capacitor/CAPBridge.h"

#ifndef APP_DEFAULT_COLLECTION_ENDPOINT
#define APP_DEFAULT_COLLECTION_ENDPOINT "http://127.0.0.1:8719"
#endif

// How long the exit waits for the engine to store what it accepted.
inline constexpr double kAppExitDrainSeconds = 5;

void AppRunStartupRegistrations();
// Registers the class "App.AppDelegate" (a factory making the delegate).
void AppRegisterClasses();

// The host map that sends the analytics and dynamic-links hosts to `endpoint`.
std::string AppHostMapForEndpoint(const std::string& endpoint);

class AppHost : public std::enable_shared_from_this<AppHost> {
 public:
  using LineWriter = CAPBridge::LineWriter;

  // Launches the application and sets up the bridge (see above); on the main thread.
  static std::shared_ptr<AppHost> launch(LineWriter bridgeOutput, LineWriter errors,
                                         const platform::Dictionary& launchOptions = {});

  void handleLine(std::string_view line);
  void handleCommand(const CAPBridgeCommand& command);

  const std::shared_ptr<CAPBridge>& bridge() const { return bridge_; }
  const std::shared_ptr<AppDelegate>& delegate() const { return delegate_; }

 private:
  AppHost(LineWriter errors) : errors_(std::move(errors)) {}
  void error(const std::string& line) const;

  LineWriter errors_;
  std::shared_ptr<AppDelegate> delegate_;
  std::shared_ptr<CAPBridge> bridge_;
};

int AppMain(int argc, char** argv, char** envp);

#endif  // APP_APPHOST_H_
