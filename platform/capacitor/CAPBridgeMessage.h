// The bridge's line protocol between the web layer and the app.
//
// Input: one JSON object per line.
//   {"type":"message","callbackId":"12","pluginId":"P","methodName":"m","options":{...}}
//       a plugin call; "options" may be absent (no options); callbackId "-1" means no answer is
//       awaited;
//   {"type":"command","name":"activate"|"resign"|"openURL"|"continueActivity"|
//       "trackingAuthorization", ...arguments}
//       a platform event that the web layer cannot cause itself; the whole object is kept as
//       the command's arguments;
//   {"type":"js.error","error":{"message","url","line","col","errorObject"}}
//       an uncaught error of the web layer's script, reported by the client for the app's log;
//       every field may be missing or of another type (it is then left empty).
// The client's console output arrives as an ordinary call of the plugin "Console" (method "log",
// options {"level","message"}), which the bridge serves itself (CAPBridge.h).
// parseBridgeMessage() refuses, with a message that says why: a line longer than
// kCAPBridgeMaxLineBytes, text that is not JSON, a top level that is not an object, an unknown
// or missing "type", a call whose callbackId, pluginId or methodName is not a non-empty string
// (at most kCAPBridgeMaxNameBytes), options that are not an object, a command without a name.
// When a refused call still names a usable callbackId, the refusal carries it, so that the
// caller can answer the web layer instead of leaving its promise waiting.
//
// Output: one JSON object per line (see CAPBridge): results, errors, events and the handshake.
#ifndef PLATFORM_CAPACITOR_CAPBRIDGEMESSAGE_H_
#define PLATFORM_CAPACITOR_CAPBRIDGEMESSAGE_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/foundation/object.h"

// The longest input line the bridge reads (longer lines are refused whole).
inline constexpr size_t kCAPBridgeMaxLineBytes = 1 << 20;
// The longest callback ID, plugin ID or method name.
inline constexpr size_t kCAPBridgeMaxNameBytes = 256;
// The callback ID of a call whose answer nobody awaits.
inline constexpr const char* kCAPNoCallbackId = "-1";
// The type of a script-error report.
inline constexpr const char* kCAPBridgeScriptErrorType = "js.error";

struct CAPBridgeCall {
  std::string callbackId;
  std::string pluginId;
  std::string methodName;
  platform::Dictionary options;
};

struct CAPBridgeCommand {
  std::string name;
  // The whole command object ("url", "options", "status", ...).
  platform::Dictionary arguments;
};

struct CAPBridgeRefusal {
  std::string reason;
  // Set when the refused line is a call whose answer can be sent back.
  std::optional<CAPBridgeCall> answerableCall;
};

struct CAPBridgeScriptError {
  std::string message;
  std::string url;
  std::optional<int64_t> line;
  std::optional<int64_t> column;
};

using CAPBridgeMessage = std::variant<CAPBridgeCall, CAPBridgeCommand, CAPBridgeScriptError, CAPBridgeRefusal>;

CAPBridgeMessage parseBridgeMessage(std::string_view line);

#endif  // PLATFORM_CAPACITOR_CAPBRIDGEMESSAGE_H_
