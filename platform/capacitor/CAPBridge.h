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
// What the web layer's client reports for the app's log is accepted and printed as one of the
// app's own lines (console_print.h), line breaks written as "\n": a call of the plugin "Console"
// (kCAPConsolePluginId, any method; options "level", default "log", and "message") prints
// "[console.<level>] <message>" and resolves; a "js.error" report prints
// "[js.error] <message> (<url>:<line>:<col>)" (the parts it has).
//
// Messages take effect in the order they arrive: plugin methods run on the bridge's plugin
// queue, commands go to the command handler on the command queue (the main queue unless another
// is given), and each message starts only once the one before it has returned, so a command never
// overtakes a call sent before it, nor a call a command. Nothing blocks while it waits: the next
// message is posted to its queue when the one before it is done.
#ifndef PLATFORM_CAPACITOR_CAPBRIDGE_H_
#define PLATFORM_CAPACITOR_CAPBRIDGE_H_

#include <deque>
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
// The plugin ID under which the client forwards its console output.
inline constexpr const char* kCAPConsolePluginId = "Console";

class CAPBridge : public std::enable_shared_from_this<CAPBridge> {
 public:
  using LineWriter = std::function<void(const std::string& line)>;
  using CommandHandler = std::function<void(const CAPBridgeCommand& command)>;

  // `output` receives result lines (from any thread), `errors` one line per refused input line;
  // plugin methods run on `pluginQueue` (a new serial queue when null), commands on
  // `commandQueue` (the main queue when null).
  static std::shared_ptr<CAPBridge> create(LineWriter output, LineWriter errors,
                                           std::shared_ptr<platform::DispatchQueue> pluginQueue = nullptr,
                                           std::shared_ptr<platform::DispatchQueue> commandQueue = nullptr);

  // Adds the plugin under its jsName (replacing none: a second plugin of a name is refused,
  // false) and calls its load().
  bool registerPlugin(const std::shared_ptr<CAPPlugin>& plugin);
  std::shared_ptr<CAPPlugin> plugin(const std::string& jsName) const;

  // The plugin headers and the handshake line built from them.
  platform::Array pluginHeaders() const;
  std::string handshakeLine() const;
  void sendHandshake() const;

  void setCommandHandler(CommandHandler handler);
  // Reads one input line (any thread); what it asks for takes effect after every message handed
  // in before it.
  void handleLine(std::string_view line);
  void handleCall(CAPBridgeCall call);
  // Whether every message handed in has run (its method or command returned).
  bool isIdle() const;
  // Runs `block` (on the plugin queue) once every message handed in before it has run: a reader
  // of the input counts a line as done only then.
  void afterPendingMessages(std::function<void()> block);

  // The view controller hosting the web view (may be null).
  std::shared_ptr<platform::UIViewController> viewController() const;
  void setViewController(std::shared_ptr<platform::UIViewController> viewController);

  const std::shared_ptr<platform::DispatchQueue>& pluginQueue() const { return pluginQueue_; }

  // The line of one result of a call (see above).
  static std::string resultLine(const std::string& callbackId, const std::string& pluginId,
                                const std::string& methodName, const CAPPluginCallResult& result);

 private:
  // A block waiting behind the messages before it (afterPendingMessages).
  struct Marker {
    std::function<void()> block;
  };
  // One message waiting for its turn.
  using Pending = std::variant<CAPBridgeCall, CAPBridgeCommand, CAPBridgeScriptError, Marker>;

  CAPBridge(LineWriter output, LineWriter errors, std::shared_ptr<platform::DispatchQueue> pluginQueue,
            std::shared_ptr<platform::DispatchQueue> commandQueue);
  void enqueue(Pending message);
  // Posts a run of the first waiting message to its queue (orderMutex_ not held).
  void scheduleNext();
  // Runs waiting messages that belong on this queue, in order, until one belongs on the other.
  void runPending(bool onCommandQueue);
  void runCall(const CAPBridgeCall& call);
  void runCommand(const CAPBridgeCommand& command);
  void answerError(const CAPBridgeCall& call, const std::string& message, const std::string& code) const;
  void send(const std::string& line) const;

  LineWriter output_;
  LineWriter errors_;
  std::shared_ptr<platform::DispatchQueue> pluginQueue_;
  std::shared_ptr<platform::DispatchQueue> commandQueue_;
  // Messages not yet run, in arrival order, and whether a run of them is posted or running.
  mutable std::mutex orderMutex_;
  std::deque<Pending> pending_;
  bool running_ = false;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<CAPPlugin>> plugins_;
  std::vector<std::string> pluginOrder_;
  CommandHandler commandHandler_;
  std::shared_ptr<platform::UIViewController> viewController_;
};

#endif  // PLATFORM_CAPACITOR_CAPBRIDGE_H_
