#include "platform/capacitor/CAPBridge.h"

#include <algorithm>

#include "platform/foundation/json.h"

namespace {

const CAPPluginMethod kListenerMethods[] = {
    {"addListener", kCAPReturnTypeCallback},
    {"removeListener", kCAPReturnTypeCallback},
    {"removeAllListeners", kCAPReturnTypePromise},
};

// The plugin's table with the base class's listener methods it does not list itself.
std::vector<CAPPluginMethod> methodsOf(const CAPPlugin& plugin) {
  std::vector<CAPPluginMethod> methods = plugin.pluginMethods();
  for (const auto& listener : kListenerMethods) {
    const bool listed = std::any_of(methods.begin(), methods.end(),
                                    [&](const CAPPluginMethod& m) { return m.name == listener.name; });
    if (!listed) methods.push_back(listener);
  }
  return methods;
}

}  // namespace

std::shared_ptr<CAPBridge> CAPBridge::create(LineWriter output, LineWriter errors,
                                             std::shared_ptr<platform::DispatchQueue> pluginQueue) {
  if (!pluginQueue) pluginQueue = platform::DispatchQueue::serial("capacitor.bridge.plugins");
  return std::shared_ptr<CAPBridge>(new CAPBridge(std::move(output), std::move(errors), std::move(pluginQueue)));
}

CAPBridge::CAPBridge(LineWriter output, LineWriter errors, std::shared_ptr<platform::DispatchQueue> pluginQueue)
    : output_(std::move(output)), errors_(std::move(errors)), pluginQueue_(std::move(pluginQueue)) {}

bool CAPBridge::registerPlugin(const std::shared_ptr<CAPPlugin>& plugin) {
  if (!plugin) return false;
  const std::string name = plugin->jsName();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (name.empty() || plugins_.count(name)) return false;
    plugins_[name] = plugin;
    pluginOrder_.push_back(name);
  }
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
  CAPBridgeMessage message = parseBridgeMessage(line);
  if (auto* call = std::get_if<CAPBridgeCall>(&message)) {
    handleCall(std::move(*call));
  } else if (auto* command = std::get_if<CAPBridgeCommand>(&message)) {
    CommandHandler handler;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      handler = commandHandler_;
    }
    if (handler) {
      handler(*command);
    } else if (errors_) {
      errors_("bridge: no handler for command \"" + command->name + "\"");
    }
  } else {
    const auto& refusal = std::get<CAPBridgeRefusal>(message);
    if (errors_) errors_("bridge: ignoring input line: " + refusal.reason);
    if (refusal.answerableCall) answerError(*refusal.answerableCall, refusal.reason, kCAPErrorCodeInvalidMessage);
  }
}

void CAPBridge::handleCall(CAPBridgeCall call) {
  std::weak_ptr<CAPBridge> weak = weak_from_this();
  pluginQueue_->async([weak, call = std::move(call)] {
    const auto self = weak.lock();
    if (!self) return;
    const auto plugin = self->plugin(call.pluginId);
    if (!plugin) {
      self->answerError(call, "\"" + call.pluginId + "\" plugin is not implemented", kCAPErrorCodeUnimplemented);
      return;
    }
    const auto methods = methodsOf(*plugin);
    const bool listed = std::any_of(methods.begin(), methods.end(),
                                    [&](const CAPPluginMethod& m) { return m.name == call.methodName; });
    const std::string unimplemented =
        "\"" + call.pluginId + "." + call.methodName + "()\" is not implemented";
    if (!listed) {
      self->answerError(call, unimplemented, kCAPErrorCodeUnimplemented);
      return;
    }
    const bool answered = call.callbackId != kCAPNoCallbackId;
    auto pluginCall = std::make_shared<CAPPluginCall>(
        call.callbackId, call.pluginId, call.methodName, call.options,
        [weak, answered](const CAPPluginCall& c, const CAPPluginCallResult& result) {
          if (!answered) return;
          if (const auto bridge = weak.lock()) {
            bridge->send(resultLine(c.callbackId(), c.pluginId(), c.methodName(), result));
          }
        });
    if (!plugin->invoke(call.methodName, pluginCall)) {
      pluginCall->reject(unimplemented, std::string(kCAPErrorCodeUnimplemented));
    }
  });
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
  line["success"] = platform::Object::boolean(false);
  const std::string message = "the result could not be encoded as JSON";
  line["error"] = platform::Dictionary{{"message", message}, {"errorMessage", message}};
  return platform::jsonFromObject(line).value_or("{}");
}

void CAPBridge::answerError(const CAPBridgeCall& call, const std::string& message, const std::string& code) const {
  if (call.callbackId == kCAPNoCallbackId) return;
  CAPPluginCallResult result;
  result.success = false;
  result.errorMessage = message;
  result.errorCode = code;
  send(resultLine(call.callbackId, call.pluginId, call.methodName, result));
}

void CAPBridge::send(const std::string& line) const {
  if (output_) output_(line);
}
