// The modules of the runtime ("internal.platform") and the classes the engine builds its modules
// from ("internal.logger", "internal.remoteConfig", "internal.appMetadata").
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "measurement/script/APMPError.h"
#include "measurement/script/APMPEvaluator.h"
#include "measurement/script/APMPHostConversion.h"
#include "measurement/script/APMPLoggerDelegate.h"
#include "measurement/script/APMPNativeFunctionValue.h"
#include "measurement/script/APMPObjectManager.h"
#include "measurement/script/APMPRuntime.h"
#include "measurement/script/APMPRuntimeValue.h"
#include "measurement/script/APMPScope.h"
#include "platform/foundation/utf8.h"

namespace {

// Converts between UTF-8 host strings and UTF-16 script strings.
std::u16string u16(std::string_view s) { return platform::utf8ToUTF16(s); }
std::string u8(std::u16string_view s) { return platform::utf16ToUTF8(s); }

// A native whose call does something; the module objects themselves yield undefined.
class NativeBlock final : public APMPNativeFunctionValue {
 public:
  using Block =
      std::function<APMPRuntimeValue(const APMPRuntimeValueList& arguments, APMPScope* scope, APMPError& error)>;
  NativeBlock(std::u16string name, Block block) : APMPNativeFunctionValue(std::move(name)), block_(std::move(block)) {}
  APMPRuntimeValue invokeWithArguments(const APMPRuntimeValueList& arguments, APMPScope* scope,
                                       APMPError& error) override {
    // A null block makes the native a plain container: calling it yields undefined without
    // evaluating its arguments.
    return block_ ? block_(arguments, scope, error) : APMPRuntimeValue();
  }

 private:
  Block block_;
};

// Every native built here passes through adopt, which hands it to the manager before it is
// returned or stored as a property.
APMPNativeFunctionValue* makeNative(APMPObjectManager& manager, std::u16string name, NativeBlock::Block block) {
  return manager.adopt(new NativeBlock(std::move(name), std::move(block)));
}

}  // namespace


APMPNativeFunctionValue* APMPMakeRuntimePlatform(APMPObjectManager& manager) {
  // The module object has no block, so calling it does nothing. getVersion is reached as its
  // property.
  APMPNativeFunctionValue* platform = makeNative(manager, u"internal.platform", nullptr);
  platform->setValue(
      APMPRuntimeValue(makeNative(manager, u"getVersion",
                                  [](const APMPRuntimeValueList&, APMPScope*, APMPError&) {
                                    // Yields runtimeVersion() as a number, currently 0, and leaves
                                    // any arguments unevaluated.
                                    return APMPRuntimeValue::number(static_cast<double>(APMPRuntime::runtimeVersion()));
                                  })),
      u"getVersion");
  return platform;
}

namespace {

APMPRuntimeValue logLine(const std::shared_ptr<APMPLoggerDelegate>& logger, bool silent, bool monitored,
                         const APMPRuntimeValueList& arguments, APMPScope* scope, APMPError& error) {
  // At least one argument is needed, and all are evaluated before any is converted.
  if (!APMPCheckMinimumArgumentCount(arguments, 1, error)) return {};
  APMPRuntimeValueList values = APMPEvaluateArguments(arguments, scope, error);
  if (error) return {};
  APMPObjectManager& m = *scope->objectManager();
  // A single argument is the message at the default level 4. Two or more are the level, the
  // message, then context strings.
  int64_t level = 4;
  std::string message;
  std::vector<std::string> context;
  if (values.size() == 1) {
    message = u8(APMPStringValueOrError(values[0], m, error));
  } else {
    double d = APMPDoubleValueOrError(values[0], m, error);
    if (error) return {};
    // The first argument is read as a number and turned into the level by APMPToInt64Saturating.
    level = APMPToInt64Saturating(d);
    message = u8(APMPStringValueOrError(values[1], m, error));
    // The bound i < 5 keeps at most three context strings (arguments 2, 3 and 4). With six
    // arguments the last is evaluated but dropped. The loop stops at the first conversion error.
    for (size_t i = 2; i < values.size() && i < 5 && !error; ++i)
      context.push_back(u8(APMPStringValueOrError(values[i], m, error)));
  }
  // Also catches a failed message conversion, which the single-argument branch does not check
  // itself.
  if (error) return {};
  // Without a logger delegate the call still succeeds and logs nothing. Every log call yields
  // undefined.
  if (logger) logger->logWithLevel(level, message, context, silent, monitored);
  return {};
}

APMPRuntimeValue makeLog(APMPObjectManager& manager, std::shared_ptr<APMPLoggerDelegate> logger, bool silent,
                         bool monitored) {
  // Each log native captures its own copy of the shared logger pointer and both flags, so the
  // three log functions differ only in those flags.
  return APMPRuntimeValue(makeNative(
      manager, u"log",
      [logger, silent, monitored](const APMPRuntimeValueList& arguments, APMPScope* scope, APMPError& error) {
        return logLine(logger, silent, monitored, arguments, scope, error);
      }));
}

}  // namespace

