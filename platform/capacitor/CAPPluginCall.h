// CAPPluginCall: one call of a plugin method from the web layer, with its options and the way
// back.
//
// The typed getters answer the option under a key when it holds that type, else none: getString
// a string; getBool a Boolean (not a number); getInt an integer, or a floating-point number with
// no fractional part inside the 64-bit range (never a Boolean); getDouble any number but a
// Boolean; getArray an array; getObject a dictionary.
//
// A call settles exactly once: resolve(), resolve(data) or reject(...). Whatever settles first
// wins; later settlements are dropped with a system-log line, so a plugin that settles twice
// never sends the web layer two answers. A call kept for a listener (setKeepAlive) is never
// settled by events: each event goes back on its callback ID with "save" set.
#ifndef PLATFORM_CAPACITOR_CAPPLUGINCALL_H_
#define PLATFORM_CAPACITOR_CAPPLUGINCALL_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/object.h"

// What a call sends back: a success with or without data, or an error.
struct CAPPluginCallResult {
  bool success = true;
  // For a success: the data (none: resolved without a value). For an error: none.
  std::optional<platform::Dictionary> data;
  // For an error: its message and optional code.
  std::string errorMessage;
  std::optional<std::string> errorCode;
  // An event for a kept call (a listener) rather than the call's settlement.
  bool save = false;
};

class CAPPluginCall : public std::enable_shared_from_this<CAPPluginCall> {
 public:
  // Receives each result of the call (its settlement, and events when kept).
  using Sink = std::function<void(const CAPPluginCall& call, const CAPPluginCallResult& result)>;

  CAPPluginCall(std::string callbackId, std::string pluginId, std::string methodName, platform::Dictionary options,
                Sink sink);

  const std::string& callbackId() const { return callbackId_; }
  const std::string& pluginId() const { return pluginId_; }
  const std::string& methodName() const { return methodName_; }
  const platform::Dictionary& options() const { return options_; }

  std::optional<std::string> getString(const std::string& key) const;
  std::optional<bool> getBool(const std::string& key) const;
  std::optional<int64_t> getInt(const std::string& key) const;
  std::optional<double> getDouble(const std::string& key) const;
  std::optional<platform::Array> getArray(const std::string& key) const;
  std::optional<platform::Dictionary> getObject(const std::string& key) const;

  void resolve();
  void resolve(const platform::Dictionary& data);
  // The message, and a code when there is one; the rest of the platform's reject arguments
  // (an underlying error, data) are always absent in this system.
  void reject(const std::string& message, const std::optional<std::string>& code = std::nullopt);
  bool isSettled() const { return settled_.load(); }

  // Listener calls stay alive after they were added and receive events.
  void setKeepAlive(bool keepAlive) { keepAlive_ = keepAlive; }
  bool keepAlive() const { return keepAlive_; }
  // Sends an event to a kept call (data with "save" set); does not settle it.
  void sendEvent(const platform::Dictionary& data) const;

 private:
  void settle(CAPPluginCallResult result);

  std::string callbackId_;
  std::string pluginId_;
  std::string methodName_;
  platform::Dictionary options_;
  Sink sink_;
  std::atomic<bool> settled_{false};
  bool keepAlive_ = false;
};

#endif  // PLATFORM_CAPACITOR_CAPPLUGINCALL_H_
