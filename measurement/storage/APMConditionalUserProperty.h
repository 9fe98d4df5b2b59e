// APMConditionalUserProperty: a user property that a sibling library asks the engine to set
// later, when an event of a given name comes within a trigger timeout (or at once without a
// trigger event), and to remove again after a time to live. One record per name is stored in the
// conditional_properties table of the measurement database.
//
// A plain mutable record: every field has a getter and a setter, and the setters copy what they
// are given (the value and the events are copies, so a caller's later change cannot reach a
// stored request). copy() makes a new record through the setters. Used by one queue at a time.
#ifndef MEASUREMENT_STORAGE_APMCONDITIONALUSERPROPERTY_H_
#define MEASUREMENT_STORAGE_APMCONDITIONALUSERPROPERTY_H_

#include <memory>
#include <string>

class APMEvent;
class APMValue;

class APMConditionalUserProperty {
 public:
  APMConditionalUserProperty() = default;
  virtual ~APMConditionalUserProperty() = default;

  // A new record with every field set through the setters.
  virtual std::shared_ptr<APMConditionalUserProperty> copy() const;

  // The user property is set.
  bool isActive() const { return active_; }
  void setActive(bool active) { active_ = active; }
  const std::string& name() const { return name_; }
  void setName(const std::string& name) { name_ = name; }
  // The origin of the requester.
  const std::string& origin() const { return origin_; }
  void setOrigin(const std::string& origin) { origin_ = origin; }
  // The value the user property gets; null in a request means "remove".
  const std::shared_ptr<const APMValue>& value() const { return value_; }
  void setValue(const std::shared_ptr<const APMValue>& value);
  // The event that activates the property; empty for activation at once.
  const std::string& triggerEventName() const { return triggerEventName_; }
  void setTriggerEventName(const std::string& triggerEventName) { triggerEventName_ = triggerEventName; }
  // Seconds after creation within which the trigger event may come.
  double triggerTimeout() const { return triggerTimeout_; }
  void setTriggerTimeout(double triggerTimeout) { triggerTimeout_ = triggerTimeout; }
  // Seconds after activation that the property lives.
  double timeToLive() const { return timeToLive_; }
  void setTimeToLive(double timeToLive) { timeToLive_ = timeToLive; }
  // Templates of the events logged on activation, time-out and expiry (name and parameters).
  const std::shared_ptr<APMEvent>& triggeredEvent() const { return triggeredEvent_; }
  void setTriggeredEvent(const std::shared_ptr<const APMEvent>& event);
  const std::shared_ptr<APMEvent>& timedOutEvent() const { return timedOutEvent_; }
  void setTimedOutEvent(const std::shared_ptr<const APMEvent>& event);
  const std::shared_ptr<APMEvent>& expiredEvent() const { return expiredEvent_; }
  void setExpiredEvent(const std::shared_ptr<const APMEvent>& event);
  // Seconds since 1970: when the request was accepted, and when the property became active.
  double creationTimestamp() const { return creationTimestamp_; }
  void setCreationTimestamp(double creationTimestamp) { creationTimestamp_ = creationTimestamp; }
  double triggeredTimestamp() const { return triggeredTimestamp_; }
  void setTriggeredTimestamp(double triggeredTimestamp) { triggeredTimestamp_ = triggeredTimestamp; }

 private:
  bool active_ = false;
  std::string name_;
  std::string origin_;
  std::shared_ptr<const APMValue> value_;
  std::string triggerEventName_;
  double triggerTimeout_ = 0;
  double timeToLive_ = 0;
  std::shared_ptr<APMEvent> triggeredEvent_;
  std::shared_ptr<APMEvent> timedOutEvent_;
  std::shared_ptr<APMEvent> expiredEvent_;
  double creationTimestamp_ = 0;
  double triggeredTimestamp_ = 0;
};

#endif  // MEASUREMENT_STORAGE_APMCONDITIONALUSERPROPERTY_H_
