/*
 * Reads the current tracking authorization status at once and hands it to the completion later, on
 * the global dispatch queue.
 */
#include "app/AppTrackingAuthorization.h"

#include "platform/adservices/advertising.h"
#include "platform/foundation/dispatch.h"

void AppRequestTrackingAuthorization(std::function<void(uint64_t status)> completion) {
  if (!completion) return;
  const uint64_t status = platform::ATTrackingManager::trackingAuthorizationStatus();
  platform::DispatchQueue::global()->async([completion = std::move(completion), status] { completion(status); });
}
