/*
 * Connects the web layer to native plugins. Input lines become calls, commands and script errors,
 * and they run strictly in arrival order from one FIFO: commands on the command queue, everything
 * else on the plugin queue. running_ and pending_ under orderMutex_ ensure that one drain runs at
 * a time. mutex_ separately guards the plugins, the command handler and the view controller.
 * Answers go out through the output writer as JSON result lines.
 */
#include "platform/capacitor/CAPBridge.h"

#include <algorithm>

#include "platform/capacitor/console_print.h"
#include "platform/foundation/format.h"
#include "platform/foundation/json.h"

namespace {

// methodsOf adds these to every plugin's table.
const CAPPluginMethod kListenerMethods[] = {
    {"addListener", kCAPReturnTypeCallback},
    {"removeListener", kCAPReturnTypeCallback},
    {"removeAllListeners", kCAPReturnTypePromise},
};

// The plugin's table with the base class's listener methods it does not list itself.
std::vector<CAPPluginMethod> methodsOf(const CAPPlugin& plugin) {
  // Matching is by name only, so a plugin's own entry wins even if its return type differs. The
  // missing base entries are appended after the plugin's own.
  std::vector<CAPPluginMethod> methods = plugin.pluginMethods();
  for (const auto& listener : kListenerMethods) {
    const bool listed = std::any_of(methods.begin(), methods.end(),
                                    [&](const CAPPluginMethod& m) { return m.name == listener.name; });
    if (!listed) methods.push_back(listener);
  }
  return methods;
}

// The web layer's text as one printed line: line breaks are written as "\n" and "\r".
std::string oneLine(const std::string& text) {
  std::string line;
  platform::appendOnOneLine(text, &line);
  return line;
}

}  // namespace

std::shared_ptr<CAPBridge> CAPBridge::create(LineWriter output, LineWriter errors,
                                             std::shared_ptr<platform::DispatchQueue> pluginQueue,
                                             std::shared_ptr<platform::DispatchQueue> commandQueue) {
  // By default, plugin calls and commands run on different queues.
  if (!pluginQueue) pluginQueue = platform::DispatchQueue::serial("capacitor.bridge.plugins");
  if (!commandQueue) commandQueue = platform::DispatchQueue::main();
  // Owned by a shared_ptr from the start, because registerPlugin uses shared_from_this and
  // scheduling uses weak_from_this.
  return std::shared_ptr<CAPBridge>(
      new CAPBridge(std::move(output), std::move(errors), std::move(pluginQueue), std::move(commandQueue)));
}

CAPBridge::CAPBridge(LineWriter output, LineWriter errors, std::shared_ptr<platform::DispatchQueue> pluginQueue,
                     std::shared_ptr<platform::DispatchQueue> commandQueue)
    : output_(std::move(output)),
      errors_(std::move(errors)),
      pluginQueue_(std::move(pluginQueue)),
      commandQueue_(std::move(commandQueue)) {}

bool CAPBridge::registerPlugin(const std::shared_ptr<CAPPlugin>& plugin) {
  if (!plugin) return false;
  const std::string name = plugin->jsName();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Empty names and duplicates are refused, so the first plugin registered under a name keeps
    // it.
    if (name.empty() || plugins_.count(name)) return false;
    plugins_[name] = plugin;
    pluginOrder_.push_back(name);
  }
  // setBridge and load run with the lock released, so load may call back into the bridge. The
  // plugin is already findable by then.
  plugin->setBridge(shared_from_this());
  plugin->load();
  return true;
}

std::shared_ptr<CAPPlugin> CAPBridge::plugin(const std::string& jsName) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = plugins_.find(jsName);
  return it == plugins_.end() ? nullptr : it->second;
}

platform::Array CAPBridge::pluginHeaders() const {
  // Plugins are copied out in registration order and described after the lock is released.
  std::vector<std::shared_ptr<CAPPlugin>> plugins;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& name : pluginOrder_) plugins.push_back(plugins_.at(name));
  }
  platform::Array headers;
  for (const auto& plugin : plugins) {
    platform::Array methods;
    for (const auto& method : methodsOf(*plugin)) {
      methods.push_back(platform::Dictionary{{"name", method.name}, {"rtype", method.returnType}});
    }
    headers.push_back(platform::Dictionary{{"name", plugin->jsName()}, {"methods", std::move(methods)}});
  }
  return headers;
}

std::string CAPBridge::handshakeLine() const {
  const platform::Dictionary handshake{{"type", "handshake"}, {"pluginHeaders", pluginHeaders()}};
  return platform::jsonFromObject(handshake).value_or("{}");
}

