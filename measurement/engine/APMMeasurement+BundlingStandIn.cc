// Stands in for the bundle builder until it is built: builds no bundle and says so, so that an
// upload pass finds only what is already queued. Tests that need real bundles see the step
// "bundleRawEvents" and know they cannot run yet.
#include "measurement/engine/APMMeasurement.h"

bool APMMeasurement::bundleRawEventsOnWorkerQueue() {
  noteStep("bundleRawEvents");
  return true;
}
