// APMConditionalUserPropertyController: user properties that sibling libraries ask the engine to
// set when an event of a given name comes within a trigger timeout (or at once), and to remove
// after a time to live. One process-wide controller; its state is the conditional_properties table
// of the engine's database, used on the worker queue.
//
// A stored property is pending (waiting for its trigger event since its creation time) or active
// (its user property holds the value since its triggered time). Every event the pipeline writes
// is handed to processEventOnWorkerQueue, which in one transaction removes the pending properties
// whose trigger timeout has passed, removes the active ones whose time to live has passed (with
// their user properties), and activates the pending ones that wait for the event's name. Nothing
// runs on a timer: time-outs and expiries are found when an event is processed. Each transition
// may log an event the requester supplied (triggered, timed out, expired); events are written
// only after the transaction that made them has committed.
//
// Threads. set, clear and the query may be called from any thread: set and clear only check,
// copy and post to the worker queue. The query waits (bounded) for the worker queue; its answer
// lives in state shared with the posted block, so an answer that comes after the caller gave up
// goes nowhere harmful. Called on the worker queue itself it answers at once (it would wait for
// itself). The OnWorkerQueue methods and the three steps run on the worker queue only. The
// controller holds no state and no lock of its own.
#ifndef MEASUREMENT_ENGINE_APMCONDITIONALUSERPROPERTYCONTROLLER_H_
#define MEASUREMENT_ENGINE_APMCONDITIONALUSERPROPERTYCONTROLLER_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class APMConditionalUserProperty;
class APMEvent;

// Message codes of the controller (levels in the .cc).
enum APMConditionalUserPropertyControllerMessageCode : int64_t {
  kAPMCUPCodeNilEventToProcess = 10000,
  kAPMCUPCodeFetchTimedOutFailed = 10001,
  kAPMCUPCodeTimedOut = 10002,
  kAPMCUPCodeDeleteTimedOutFailed = 10003,
  kAPMCUPCodeFetchExpiredFailed = 10004,
  kAPMCUPCodeExpired = 10005,
  kAPMCUPCodeDeleteExpiredUserPropertyFailed = 10006,
  kAPMCUPCodeDeleteExpiredFailed = 10007,
  kAPMCUPCodeFetchTriggeredFailed = 10008,
  kAPMCUPCodeTriggeredUserPropertyFailed = 10009,
  kAPMCUPCodeTriggeredUserPropertyUpdated = 10010,
  kAPMCUPCodeTriggeredUpdateFailed = 10011,
  kAPMCUPCodeInvalidTriggerTimeout = 11000,
  kAPMCUPCodeInvalidTimeToLive = 11001,
  kAPMCUPCodeNilProperty = 11002,
  kAPMCUPCodeQueryDisabled = 11005,
  kAPMCUPCodeQueryFailed = 11006,
  kAPMCUPCodeSetDisabled = 11007,
  kAPMCUPCodeNilPropertyOnWorkerQueue = 11008,
  kAPMCUPCodeSetQueryFailed = 11009,
  kAPMCUPCodeDifferentOrigin = 11010,
  kAPMCUPCodeSetUserPropertyFailed = 11011,
  kAPMCUPCodeSetUserPropertyUpdated = 11012,
  kAPMCUPCodeAdded = 11013,
  kAPMCUPCodeInsertFailed = 11014,
  kAPMCUPCodeRemoveDisabled = 11015,
  kAPMCUPCodeNilRemoveOnWorkerQueue = 11016,
  kAPMCUPCodeRemoveQueryFailed = 11017,
  kAPMCUPCodeRemoveNonexistent = 11018,
  kAPMCUPCodeDeleteFailed = 11019,
  kAPMCUPCodeRemoveUserPropertyFailed = 11020,
  // The query was called on the worker queue, where waiting would stall the queue.
  kAPMCUPCodeQueryOnWorkerQueue = 11021,
};

// How long the query waits for the worker queue by default (seconds, real time).
inline constexpr double kAPMConditionalUserPropertyQueryWaitSeconds = 30;
// The accepted range of trigger timeouts and times to live (seconds, inclusive; 180 days).
inline constexpr double kAPMConditionalUserPropertyMinDuration = 0.001;
inline constexpr double kAPMConditionalUserPropertyMaxDuration = 15552000;

class APMConditionalUserPropertyController : public std::enable_shared_from_this<APMConditionalUserPropertyController> {
 public:
  static std::shared_ptr<APMConditionalUserPropertyController> sharedInstance();
  virtual ~APMConditionalUserPropertyController() = default;

  // ---- Any thread ----
  // Copies the request, names it, checks its limits (origin, name, value when present, trigger
  // timeout, time to live; the first failure ends the call), stamps its creation time and hands it
  // to the worker queue (set when it has a value, else remove).
  void setConditionalUserProperty(const std::shared_ptr<const APMConditionalUserProperty>& property,
                                  const std::string& forName);
  // Removes the stored property of that name, logging `clearEvent` (may be null) as its expired
  // event.
  void clearConditionalUserPropertyWithClearEvent(const std::shared_ptr<const APMEvent>& clearEvent,
                                                  const std::string& forName);
  // The stored properties whose name begins with the prefix (and of the origin, when given), in
  // the order their rows were last written; none on failure, when analytics is disabled, when the worker
  // queue did not answer within `waitSeconds`, or when called on the worker queue.
  std::optional<std::vector<std::shared_ptr<APMConditionalUserProperty>>> conditionalUserPropertiesWithNamePrefix(
      const std::optional<std::string>& prefix, const std::optional<std::string>& filterByOrigin);
  std::optional<std::vector<std::shared_ptr<APMConditionalUserProperty>>> conditionalUserPropertiesWithNamePrefix(
      const std::optional<std::string>& prefix, const std::optional<std::string>& filterByOrigin,
      double waitSeconds);

  // ---- Worker queue ----
  // Stores the request; one without a trigger event name is activated at once (its user property
  // written and its triggered event logged). A request for a name that is active keeps the stored
  // activation. A failed write of the row leaves everything as it was and logs no event.
  void setConditionalUserPropertyOnWorkerQueue(const std::shared_ptr<APMConditionalUserProperty>& property);
  // Deletes the stored property of the request's name (and its user property when it was active)
  // and logs the request's expired event.
  void removeConditionalUserPropertyOnWorkerQueue(const std::shared_ptr<APMConditionalUserProperty>& property);
  // The events that the properties triggered by `event` produce (the caller writes them after the
  // event); none on failure. Timed-out and expired events are written here, after the commit.
  std::optional<std::vector<std::shared_ptr<APMEvent>>> processEventOnWorkerQueue(const std::shared_ptr<APMEvent>& event);
  // The three steps of processing; each runs inside the caller's transaction.
  bool removeTimedOutCUPWithTimedOutEvents(std::vector<std::shared_ptr<APMEvent>>* timedOutEvents);
  bool removeExpiredCUPWithExpiredEvents(std::vector<std::shared_ptr<APMEvent>>* expiredEvents);
  std::optional<std::vector<std::shared_ptr<APMEvent>>> updateConditionalUserPropertiesWithEventNameOnWorkerQueue(
      const std::string& eventName);

 protected:
  APMConditionalUserPropertyController() = default;
};

#endif  // MEASUREMENT_ENGINE_APMCONDITIONALUSERPROPERTYCONTROLLER_H_
