// Until conditional user properties are stored, the controller accepts nothing and triggers
// nothing.
#include "measurement/engine/APMConditionalUserPropertyController.h"

std::shared_ptr<APMConditionalUserPropertyController> APMConditionalUserPropertyController::sharedInstance() {
  struct Made : APMConditionalUserPropertyController {};
  static const auto* instance = new std::shared_ptr<APMConditionalUserPropertyController>(std::make_shared<Made>());
  return *instance;
}

void APMConditionalUserPropertyController::setConditionalUserProperty(
    const std::shared_ptr<const APMConditionalUserProperty>&, const std::string&) {}
void APMConditionalUserPropertyController::clearConditionalUserPropertyWithClearEvent(
    const std::shared_ptr<const APMEvent>&, const std::string&) {}
std::optional<std::vector<std::shared_ptr<APMConditionalUserProperty>>>
APMConditionalUserPropertyController::conditionalUserPropertiesWithNamePrefix(const std::optional<std::string>&,
                                                                              const std::optional<std::string>&) {
  return std::vector<std::shared_ptr<APMConditionalUserProperty>>{};
}
void APMConditionalUserPropertyController::setConditionalUserPropertyOnWorkerQueue(
    const std::shared_ptr<APMConditionalUserProperty>&) {}
void APMConditionalUserPropertyController::removeConditionalUserPropertyOnWorkerQueue(
    const std::shared_ptr<APMConditionalUserProperty>&) {}
std::optional<std::vector<std::shared_ptr<APMEvent>>> APMConditionalUserPropertyController::processEventOnWorkerQueue(
    const std::shared_ptr<APMEvent>&) {
  return std::vector<std::shared_ptr<APMEvent>>{};
}
bool APMConditionalUserPropertyController::removeTimedOutCUPWithTimedOutEvents(std::vector<std::shared_ptr<APMEvent>>*) {
  return true;
}
bool APMConditionalUserPropertyController::removeExpiredCUPWithExpiredEvents(std::vector<std::shared_ptr<APMEvent>>*) {
  return true;
}
std::optional<std::vector<std::shared_ptr<APMEvent>>>
APMConditionalUserPropertyController::updateConditionalUserPropertiesWithEventNameOnWorkerQueue(const std::string&) {
  return std::vector<std::shared_ptr<APMEvent>>{};
}
