// ODCContext: the state of the conversion SDK's matching runs, shared by the three tasks of the
// chain and kept by the installation service for every run. Between runs the service clears the
// run's fields (client, request, extension data, payloads, results); the rest stays. Used on the
// service's serial queue only.
#ifndef CONVERSION_SDK_ODCCONTEXT_H_
#define CONVERSION_SDK_ODCCONTEXT_H_

#include <memory>
#include <optional>
#include <string>

#include "conversion/odm/on_device_measurement_v2_client.h"
#include "platform/foundation/dispatch.h"
#include "platform/foundation/object.h"

class ODCConversionStore;
class QPLNetwork;

inline constexpr const char* kODCSDKVersion = "2.1.0";

struct ODCContext {
  // Reads the bundle ID and app version of the main bundle ("" when absent).
  ODCContext(std::shared_ptr<QPLNetwork> network, std::shared_ptr<platform::DispatchQueue> serialQueue,
             std::shared_ptr<ODCConversionStore> conversionStore);

  // Clears what belongs to one run.
  void resetRun();

  std::shared_ptr<QPLNetwork> network;
  std::shared_ptr<platform::DispatchQueue> serialQueue;
  std::shared_ptr<ODCConversionStore> conversionStore;  // may be null (no store could be made)
  std::string SDKVersion = kODCSDKVersion;
  std::string bundleID;
  std::string appVersion;
  // Which caller asked: the measurement info (true) or the aggregate conversion info.
  bool isSourceTOVK = true;

  std::unique_ptr<ads::conversion_tracking::app_conversion::odm::OnDeviceMeasurementV2Client> PSMClient;
  std::optional<std::string> extensionData;
  std::optional<std::string> PSMRequest;
  std::optional<platform::Data> candidateRequestPayload;
  std::optional<platform::Data> matchRequestPayload;
  std::optional<std::string> aggregateConversionInfo;
  std::optional<std::string> measurementInfo;
};

#endif  // CONVERSION_SDK_ODCCONTEXT_H_