void CAPBridge::sendHandshake() const { send(handshakeLine()); }

void CAPBridge::setCommandHandler(CommandHandler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  commandHandler_ = std::move(handler);
}

void CAPBridge::handleLine(std::string_view line) {
  // Every message kind goes through the one queue, so a command waits for the calls before it. A
  // refusal is never queued: it is reported and answered at once, possibly ahead of earlier lines
  // still pending.
  CAPBridgeMessage message = parseBridgeMessage(line);
  if (auto* call = std::get_if<CAPBridgeCall>(&message)) {
    enqueue(std::move(*call));
  } else if (auto* command = std::get_if<CAPBridgeCommand>(&message)) {
    enqueue(std::move(*command));
  } else if (auto* scriptError = std::get_if<CAPBridgeScriptError>(&message)) {
    enqueue(std::move(*scriptError));
  } else {
    const auto& refusal = std::get<CAPBridgeRefusal>(message);
    if (errors_) errors_("bridge: ignoring input line: " + refusal.reason);
    if (refusal.answerableCall) answerError(*refusal.answerableCall, refusal.reason, kCAPErrorCodeInvalidMessage);
  }
}

void CAPBridge::handleCall(CAPBridgeCall call) { enqueue(std::move(call)); }

void CAPBridge::afterPendingMessages(std::function<void()> block) {
  // An empty block is dropped. Any other block runs on the plugin queue, after everything queued
  // before it.
  if (block) enqueue(Marker{std::move(block)});
}

bool CAPBridge::isIdle() const {
  std::lock_guard<std::mutex> lock(orderMutex_);
  // pending_ can be empty while running_ is still true, just after the last message ran. That
  // state is not idle.
  return !running_ && pending_.empty();
}

void CAPBridge::enqueue(Pending message) {
  {
    std::lock_guard<std::mutex> lock(orderMutex_);
    // Only the caller that finds no drain running starts one. Later callers just append, which
    // keeps the order.
    pending_.push_back(std::move(message));
    if (running_) return;
    running_ = true;
  }
  scheduleNext();
}

void CAPBridge::scheduleNext() {
  bool command;
  {
    std::lock_guard<std::mutex> lock(orderMutex_);
    if (pending_.empty()) {
      running_ = false;
      return;
    }
    command = std::holds_alternative<CAPBridgeCommand>(pending_.front());
  }
  // The weak pointer keeps a queued block from holding the bridge alive. Once the bridge is gone,
  // the block does nothing.
  std::weak_ptr<CAPBridge> weak = weak_from_this();
  (command ? commandQueue_ : pluginQueue_)->async([weak, command] {
    if (const auto self = weak.lock()) self->runPending(command);
  });
}

void CAPBridge::runPending(bool onCommandQueue) {
  // A bounded batch per block, so that other work on the queue (the main thread's) gets its turn.
  constexpr int kBatch = 64;
  for (int done = 0; done < kBatch; ++done) {
    Pending message;
    {
      std::lock_guard<std::mutex> lock(orderMutex_);
      if (pending_.empty()) {
        running_ = false;
        return;
      }
      // When the head needs the other queue, the batch stops without taking it. For example, with
      // call, call, command: the plugin queue runs both calls, and then scheduleNext sends the
      // command to the command queue.
      if (std::holds_alternative<CAPBridgeCommand>(pending_.front()) != onCommandQueue) break;
      message = std::move(pending_.front());
      pending_.pop_front();
    }
    if (const auto* call = std::get_if<CAPBridgeCall>(&message)) {
      runCall(*call);
    } else if (const auto* command = std::get_if<CAPBridgeCommand>(&message)) {
      runCommand(*command);
    } else if (const auto* marker = std::get_if<Marker>(&message)) {
      marker->block();
    } else {
      const auto& error = std::get<CAPBridgeScriptError>(message);
      std::string line = "[" + std::string(kCAPBridgeScriptErrorType) + "]";
      if (!error.message.empty()) line += " " + error.message;
      if (!error.url.empty() || error.line || error.column) {
        line += " (" + error.url;
        if (error.line) line += ":" + std::to_string(*error.line);
        if (error.line && error.column) line += ":" + std::to_string(*error.column);
        line += ")";
      }
      platform::printLine(oneLine(line));
    }
  }
  // After 64 messages or a change of kind, the drain is rescheduled with running_ still true, so
  // no second drain can start in between.
  scheduleNext();
}

void CAPBridge::runCommand(const CAPBridgeCommand& command) {
  // The handler is copied out and called after the lock is released, so it may replace itself or
  // call other bridge methods.
  CommandHandler handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    handler = commandHandler_;
  }
  if (handler) {
    handler(command);
  } else if (errors_) {
    errors_("bridge: no handler for command \"" + command.name + "\"");
  }
}

