/*
 * Wraps one bridge call: its callback, plugin and method IDs, its option dictionary, typed readers
 * for the options, and the paths that answer through the sink function. Each reader returns
 * nullopt for a missing key or a value of the wrong kind. resolve and reject build a result and
 * pass it through settle, which lets only the first answer reach the sink. sendEvent skips that
 * guard, so a kept call can answer many times.
 */
#include "platform/capacitor/CAPPluginCall.h"

#include <cmath>

#include "platform/foundation/system_log.h"

CAPPluginCall::CAPPluginCall(std::string callbackId, std::string pluginId, std::string methodName,
                             platform::Dictionary options, Sink sink)
    : callbackId_(std::move(callbackId)),
      pluginId_(std::move(pluginId)),
      methodName_(std::move(methodName)),
      options_(std::move(options)),
      sink_(std::move(sink)) {}

namespace {

// Returns a pointer into options_, or null when the key is absent.
const platform::Object* option(const platform::Dictionary& options, const std::string& key) {
  const auto it = options.find(key);
  return it == options.end() ? nullptr : &it->second;
}

}  // namespace

std::optional<std::string> CAPPluginCall::getString(const std::string& key) const {
  const platform::Object* value = option(options_, key);
  if (!value || !value->isString()) return std::nullopt;
  return *value->asString();
}

std::optional<bool> CAPPluginCall::getBool(const std::string& key) const {
  const platform::Object* value = option(options_, key);
  // Only numbers flagged as boolean count, so a plain 1 or 0 gives nullopt.
  if (!value || !value->isNumber() || !value->asNumber()->isBoolean()) return std::nullopt;
  return value->asNumber()->boolValue();
}

std::optional<int64_t> CAPPluginCall::getInt(const std::string& key) const {
  const platform::Object* value = option(options_, key);
  if (!value || !value->isNumber()) return std::nullopt;
  const platform::Number& number = *value->asNumber();
  switch (number.kind()) {
    case platform::Number::Kind::kBool:
      return std::nullopt;
    case platform::Number::Kind::kInt64:
      return number.int64Value();
    case platform::Number::Kind::kUInt64:
      // Unsigned values above INT64_MAX, such as 2^63, have no int64 form and are refused.
      if (number.uint64Value() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
      return number.int64Value();
    case platform::Number::Kind::kDouble: {
      const double d = number.doubleValue();
      // 2^63 itself is out of range; every double below it in magnitude converts exactly.
      if (!std::isfinite(d) || std::trunc(d) != d || d < -9223372036854775808.0 || d >= 9223372036854775808.0) {
        return std::nullopt;
      }
      // Example: 42.0 passes and gives 42, while 42.5 fails the trunc test, and NaN or infinity
      // fail isfinite.
      return static_cast<int64_t>(d);
    }
  }
  // Reached only when kind() returns a value that none of the cases above lists.
  return std::nullopt;
}

std::optional<double> CAPPluginCall::getDouble(const std::string& key) const {
  const platform::Object* value = option(options_, key);
  // Booleans are refused, but the integer kinds are accepted and read through doubleValue.
  if (!value || !value->isNumber() || value->asNumber()->isBoolean()) return std::nullopt;
  return value->asNumber()->doubleValue();
}

std::optional<platform::Array> CAPPluginCall::getArray(const std::string& key) const {
  const platform::Object* value = option(options_, key);
  if (!value || !value->isArray()) return std::nullopt;
  return *value->asArray();
}

std::optional<platform::Dictionary> CAPPluginCall::getObject(const std::string& key) const {
  const platform::Object* value = option(options_, key);
  if (!value || !value->isDictionary()) return std::nullopt;
  return *value->asDictionary();
}

// Sends a default-constructed result, with no data and the default success state.
void CAPPluginCall::resolve() { settle(CAPPluginCallResult{}); }

void CAPPluginCall::resolve(const platform::Dictionary& data) {
  CAPPluginCallResult result;
  result.data = data;
  settle(std::move(result));
}

void CAPPluginCall::reject(const std::string& message, const std::optional<std::string>& code) {
  CAPPluginCallResult result;
  result.success = false;
  result.errorMessage = message;
  result.errorCode = code;
  settle(std::move(result));
}

void CAPPluginCall::settle(CAPPluginCallResult result) {
  // exchange tests and sets the flag in one atomic step. If two threads settle at once, exactly
  // one reaches the sink; the other is logged and dropped.
  if (settled_.exchange(true)) {
    platform::systemLog("CAPPluginCall " + pluginId_ + "." + methodName_ + " (callback " + callbackId_ +
                        ") was settled more than once; the later answer is dropped");
    return;
  }
  // With no sink, the answer goes nowhere, yet the call still counts as settled.
  if (sink_) sink_(*this, result);
}

void CAPPluginCall::sendEvent(const platform::Dictionary& data) const {
  CAPPluginCallResult result;
  result.data = data;
  // Every event result has save set, and settled_ is neither read nor written here. Events can
  // therefore follow one another on a listener's call, even after it was settled.
  result.save = true;
  if (sink_) sink_(*this, result);
}
