/*
 * Builds an APMPEventEditing around one runtime, one callback handler and one event context, and
 * exposes the handler and the context to scripts as the modules "internal.registerCallback" and
 * "internal.eventLogger". loadProgram executes the top-level instructions and then each activity's
 * data entities, handing every data map to the scope function named by the activity. handleEvent
 * resets the context and the instruction count, triggers the registered callbacks against the run
 * scope, collects garbage and reports whether anything changed. The private overloads fill an
 * APMPError, and the public ones turn it into a platform::Error.
 */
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
#include "measurement/script/APMPEventLogger.h"
#include "measurement/script/APMPRegisterCallbackNativeFunctionValue.h"

namespace {

// Scope lookups take UTF-16 names, so rule names are converted first.
std::u16string u16(std::string_view s) { return platform::utf8ToUTF16(s); }

}  // namespace

// The script message goes into userInfo only when it is non-empty; domain and code are always
// copied.
platform::Error APMPPlatformError(const APMPError& error) {
  platform::Object::Dictionary userInfo;
  if (!error.message.empty()) userInfo[platform::kDebugDescriptionKey] = platform::Object(error.message);
  return platform::Error(error.domain, error.code, std::move(userInfo));
}

APMPEventEditing::APMPEventEditing() : APMPEventEditing(std::make_unique<APMPRuntime>()) {}

APMPEventEditing::APMPEventEditing(std::unique_ptr<APMPRuntime> runtime) : runtime_(std::move(runtime)) {
  // Callbacks held by handler_ live outside the script heap, so this marker reports them to each
  // collection; without it collectGarbage could free registered functions.
  runtime_->addGarbageCollectionRootMarker([this](std::vector<APMPHeapObject*>& worklist) { handler_.mark(worklist); });
  // The module lambdas capture raw pointers to members. runtime_ is declared last and so destroyed
  // first, before handler_ and context_ are destroyed.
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
  // One error value runs through all steps, and each step is skipped once it is set.
  APMPError e;
  auto instructions = NANOGetArray<std::shared_ptr<APMPBRuntimeEntity>>(program, APMPBProgram::kInstructions);
  APMPRuntimeValue last = runtime_->executeStatements(instructions, e);
  // A control value left over at top level, such as the one from a top-level return, fails the
  // load even though execution itself succeeded.
  if (!e && last.isControl()) APMPSetEditingError(e, APMPEventEditingErrorCodeControlValueAtTopLevel);
  if (!e) {
    if (auto activities = NANOGetMessage<APMPBVekActivities>(program, APMPBProgram::kVekActivities)) {
      for (const auto& activity :
           NANOGetArray<std::shared_ptr<APMPBVekActivity>>(activities, APMPBVekActivities::kActivities)) {
        // Stops at the first activity that fails, leaving e set.
        if (!loadActivityData(*activity, e)) break;
      }
    }
  }
  // Garbage is collected only after a successful load.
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
  // A missing name is not rejected here; the lookup in registerRule then decides.
  std::string ruleName = NANOGetString(activity, APMPBVekActivity::kName).value_or("");
  for (const auto& entity : NANOGetArray<std::shared_ptr<APMPBRuntimeEntity>>(activity, APMPBVekActivity::kData)) {
    // Each data entity is executed on its own, and the result must be a map before it is passed to
    // the rule.
    APMPRuntimeValue data = runtime_->executeStatements({entity}, error);
    if (error) return false;
    if (!data.isMap()) {
      APMPSetEditingError(error, APMPEventEditingErrorCodeActivityDataNotMap);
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
  // The rule is looked up in the run scope, so it must be a function defined by the loaded
  // program.
  APMPRef<APMPScope> scope = runtime_->getRunScope();
  APMPRuntimeValue function = scope->valueForName(u16(ruleName));
  if (!function.isFunction()) {
    APMPSetEditingError(error, APMPEventEditingErrorCodeRuleNotFunction);
    return false;
  }
  // The function's return value is discarded; only the error decides success.
  function.asFunction()->invokeWithEvaluatedArguments({rule}, error);
  return !error;
}

bool APMPEventEditing::handleEvent(const APMPEvent& event, platform::Error* error) {
  // The context is reset before the budget is reset and the callbacks run, so the previous event's
  // output and created events never leak into this one.
  context_.setInputEvent(event);
  // Every event starts with a fresh instruction budget, so a failed event does not starve the
  // next.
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
  // With no error, false means the output equals the input and nothing was created.
  return hasEdits() || hasCreatedEvents();
}

// Uses APMPEvent equality, under which integer 1 and floating 1.0 differ (see the Equality test).
bool APMPEventEditing::hasEdits() const { return !context_.outputEvent().isEqualToEvent(context_.inputEvent()); }
