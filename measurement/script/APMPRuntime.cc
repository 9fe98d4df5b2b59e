#include "measurement/script/APMPRuntime.h"

#include <cmath>

#include "measurement/base/APMMonitor.h"
#include "measurement/messages/APMPBRuntimeEntity.h"
#include "platform/foundation/utf8.h"

#include "measurement/script/APMPArrayValue.h"
#include "measurement/script/APMPDynamicProvider.h"
#include "measurement/script/APMPError.h"
#include "measurement/script/APMPEvaluator.h"
#include "measurement/script/APMPHeapObject.h"
#include "measurement/script/APMPHostConversion.h"
#include "measurement/script/APMPLoggerDelegate.h"
#include "measurement/script/APMPMapValue.h"
#include "measurement/script/APMPNativeFunctionValue.h"
#include "measurement/script/APMPObjectManager.h"
#include "measurement/script/APMPObjectValue.h"
#include "measurement/script/APMPPropertyMap.h"
#include "measurement/script/APMPRef.h"
#include "measurement/script/APMPRequire.h"
#include "measurement/script/APMPRuntimeEntityConverter.h"
#include "measurement/script/APMPRuntimeLimits.h"
#include "measurement/script/APMPRuntimeValue.h"
#include "measurement/script/APMPScope.h"
#include "measurement/script/APMPixieLogger.h"

namespace {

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
    return block_ ? block_(arguments, scope, error) : APMPRuntimeValue();
  }

 private:
  Block block_;
};

