// CAPBridge: hosts the plugins and carries calls and results between them and the web layer.
//
// The web layer speaks the line protocol of CAPBridgeMessage.h; the bridge writes one JSON object
// per line through its output function:
//   handshake   {"type":"handshake","pluginHeaders":[{"name":jsName,"methods":[{"name","rtype"}]}]}
//               every plugin with its method table, followed by the listener methods of the base
//               class ("addListener" and "removeListener" with rtype "callback",
//               "removeAllListeners" with "promise") unless the table names them itself;
//   result      {"callbackId","pluginId","methodName","save":false,"success":true,"data":{...}}
//               ("data" left out for a resolve without value);
//   error       {..., "success":false,"error":{"message","errorMessage","code"?}};
//   event       a result on a listener's callback ID with "save":true.
// Calls with callback ID "-1" get no answer. A call of an unknown plugin, or of a method that the
// plugin's table does not list or the plugin does not serve, is answered with an error of code
// "UNIMPLEMENTED". A refused line is reported through the error function (one line) and, when it
// still names a callback ID, answered with an error of code "INVALID_MESSAGE".
//
// Plugin methods run on the bridge's plugin queue, one at a time, in arrival order. Commands go
// to the command handler on the thread that handed the line in.
#ifndef PLATFORM_CAPACITOR_CAPBRIDGE_H_
#define PLATFORM_CAPACITOR_CAPBRIDGE_H_

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/capacitor/CAPBridgeMessage.h"
#include "platform/capacitor/CAPPlugin.h"
#include "platform/foundation/dispatch.h"
#include "platform/uikit/view_controller.h"

inline constexpr const char* kCAPErrorCodeUnimplemented = "UNIMPLEMENTED";
inline constexpr const char* kCAPErrorCodeInvalidMessage = "INVALID_MESSAGE";

class CAPBridge : public std::enable_shared_from_this<CAPBridge> {
 public:
  using LineWriter = std::function<void(const std::string& line)>;
  using CommandHandler = std::function<void(const CAPBridgeCommand& command)>;

  // `output` receives result lines (from any thread), `errors` one line per refused input line;
  // plugin methods run on `pluginQueue` (a new serial queue when null).
  static std::shared_ptr<CAPBridge> create(LineWriter output, LineWriter errors,
                                           std::shared_ptr<platform::DispatchQueue> pluginQueue = nullptr);

  // Adds the plugin under its jsName (replacing none: a second plugin of a name is refused,
  // false) and calls its load().
  bool registerPlugin(const std::shared_ptr<CAPPlugin>& plugin);
  std::shared_ptr<CAPPlugin> plugin(const std::string& jsName) const;

  // The plugin headers and the handshake line built from them.
  platform::Array pluginHeaders() const;
  std::string handshakeLine() const;
  void sendHandshake() const;

  void setCommandHandler(CommandHandler handler);
  // Reads one input line (any thread).
  void handleLine(std::string_view line);
  void handleCall(CAPBridgeCall call);

  // The view controller hosting the web view (may be null).
  std::shared_ptr<platform::UIViewController> viewController() const;
  void setViewController(std::shared_ptr<platform::UIViewController> viewController);

  const std::shared_ptr<platform::DispatchQueue>& pluginQueue() const { return pluginQueue_; }

  // The line of one result of a call (see above).
  static std::string resultLine(const std::string& callbackId, const std::string& pluginId,
                                const std::string& methodName, const CAPPluginCallResult& result);

 private:
  CAPBridge(LineWriter output, LineWriter errors, std::shared_ptr<platform::DispatchQueue> pluginQueue);
  void answerError(const CAPBridgeCall& call, const std::string& message, const std::string& code) const;
  void send(const std::string& line) const;

  LineWriter output_;
  LineWriter errors_;
  std::shared_ptr<platform::DispatchQueue> pluginQueue_;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<CAPPlugin>> plugins_;
  std::vector<std::string> pluginOrder_;
  CommandHandler commandHandler_;
  std::shared_ptr<platform::UIViewController> viewController_;
};

#endif  // PLATFORM_CAPACITOR_CAPBRIDGE_H_
