// Steps of the engine whose own code comes with the deep-link, receipt, SKAdNetwork and
// conversion components. Each tells the step observer that it was reached and otherwise does
// nothing (the questions answer no), so the start-up order, the switching and the upload's
// follow-ups around them are complete today.
#include "measurement/base/APMScheduler.h"
#include "measurement/engine/APMMeasurement.h"

void APMMeasurement::handleOpenURLOnWorkerQueue(const std::string&, const std::optional<platform::Number>&, double,
                                                const platform::Dictionary&) {
  noteStep("handleOpenURL");
}

bool APMMeasurement::isVersionSameAsOriginalVersion() {
  noteStep("isVersionSameAsOriginalVersion");
  return false;
}

void APMMeasurement::registerAppForAdNetworkAttribution() { noteStep("registerAppForAdNetworkAttribution"); }

void APMMeasurement::fetchSKANCV() { noteStep("fetchSKANCV"); }

bool APMMeasurement::shouldAllowRequestDeferredDeepLink() {
  noteStep("shouldAllowRequestDeferredDeepLink");
  return false;
}

void APMMeasurement::requestDeferredDeepLink() { noteStep("requestDeferredDeepLink"); }

void APMMeasurement::checkPSMDependencyOnWorkerQueue() { noteStep("checkPSMDependency"); }

void APMMeasurement::checkODM2DependencyOnWorkerQueue() { noteStep("checkODM2Dependency"); }

void APMMeasurement::maybeDeleteExpiredPSMValueOnWorkerQueue() { noteStep("maybeDeleteExpiredPSMValue"); }

void APMMeasurement::handleNonFirstOpenEventURL(const std::string&, double) { noteStep("handleNonFirstOpenEventURL"); }

void APMMeasurement::initiateODM1ProtocolWithUserData(const platform::Dictionary&) {
  noteStep("initiateODM1Protocol");
}

void APMMeasurement::retrievePSMResponse() { noteStep("retrievePSMResponse"); }

void APMMeasurement::scheduleSKANCVFetchAfterDataUpload() { noteStep("scheduleSKANCVFetchAfterDataUpload"); }

bool APMMeasurement::isInFirstSKANPostbackWindow() { return false; }

void APMMeasurement::updateAdsOnDeviceConversionMeasurement() { noteStep("updateAdsOnDeviceConversionMeasurement"); }

std::optional<platform::Dictionary> APMMeasurement::SQTRPreviewHeaders() { return std::nullopt; }
