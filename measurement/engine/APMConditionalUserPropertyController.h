// APMConditionalUserPropertyController: user properties that sibling libraries ask the engine to
// set when an event of a given name comes within a trigger timeout (or at once), and to remove
// after a time to live. One process-wide controller; its state is the conditional_properties table
// of the engine's database, used on the worker queue.
#ifndef MEASUREMENT_ENGINE_APMCONDITIONALUSERPROPERTYCONTROLLER_H_
#define MEASUREMENT_ENGINE_APMCONDITIONALUSERPROPERTYCONTROLLER_H_

#include <memory>
#include <optional>
#include <string>
#include <vector>

class APMConditionalUserProperty;
class APMEvent;

class APMConditionalUserPropertyController : public std::enable_shared_from_this<APMConditionalUserPropertyController> {
 public:
  static std::shared_ptr<APMConditionalUserPropertyController> sharedInstance();
  virtual ~APMConditionalUserPropertyController() = default;

  // ---- Any thread ----
  // Copies the request, names it, checks its limits, stamps its creation time and hands it to
  // the worker queue (set when it has a value, else remove).
  void setConditionalUserProperty(const std::shared_ptr<const APMConditionalUserProperty>& property,
                                  const std::string& forName);
  // Removes the stored property of that name, logging `clearEvent` (may be null) as its expired
  // event.
  void clearConditionalUserPropertyWithClearEvent(const std::shared_ptr<const APMEvent>& clearEvent,
                                                  const std::string& forName);
  // The stored properties whose name begins with the prefix (and of the origin, when given);
  // none on failure. Waits for the worker queue; must not be called on it.
  std::optional<std::vector<std::shared_ptr<APMConditionalUserProperty>>> conditionalUserPropertiesWithNamePrefix(
      const std::optional<std::string>& prefix, const std::optional<std::string>& filterByOrigin);

  // ---- Worker queue ----
  void setConditionalUserPropertyOnWorkerQueue(const std::shared_ptr<APMConditionalUserProperty>& property);
  void removeConditionalUserPropertyOnWorkerQueue(const std::shared_ptr<APMConditionalUserProperty>& property);
  // The events that the properties triggered by `event` produce (the caller writes them after the
  // event); none on failure.
  std::optional<std::vector<std::shared_ptr<APMEvent>>> processEventOnWorkerQueue(const std::shared_ptr<APMEvent>& event);
  bool removeTimedOutCUPWithTimedOutEvents(std::vector<std::shared_ptr<APMEvent>>* timedOutEvents);
  bool removeExpiredCUPWithExpiredEvents(std::vector<std::shared_ptr<APMEvent>>* expiredEvents);
  std::optional<std::vector<std::shared_ptr<APMEvent>>> updateConditionalUserPropertiesWithEventNameOnWorkerQueue(
      const std::string& eventName);

 protected:
  APMConditionalUserPropertyController() = default;
};

#endif  // MEASUREMENT_ENGINE_APMCONDITIONALUSERPROPERTYCONTROLLER_H_
