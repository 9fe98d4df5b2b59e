// The engine's entry to the bundle builder (APMBundleBuilder.h).
#include "measurement/engine/APMBundleBuilder.h"
#include "measurement/engine/APMMeasurement.h"

APMBundlingResult APMMeasurement::bundleRawEvents() {
  // Without a database nothing is stored that could be bundled.
  if (!database_) return APMBundlingResult{APMBundlingOutcome::kFailed, false};
  APMBundleBuilder builder(*this);
  return builder.bundleRawEvents();
}
