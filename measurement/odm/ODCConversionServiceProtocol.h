// What the engine asks of the conversion library's service: the measurement info of the install,
// the first-launch time it counts from, and its version. The engine never links that library: it
// finds the class "ODCConversionService" in the class registry, calls its class method
// "sharedInstance" and keeps the answer when the class conforms to the protocol named below and the
// instance is one of these. The class also lists "versionNumber" in its method table, where the
// bundle writer reads it for its linked-library flags.
//
// Header-only: the implementing library includes it and nothing else of the engine.
#ifndef MEASUREMENT_ODM_ODCCONVERSIONSERVICEPROTOCOL_H_
#define MEASUREMENT_ODM_ODCCONVERSIONSERVICEPROTOCOL_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/foundation/error.h"
#include "platform/foundation/object.h"

inline constexpr const char* kODCConversionServiceClassName = "ODCConversionService";
inline constexpr const char* kODCConversionServiceProtocolName = "ODCConversionService";
inline constexpr const char* kODCConversionServiceSharedInstanceSelector = "sharedInstance";
inline constexpr const char* kODCConversionServiceVersionNumberSelector = "versionNumber";

// Version numbers above this are the current service; this and below the older one.
inline constexpr int64_t kODCConversionServiceOlderVersionLimit = 10000;

// The interaction asked about: install conversions.
inline constexpr int64_t kODCInteractionTypeInstallation = 0;

class ODCConversionServiceProtocol : public platform::Instance {
 public:
  using Completion =
      std::function<void(const std::optional<std::string>& value, const std::optional<platform::Error>& error)>;

  // Seconds since 1970 of the app's first launch; none when unknown.
  virtual void setFirstLaunchTime(std::optional<double> firstLaunchTime) = 0;
  // Answers on a global concurrent queue, exactly once: the value (none or empty for no value) or
  // an error.
  virtual void fetchMeasurementInfoForInteraction(int64_t interactionType, Completion completion) = 0;
  virtual void fetchAggregateConversionInfoForInteraction(int64_t interactionType, Completion completion) = 0;
  virtual int64_t versionNumber() const = 0;
  virtual std::string versionString() const = 0;
};

#endif  // MEASUREMENT_ODM_ODCCONVERSIONSERVICEPROTOCOL_H_