void CAPBridge::runCall(const CAPBridgeCall& call) {
  const bool answered = call.callbackId != kCAPNoCallbackId;
  std::weak_ptr<CAPBridge> weak = weak_from_this();
  // A call with no callback id still runs, but its result is never sent. The completion holds only
  // a weak bridge.
  auto pluginCall = std::make_shared<CAPPluginCall>(
      call.callbackId, call.pluginId, call.methodName, call.options,
      [weak, answered](const CAPPluginCall& c, const CAPPluginCallResult& result) {
        if (!answered) return;
        if (const auto bridge = weak.lock()) {
          bridge->send(resultLine(c.callbackId(), c.pluginId(), c.methodName(), result));
        }
      });
  // Console calls are handled before the plugin lookup, so no plugin has to be registered for
  // them. A non-string message is printed as its description.
  if (call.pluginId == kCAPConsolePluginId) {
    // The client's console output, for the app's log.
    const std::string level = pluginCall->getString("level").value_or("log");
    std::string text;
    if (const auto it = call.options.find("message"); it != call.options.end()) {
      text = it->second.isString() ? *it->second.asString() : it->second.description();
    }
    platform::printLine(oneLine("[console." + level.substr(0, kCAPBridgeMaxNameBytes) + "] " + text));
    pluginCall->resolve();
    return;
  }
  const auto plugin = this->plugin(call.pluginId);
  if (!plugin) {
    answerError(call, "\"" + call.pluginId + "\" plugin is not implemented", kCAPErrorCodeUnimplemented);
    return;
  }
  const auto methods = methodsOf(*plugin);
  const bool listed = std::any_of(methods.begin(), methods.end(),
                                  [&](const CAPPluginMethod& m) { return m.name == call.methodName; });
  const std::string unimplemented = "\"" + call.pluginId + "." + call.methodName + "()\" is not implemented";
  if (!listed) {
    answerError(call, unimplemented, kCAPErrorCodeUnimplemented);
    return;
  }
  // A listed method that invoke refuses is rejected through the plugin call, so its answer goes
  // through the same completion as the plugin's own results.
  if (!plugin->invoke(call.methodName, pluginCall)) {
    pluginCall->reject(unimplemented, std::string(kCAPErrorCodeUnimplemented));
  }
}

std::shared_ptr<platform::UIViewController> CAPBridge::viewController() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return viewController_;
}

void CAPBridge::setViewController(std::shared_ptr<platform::UIViewController> viewController) {
  std::lock_guard<std::mutex> lock(mutex_);
  viewController_ = std::move(viewController);
}

std::string CAPBridge::resultLine(const std::string& callbackId, const std::string& pluginId,
                                  const std::string& methodName, const CAPPluginCallResult& result) {
  // On failure, the message appears under both "message" and "errorMessage", and "code" is added
  // only when set. On success, "data" is added only when present.
  platform::Dictionary line{{"callbackId", callbackId},
                            {"pluginId", pluginId},
                            {"methodName", methodName},
                            {"save", platform::Object::boolean(result.save)},
                            {"success", platform::Object::boolean(result.success)}};
  if (result.success) {
    if (result.data) line["data"] = *result.data;
  } else {
    platform::Dictionary error{{"message", result.errorMessage}, {"errorMessage", result.errorMessage}};
    if (result.errorCode) error["code"] = *result.errorCode;
    line["error"] = std::move(error);
  }
  if (auto text = platform::jsonFromObject(line)) return *text;
  // Data that JSON cannot carry (a date, bytes, a non-finite number): the call fails instead.
  line.erase("data");
  // The ids and the save flag are kept, so the callback still gets an answer.
  line["success"] = platform::Object::boolean(false);
  const std::string message = "the result could not be encoded as JSON";
  line["error"] = platform::Dictionary{{"message", message}, {"errorMessage", message}};
  return platform::jsonFromObject(line).value_or("{}");
}

void CAPBridge::answerError(const CAPBridgeCall& call, const std::string& message, const std::string& code) const {
  // A call without a callback id expects no answer, so nothing is sent.
  if (call.callbackId == kCAPNoCallbackId) return;
  CAPPluginCallResult result;
  result.success = false;
  result.errorMessage = message;
  result.errorCode = code;
  send(resultLine(call.callbackId, call.pluginId, call.methodName, result));
}

void CAPBridge::send(const std::string& line) const {
  // With no output writer, the line is dropped.
  if (output_) output_(line);
}
