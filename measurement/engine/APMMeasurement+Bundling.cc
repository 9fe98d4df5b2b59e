// The engine's entry to the bundle builder (APMBundleBuilder.h).
#include "measurement/engine/APMBundleBuilder.h"
#include "measurement/engine/APMMeasurement.h"
#include "measurement/storage/APMDatabase.h"

APMBundlingResult APMMeasurement::bundleRawEvents() {
  // Without a database nothing is stored that could be bundled.
  if (!database_) return APMBundlingResult{APMBundlingOutcome::kFailed, false};
  APMBundleBuilder builder(*this);
  return builder.bundleRawEvents();
}

bool APMMeasurement::bundleRawEventsForUploadPass(int32_t maxBundles) {
  if (maxBundles <= 0) return false;
  // Kept alive for the whole pass: the pass must commit on the connection it began on.
  const std::shared_ptr<APMDatabase> database = database_;
  // A pass of one bundle, or one that cannot open its transaction, commits each bundle alone.
  APMBundlingPass pass;
  const bool together = maxBundles > 1 && database && !bundlingPass_ && !inEventGroup_ &&
                        database->beginGroupTransaction();
  if (together) bundlingPass_ = &pass;
  bool failed = false;
  try {
    for (int32_t i = 0; i < maxBundles; ++i) {
      const APMBundlingResult result = bundleRawEvents();
      if (!result.madeProgress()) {
        failed = result.outcome == APMBundlingOutcome::kFailed;
        break;
      }
    }
  } catch (...) {
    // The bundles kept before the one that threw are stored, as their own commits would have.
    if (together) {
      bundlingPass_ = nullptr;
      database->commitGroupTransaction();
    }
    throw;
  }
  if (together) {
    bundlingPass_ = nullptr;
    // A failed commit loses every bundle of the pass: their raw events stay for a later pass.
    if (!database->commitGroupTransaction()) failed = true;
  }
  return failed;
}
