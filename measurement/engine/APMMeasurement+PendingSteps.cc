// Steps of the engine whose own code comes with the lifecycle, deep-link and SKAdNetwork
// components. Each tells the step observer that it was reached and otherwise does
// nothing (the questions answer no), so the start-up order, the switching and the upload's
// follow-ups around them are complete today.
#include "measurement/base/APMScheduler.h"
#include "measurement/engine/APMMeasurement.h"

void APMMeasurement::reportFirstOpenOnWorkerQueue() { noteStep("reportFirstOpen"); }

void APMMeasurement::reportStoredCampaignEventOnWorkerQueue(const std::optional<platform::Number>&) {
  noteStep("reportStoredCampaignEvent");
}

void APMMeasurement::reportAppUpdateOnWorkerQueue() { noteStep("reportAppUpdate"); }

void APMMeasurement::reportOSUpdateOnWorkerQueue() { noteStep("reportOSUpdate"); }

void APMMeasurement::subscribeForAppForegroundBackgroundNotifications() {
  noteStep("subscribeForAppForegroundBackgroundNotifications");
}

bool APMMeasurement::shouldAllowRequestDeferredDeepLink() {
  noteStep("shouldAllowRequestDeferredDeepLink");
  return false;
}

void APMMeasurement::requestDeferredDeepLink() { noteStep("requestDeferredDeepLink"); }

void APMMeasurement::dropExpiredLaunchDeepLinkOnWorkerQueue() { noteStep("dropExpiredLaunchDeepLink"); }

void APMMeasurement::handleNonFirstOpenEventURL(const std::string&, double) { noteStep("handleNonFirstOpenEventURL"); }

void APMMeasurement::scheduleSKANCVFetchAfterDataUpload() { noteStep("scheduleSKANCVFetchAfterDataUpload"); }

bool APMMeasurement::isInFirstSKANPostbackWindow() { return false; }

std::optional<platform::Dictionary> APMMeasurement::SQTRPreviewHeaders() { return std::nullopt; }
