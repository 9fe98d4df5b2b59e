// VLXAnalyticsInterop: how the other libraries of the platform family reach the analytics. They ask
// the platform core's component container for the protocol kVLXAnalyticsInteropProtocol and get a
// new connector (VLXAnalyticsConnector) as an instance of this class.
//
// A sibling library logs internal events and sets user properties under its own origin, reads
// user properties and the per-origin limit, manages conditional user properties, and registers
// one listener per origin that is told, on the main queue, of the events it may see.
#ifndef MEASUREMENT_API_VLXANALYTICSINTEROP_H_
#define MEASUREMENT_API_VLXANALYTICSINTEROP_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/object.h"

inline constexpr const char* kVLXAnalyticsInteropProtocol = "VLXAnalyticsInterop";

// A sibling library's listener: told of an event's name and its parameters (plain numbers and
// strings), on the main queue.
class VLXAnalyticsInteropListener {
 public:
  virtual ~VLXAnalyticsInteropListener() = default;
  virtual void messageTriggered(const std::string& name, const platform::Dictionary& parameters) = 0;
};

class VLXAnalyticsInterop : public platform::Instance {
 public:
  // A dictionary with the keys of the conditional user property record ("origin", "name",
  // "value", "triggerEventName", "triggerTimeout", "timeToLive", "triggeredEvent",
  // "timedOutEvent", "expiredEvent", "creationTimestamp", "triggeredTimestamp", "active"); the
  // event keys hold event dictionaries {"origin", "name", "timestamp", "parameters"}.
  virtual void setConditionalUserProperty(const platform::Dictionary& property) = 0;
  // Clears the property named by the first key of `clearEventParameters`, whose first entry is
  // also the clear event's only parameter. `userPropertyName` is not used.
  virtual void clearConditionalUserProperty(const std::string& userPropertyName, const std::string& forOrigin,
                                            const std::string& clearEventName,
                                            const platform::Dictionary& clearEventParameters) = 0;
  // An array of {"name": string, "value": string}.
  virtual platform::Array conditionalUserProperties(const std::string& origin,
                                                    const std::string& propertyNamePrefix) = 0;
  // The most user properties the origin may set.
  virtual int32_t maxUserProperties(const std::string& origin) = 0;
  // The user properties a sibling library may read, on the connector's queue.
  virtual void getUserPropertiesWithCallback(std::function<void(platform::Dictionary)> callback) = 0;
  virtual void logEventWithOrigin(const std::string& origin, const std::string& name,
                                  const platform::Dictionary& parameters) = 0;
  // None removes the property.
  virtual void setUserPropertyWithOrigin(const std::string& origin, const std::string& name,
                                         const std::optional<platform::Object>& value) = 0;
  virtual void registerAnalyticsListener(std::shared_ptr<VLXAnalyticsInteropListener> listener,
                                         const std::string& withOrigin) = 0;
  virtual void unregisterAnalyticsListenerWithOrigin(const std::string& origin) = 0;
};

#endif  // MEASUREMENT_API_VLXANALYTICSINTEROP_H_