APMPNativeFunctionValue* APMPMakeMessageLogger(APMPObjectManager& manager, std::shared_ptr<APMPLoggerDelegate> logger) {
  APMPNativeFunctionValue* module = makeNative(manager, u"internal.logger", nullptr);
  // module.log is not silent and is monitored. silent.log is silent and monitored. unmonitored.log
  // is neither silent nor monitored.
  module->setValue(makeLog(manager, logger, false, true), u"log");
  APMPNativeFunctionValue* silent = makeNative(manager, u"silent", nullptr);
  silent->setValue(makeLog(manager, logger, true, true), u"log");
  module->setValue(APMPRuntimeValue(silent), u"silent");
  APMPNativeFunctionValue* unmonitored = makeNative(manager, u"unmonitored", nullptr);
  unmonitored->setValue(makeLog(manager, logger, false, false), u"log");
  module->setValue(APMPRuntimeValue(unmonitored), u"unmonitored");
  return module;
}

APMPNativeFunctionValue* APMPMakeKeyValueStore(APMPObjectManager& manager, const std::string& functionName,
                                               APMPGetValueBlock block) {
  // Calling the store itself only evaluates its arguments and yields undefined. An evaluation
  // error stays in error for the caller.
  APMPNativeFunctionValue* store = makeNative(
      manager, u16(functionName), [](const APMPRuntimeValueList& arguments, APMPScope* scope, APMPError& error) {
        APMPEvaluateArguments(arguments, scope, error);
        return APMPRuntimeValue();
      });
  store->setValue(
      APMPRuntimeValue(makeNative(manager, u"getValue",
                                  [block](const APMPRuntimeValueList& arguments, APMPScope* scope, APMPError& error) {
                                    // Exactly two arguments: the key, converted to a string, and a
                                    // default that is returned as it is when the block is null or
                                    // finds no text.
                                    if (!APMPCheckArgumentCount(arguments, 2, error)) return APMPRuntimeValue();
                                    APMPRuntimeValueList values = APMPEvaluateArguments(arguments, scope, error);
                                    if (error) return APMPRuntimeValue();
                                    APMPObjectManager& m = *scope->objectManager();
                                    std::u16string key = APMPStringValueOrError(values[0], m, error);
                                    if (error) return APMPRuntimeValue();
                                    std::optional<std::string> text = block ? block(u8(key)) : std::nullopt;
                                    if (!text) return values[1];
                                    // A found text becomes a new script string made through the
                                    // manager, which may set an error.
                                    return m.makeString(u16(*text), error);
                                  })),
      u"getValue");
  return store;
}

APMPNativeFunctionValue* APMPMakeObjectProvider(APMPObjectManager& manager, const std::string& functionName,
                                                APMPObjectProviderBlock block) {
  return makeNative(
      manager, u16(functionName), [block](const APMPRuntimeValueList&, APMPScope* scope, APMPError& error) {
        // The call's arguments are ignored. A null block yields an empty dictionary, which is then
        // converted like any other.
        platform::Object::Dictionary dictionary = block ? block() : platform::Object::Dictionary();
        return APMPHostConversion::runtimeValueFromObject(platform::Object(std::move(dictionary)), scope, error);
      });
}