APMPNativeFunctionValue* makeNative(APMPObjectManager& manager, std::u16string name, NativeBlock::Block block) {
  return manager.adopt(new NativeBlock(std::move(name), std::move(block)));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Modules.

void APMPDynamicProvider::setModuleCreator(APMPModuleCreator creator, const std::string& name) {
  if (creator) {
    creators_[name] = std::move(creator);
  } else {
    creators_.erase(name);
  }
}

APMPRuntimeValue APMPDynamicProvider::moduleForName(const std::string& name, APMPObjectManager& manager,
                                                    APMPError& error) {
  auto it = creators_.find(name);
  if (it == creators_.end()) return {};
  std::optional<APMPRuntimeValue> module = it->second(manager);
  if (!module) {
    error.set(APMPErrorCodeModuleCreationFailed);
    return {};
  }
  return *module;
}

APMPRequire::APMPRequire(APMPDynamicProvider* provider) : APMPNativeFunctionValue(u"require"), provider_(provider) {}

APMPRuntimeValue APMPRequire::invokeWithArguments(const APMPRuntimeValueList& arguments, APMPScope* scope,
                                                  APMPError& error) {
  if (!APMPCheckArgumentCount(arguments, 1, error)) return {};
  APMPRuntimeValueList values = APMPEvaluateArguments(arguments, scope, error);
  if (error) return {};
  APMPObjectManager& m = *scope->objectManager();
  std::u16string name = APMPStringValueOrError(values[0], m, error);
  if (error) return {};
  if (const APMPRuntimeValue* cached = modules_.find(name)) return *cached;
  APMPRuntimeValue module = provider_->moduleForName(u8(name), m, error);
  if (error) return {};
  modules_.setValue(module, name);
  return module;
}

void APMPRequire::markChildren(std::vector<APMPHeapObject*>& worklist) {
  APMPNativeFunctionValue::markChildren(worklist);
  modules_.forEach([&](const std::u16string&, const APMPRuntimeValue& v) { APMPPushForMarking(v, worklist); });
}

void APMPRequire::clearContents() {
  APMPNativeFunctionValue::clearContents();
  modules_.clear();
}

APMPNativeFunctionValue* APMPMakeRuntimePlatform(APMPObjectManager& manager) {
  APMPNativeFunctionValue* platform = makeNative(manager, u"internal.platform", nullptr);
  platform->setValue(
      APMPRuntimeValue(makeNative(manager, u"getVersion",
                                  [](const APMPRuntimeValueList&, APMPScope*, APMPError&) {
                                    return APMPRuntimeValue::number(static_cast<double>(APMPRuntime::runtimeVersion()));
                                  })),
      u"getVersion");
  return platform;
}

namespace {

APMPRuntimeValue logLine(const std::shared_ptr<APMPLoggerDelegate>& logger, bool silent, bool monitored,
                         const APMPRuntimeValueList& arguments, APMPScope* scope, APMPError& error) {
  if (!APMPCheckMinimumArgumentCount(arguments, 1, error)) return {};
  APMPRuntimeValueList values = APMPEvaluateArguments(arguments, scope, error);
  if (error) return {};
  APMPObjectManager& m = *scope->objectManager();
  int64_t level = 4;
  std::string message;
  std::vector<std::string> context;
  if (values.size() == 1) {
    message = u8(APMPStringValueOrError(values[0], m, error));
  } else {
    double d = APMPDoubleValueOrError(values[0], m, error);
    if (error) return {};
    level = APMPToInt64Saturating(d);
    message = u8(APMPStringValueOrError(values[1], m, error));
    for (size_t i = 2; i < values.size() && i < 5 && !error; ++i)
      context.push_back(u8(APMPStringValueOrError(values[i], m, error)));
  }
  if (error) return {};
  if (logger) logger->logWithLevel(level, message, context, silent, monitored);
  return {};
}

APMPRuntimeValue makeLog(APMPObjectManager& manager, std::shared_ptr<APMPLoggerDelegate> logger, bool silent,
                         bool monitored) {
  return APMPRuntimeValue(makeNative(
      manager, u"log",
      [logger, silent, monitored](const APMPRuntimeValueList& arguments, APMPScope* scope, APMPError& error) {
        return logLine(logger, silent, monitored, arguments, scope, error);
      }));
}

}  // namespace

APMPNativeFunctionValue* APMPMakeMessageLogger(APMPObjectManager& manager, std::shared_ptr<APMPLoggerDelegate> logger) {
  APMPNativeFunctionValue* module = makeNative(manager, u"internal.logger", nullptr);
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
  APMPNativeFunctionValue* store = makeNative(
      manager, u16(functionName), [](const APMPRuntimeValueList& arguments, APMPScope* scope, APMPError& error) {
        APMPEvaluateArguments(arguments, scope, error);
        return APMPRuntimeValue();
      });
  store->setValue(
      APMPRuntimeValue(makeNative(manager, u"getValue",
                                  [block](const APMPRuntimeValueList& arguments, APMPScope* scope, APMPError& error) {
                                    if (!APMPCheckArgumentCount(arguments, 2, error)) return APMPRuntimeValue();
                                    APMPRuntimeValueList values = APMPEvaluateArguments(arguments, scope, error);
                                    if (error) return APMPRuntimeValue();
                                    APMPObjectManager& m = *scope->objectManager();
                                    std::u16string key = APMPStringValueOrError(values[0], m, error);
                                    if (error) return APMPRuntimeValue();
                                    std::optional<std::string> text = block ? block(u8(key)) : std::nullopt;
                                    if (!text) return values[1];
                                    return m.makeString(u16(*text), error);
                                  })),
      u"getValue");
  return store;
}

APMPNativeFunctionValue* APMPMakeObjectProvider(APMPObjectManager& manager, const std::string& functionName,
                                                APMPObjectProviderBlock block) {
  return makeNative(
      manager, u16(functionName), [block](const APMPRuntimeValueList&, APMPScope* scope, APMPError& error) {
        platform::Object::Dictionary dictionary = block ? block() : platform::Object::Dictionary();
        return APMPHostConversion::runtimeValueFromObject(platform::Object(std::move(dictionary)), scope, error);
      });
}

int64_t APMPixieLogger::monitorLevel(int64_t scriptLevel, bool silent, bool monitored) {
  switch (scriptLevel) {
    case 2:
      return 8;
    case 3:
      return 7;
    case 5:
      return silent ? 5 : (monitored ? 4 : 3);
    case 6:
      return silent ? 2 : (monitored ? 1 : 0);
    default:
      return 6;
  }
}

void APMPixieLogger::logWithLevel(int64_t level, const std::string& message, const std::vector<std::string>& context,
                                  bool silent, bool monitored) {
  std::shared_ptr<APMMonitor> monitor = APMMonitor::sharedMonitor();
  if (!monitor) return;
  platform::Array contexts;
  for (const auto& c : context) contexts.push_back(platform::Object(c));
  monitor->logWithLevel(monitorLevel(level, silent, monitored), kMessageCode, message, contexts);
}

// ---------------------------------------------------------------------------------------------
// Host conversions.

namespace {

APMPRuntimeValue fromObject(const platform::Object& object, APMPScope* scope, int depth, APMPError& error) {
  if (depth > APMPHostConversion::kMaxDepth) {
    error.set(APMPErrorCodeUnsupportedHostObject);
    return {};
  }
  APMPObjectManager* m = scope->objectManager();
  switch (object.kind()) {
    case platform::Object::Kind::kNull:
      return APMPRuntimeValue::null();
    case platform::Object::Kind::kString:
      if (!m->countWork(static_cast<int64_t>(object.asString()->size()), error)) return {};
      return m->makeString(u16(*object.asString()), error);
    case platform::Object::Kind::kNumber: {
      const platform::Number* n = object.asNumber();
      if (n->isBoolean()) return APMPRuntimeValue::boolean(n->boolValue());
      return APMPRuntimeValue::number(n->doubleValue());
    }
    case platform::Object::Kind::kDictionary: {
      APMPRuntimeValue map = m->makeMap();
      for (const auto& [key, value] : *object.asDictionary()) {
        if (!m->countWork(1 + static_cast<int64_t>(key.size()), error)) return {};
        APMPRuntimeValue v = fromObject(value, scope, depth + 1, error);
        if (error) return {};
        map.asMap()->setValue(v, u16(key));
      }
      return map;
    }
    case platform::Object::Kind::kArray: {
      APMPRuntimeValueList elements;
      for (const auto& value : *object.asArray()) {
        if (!m->countWork(1, error)) return {};
        elements.push_back(fromObject(value, scope, depth + 1, error));
        if (error) return {};
      }
      return m->makeArray(std::move(elements), error);
    }
    default:
      error.set(APMPErrorCodeUnsupportedHostObject);
      return {};
  }
}

std::optional<platform::Object> toObject(const APMPRuntimeValue& value, int depth, std::vector<const void*>& inProgress,
                                         APMPObjectManager& m, APMPError& error);

platform::Object::Dictionary toDictionary(const APMPRuntimeValue& map, int depth, std::vector<const void*>& inProgress,
                                          APMPObjectManager& m, APMPError& error) {
  platform::Object::Dictionary out;
  const APMPPropertyMap& properties = static_cast<APMPObjectValue*>(map.object())->properties();
  std::vector<std::pair<std::u16string, APMPRuntimeValue>> entries;
  properties.forEach([&](const std::u16string& name, const APMPRuntimeValue& v) { entries.emplace_back(name, v); });
  for (const auto& [name, v] : entries) {
    if (!m.countWork(1 + 2 * static_cast<int64_t>(name.size()), error)) return out;
    std::optional<platform::Object> o = toObject(v, depth + 1, inProgress, m, error);
    if (error) return out;
    if (o) out[u8(name)] = std::move(*o);
  }
  return out;
}

std::optional<platform::Object> toObject(const APMPRuntimeValue& value, int depth, std::vector<const void*>& inProgress,
                                         APMPObjectManager& m, APMPError& error) {
  if (value.isNull()) return std::nullopt;
  if (value.isUndefined()) return platform::Object(std::string());
  if (value.isMap() || value.isArray()) {
    if (depth > APMPHostConversion::kMaxDepth ||
        std::find(inProgress.begin(), inProgress.end(), value.object()) != inProgress.end()) {
      error.set(APMPErrorCodeUnsupportedHostObject);
      return std::nullopt;
    }
    inProgress.push_back(value.object());
    std::optional<platform::Object> result;
    if (value.isMap()) {
      result = platform::Object(toDictionary(value, depth, inProgress, m, error));
    } else {
      platform::Object::Array list;
      for (const APMPRuntimeValue& element : value.asArray()->allElements()) {
        if (!m.countWork(1, error)) break;
        std::optional<platform::Object> o = toObject(element, depth + 1, inProgress, m, error);
        if (error) break;
        if (o) list.push_back(std::move(*o));
      }
      result = platform::Object(std::move(list));
    }
    inProgress.pop_back();
    return result;
  }
  double d = APMPDoubleValueOrError(value, m, error);
  if (error) return std::nullopt;
  if (!std::isnan(d)) return platform::Object::number(d);
  APMPRuntimeValue text = APMPToStringValue(value, m, error);
  if (error || !m.countWork(2 * static_cast<int64_t>(APMPTextOf(text).size()), error)) return std::nullopt;
  // Lone surrogates leave the runtime as U+FFFD.
  return platform::Object(u8(APMPTextOf(text)));
}

}  // namespace

APMPRuntimeValue APMPHostConversion::runtimeValueFromObject(const std::optional<platform::Object>& object,
                                                            APMPScope* scope, APMPError& error) {
  if (!object) return APMPRuntimeValue::null();
  return fromObject(*object, scope, 0, error);
}

std::optional<platform::Object> APMPHostConversion::objectFromRuntimeValue(const APMPRuntimeValue& value,
                                                                           APMPObjectManager& m, APMPError& error) {
  std::vector<const void*> inProgress;
  return toObject(value, 0, inProgress, m, error);
}

platform::Object::Dictionary APMPHostConversion::dictionaryFromMapValue(const APMPRuntimeValue& map,
                                                                        APMPObjectManager& m, APMPError& error) {
  if (!map.isMap()) return {};
  std::vector<const void*> inProgress{map.object()};
  return toDictionary(map, 0, inProgress, m, error);
}

// ---------------------------------------------------------------------------------------------
// The runtime.

APMPRuntime::APMPRuntime(APMPRuntimeLimits limits) : manager_(limits) {
  initialScope_ = APMPRef<APMPScope>(new APMPScope(nullptr));
  initialScope_->setObjectManager(&manager_);
  globalScope_ = initialScope_->createChildScope();
  manager_.addRoot(initialScope_.get());
  manager_.addRoot(globalScope_.get());
  require_ = APMPRef<APMPRequire>(manager_.adopt(new APMPRequire(&provider_)));
  // The module cache stays reachable even when a script rebinds "require".
  manager_.addRoot(require_.get());
  globalScope_->setValue(APMPRuntimeValue(require_.get()), u"require");
  provider_.setModuleCreator(
      [](APMPObjectManager& manager) -> std::optional<APMPRuntimeValue> {
        return APMPRuntimeValue(APMPMakeRuntimePlatform(manager));
      },
      "internal.platform");
  resetInstructionCount();
}

APMPRuntime::~APMPRuntime() = default;

void APMPRuntime::setModuleCreator(APMPModuleCreator creator, const std::string& name) {
  provider_.setModuleCreator(std::move(creator), name);
}

APMPRuntimeValue APMPRuntime::executeStatements(const std::vector<std::shared_ptr<APMPBRuntimeEntity>>& entities,
                                                APMPError& error) {
  APMPRuntimeValue last;
  for (const auto& entity : entities) {
    APMPRuntimeValue statement = APMPRuntimeEntityConverter::runtimeValueFromRuntimeEntity(*entity, error);
    if (error) return {};
    last = APMPEvaluator::evaluateStatement(statement, globalScope_.get(), error);
    if (error) return {};
  }
  return last;
}

APMPRef<APMPScope> APMPRuntime::getRunScope() { return globalScope_->createChildScope(); }

void APMPRuntime::resetInstructionCount() {
  manager_.resetInstructionCount();
  manager_.resetWork();
}
