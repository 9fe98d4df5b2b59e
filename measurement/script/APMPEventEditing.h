// APMPEventEditing: what the engine sees of the script runtime. One instance per configuration
// that carries programs: loadProgram runs the program's top level and its activities, which
// register edit and create callbacks through require("internal.registerCallback"); handleEvent
// then runs the edit callbacks over a working copy of each event in ascending priority (a
// callback that fails or refuses has its changes undone) and the create callbacks, which may
// create further events through require("internal.eventLogger").
//
// handleEvent answers false with the error when a callback failed: the engine then stores its
// own unedited event and ignores the created ones. Limits per event: the evaluation budget
// (reset before each event), call depth, heap, and at most kMaxCreatedEvents created events (all
// error 18).
//
// Used only from the engine's worker queue; nothing here locks.
#ifndef MEASUREMENT_SCRIPT_APMPEVENTEDITING_H_
#define MEASUREMENT_SCRIPT_APMPEVENTEDITING_H_

#include <memory>
#include <string>

#include "measurement/script/APMPEditingCallbackHandler.h"
#include "measurement/script/APMPError.h"
#include "measurement/script/APMPEvent.h"
#include "measurement/script/APMPEventContext.h"
#include "measurement/script/APMPEventEditingErrorCode.h"
#include "measurement/script/APMPRuntime.h"
#include "measurement/script/APMPRuntimeValue.h"
#include "platform/foundation/error.h"

class APMPBProgram;
class APMPBVekActivity;

class APMPEventEditing {
 public:
  APMPEventEditing();
  explicit APMPEventEditing(std::unique_ptr<APMPRuntime> runtime);
  ~APMPEventEditing();
  APMPEventEditing(const APMPEventEditing&) = delete;
  APMPEventEditing& operator=(const APMPEventEditing&) = delete;

  void setModuleCreator(APMPModuleCreator creator, const std::string& name);
  // Runs the top level, then each activity; then collects garbage. False with the error on failure.
  bool loadProgram(const APMPBProgram& program, platform::Error* error);
  bool loadActivityData(const APMPBVekActivity& activity, platform::Error* error);
  bool registerRuleWithName(const std::string& ruleName, const APMPRuntimeValue& rule, platform::Error* error);

  // True when the event was changed or events were created; false with the error when a
  // callback failed (or false without error when nothing changed).
  bool handleEvent(const APMPEvent& event, platform::Error* error);
  bool hasEdits() const;
  bool hasCreatedEvents() const { return !context_.eventsToLog().empty(); }
  const APMPEventContext& eventContext() const { return context_; }
  APMPRuntime& runtime() { return *runtime_; }
  const APMPEditingCallbackHandler& callbackHandler() const { return handler_; }

 private:
  bool loadActivityData(const APMPBVekActivity& activity, APMPError& error);
  bool registerRule(const std::string& ruleName, const APMPRuntimeValue& rule, APMPError& error);

  APMPEventContext context_;
  APMPEditingCallbackHandler handler_;
  std::unique_ptr<APMPRuntime> runtime_;
};

// The script error as a platform error (domain and code).
platform::Error APMPPlatformError(const APMPError& error);

#endif  // MEASUREMENT_SCRIPT_APMPEVENTEDITING_H_
