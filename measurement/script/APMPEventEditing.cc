#include "measurement/script/APMPEventEditing.h"

#include <cmath>

#include "measurement/messages/APMPBProgram.h"
#include "measurement/messages/APMPBRuntimeEntity.h"
#include "measurement/messages/APMPBVekActivities.h"
#include "measurement/messages/APMPBVekActivity.h"
#include "nano/NANOAccessors.h"
#include "platform/foundation/utf8.h"

#include "measurement/script/APMPDynamicProvider.h"
#include "measurement/script/APMPEditingCallbackHandler.h"
#include "measurement/script/APMPError.h"
#include "measurement/script/APMPEvaluator.h"
#include "measurement/script/APMPEvent.h"
#include "measurement/script/APMPEventContext.h"
#include "measurement/script/APMPEventEditingErrorCode.h"
#include "measurement/script/APMPEventNativeFunctions.h"
#include "measurement/script/APMPFunctionValue.h"
#include "measurement/script/APMPHeapObject.h"
#include "measurement/script/APMPHostConversion.h"
#include "measurement/script/APMPMapValue.h"
#include "measurement/script/APMPNativeFunctionValue.h"
#include "measurement/script/APMPObjectManager.h"
#include "measurement/script/APMPRef.h"
#include "measurement/script/APMPRuntime.h"
#include "measurement/script/APMPRuntimeValue.h"
#include "measurement/script/APMPScope.h"

namespace {

std::u16string u16(std::string_view s) { return platform::utf8ToUTF16(s); }
std::string u8(std::u16string_view s) { return platform::utf16ToUTF8(s); }

void setEditingError(APMPError& error, int code) { error.set(kAPMPEventEditingErrorDomain, code); }

// require("internal.registerCallback")(any, callback, {type, priority}).
class APMPRegisterCallbackNativeFunctionValue final : public APMPNativeFunctionValue {
 public:
  explicit APMPRegisterCallbackNativeFunctionValue(APMPEditingCallbackHandler* handler)
      : APMPNativeFunctionValue(u"internal.registerCallback"), handler_(handler) {}

  APMPRuntimeValue invokeWithArguments(const APMPRuntimeValueList& arguments, APMPScope* scope,
                                       APMPError& error) override {
    if (!APMPCheckArgumentCount(arguments, 3, error)) return {};
    APMPRuntimeValueList values = APMPEvaluateArguments(arguments, scope, error);
    if (error) return {};
    APMPMapValue* options = values[2].asMap();
    if (!values[1].isFunction() || !options) {
      error.set(APMPErrorCodeArgumentType);
      return {};
    }
    if (!options->hasProperty(u"type")) {
      setEditingError(error, APMPEventEditingErrorCodeMissingType);
      return {};
    }
    APMPObjectManager& m = *scope->objectManager();
    std::u16string type = APMPStringValueOrError(options->valueForProperty(u"type"), m, error);
    if (error) return {};
    int64_t priority = APMPEditingCallbackHandler::kDefaultPriority;
    if (options->hasProperty(u"priority")) {
      double d = APMPDoubleValueOrError(options->valueForProperty(u"priority"), m, error);
      if (error) return {};
      priority = APMPToInt32(d);
    }
    handler_->registerWithPriority(priority, values[1], u8(type), error);
    return {};
  }

 private:
  APMPEditingCallbackHandler* handler_;
};

// require("internal.eventLogger")(name, timestamp, parameters).
class APMPEventLogger final : public APMPNativeFunctionValue {
 public:
  explicit APMPEventLogger(APMPEventContext* context)
      : APMPNativeFunctionValue(u"internal.eventLogger"), context_(context) {}

