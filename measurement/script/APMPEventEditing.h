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

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "measurement/script/APMPEvent.h"
#include "measurement/script/APMPRuntime.h"
#include "platform/foundation/error.h"

class APMPBProgram;
class APMPBVekActivity;

enum APMPEventEditingErrorCode : int {
  APMPEventEditingErrorCodeMissingType = 2,
  APMPEventEditingErrorCodeInvalidType = 3,
  APMPEventEditingErrorCodeTooManyCallbacks = 4,
  APMPEventEditingErrorCodeControlValueAtTopLevel = 5,
  APMPEventEditingErrorCodeActivityDataNotMap = 6,
  APMPEventEditingErrorCodeRuleNotFunction = 7,
};

// The events of the current handleEvent: the input, the working copy and the created events.
class APMPEventContext {
 public:
  static constexpr size_t kMaxCreatedEvents = 100;

  APMPEventContext() = default;
  explicit APMPEventContext(const APMPEvent& event) { setInputEvent(event); }
  // Input = the event, output = a copy, created list emptied.
  void setInputEvent(const APMPEvent& event);
  const APMPEvent& inputEvent() const { return inputEvent_; }
  const APMPEvent& outputEvent() const { return outputEvent_; }
  APMPEvent& mutableOutputEvent() { return outputEvent_; }
  void setOutputEvent(const APMPEvent& event) { outputEvent_ = event; }
  const std::vector<APMPEvent>& eventsToLog() const { return loggedEvents_; }
  // Normalises each parameter against the input event's parameter of that name and appends a new
  // event. Fails with error 18 past kMaxCreatedEvents.
  bool logEventWithName(const std::string& name, double timestamp, const APMPEvent::Parameters& parameters,
                        APMPError& error);

 private:
  APMPEvent inputEvent_;
  APMPEvent outputEvent_;
  std::vector<APMPEvent> loggedEvents_;
};

// The registered edit and create callbacks, by priority. A root of the garbage collector.
class APMPEditingCallbackHandler {
 public:
  static constexpr size_t kMaxCallbacks = 1000;
  static constexpr int64_t kDefaultPriority = 1000;

  // Editing errors 4 (too many) and 3 (type neither "edit" nor "create").
  bool registerWithPriority(int64_t priority, const APMPRuntimeValue& callback, const std::string& ruleType,
                            APMPError& error);
  // A taken priority becomes the table's largest plus one; nothing is ever replaced.
  static void addCallback(const APMPRuntimeValue& callback, std::map<int64_t, APMPRuntimeValue>& table,
                          int64_t priority);
  // Runs the edit callbacks, then the create callbacks, over a snapshot of the tables taken at the
  // start (callbacks registered meanwhile first run for the next event).
  bool triggerCallbacks(APMPScope* scope, APMPEventContext& context, APMPError& error);
  // The callback's answer: 2 when it failed, ToInt32 of a number result, else -1.
  static int32_t invokeCallback(APMPScope* scope, const APMPRuntimeValue& function,
                                const APMPRuntimeValue& eventHandler, APMPError& error);
  void mark(std::vector<APMPHeapObject*>& worklist) const;

  const std::map<int64_t, APMPRuntimeValue>& editCallbacks() const { return edit_; }
  const std::map<int64_t, APMPRuntimeValue>& createCallbacks() const { return create_; }

 private:
  std::map<int64_t, APMPRuntimeValue> edit_;
  std::map<int64_t, APMPRuntimeValue> create_;
};

// The one argument every callback receives: getEventName, getParamValue, getParams,
// getTimestamp, setEventName and setParamValue over the context's output event.
class APMPEventNativeFunctions final : public APMPMapValue {
 public:
  explicit APMPEventNativeFunctions(APMPEventContext* context) : context_(context) {}
  APMPRuntimeValue applyWithName(std::u16string_view name, const APMPRuntimeValueList& arguments, APMPScope* scope,
                                 APMPError& error) override;

 private:
  APMPEventContext* context_;
};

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
