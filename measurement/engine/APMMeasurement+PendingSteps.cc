// Steps of the engine whose own code comes with the conversion components. Each tells
// the step observer that it was reached and otherwise does nothing (the questions answer no), so
// the start-up order, the switching and the upload's follow-ups around them are complete today.
#include "measurement/base/APMScheduler.h"
#include "measurement/engine/APMMeasurement.h"

void APMMeasurement::checkPSMDependencyOnWorkerQueue() { noteStep("checkPSMDependency"); }

void APMMeasurement::checkODM2DependencyOnWorkerQueue() { noteStep("checkODM2Dependency"); }

void APMMeasurement::maybeDeleteExpiredPSMValueOnWorkerQueue() { noteStep("maybeDeleteExpiredPSMValue"); }

void APMMeasurement::initiateODM1ProtocolWithUserData(const platform::Dictionary&) {
  noteStep("initiateODM1Protocol");
}

void APMMeasurement::retrievePSMResponse() { noteStep("retrievePSMResponse"); }

void APMMeasurement::updateAdsOnDeviceConversionMeasurement() { noteStep("updateAdsOnDeviceConversionMeasurement"); }