  APMPRuntimeValue invokeWithArguments(const APMPRuntimeValueList& arguments, APMPScope* scope,
                                       APMPError& error) override {
    if (!APMPCheckArgumentCount(arguments, 3, error)) return {};
    APMPRuntimeValueList values = APMPEvaluateArguments(arguments, scope, error);
    if (error) return {};
    APMPObjectManager& m = *scope->objectManager();
    std::u16string name = APMPStringValueOrError(values[0], m, error);
    if (error) return {};
    double seconds = APMPDoubleValueOrError(values[1], m, error);
    if (error) return {};
    double timestamp = static_cast<double>(APMPToInt64Saturating(APMPToInteger(seconds)));
    if (!values[2].isMap()) {
      error.set(APMPErrorCodeArgumentType);
      return {};
    }
    APMPEvent::Parameters parameters = APMPHostConversion::dictionaryFromMapValue(values[2], m, error);
    if (error) return {};
    context_->logEventWithName(u8(name), timestamp, parameters, error);
    return {};
  }

 private:
  APMPEventContext* context_;
};

}  // namespace

platform::Error APMPPlatformError(const APMPError& error) {
  platform::Object::Dictionary userInfo;
  if (!error.message.empty()) userInfo[platform::kDebugDescriptionKey] = platform::Object(error.message);
  return platform::Error(error.domain, error.code, std::move(userInfo));
}

// ---------------------------------------------------------------------------------------------
// Context.

void APMPEventContext::setInputEvent(const APMPEvent& event) {
  inputEvent_ = event;
  outputEvent_ = event;
  loggedEvents_.clear();
}

bool APMPEventContext::logEventWithName(const std::string& name, double timestamp,
                                        const APMPEvent::Parameters& parameters, APMPError& error) {
  if (loggedEvents_.size() >= kMaxCreatedEvents) {
    error.set(APMPErrorCodeInstructionLimit);
    return false;
  }
  APMPEvent::Parameters normalised;
  for (const auto& [key, value] : parameters) {
    normalised[key] = APMPNormalizeParameterValue(key, inputEvent_.parameterForName(key), value);
  }
  loggedEvents_.emplace_back(name, timestamp, std::move(normalised));
  return true;
}

// ---------------------------------------------------------------------------------------------
// Callbacks.

bool APMPEditingCallbackHandler::registerWithPriority(int64_t priority, const APMPRuntimeValue& callback,
                                                      const std::string& ruleType, APMPError& error) {
  if (edit_.size() + create_.size() >= kMaxCallbacks) {
    setEditingError(error, APMPEventEditingErrorCodeTooManyCallbacks);
    return false;
  }
  if (ruleType == "create") {
    addCallback(callback, create_, priority);
  } else if (ruleType == "edit") {
    addCallback(callback, edit_, priority);
  } else {
    setEditingError(error, APMPEventEditingErrorCodeInvalidType);
    return false;
  }
  return true;
}

void APMPEditingCallbackHandler::addCallback(const APMPRuntimeValue& callback,
                                             std::map<int64_t, APMPRuntimeValue>& table, int64_t priority) {
  // Priorities come from 32-bit values and at most kMaxCallbacks are added, so +1 cannot overflow.
  if (table.count(priority)) priority = table.rbegin()->first + 1;
  table.emplace(priority, callback);
}

int32_t APMPEditingCallbackHandler::invokeCallback(APMPScope* scope, const APMPRuntimeValue& function,
                                                   const APMPRuntimeValue& eventHandler, APMPError& error) {
  APMPRuntimeValue r = function.asFunction()->invokeWithArguments({eventHandler}, scope, error);
  if (error) return 2;
  if (r.isNumber()) return APMPToInt32(r.numberPayload());
  return -1;
}

bool APMPEditingCallbackHandler::triggerCallbacks(APMPScope* scope, APMPEventContext& context, APMPError& error) {
  APMPObjectManager* m = scope->objectManager();
  APMPRuntimeValue eventFunctions(m->adopt(new APMPEventNativeFunctions(&context)));
  std::vector<APMPRuntimeValue> edits, creates;
  for (const auto& [p, f] : edit_) edits.push_back(f);
  for (const auto& [p, f] : create_) creates.push_back(f);
  for (const APMPRuntimeValue& f : edits) {
    APMPEvent snapshot = context.outputEvent();
    int32_t answer = invokeCallback(scope, f, eventFunctions, error);
    if (error) {
      context.setOutputEvent(snapshot);
      return false;
    }
    if (answer == 2 || answer == -1) context.setOutputEvent(snapshot);
  }
  for (const APMPRuntimeValue& f : creates) {
    invokeCallback(scope, f, eventFunctions, error);
    if (error) return false;
  }
  return true;
}

