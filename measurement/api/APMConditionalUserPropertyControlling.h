// APMConditionalUserPropertyControlling: what the connector asks of the conditional-user-property
// controller (set a request, clear a property with its clear event, query by name prefix and
// origin). The start-up registrations install the engine's controller
// (APMInstallEngineConditionalUserPropertyController); while the shared instance is null the
// connector's calls do nothing (a query answers no properties). Tests install a recorder.
//
// The shared instance may be set and read from any thread. The controller's query may wait for
// the engine's worker queue, so it must not be called there.
#ifndef MEASUREMENT_API_APMCONDITIONALUSERPROPERTYCONTROLLING_H_
#define MEASUREMENT_API_APMCONDITIONALUSERPROPERTYCONTROLLING_H_

#include <memory>
#include <optional>
#include <string>
#include <vector>

class APMConditionalUserProperty;
class APMEvent;

class APMConditionalUserPropertyControlling {
 public:
  virtual ~APMConditionalUserPropertyControlling() = default;

  // Accepts a request for the property `forName` (a copy is made; the request's value null means
  // "remove").
  virtual void setConditionalUserProperty(const std::shared_ptr<const APMConditionalUserProperty>& property,
                                          const std::string& forName) = 0;
  // Removes the property `forName`, logging `clearEvent` (may be null) when a stored one goes.
  virtual void clearConditionalUserPropertyWithClearEvent(const std::shared_ptr<const APMEvent>& clearEvent,
                                                          const std::string& forName) = 0;
  // The stored properties whose name begins with `namePrefix` and whose origin is `filterByOrigin`
  // (an empty string or none: no filter); none when the query failed.
  virtual std::optional<std::vector<std::shared_ptr<APMConditionalUserProperty>>>
  conditionalUserPropertiesWithNamePrefix(const std::optional<std::string>& namePrefix,
                                          const std::optional<std::string>& filterByOrigin) = 0;

  // The controller, or null while none is installed.
  static std::shared_ptr<APMConditionalUserPropertyControlling> sharedInstance();
  // Installs (null: removes) the controller.
  static void setSharedInstance(std::shared_ptr<APMConditionalUserPropertyControlling> controller);
};

// Installs the engine's conditional-user-property controller as the shared instance.
void APMInstallEngineConditionalUserPropertyController();

#endif  // MEASUREMENT_API_APMCONDITIONALUSERPROPERTYCONTROLLING_H_
