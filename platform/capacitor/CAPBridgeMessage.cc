/*
 * Turns one input line into a call, a command, a script-error report or a refusal with a reason.
 * parseBridgeMessage checks the length before anything else, then parses the JSON, then dispatches
 * on the top-level "type" to parseCall, parseScriptError or an inline read of a command. Every
 * failure becomes a refusal. Only parseCall can attach the call to a refusal, and it does so only
 * when the callback ID is one an answer can go to. The helpers keep no state between calls.
 */
#include "platform/capacitor/CAPBridgeMessage.h"

#include "platform/foundation/json.h"

namespace {

// Used wherever no answer can be sent back, so the refusal never carries a call.
CAPBridgeRefusal refuse(std::string reason) { return CAPBridgeRefusal{std::move(reason), std::nullopt}; }

// A non-empty string of at most kCAPBridgeMaxNameBytes, or none.
std::optional<std::string> nameField(const platform::Dictionary& object, const char* key) {
  // A missing key, a value that is not a string, an empty string and a string over
  // kCAPBridgeMaxNameBytes are all treated alike as none: a 257-byte plugin ID is refused like an
  // absent one.
  const auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  const std::string* text = it->second.asString();
  if (!text || text->empty() || text->size() > kCAPBridgeMaxNameBytes) return std::nullopt;
  return *text;
}

CAPBridgeMessage parseCall(const platform::Dictionary& object) {
  const auto callbackId = nameField(object, "callbackId");
  // The callback ID is checked first because without it there is nobody to answer; a numeric
  // callbackId such as 7 is refused with no call attached.
  if (!callbackId) return refuse("a message needs \"callbackId\" as a non-empty string");
  const auto pluginId = nameField(object, "pluginId");
  const auto methodName = nameField(object, "methodName");
  // The call is built before pluginId and methodName are checked, with empty fallbacks, so that
  // the later refusals can still carry its callback ID.
  CAPBridgeCall call{*callbackId, pluginId.value_or(""), methodName.value_or(""), {}};
  const auto answerable = [&](std::string reason) {
    CAPBridgeRefusal refusal{std::move(reason), std::nullopt};
    // A "-1" callback ID is never carried, so a caller never answers a call that awaits no answer;
    // options [] under "-1" gives an unanswerable refusal.
    if (call.callbackId != kCAPNoCallbackId) refusal.answerableCall = call;
    return refusal;
  };
  if (!pluginId) return answerable("a message needs \"pluginId\" as a non-empty string");
  if (!methodName) return answerable("a message needs \"methodName\" as a non-empty string");
  // An absent "options" leaves the empty dictionary; a present one of another kind is refused and
  // named, e.g. "x" gives "not string".
  if (const auto it = object.find("options"); it != object.end()) {
    const platform::Dictionary* options = it->second.asDictionary();
    if (!options) {
      return answerable(std::string("\"options\" must be an object, not ") + platform::kindName(it->second.kind()));
    }
    call.options = *options;
  }
  return call;
}

// A script error as the client reports it; fields of another type are left empty, since the
// report is only written to the app's log.
CAPBridgeScriptError parseScriptError(const platform::Dictionary& object) {
  CAPBridgeScriptError error;
  const auto it = object.find("error");
  const platform::Dictionary* fields = it == object.end() ? nullptr : it->second.asDictionary();
  // A missing or non-object "error" still yields a report, with every field left empty, rather
  // than a refusal.
  if (!fields) return error;
  const auto text = [&](const char* key) {
    const auto f = fields->find(key);
    const std::string* value = f == fields->end() ? nullptr : f->second.asString();
    return value ? *value : std::string();
  };
  const auto integer = [&](const char* key) -> std::optional<int64_t> {
    const auto f = fields->find(key);
    const platform::Number* value = f == fields->end() ? nullptr : f->second.asNumber();
    // Booleans and non-integral numbers give no value: "line":1.5 and "col":true leave both empty.
    if (!value || value->isBoolean() || !value->isInteger()) return std::nullopt;
    return value->int64Value();
  };
  error.message = text("message");
  error.url = text("url");
  error.line = integer("line");
  error.column = integer("col");
  return error;
}

}  // namespace

CAPBridgeMessage parseBridgeMessage(std::string_view line) {
  // The length is checked before parsing, so a line of kCAPBridgeMaxLineBytes + 1 bytes is refused
  // without being read as JSON.
  if (line.size() > kCAPBridgeMaxLineBytes) {
    return refuse("line of " + std::to_string(line.size()) + " bytes is longer than the limit of " +
                  std::to_string(kCAPBridgeMaxLineBytes));
  }
  platform::Error error;
  const auto parsed = platform::objectFromJSON(line, &error);
  if (!parsed) {
    std::string reason = "not JSON";
    // The parser's stop position is added only when it is a number; the text "not json" yields
    // "not JSON (stopped at byte 1)".
    const auto index = error.userInfo().find(platform::kJSONErrorIndexKey);
    if (index != error.userInfo().end() && index->second.isNumber()) {
      reason += " (stopped at byte " + index->second.asNumber()->stringValue() + ")";
    }
    return refuse(reason);
  }
  const platform::Dictionary* object = parsed->asDictionary();
  if (!object) return refuse("a line must hold one JSON object");
  const auto type = object->find("type");
  const std::string* typeText = type == object->end() ? nullptr : type->second.asString();
  if (!typeText) return refuse("a line needs \"type\": \"message\" or \"command\"");
  if (*typeText == "message") return parseCall(*object);
  if (*typeText == kCAPBridgeScriptErrorType) return parseScriptError(*object);
  if (*typeText == "command") {
    const auto name = nameField(*object, "name");
    if (!name) return refuse("a command needs \"name\" as a non-empty string");
    // The whole object is kept as the arguments, "type" and "name" included.
    return CAPBridgeCommand{*name, *object};
  }
  // The echoed type is cut to kCAPBridgeMaxNameBytes so that the reason stays short whatever the
  // line holds.
  return refuse("unknown type \"" + typeText->substr(0, kCAPBridgeMaxNameBytes) + "\"");
}
