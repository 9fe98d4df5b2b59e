// VLXAnalyticsConnector: the analytics side of VLXAnalyticsInterop, handed to the sibling libraries
// of the platform family by the platform core's component container (a new connector for each
// request). What a sibling library may do is decided by VLXConnectorUtils; refused calls are
// dropped silently, and what passes goes to VLXAnalytics under the library's origin.
//
// Listeners: each connector keeps one listener per allowed origin and, while it has any, one
// log-event listener installed with the front end (its token is the front end's counter token).
// The front end calls that listener on "APMAnalyticsQueue" with each handled event; the connector
// picks the listeners that may hear it (the origin's own; every listener for an app origin; the
// crash-reporting listener for screen views), simplifies the parameters on the connector queue
// and tells the listeners on the main queue.
//
// Threads: every method may be called on any thread. The listener table is behind a lock and is
// read through a copy, so registering or unregistering (also from inside a listener) while events
// are being forwarded is safe; registrations themselves are serialised by a second lock, which is
// held while the front end adds or removes the log-event listener (the front end never calls the
// listener from inside those calls).
#ifndef MEASUREMENT_API_VLXANALYTICSCONNECTOR_H_
#define MEASUREMENT_API_VLXANALYTICSCONNECTOR_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "measurement/api/APMAnalytics.h"
#include "measurement/api/VLXAnalyticsInterop.h"
#include "platform/foundation/dispatch.h"
#include "platform/foundation/object.h"

class APMEvent;

inline constexpr const char* kVLXAnalyticsConnectorClassName = "VLXAnalyticsConnector";
inline constexpr const char* kVLXAnalyticsConnectorQueueLabel = "com.vorlix.analytics_connector.queue";
// How the analytics library is registered with the platform core.
inline constexpr const char* kVLXAnalyticsLibraryName = "tamsorel-analytics";
inline constexpr const char* kVLXAnalyticsLibraryVersion = "11.15.0";
// The engine's limit of user properties per origin of an internal caller; it never changes.
inline constexpr int32_t kVLXMaxUserPropertiesPerOrigin = 25;

enum VLXAnalyticsConnectorMessageCode : int64_t {
  // A conditional-user-property entry with an unknown key or a value of the wrong type.
  kVLXConnectorCodeIgnoredConditionalUserPropertyEntry = 25100,
};

class VLXAnalyticsConnector : public VLXAnalyticsInterop,
                              public std::enable_shared_from_this<VLXAnalyticsConnector> {
 public:
  using Listeners = std::map<std::string, std::shared_ptr<VLXAnalyticsInteropListener>>;

  static std::shared_ptr<VLXAnalyticsConnector> create();
  // The serial queue shared by every connector (made once).
  static const std::shared_ptr<platform::DispatchQueue>& connectorQueue();
  // The library's components: one for kVLXAnalyticsInteropProtocol whose creation block makes a
  // new connector each time (not cached).
  static platform::Array componentsToRegister();

  // ---- VLXAnalyticsInterop ----
  // Typed setters for the known keys; an unknown key, or a value of the wrong type, is logged
  // (25100, level 2) and ignored. An empty dictionary does nothing.
  void setConditionalUserProperty(const platform::Dictionary& property) override;
  void clearConditionalUserProperty(const std::string& userPropertyName, const std::string& forOrigin,
                                    const std::string& clearEventName,
                                    const platform::Dictionary& clearEventParameters) override;
  // Empty while no controller is installed or its query failed.
  platform::Array conditionalUserProperties(const std::string& origin, const std::string& propertyNamePrefix) override;
  // kVLXMaxUserPropertiesPerOrigin for a non-empty origin, 0 for an empty one; answers at once.
  int32_t maxUserProperties(const std::string& origin) override;
  void getUserPropertiesWithCallback(std::function<void(platform::Dictionary)> callback) override;
  void logEventWithOrigin(const std::string& origin, const std::string& name,
                          const platform::Dictionary& parameters) override;
  void setUserPropertyWithOrigin(const std::string& origin, const std::string& name,
                                 const std::optional<platform::Object>& value) override;
  // Nothing for a null listener or an origin that may not listen; replaces the origin's listener.
  void registerAnalyticsListener(std::shared_ptr<VLXAnalyticsInteropListener> listener,
                                 const std::string& withOrigin) override;
  // When no listener is left, removes the log-event listener from the front end.
  void unregisterAnalyticsListenerWithOrigin(const std::string& origin) override;

  // ---- The rules, as functions ----
  // The parameters an event is logged with, or none when it is refused: a blocklisted origin,
  // name or parameter. "_cmp" gets "_cis" = "<origin>_integration" from "wqa", "wqb", "wqcd" and
  // "wqe"; "_ae" from "wqf" gets "_r" = 1.
  static std::optional<platform::Dictionary> parametersForLoggedEvent(const std::string& origin,
                                                                      const std::string& name,
                                                                      const platform::Dictionary& parameters);
  // The entries a sibling library may read (VLXConnectorUtils::isUserPropertyAllowedForQuery).
  static platform::Dictionary filteredUserProperties(const platform::Dictionary& properties);
  // Numbers and strings unchanged, tagged doubles, integers and strings as plain values; the rest
  // (arrays, tagged arrays, anything else) left out.
  static platform::Dictionary simplifiedParametersFromEventParameters(const platform::Dictionary& parameters);
  // A non-public event from {"origin", "name", "timestamp" (now when absent), "parameters"};
  // null when the event cannot be made (a bad origin or name).
  static std::shared_ptr<APMEvent> eventFromDictionary(const platform::Dictionary& dictionary);
  // A non-public event of the current time; null when it cannot be made.
  static std::shared_ptr<APMEvent> eventWithOrigin(const std::string& origin, const std::string& eventName,
                                                   const platform::Dictionary& params);

  // The log-event listener's work for one handled event (see the top of this file).
  void forwardLoggedEvent(const std::shared_ptr<APMEvent>& event);

  // The front end's token of the installed log-event listener, none while none is installed.
  std::optional<APMEventListenerToken> logEventListener() const;
  // A copy of the listener table.
  Listeners listeners() const;

  std::string className() const override { return kVLXAnalyticsConnectorClassName; }

 private:
  struct PassKey {};

 public:
  explicit VLXAnalyticsConnector(PassKey) {}

 private:
  // Serialises registrations, including their calls into the front end.
  std::mutex registrationMutex_;
  // Guards the fields below.
  mutable std::mutex mutex_;
  bool logEventListenerInstalled_ = false;
  std::optional<APMEventListenerToken> logEventListener_;
  Listeners listeners_;
};

#endif  // MEASUREMENT_API_VLXANALYTICSCONNECTOR_H_
