/*
 * Copies a conditional user property. copy() sends every field through the setters. The value
 * setter and the three event setters store what the given object's own copy() returns, not the
 * pointer they were handed.
 */
#include "measurement/storage/APMConditionalUserProperty.h"

#include "measurement/storage/APMEvent.h"
#include "measurement/storage/APMValue.h"

namespace {

// A null event stays null instead of being dereferenced.
std::shared_ptr<APMEvent> copyOf(const std::shared_ptr<const APMEvent>& event) {
  return event ? event->copy() : nullptr;
}

}  // namespace

// Because this goes through the setters, the new record's value and three events come from copy()
// calls, not from this record's pointers.
std::shared_ptr<APMConditionalUserProperty> APMConditionalUserProperty::copy() const {
  auto copy = std::make_shared<APMConditionalUserProperty>();
  copy->setActive(active_);
  copy->setName(name_);
  copy->setOrigin(origin_);
  copy->setValue(value_);
  copy->setTriggerEventName(triggerEventName_);
  copy->setTriggerTimeout(triggerTimeout_);
  copy->setTimeToLive(timeToLive_);
  copy->setTriggeredEvent(triggeredEvent_);
  copy->setTimedOutEvent(timedOutEvent_);
  copy->setExpiredEvent(expiredEvent_);
  copy->setCreationTimestamp(creationTimestamp_);
  copy->setTriggeredTimestamp(triggeredTimestamp_);
  return copy;
}

void APMConditionalUserProperty::setValue(const std::shared_ptr<const APMValue>& value) {
  value_ = value ? value->copy() : nullptr;
}

void APMConditionalUserProperty::setTriggeredEvent(const std::shared_ptr<const APMEvent>& event) {
  triggeredEvent_ = copyOf(event);
}

void APMConditionalUserProperty::setTimedOutEvent(const std::shared_ptr<const APMEvent>& event) {
  timedOutEvent_ = copyOf(event);
}

void APMConditionalUserProperty::setExpiredEvent(const std::shared_ptr<const APMEvent>& event) {
  expiredEvent_ = copyOf(event);
}