void APMPEditingCallbackHandler::mark(std::vector<APMPHeapObject*>& worklist) const {
  for (const auto& [p, f] : edit_) APMPPushForMarking(f, worklist);
  for (const auto& [p, f] : create_) APMPPushForMarking(f, worklist);
}

// ---------------------------------------------------------------------------------------------
// The event object.

APMPRuntimeValue APMPEventNativeFunctions::applyWithName(std::u16string_view name,
                                                         const APMPRuntimeValueList& arguments, APMPScope* scope,
                                                         APMPError& error) {
  enum Method { kGetEventName, kGetParamValue, kGetParams, kGetTimestamp, kSetEventName, kSetParamValue, kNone };
  Method method = kNone;
  size_t count = 0;
  if (name == u"getEventName") {
    method = kGetEventName;
  } else if (name == u"getParamValue") {
    method = kGetParamValue;
    count = 1;
  } else if (name == u"getParams") {
    method = kGetParams;
  } else if (name == u"getTimestamp") {
    method = kGetTimestamp;
  } else if (name == u"setEventName") {
    method = kSetEventName;
    count = 1;
  } else if (name == u"setParamValue") {
    method = kSetParamValue;
    count = 2;
  }
  if (method == kNone) return APMPMapValue::applyWithName(name, arguments, scope, error);
  APMPRuntimeValueList values = APMPEvaluateArguments(arguments, scope, error);
  if (error) return {};
  if (!APMPCheckArgumentCount(values, count, error)) return {};
  APMPObjectManager* m = scope->objectManager();
  APMPEvent& event = context_->mutableOutputEvent();
  switch (method) {
    case kGetEventName:
      return m->makeString(u16(event.name()), error);
    case kGetParamValue: {
      std::u16string key = APMPStringValueOrError(values[0], *m, error);
      if (error) return {};
      const platform::Object* value = event.parameterForName(u8(key));
      if (!value) return APMPRuntimeValue::null();
      return APMPHostConversion::runtimeValueFromObject(*value, scope, error);
    }
    case kGetParams:
      return APMPHostConversion::runtimeValueFromObject(platform::Object(event.parameters()), scope, error);
    case kGetTimestamp:
      return APMPRuntimeValue::number(event.timestamp());
    case kSetEventName: {
      if (values[0].isNullOrUndefined()) {
        error.set(APMPErrorCodeArgumentType);
        return {};
      }
      APMPRuntimeValue text = APMPToStringValue(values[0], *m, error);
      if (error || !m->countWork(2 * static_cast<int64_t>(APMPTextOf(text).size()), error)) return {};
      event.setName(u8(APMPTextOf(text)));
      return text;
    }
    case kSetParamValue: {
      std::u16string key = APMPStringValueOrError(values[0], *m, error);
      if (error) return {};
      std::optional<platform::Object> value = APMPHostConversion::objectFromRuntimeValue(values[1], *m, error);
      if (error) return {};
      event.setParameter(value, u8(key));
      return values[1];
    }
    default:
      return {};
  }
}

// ---------------------------------------------------------------------------------------------
// The facade.

APMPEventEditing::APMPEventEditing() : APMPEventEditing(std::make_unique<APMPRuntime>()) {}

APMPEventEditing::APMPEventEditing(std::unique_ptr<APMPRuntime> runtime) : runtime_(std::move(runtime)) {
  runtime_->addGarbageCollectionRootMarker([this](std::vector<APMPHeapObject*>& worklist) { handler_.mark(worklist); });
  APMPEditingCallbackHandler* handler = &handler_;
  APMPEventContext* context = &context_;
  runtime_->setModuleCreator(
      [handler](APMPObjectManager& manager) -> std::optional<APMPRuntimeValue> {
        return APMPRuntimeValue(manager.adopt(new APMPRegisterCallbackNativeFunctionValue(handler)));
      },
      "internal.registerCallback");
  runtime_->setModuleCreator(
      [context](APMPObjectManager& manager) -> std::optional<APMPRuntimeValue> {
        return APMPRuntimeValue(manager.adopt(new APMPEventLogger(context)));
      },
      "internal.eventLogger");
}

