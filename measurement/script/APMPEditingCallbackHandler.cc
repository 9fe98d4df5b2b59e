/*
 * Keeps edit and create callbacks in two maps ordered by priority. Registration checks the
 * combined limit before the rule type. Triggering copies both tables, runs each edit callback
 * against a snapshot of the output event and restores the snapshot when the callback fails or
 * returns no number. The create callbacks then run without any rollback. mark keeps every stored
 * callback alive for the collector.
 */
#include "measurement/script/APMPEditingCallbackHandler.h"

#include <map>
#include <string>
#include <vector>

#include "measurement/script/APMPError.h"
#include "measurement/script/APMPEvent.h"
#include "measurement/script/APMPEventContext.h"
#include "measurement/script/APMPEventEditingErrorCode.h"
#include "measurement/script/APMPEventNativeFunctions.h"
#include "measurement/script/APMPFunctionValue.h"
#include "measurement/script/APMPObjectManager.h"
#include "measurement/script/APMPRuntimeValue.h"
#include "measurement/script/APMPScope.h"

bool APMPEditingCallbackHandler::registerWithPriority(int64_t priority, const APMPRuntimeValue& callback,
                                                      const std::string& ruleType, APMPError& error) {
  // The limit counts both tables together, and it is checked before the type, so a full handler
  // reports too many callbacks even for an unknown type.
  if (edit_.size() + create_.size() >= kMaxCallbacks) {
    APMPSetEditingError(error, APMPEventEditingErrorCodeTooManyCallbacks);
    return false;
  }
  if (ruleType == "create") {
    addCallback(callback, create_, priority);
  } else if (ruleType == "edit") {
    addCallback(callback, edit_, priority);
  } else {
    APMPSetEditingError(error, APMPEventEditingErrorCodeInvalidType);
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
  // An error always yields 2, whatever the callback returned.
  if (error) return 2;
  if (r.isNumber()) return APMPToInt32(r.numberPayload());
  return -1;
}

bool APMPEditingCallbackHandler::triggerCallbacks(APMPScope* scope, APMPEventContext& context, APMPError& error) {
  APMPObjectManager* m = scope->objectManager();
  // One native-functions object wraps the context, and every callback in this run receives it.
  APMPRuntimeValue eventFunctions(m->adopt(new APMPEventNativeFunctions(&context)));
  std::vector<APMPRuntimeValue> edits, creates;
  // The values are copied out before any call, because a callback that registers another callback
  // would change the maps during the loop.
  for (const auto& [p, f] : edit_) edits.push_back(f);
  for (const auto& [p, f] : create_) creates.push_back(f);
  for (const APMPRuntimeValue& f : edits) {
    APMPEvent snapshot = context.outputEvent();
    int32_t answer = invokeCallback(scope, f, eventFunctions, error);
    if (error) {
      context.setOutputEvent(snapshot);
      return false;
    }
    // Only a numeric answer other than 2 keeps the callback's edits. A failure aborts the whole
    // run after restoring the snapshot.
    if (answer == 2 || answer == -1) context.setOutputEvent(snapshot);
  }
  for (const APMPRuntimeValue& f : creates) {
    // The answers of create callbacks are ignored, and the output event is not restored for them.
    invokeCallback(scope, f, eventFunctions, error);
    if (error) return false;
  }
  return true;
}

void APMPEditingCallbackHandler::mark(std::vector<APMPHeapObject*>& worklist) const {
  for (const auto& [p, f] : edit_) APMPPushForMarking(f, worklist);
  for (const auto& [p, f] : create_) APMPPushForMarking(f, worklist);
}
