// What the bundle builder asks of components that do not offer it yet, each behind one narrow
// seam so that the builder's own code is complete and testable:
//
//  - APMBundleAudience: audience evaluation during bundling (session-scoped results cleared on a
//    session start, event and user-property filters evaluated, the results to bundle). The
//    engine's audience component (APMEngineAudience) is the one bundles use; a test may install
//    another. APMAudienceTimestampsCache (measurement/audiences) is the per-bundle cache handed to
//    the evaluation calls.
//  - The receipt check behind the "validated" parameter of in-app purchases: whether the App
//    Store receipt belongs to this app and device (the receipt reader's answer, unless a test set
//    one).
//
// Installations are guarded by a lock and take effect for the next call; calls come from the
// worker queue.
#ifndef MEASUREMENT_ENGINE_APMBUNDLINGSERVICES_H_
#define MEASUREMENT_ENGINE_APMBUNDLINGSERVICES_H_

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "measurement/audiences/APMAudienceTimestampsCache.h"

class APMEvent;
class APMEventAggregates;
class APMMeasurement;
class APMPBAudienceLeafFilterResult;
class APMPBUserAttribute;

class APMBundleAudience {
 public:
  virtual ~APMBundleAudience() = default;
  // A new session: the results of session-scoped filters are cleared; false when a database step
  // failed (the bundle then rolls back, so the clearing is all or nothing).
  virtual bool clearEvaluationResultsForSessionScopedFilters() = 0;
  // Evaluates the event filters of the event's name and saves the results; false on a database
  // error. `aggregates` already counts the event; the event is as stored (the previous timestamp
  // it carries in the bundle is the last fire time the aggregates held before it).
  virtual bool evaluateFiltersForEvent(const APMEvent& event, const APMEventAggregates& aggregates,
                                       APMAudienceTimestampsCache* cache) = 0;
  // Evaluates the property filters of the user property at `evaluationTime` (seconds; none: the
  // property's set time) and saves the results; false on a database error.
  virtual bool evaluateFiltersForNanoUserProperty(const APMPBUserAttribute& property,
                                                  APMAudienceTimestampsCache* cache,
                                                  std::optional<double> evaluationTime) = 0;
  // The results to bundle, one per audience with an evaluated filter; false when the stored
  // results cannot be read.
  virtual bool resultsForBundling(std::vector<std::shared_ptr<APMPBAudienceLeafFilterResult>>* results) = 0;
};

struct APMBundlingServices {
  // The evaluator installed for tests, else the engine's audience component; null when the
  // engine has none that evaluates bundles (bundles then carry no audience results).
  static std::shared_ptr<APMBundleAudience> audience(const APMMeasurement& engine);
  // Whether the App Store receipt is verified for this app and device.
  static bool isReceiptVerified();

  // Tests: null restores the engine's evaluator; none restores the built-in receipt answer.
  static void setAudienceForTesting(std::shared_ptr<APMBundleAudience> audience);
  static void setReceiptVerifiedForTesting(std::optional<bool> verified);
  static void resetForTesting();
};

#endif  // MEASUREMENT_ENGINE_APMBUNDLINGSERVICES_H_