APMPEventEditing::~APMPEventEditing() = default;

void APMPEventEditing::setModuleCreator(APMPModuleCreator creator, const std::string& name) {
  runtime_->setModuleCreator(std::move(creator), name);
}

bool APMPEventEditing::loadProgram(const APMPBProgram& program, platform::Error* error) {
  APMPError e;
  auto instructions = NANOGetArray<std::shared_ptr<APMPBRuntimeEntity>>(program, APMPBProgram::kInstructions);
  APMPRuntimeValue last = runtime_->executeStatements(instructions, e);
  if (!e && last.isControl()) setEditingError(e, APMPEventEditingErrorCodeControlValueAtTopLevel);
  if (!e) {
    if (auto activities = NANOGetMessage<APMPBVekActivities>(program, APMPBProgram::kVekActivities)) {
      for (const auto& activity :
           NANOGetArray<std::shared_ptr<APMPBVekActivity>>(activities, APMPBVekActivities::kActivities)) {
        if (!loadActivityData(*activity, e)) break;
      }
    }
  }
  if (!e) runtime_->collectGarbage();
  if (e) {
    platform::setError(error, APMPPlatformError(e));
    return false;
  }
  return true;
}

bool APMPEventEditing::loadActivityData(const APMPBVekActivity& activity, platform::Error* error) {
  APMPError e;
  if (loadActivityData(activity, e)) return true;
  platform::setError(error, APMPPlatformError(e));
  return false;
}

bool APMPEventEditing::loadActivityData(const APMPBVekActivity& activity, APMPError& error) {
  std::string ruleName = NANOGetString(activity, APMPBVekActivity::kName).value_or("");
  for (const auto& entity : NANOGetArray<std::shared_ptr<APMPBRuntimeEntity>>(activity, APMPBVekActivity::kData)) {
    APMPRuntimeValue data = runtime_->executeStatements({entity}, error);
    if (error) return false;
    if (!data.isMap()) {
      setEditingError(error, APMPEventEditingErrorCodeActivityDataNotMap);
      return false;
    }
    if (!registerRule(ruleName, data, error)) return false;
  }
  return true;
}

bool APMPEventEditing::registerRuleWithName(const std::string& ruleName, const APMPRuntimeValue& rule,
                                            platform::Error* error) {
  APMPError e;
  if (registerRule(ruleName, rule, e)) return true;
  platform::setError(error, APMPPlatformError(e));
  return false;
}

bool APMPEventEditing::registerRule(const std::string& ruleName, const APMPRuntimeValue& rule, APMPError& error) {
  APMPRef<APMPScope> scope = runtime_->getRunScope();
  APMPRuntimeValue function = scope->valueForName(u16(ruleName));
  if (!function.isFunction()) {
    setEditingError(error, APMPEventEditingErrorCodeRuleNotFunction);
    return false;
  }
  function.asFunction()->invokeWithEvaluatedArguments({rule}, error);
  return !error;
}

bool APMPEventEditing::handleEvent(const APMPEvent& event, platform::Error* error) {
  context_.setInputEvent(event);
  runtime_->resetInstructionCount();
  APMPError e;
  {
    APMPRef<APMPScope> scope = runtime_->getRunScope();
    handler_.triggerCallbacks(scope.get(), context_, e);
  }
  runtime_->collectGarbage();
  if (e) {
    platform::setError(error, APMPPlatformError(e));
    return false;
  }
  return hasEdits() || hasCreatedEvents();
}

bool APMPEventEditing::hasEdits() const { return !context_.outputEvent().isEqualToEvent(context_.inputEvent()); }
