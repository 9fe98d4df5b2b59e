// Reads arbitrary bytes as one bridge input line. A line is either a call, a command, a script-error
// report or a refusal with a reason; a call's options are read through every typed getter, and its answers (a resolve
// with the options as data, a reject with any text) always encode as one JSON line that reads back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/capacitor/CAPBridge.h"
#include "platform/capacitor/CAPBridgeMessage.h"
#include "platform/foundation/json.h"

namespace {

void checkLine(const std::string& line) {
  if (line.find('\n') != std::string::npos) abort();
  const auto parsed = platform::objectFromJSON(line);
  if (!parsed || !parsed->isDictionary()) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const CAPBridgeMessage message = parseBridgeMessage(line);
  if (const auto* refusal = std::get_if<CAPBridgeRefusal>(&message)) {
    if (refusal->reason.empty()) abort();
    if (refusal->answerableCall && refusal->answerableCall->callbackId == kCAPNoCallbackId) abort();
    return 0;
  }
  if (const auto* command = std::get_if<CAPBridgeCommand>(&message)) {
    if (command->name.empty() || command->name.size() > kCAPBridgeMaxNameBytes) abort();
    return 0;
  }
  if (std::holds_alternative<CAPBridgeScriptError>(message)) return 0;
  const auto& call = std::get<CAPBridgeCall>(message);
  if (call.callbackId.empty() || call.pluginId.empty() || call.methodName.empty()) abort();
  CAPPluginCall pluginCall(call.callbackId, call.pluginId, call.methodName, call.options, nullptr);
  for (const auto& [key, value] : call.options) {
    (void)pluginCall.getString(key);
    (void)pluginCall.getBool(key);
    (void)pluginCall.getInt(key);
    (void)pluginCall.getDouble(key);
    (void)pluginCall.getArray(key);
    (void)pluginCall.getObject(key);
  }
  CAPPluginCallResult resolved;
  resolved.data = call.options;
  checkLine(CAPBridge::resultLine(call.callbackId, call.pluginId, call.methodName, resolved));
  CAPPluginCallResult rejected;
  rejected.success = false;
  rejected.errorMessage = std::string(line.substr(0, 256));
  rejected.errorCode = call.methodName;
  checkLine(CAPBridge::resultLine(call.callbackId, call.pluginId, call.methodName, rejected));
  return 0;
}
