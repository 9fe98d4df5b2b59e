/*
 * Builds and stores one upload bundle per bundleRawEvents call, all inside one database
 * transaction. Each call picks the next metadata fingerprint and selects a run of its raw event
 * rows. Every event is re-checked against the remote configuration and the daily counts.
 * Engagement, consent snapshots, event aggregates and audience results are updated, the events are
 * encoded and may be sampled, and the bundle's fields are filled before it is inserted and its
 * rows deleted. Work that must wait for the commit is queued by runAfterCommit, or handed to the
 * group transaction of an open bundling pass. Per-bundle tables of name checks and aggregates let
 * the steps look up each name once.
 */
#include "measurement/engine/APMBundleBuilder.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "measurement/base/APMIsPublicName.h"
#include "measurement/base/APMMonitor.h"
#include "measurement/base/APMMonitoringSampledData.h"
#include "measurement/base/APMNameTables.h"
#include "measurement/base/APMPersistedConfig.h"
#include "measurement/base/APMScheduler.h"
#include "measurement/base/NSError+APMAdditions.h"
#include "measurement/config/APMAEU.h"
#include "measurement/config/APMConsentSettingsUtil.h"
#include "measurement/config/APMIdentity.h"
#include "measurement/config/APMRemoteConfig.h"
#include "measurement/engine/APMBundleConsent.h"
#include "measurement/engine/APMBundlingServices.h"
#include "measurement/engine/APMPipelineServices.h"
#include "measurement/messages/APMPBAudienceLeafFilterResult.h"
#include "measurement/messages/APMPBEvent.h"
#include "measurement/messages/APMPBEventParam.h"
#include "measurement/messages/APMPBMeasurementBundle.h"
#include "measurement/messages/APMPBUserAttribute.h"
#include "measurement/storage/APMAppMetadata.h"
#include "measurement/storage/APMDailyCounts.h"
#include "measurement/storage/APMDatabase.h"
#include "measurement/storage/APMDatabase+AggregatesGroups.h"
#include "measurement/storage/APMDisplay.h"
#include "measurement/storage/APMEvent.h"
#include "measurement/storage/APMEventClassifiers.h"
#include "measurement/storage/APMEventParameters.h"
#include "measurement/storage/APMEventWire.h"
#include "measurement/storage/APMRawEventData.h"
#include "measurement/storage/APMUserAttribute.h"
#include "measurement/storage/APMValue.h"
#include "nano/NANOAccessors.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/random.h"

namespace {

using Bundle = APMPBMeasurementBundle;
using platform::Object;

// Event names are compared as views: their lengths first, then their bytes.
constexpr std::string_view kEventSessionStart = "_s";
constexpr std::string_view kEventEngagement = "_e";
constexpr std::string_view kEventInAppPurchase = "_iap";
constexpr const char* kParameterEngagementTime = "_et";
constexpr const char* kParameterFirstRun = "_fr";
constexpr const char* kPropertyLifetimeEngagement = "_lte";
constexpr const char* kPropertySessionEngagement = "_se";
// Purchase names of any kind: a past event under any one of them makes a purchaser "returning" in
// purchaseEventWithCustomerTypeParam.
constexpr std::string_view kPurchaseNames[] = {"_iap", "purchase", "ecommerce_purchase"};
// The field number of "events" in the bundle message.
constexpr uint32_t kBundleEventsField = 2;
// Above this many event names in one bundle, the aggregates of all of them are read in one
// statement (whose cost per name is below that of a statement per name).
constexpr size_t kAggregatesReadOneByOneLimit = 1;

// Log arguments go through the display helpers, so names and parameters appear in the log's
// display form rather than raw.
Object displayName(const std::string& name) { return Object(APMEventNameForDisplay(Object(name))); }

Object displayParameters(const APMEvent& event) {
  return Object(APMDescriptionForDisplay(Object(event.parameters())));
}

// Seconds to whole milliseconds, truncating.
int64_t milliseconds(double seconds) { return static_cast<int64_t>(seconds * 1000.0); }

// The int64 value of a plain parameter, none when absent or of another kind.
std::optional<int64_t> int64Parameter(const APMEvent& event, const char* name) {
  // A parameter stored as another kind, such as a double or a string, counts as absent here.
  const auto value = event.parameterValue(name);
  if (!value || !value->isInt64()) return std::nullopt;
  return value->int64Value();
}

bool hasParameter(const APMEvent& event, const char* name) { return event.hasParameter(name); }

// The encoded size of the name field that the stored form of an event leaves out.
int64_t nameFieldSize(size_t length) {
  // An empty name adds nothing. Otherwise the field costs one tag byte, the length as a varint of
  // 7 bits per byte, and the name's bytes. A 5-byte name costs 1+1+5 = 7; a 200-byte name needs
  // two length bytes, so 1+2+200 = 203.
  if (length == 0) return 0;
  int64_t varint = 1;
  for (size_t rest = length >> 7; rest != 0; rest >>= 7) ++varint;
  return 1 + varint + static_cast<int64_t>(length);
}

// The health sample to send now, by the monitor's rule, without taking it: the monitor clears its
// record only once the bundle carrying the sample has committed.
std::optional<std::string> healthSample(const APMMonitoringSampledData& record, double samplePeriod,
                                        double lastSampledTimestamp, double now) {
  // With no record waiting, the bare "0:" is sent only after an earlier sample and once more than
  // a period has passed since it, in either direction of the clock.
  if (!record.hasEntry()) {
    if (lastSampledTimestamp > 0 && std::fabs(now - lastSampledTimestamp) > samplePeriod) return std::string("0:");
    return std::nullopt;
  }
  // A record goes out only when it is older than one period. With a period of 3600 and now at
  // 10000, a record stamped 6000 is sent and one stamped 7000 is not. The text is
  // "population:key", with ":context" appended when there is a context.
  if (!(record.timestamp() < now - samplePeriod)) return std::nullopt;
  std::string text = std::to_string(record.population()) + ":" + record.key();
  if (!record.encodedContext().empty()) text += ":" + record.encodedContext();
  return text;
}

}  // namespace

// Truncates to whole seconds, then to whole hours: 7199.5 gives 7199, which divides to hour 1, and
// 7200 gives hour 2. Rows of one bundle must share this index.
int64_t APMRawEventHourIndex(double timestampSeconds) {
  return static_cast<int64_t>(std::floor(timestampSeconds)) / 3600;
}

// Shifts the time by the account's offset before cutting it into 86400-second days. For example, t
// = 86000 with an offset of +60 minutes gives 89600 / 86400 = 1.04, so day 1; with no offset it is
// day 0.
int32_t APMSamplingDay(double timestampSeconds, int32_t accountTimeZoneOffsetMinutes) {
  return static_cast<int32_t>(
      static_cast<int64_t>((timestampSeconds + 60.0 * accountTimeZoneOffsetMinutes) / 86400.0));
}

// Deletes every raw row up to and including maxRowID, then drops the fingerprint's metadata row
// once no raw row refers to it. It reports through fingerprintRemains whether rows of the
// fingerprint are left. Any failed statement logs and answers false, which rolls the caller's
// transaction back.
bool APMDeleteBundledRawEvents(APMDatabase& database, int64_t maxRowID, int64_t metadataFingerprint,
                               bool* fingerprintRemains, bool laterRowSeen) {
  // Cleared first so that every failure path below leaves it false.
  if (fingerprintRemains) *fingerprintRemains = false;
  platform::Error error;
  if (!database.deleteRawEventsWithMaxRowID(maxRowID, &error)) {
    APMLog(1, kAPMBundleCodeDeleteRawEvents, "Unable to delete raw events. RowID, error", Object::integer(maxRowID),
           error.toObject());
    return false;
  }
  // The row the run stopped at lies past `maxRowID`: the deletion left it, and the metadata with it.
  if (laterRowSeen) {
    if (fingerprintRemains) *fingerprintRemains = true;
    return true;
  }
  // Asks the table whether any row still carries the fingerprint. A missing answer means the query
  // itself failed.
  const auto contains = database.containsRawEventWithMetadataFingerprint(metadataFingerprint, &error);
  if (!contains) {
    APMLog(1, kAPMBundleCodeRawEventExistence, "Unable to query existence of raw event. Metadata, error",
           Object::integer(metadataFingerprint), error.toObject());
    return false;
  }
  if (fingerprintRemains) *fingerprintRemains = *contains;
  // The metadata row goes only when no raw row still carries the fingerprint. Deleting it earlier
  // would leave those rows without metadata to bundle with.
  if (!*contains && !database.deleteRawEventMetadataWithMetadataFingerprint(metadataFingerprint, &error)) {
    APMLog(1, kAPMBundleCodeDeleteMetadata, "Unable to delete raw event metadata. Metadata, error",
           Object::integer(metadataFingerprint), error.toObject());
    return false;
  }
  return true;
}

// Null entries are skipped. The bundle counts as real-time as soon as one event is.
bool APMBundleHasRealtimeEvent(const std::vector<std::shared_ptr<APMEvent>>& events) {
  return std::any_of(events.begin(), events.end(), [](const auto& event) { return event && event->isRealtime(); });
}

// ---------------------------------------------------------------------------------------------
// One bundle

APMBundleBuilder::APMBundleBuilder(APMMeasurement& engine)
    : engine_(engine), database_(*engine.database_), config_(APMMeasurement::remoteConfig()) {}

// Runs on the background queue only. Every piece of state that a previous call may have left set
// is reset before the transaction begins.
APMBundlingResult APMBundleBuilder::bundleRawEvents() {
  APMScheduler::checkOnBackgroundThreadWithMethodName("bundleRawEvents");
  afterCommit_.clear();
  kept_ = APMBundlingPass();
  fingerprintRemains_ = false;
  runCut_ = false;
  // buildInTransaction answering false rolls back every statement of this bundle. The queued
  // after-commit actions then never run, since the else branch below leaves them unrun.
  const bool committed = database_.performTransaction([this] { return buildInTransaction(); });
  APMBundlingResult result;
  if (committed) {
    result.outcome = outcome_;
    // Holds the engine weakly, so an action left waiting for a group commit does nothing if the
    // engine is gone by then.
    if (result.madeProgress()) {
      std::weak_ptr<APMMeasurement> weak = engine_.weak_from_this();
      runAfterCommit([weak] {
        if (const auto engine = weak.lock()) engine->suspendedUploadTimestamp_ = 0;
      });
    }
    if (APMBundlingPass* const shared = pass(); shared && database_.isGroupTransactionOpen()) {
      // Kept for the pass's commit: its actions wait for it, its later bundles see this one's.
      for (auto& action : afterCommit_) database_.runAfterCommit(std::move(action));
      if (kept_.bundledConsentSignals) shared->bundledConsentSignals = kept_.bundledConsentSignals;
      shared->healthSampleTaken |= kept_.healthSampleTaken;
      shared->personalizedAdsUpdated |= kept_.personalizedAdsUpdated;
    } else {
      // Without an open group transaction, this bundle's own commit is the final one, so the
      // queued actions run at once.
      for (auto& action : afterCommit_) action();
    }
  } else {
    // The transaction did not commit; outcome_ may hold what the rolled-back attempt set, so it is
    // not reported.
    result.outcome = APMBundlingOutcome::kFailed;
  }
  afterCommit_.clear();
  // Whether rows remain is answered without a query where possible. With nothing to bundle the
  // table is empty, and a committed bundle whose fingerprint still has rows has more. Otherwise
  // the table is asked, and a failed query counts as rows remaining.
  if (result.outcome == APMBundlingOutcome::kNothingToBundle) {
    result.rawEventsRemain = false;
  } else if (committed && fingerprintRemains_) {
    result.rawEventsRemain = true;
  } else {
    const auto empty = database_.isRawEventsTableEmpty(nullptr);
    result.rawEventsRemain = !empty || !*empty;
  }
  return result;
}

// The engine's current bundling pass, or null when the bundle is built on its own.
APMBundlingPass* APMBundleBuilder::pass() const { return engine_.bundlingPass_; }

bool APMBundleBuilder::buildInTransaction() {
  platform::Error error;
  // The outer optional is empty when the query failed; the inner one is empty when no raw event is
  // waiting.
  const auto next = database_.nextMetadataFingerprintToProcess(&error);
  if (!next) {
    APMLog(1, kAPMBundleCodeNextMetadata, "Unable to fetch next event metadata. Error", error.toObject());
    return false;
  }
  if (!*next) {
    outcome_ = APMBundlingOutcome::kNothingToBundle;
    return true;
  }
  const int64_t fingerprint = **next;

  int64_t lastRowID = 0;
  const auto rawEvents = rawEventsWithMetadataFingerprint(fingerprint, &lastRowID);
  if (!rawEvents) return false;
  // Every selected row failed to read back.
  if (rawEvents->empty()) {
    // Every selected row failed to read back and is gone; so is the metadata when nothing else
    // refers to it.
    outcome_ = APMBundlingOutcome::kUnreadableDropped;
    return APMDeleteBundledRawEvents(database_, lastRowID, fingerprint, &fingerprintRemains_, runCut_);
  }

  bool dropped = false;
  const auto bundle = metadataWithFingerprint(fingerprint, &dropped);
  if (!bundle) {
    // A failed read rolls back. An unreadable metadata row has already been deleted with its raw
    // events, and that deletion commits.
    if (!dropped) return false;
    outcome_ = APMBundlingOutcome::kUnreadableDropped;
    return true;
  }

  auto processed = processRawEvents(*rawEvents, lastRowID, fingerprint);
  if (!processed) return false;
  if (processed->empty()) {
    outcome_ = APMBundlingOutcome::kAllRejected;
    return true;
  }

  // Read once, so event filters, user-property filters and the session token below all follow the
  // same consent state.
  const bool denied = APMConsentSettingsUtil::isAnalyticsStorageDenied();
  // Engagement and session handling read every selected row, including the ones processRawEvents
  // rejected.
  if (!evaluationTimeFromRawEvents(*rawEvents, *bundle)) return false;
  if (!handleAnalyticsStorageConsentTransitions(*bundle)) return false;

  // One cache serves both the event filters below and the user-property filters evaluated later
  // for this bundle.
  APMAudienceTimestampsCache cache;
  const auto events = eventsAfterUpdatingEventAggregates(std::move(*processed), &cache, !denied);
  if (!events) return false;

  std::vector<EncodedEvent> encodedEvents;
  // A failure here does not stop the bundle. It only prevents the encoded bytes from being built
  // further down, so the bundle is inserted without them.
  const bool encoded = encodeEvents(*events, *rawEvents, &encodedEvents);
  // Debug mode turns sampling off, so every event of a debugging session reaches the bundle.
  if (config_->isEventSamplingEnabled() && !APMMeasurement::monitor()->isDebugModeEnabled()) {
    auto sampled = sampleEvents(std::move(encodedEvents));
    if (!sampled) return false;
    encodedEvents = std::move(*sampled);
  }
  // Flushed after sampling, because sampling updates the same aggregate rows that the event loop
  // marked dirty.
  if (!flushAggregates()) return false;

  // The aggregates and daily counts written above still commit together with the deletion of the
  // rows.
  if (encodedEvents.empty()) {
    APMLog(5, kAPMBundleCodeAllSampledOut, "No events left after sampling. Dropping bundle");
    outcome_ = APMBundlingOutcome::kAllSampledOut;
    return APMDeleteBundledRawEvents(database_, lastRowID, fingerprint, &fingerprintRemains_, runCut_);
  }
  // The events join the bundle's bytes when it is stored, where the encoder would put them.
  NANOSetArray(bundle, Bundle::kEvents, std::nullopt);

  // The bundle's time span covers every selected row, including rejected and sampled-out events.
  double start = std::numeric_limits<double>::infinity();
  double end = -std::numeric_limits<double>::infinity();
  for (const auto& raw : *rawEvents) {
    start = std::min(start, raw->rawEvent()->timestamp());
    end = std::max(end, raw->rawEvent()->timestamp());
  }
  // The bundle index advances by the number of events that survived sampling, not by the number of
  // rows selected.
  if (!updateAppMetadataForBundle(*bundle, static_cast<int64_t>(encodedEvents.size()), start, end)) return false;

  // The personalized-ads property is written at most once per bundling pass. The flag that asked
  // for it is cleared only after the commit.
  if (engine_.shouldUpdateNPAUserProperty() && !(pass() && pass()->personalizedAdsUpdated)) {
    engine_.setPersonalizedAdsUserPropertyOnWorkerQueue();
    kept_.personalizedAdsUpdated = true;
    std::weak_ptr<APMMeasurement> weak = engine_.weak_from_this();
    runAfterCommit([weak] {
      if (const auto engine = weak.lock()) engine->setShouldUpdateNPAUserProperty(false);
    });
  }

  // Skipped while analytics storage is denied. Each user attribute of the bundle is evaluated at
  // the bundle's start time, and the results are attached only when there are some.
  if (const auto audience = APMBundlingServices::audience(engine_); audience && !denied) {
    for (const auto& attribute : NANOGetArray<std::shared_ptr<APMPBUserAttribute>>(bundle, Bundle::kUserAttributes)) {
      if (!audience->evaluateFiltersForNanoUserProperty(*attribute, &cache, start)) {
        APMLog(1, kAPMBundleCodeEvaluationFailed, "Failed to evaluate audience filters. Bundle not stored");
        return false;
      }
    }
    std::vector<std::shared_ptr<APMPBAudienceLeafFilterResult>> results;
    if (!audience->resultsForBundling(&results)) {
      APMLog(1, kAPMBundleCodeAudienceResults, "Unable to read audience evaluation results");
      return false;
    }
    if (!results.empty()) NANOSetArray(bundle, Bundle::kAudienceEvaluationResults, results);
  }

  addBundleMetadataIntoBundle(*bundle, start, end);
  // The feature flag is looked up across queues: only a bundle that carries a token asks it.
  if (NANOHasField(bundle, Bundle::kEnhancedUserId) && (denied || !config_->sessionStitchingTokenFeatureEnabled())) {
    NANOClearField(bundle, Bundle::kEnhancedUserId);
  }

  // Bytes are absent when an event failed to encode or the bundle could not be spliced;
  // insertEncodedBundle is then handed none.
  std::optional<platform::Data> bytes;
  if (encoded) bytes = encodedBundle(*bundle, encodedEvents);
  if (!database_.insertEncodedBundle(*bundle, std::move(bytes), APMBundleHasRealtimeEvent(*events), &error)) {
    APMLog(1, kAPMBundleCodeInsertBundle, "Unable to insert bundle. Error", error.toObject());
    return false;
  }
  // The consent description is built only when level-8 logging is on.
  if (APMMeasurement::monitor()->willLogWithLevel(8)) {
    APMLog(8, kAPMBundleCodeConsentDescription, APMConsentSettingsUtil::description());
  }
  APMLog(7, kAPMBundleCodeBundleAdded, "Bundle added to the upload queue. BundleID, timestamp (ms)",
         Object::integer(NANOGetInt32(bundle, Bundle::kBundleIndex)),
         Object::integer(NANOGetInt64(bundle, Bundle::kEndTimestamp)));
  outcome_ = APMBundlingOutcome::kBundleStored;
  // The rows up to the last accepted row ID are deleted, and the metadata with them when no row of
  // the fingerprint is left.
  return APMDeleteBundledRawEvents(database_, lastRowID, fingerprint, &fingerprintRemains_, runCut_);
}

// ---------------------------------------------------------------------------------------------
// Selection

std::optional<std::vector<std::shared_ptr<const APMRawEventData>>> APMBundleBuilder::rawEventsWithMetadataFingerprint(
    int64_t fingerprint, int64_t* lastRowID) {
  // A run is a set of rows of the fingerprint that share one hour and have consecutive row IDs,
  // within the event-count and size caps.
  const int64_t maxEvents = config_->uploadMaxEventsPerBundle();
  const int64_t maxSize = config_->uploadMaxSizeLimitBytes();
  int64_t firstHour = 0;
  int64_t lastAccepted = 0;
  int64_t totalSize = 0;
  // The filter reads the row's own columns: the stored event is the event's message without its
  // name, so its serialised size is the stored bytes plus the name field.
  // Every row the filter refuses is one of the fingerprint's, past the run (rows come in row-ID
  // order, and the first is always taken).
  runCut_ = false;
  auto accepts = [&](int32_t position, const APMDatabase::RawEventRowInfo& row) {
    // Position 0 is never refused, so even a cap of zero or less yields a one-row bundle. From
    // position 1 on, a run stops once it holds maxEvents rows.
    if (position >= 1 && position >= maxEvents) return false;
    const int64_t rowID = row.rowID;
    const int64_t hour = APMRawEventHourIndex(row.timestamp);
    const int64_t size = static_cast<int64_t>(row.dataSize) + nameFieldSize(row.nameSize);
    if (position == 0) {
      firstHour = hour;
    } else {
      if (hour != firstHour || rowID != lastAccepted + 1) return false;
      // The size cap is strict. With a cap of 1000 and rows of 400 and 500, both are taken, since
      // 900 < 1000. A third row of 100 would reach 1000 and is refused.
      if (totalSize + size >= maxSize) return false;
    }
    totalSize += size;
    lastAccepted = rowID;
    return true;
  };
  auto filter = [&](int32_t position, const APMDatabase::RawEventRowInfo& row) {
    if (accepts(position, row)) return true;
    // Any refusal means rows of the fingerprint lie past the run. That later tells
    // APMDeleteBundledRawEvents the metadata is still in use.
    runCut_ = true;
    return false;
  };
  platform::Error error;
  auto events = database_.rawEventRunWithMetadataFingerprint(fingerprint, &error, filter);
  if (!events) {
    APMLog(1, kAPMBundleCodeInconsistentRawEvents, "Inconsistent state, raw event is expected. Error",
           error.toObject());
    return std::nullopt;
  }
  *lastRowID = lastAccepted;
  return events;
}

std::shared_ptr<APMPBMeasurementBundle> APMBundleBuilder::metadataWithFingerprint(int64_t fingerprint,
                                                                                 bool* dropped) {
  *dropped = false;
  platform::Error error;
  auto metadata = database_.queryRawEventsMetadataWithFingerprint(fingerprint, &error);
  // Both a failed query and an absent row fall through. Only a row that exists but cannot be used
  // leads to the deletion below.
  if (metadata && *metadata) return *metadata;
  platform::Error reason = error;
  if (!metadata) {
    // Tell a row that does not decode from a failed read: only the first goes.
    platform::Error readError;
    // Reads the raw column directly to tell an undecodable row from a database failure. A failed
    // read, or no row at all, counts as a failure and rolls back.
    const auto rows = database_.sqliteStore()->recordsForQuery(
        "SELECT metadata FROM raw_events_metadata WHERE metadata_fingerprint = ?", {Object::integer(fingerprint)},
        &readError);
    bool undecodable = false;
    if (rows && !rows->empty()) {
      const Object* bytes = APMRowColumn(rows->front(), "metadata");
      undecodable = !bytes || !bytes->asData() || bytes->asData()->empty() ||
                    !APMPBMeasurementBundle::initWithBuffer(*bytes->asData());
    }
    if (!undecodable) {
      APMLog(1, kAPMBundleCodeMetadataQuery, "Unable to fetch event metadata. Metadata fingerprint, error",
             Object::integer(fingerprint), error.toObject());
      return nullptr;
    }
  } else {
    // No metadata row exists for the fingerprint, so its raw events can never be bundled and are
    // dropped as unreadable.
    reason = apm_errorWithCode(kAPMMeasurementErrorCodeOperationFailed, "No metadata for raw events");
  }
  APMLog(1, kAPMBundleCodeUnreadableMetadata,
         "Data loss. Deleting raw events whose metadata cannot be read. Metadata fingerprint, error",
         Object::integer(fingerprint), reason.toObject());
  // Both rows and metadata go together. If either statement fails, dropped stays false and the
  // caller rolls everything back.
  platform::Error deleteError;
  if (!database_.deleteRawEventsWithMetadataFingerprint(fingerprint, &deleteError) ||
      !database_.deleteRawEventMetadataWithMetadataFingerprint(fingerprint, &deleteError)) {
    APMLog(1, kAPMBundleCodeDeleteRawEvents, "Unable to delete raw events. RowID, error",
           Object::integer(fingerprint), deleteError.toObject());
    return nullptr;
  }
  *dropped = true;
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Re-checks

APMBundleBuilder::NameChecks& APMBundleBuilder::nameChecks(const std::string& name) {
  auto found = nameChecks_.find(name);
  if (found != nameChecks_.end()) return found->second;
  // The configuration is the same for the whole bundle: what it says of a name is asked once.
  NameChecks checks;
  // The alias is the internal name that a reserved public name is renamed to.
  checks.alias = APMNameTableLookup(APMAllowedReservedEventNames(), name);
  // When the name has an alias, the internal blocklist is on and the public one off, blocklisting
  // is not checked and the flag keeps its default. Otherwise a name is blocklisted when it or its
  // alias is listed.
  if (!(checks.alias && config_->blocklistInternal() && !config_->blocklistPublic())) {
    checks.blocklisted = APMEventConfigQueries::isEventBlocklisted(*config_, name) ||
                         (checks.alias && APMEventConfigQueries::isEventBlocklisted(*config_, *checks.alias));
  }
  return nameChecks_.emplace(name, checks).first->second;
}

bool APMBundleBuilder::isRejected(const APMEvent& event, const NameChecks& checks) {
  const std::string& name = event.name();
  // An aliased name that is not blocklisted is kept without the engagement test below.
  if (checks.alias && !checks.blocklisted) return false;
  if (checks.blocklisted) {
    APMLog(4, kAPMBundleCodeRejectedEvent, "Rejected event. Event name", displayName(name));
    return true;
  }
  // An engagement event carrying the first-run marker 1 is dropped only when redundant engagement
  // removal is enabled. Any other value, or no marker, keeps it.
  return name == kEventEngagement && config_->redundantEngagementRemovalEnabled() &&
         int64Parameter(event, kParameterFirstRun) == 1;
}

std::optional<std::vector<std::shared_ptr<APMEvent>>> APMBundleBuilder::processRawEvents(
    const std::vector<std::shared_ptr<const APMRawEventData>>& rawEvents, int64_t lastRowID, int64_t fingerprint) {
  std::vector<std::shared_ptr<APMEvent>> kept;
  kept.reserve(rawEvents.size());
  // What the configuration says of each kept event's name, looked up once per event (the table's
  // entries stay where they are while others are added).
  std::vector<NameChecks*> keptChecks;
  keptChecks.reserve(rawEvents.size());
  rawIndexes_.clear();
  rawIndexes_.reserve(rawEvents.size());
  // The first pass only filters. rawIndexes_ records where each kept event came from, so
  // encodeEvents can find its stored bytes.
  for (size_t i = 0; i < rawEvents.size(); ++i) {
    const std::shared_ptr<APMEvent>& raw = rawEvents[i]->rawEvent();
    NameChecks& checks = nameChecks(raw->name());
    if (isRejected(*raw, checks)) continue;
    kept.push_back(raw);
    keptChecks.push_back(&checks);
    rawIndexes_.push_back(i);
  }
  // When every event is rejected, the rows are deleted and the empty list makes the caller report
  // that all events were rejected.
  if (kept.empty()) {
    if (!APMDeleteBundledRawEvents(database_, lastRowID, fingerprint, &fingerprintRemains_, runCut_)) return std::nullopt;
    APMLog(4, kAPMBundleCodeRejectedAll, "Rejected all events.");
    return kept;
  }
  platform::Error error;
  // The outer optional is empty when the query failed, the inner one when no counts row exists;
  // both fail the bundle.
  const auto stored = database_.dailyCounts(&error);
  if (!stored || !*stored) {
    APMLog(1, kAPMBundleCodeDailyCountsQuery, "Failed to query daily event counts. Error", error.toObject());
    return std::nullopt;
  }
  APMDailyCounts counts = **stored;
  // Counters of an earlier day do not limit today's events.
  const int32_t day = database_.currentDayIndex();
  if (counts.day() != day) counts.resetWithNewDay(day);
  bool changed = false;
  std::vector<std::shared_ptr<APMEvent>> result;
  result.reserve(kept.size());
  // The second pass renames, applies the daily limits and adds purchase parameters, in that order,
  // so the limits see the internal name.
  for (size_t i = 0; i < kept.size(); ++i) {
    NameChecks* checks = keptChecks[i];
    auto event = internalEventFromPublicEvent(std::move(kept[i]), *checks);
    if (!event) return std::nullopt;
    // An event renamed to its internal name is checked under that name.
    if (checks->alias) checks = &nameChecks(event->name());
    // Each check answers whether it changed the counts. The counts are written once, after the
    // last event.
    changed |= checkConversion(*event, *checks, counts);
    changed |= checkRealtime(*event, counts);
    event = validatePurchaseEvent(std::move(event));
    if (!event) return std::nullopt;
    result.push_back(std::move(event));
  }
  if (changed && !database_.updateDailyCounts(counts, &error)) {
    // The name logged is the last event's, not necessarily the one whose change failed the write.
    APMLog(2, kAPMBundleCodeDailyCountsUpdate, "Failed to update daily event counts. Name, error",
           displayName(result.back()->name()), error.toObject());
    return std::nullopt;
  }
  return result;
}

std::shared_ptr<APMEvent> APMBundleBuilder::internalEventFromPublicEvent(std::shared_ptr<APMEvent> event,
                                                                        const NameChecks& checks) {
  const std::string* alias = checks.alias;
  // Without an alias the event object itself is returned, so its stored parameter bytes can still
  // be reused at encoding.
  if (!alias) return event;
  return APMEvent::initWithOrigin(event->origin(), false, *alias, event->timestamp(), event->previousTimestamp(),
                                  event->parameters());
}

bool APMBundleBuilder::checkConversion(APMEvent& event, NameChecks& checks, APMDailyCounts& counts) {
  // Whether a name is a custom conversion is asked of the configuration once per name and kept in
  // its checks.
  if (!checks.customConversion) {
    checks.customConversion = APMEventConfigQueries::isEventCustomConversion(*config_, event.name());
  }
  if (*checks.customConversion) event.setConversion(true);
  // Only conversions under a public name use up the daily conversion limit. Anything else leaves
  // the counts alone.
  if (!event.isConversion() || !APMIsPublicName(event.name())) return false;
  const int32_t limit = config_->maxConversionsPerDay();
  // Once the day's count reaches the limit, the event stays but loses its conversion mark. With a
  // limit of 10, the eleventh conversion of a day is logged as a plain event.
  if (counts.conversionsCount() >= limit) {
    event.setConversion(false);
    APMLog(3, kAPMBundleCodeTooManyConversions, "Too many conversion events. Not logging event as conversion. Name, limit",
           displayName(event.name()), Object::integer(limit));
    return false;
  }
  // The conversion is counted for today and one is taken off the all-events count; both changes
  // are written with the other counts.
  counts.incrementCountsForCurrentDay(database_.currentDayIndex(), false, true);
  counts.decrementAllEventsCount();
  return true;
}

bool APMBundleBuilder::checkRealtime(APMEvent& event, APMDailyCounts& counts) {
  // Only real-time events and conversions are considered; a conversion that passes a limit becomes
  // real-time too. The answer says whether the counts changed.
  if (!event.isRealtime() && !event.isConversion()) return false;
  const bool verbose = APMMeasurement::monitor()->willLogWithLevel(7);
  // Under the general real-time limit, an event below the day's maximum is counted and marked
  // real-time. At the maximum it loses the mark.
  if (APMIsSubjectToRealtimeLimit(event)) {
    if (counts.realtimeCount() < config_->maxRealtimeEventCountPerDay()) {
      counts.incrementRealtimeCountsForCurrentDay(database_.currentDayIndex());
      event.setRealtime(true);
      if (verbose) {
        APMLog(7, kAPMBundleCodeRealtimeUnderLimit,
               "Event is under real-time event count daily limit. Marking the event as real-time. Event name, "
               "parameters",
               displayName(event.name()), displayParameters(event));
      }
      return true;
    }
    event.setRealtime(false);
    APMLog(4, kAPMBundleCodeRealtimeOverLimit,
           "Number of real-time events is over the real-time event count daily limit. Event is no longer real-time. "
           "Event name, parameters",
           displayName(event.name()), displayParameters(event));
    return false;
  }
  // A separate daily limit applies to the events it covers. It is applied the same way, but logs
  // nothing.
  if (APMIsSubjectToDCURealtimeLimit(event)) {
    if (counts.dcuRealtimeCount() >= config_->maxRealtimeDCUEventCountPerDay()) {
      event.setRealtime(false);
      return false;
    }
    counts.incrementDCURealtimeCountsForCurrentDay(database_.currentDayIndex());
    event.setRealtime(true);
    return true;
  }
  // An event under neither limit is marked real-time without counting, so the counts stay
  // unchanged.
  event.setRealtime(true);
  if (verbose) {
    APMLog(7, kAPMBundleCodeRealtimeNoLimit,
           "Event is not subject to real-time event count daily limit. Marking an event as real-time. Event name, "
           "parameters",
           displayName(event.name()), displayParameters(event));
  }
  return false;
}

std::shared_ptr<APMEvent> APMBundleBuilder::validatePurchaseEvent(std::shared_ptr<APMEvent> event) {
  // Only the in-app purchase event gets the sandbox and validated parameters.
  if (event->name() != kEventInAppPurchase) return event;
  platform::Dictionary parameters = event->parameters();
  bool added = false;
  // "sandbox" is added only when APMAEU::isASRS() holds; "validated" is 1 or 0 by the receipt
  // check. Parameters the event already has are never overwritten.
  if (!hasParameter(*event, "sandbox") && APMAEU::isASRS()) {
    parameters["sandbox"] = APMValue::initWithInt64(1)->object();
    added = true;
  }
  if (!hasParameter(*event, "validated")) {
    parameters["validated"] = APMValue::initWithInt64(APMBundlingServices::isReceiptVerified() ? 1 : 0)->object();
    added = true;
  }
  // The event is copied only when a parameter was added, so unchanged events keep their stored
  // parameter bytes.
  if (!added) return event;
  return event->copyWithParameters(parameters);
}

// ---------------------------------------------------------------------------------------------
// Sessions, engagement and consent

bool APMBundleBuilder::evaluationTimeFromRawEvents(const std::vector<std::shared_ptr<const APMRawEventData>>& rawEvents,
                                                   APMPBMeasurementBundle& bundle) {
  bool sessionStart = false;
  int64_t total = 0;
  // Engagement time is summed over every selected row, except events that carry the first-run
  // parameter, whose time is not counted.
  for (const auto& raw : rawEvents) {
    const APMEvent& event = *raw->rawEvent();
    if (event.name() == kEventSessionStart) sessionStart = true;
    if (const auto engagement = int64Parameter(event, kParameterEngagementTime);
        engagement && !hasParameter(event, kParameterFirstRun)) {
      total += *engagement;
    }
  }
  platform::Error error;
  // A session start clears the session-scoped audience results and the session event counts. The
  // bundle's user attributes are evaluated again in between.
  if (sessionStart) {
    const auto audience = APMBundlingServices::audience(engine_);
    if (audience && !audience->clearEvaluationResultsForSessionScopedFilters()) {
      APMLog(1, kAPMBundleCodeEvaluationFailed, "Failed to evaluate audience filters. Bundle not stored");
      return false;
    }
    for (const auto& attribute : NANOGetArray<std::shared_ptr<APMPBUserAttribute>>(bundle, Bundle::kUserAttributes)) {
      if (audience && !audience->evaluateFiltersForNanoUserProperty(*attribute, nullptr, std::nullopt)) {
        APMLog(1, kAPMBundleCodeEvaluationFailed, "Failed to evaluate audience filters. Bundle not stored");
        return false;
      }
    }
    if (!database_.clearCurrentSessionCounts(&error)) {
      APMLog(1, kAPMBundleCodeClearSessionCounts, "Failed to clear event session counts. Error", error.toObject());
      return false;
    }
  }
  // Lifetime engagement gets the full total. Session engagement is then deleted on a session start
  // before it gets the same total, so a new session counts only from this bundle.
  if (!updateUserEngagement(total, bundle, false)) return false;
  if (sessionStart && !database_.deleteUserAttributeWithName(kPropertySessionEngagement, &error)) {
    APMLog(1, kAPMBundleCodeDeleteSessionEngagement,
           "Unable to delete session engagement property on session start. Error", error.toObject());
    return false;
  }
  return updateUserEngagement(total, bundle, true);
}

bool APMBundleBuilder::updateUserEngagement(int64_t amount, APMPBMeasurementBundle& bundle, bool sessionScoped) {
  APMScheduler::checkOnBackgroundThreadWithMethodName("updateUserEngagement");
  // Negative time fails the whole bundle; zero changes nothing and succeeds.
  if (amount < 0) {
    APMLog(2, kAPMBundleCodeNegativeEngagement, "User engagement time is negative.");
    return false;
  }
  if (amount == 0) return true;
  const char* name = sessionScoped ? kPropertySessionEngagement : kPropertyLifetimeEngagement;
  platform::Error error;
  const auto stored = database_.userAttributeWithName(name, &error);
  if (!stored) {
    APMLog(1, kAPMBundleCodeEngagementQuery, "Failed to query for user engagement user property. Name, error",
           Object(name), error.toObject());
    return false;
  }
  int64_t value = amount;
  // The stored value is added to when it is an int64. For example, 5000 stored plus 1200 stored
  // gives 6200; any other stored kind is replaced by the amount.
  if (*stored && (*stored)->value() && (*stored)->value()->isInt64()) value += (*stored)->value()->int64Value();
  const double now = platform::now();
  const auto attribute = APMUserAttribute::initWithOrigin("auto", name, APMValue::initWithInt64(value), now);
  bool refusedByLimit = false;
  if (!attribute || !engine_.setUserPropertyInDatabaseOnWorkerQueue(attribute, &refusedByLimit)) {
    // A property refused by the user-property limits is left out (logged by the store); a failed
    // statement fails the bundle.
    return refusedByLimit && engine_.isWriteTransactionOpen();
  }
  auto attributes = NANOGetArray<std::shared_ptr<APMPBUserAttribute>>(bundle, Bundle::kUserAttributes);
  bool found = false;
  // The bundle already built from the metadata may carry the property. Its entry is updated in
  // place with the new value and a timestamp in milliseconds; otherwise the new property is
  // appended.
  for (auto& entry : attributes) {
    if (NANOGetString(entry, APMPBUserAttribute::kName) == std::string_view(name)) {
      NANOSetInt64(entry, APMPBUserAttribute::kIntValue, value);
      NANOSetInt64(entry, APMPBUserAttribute::kSetTimestamp, milliseconds(now));
      found = true;
      break;
    }
  }
  if (!found) attributes.push_back(attribute->protoUserAttribute());
  NANOSetArray(bundle, Bundle::kUserAttributes, attributes);
  return true;
}

bool APMBundleBuilder::handleAnalyticsStorageConsentTransitions(const APMPBMeasurementBundle& bundle) {
  const auto persisted = engine_.persistedConfig();
  // Without a persisted configuration, consent transitions are not tracked at all.
  if (!persisted) return true;
  const std::optional<std::string> signals =
      NANOHasField(bundle, Bundle::kConsentSignals) ? NANOGetString(bundle, Bundle::kConsentSignals) : std::nullopt;
  // Within a pass, the signals of the pass's last bundle count as the previous ones, since the
  // persisted value changes only after the group commit.
  const std::optional<std::string> previous = pass() && pass()->bundledConsentSignals
                                                  ? *pass()->bundledConsentSignals
                                                  : persisted->previousBundledConsentSignals();
  // Unchanged signals need no snapshot work. A bundle with no signals and no previous ones still
  // falls through and records none.
  if (previous && signals == previous) return true;
  const bool wasDenied = previous && APMIsAnalyticsStorageDeniedInSignals(*previous);
  const bool nowDenied = signals && APMIsAnalyticsStorageDeniedInSignals(*signals);
  platform::Error error;
  // The first denied bundle after a granted state snapshots the events tables. The first granted
  // one after a denied state restores them. No previous signals count as granted.
  if (!wasDenied && nowDenied && !database_.createEventsSnapshotTable(&error)) {
    APMLog(4, kAPMBundleCodeCreateSnapshot, "Unable to create table snapshot. Error", error.toObject());
    return false;
  }
  if (wasDenied && !nowDenied && !database_.restoreFromEventsSnapshotTable(&error)) {
    APMLog(4, kAPMBundleCodeRestoreSnapshot, "Unable to restore from table snapshot. Error", error.toObject());
    return false;
  }
  kept_.bundledConsentSignals = signals;
  // The persisted signals change only once this bundle commits. A rollback therefore leaves the
  // old value for the next attempt.
  runAfterCommit([persisted, signals] { persisted->setPreviousBundledConsentSignals(signals); });
  return true;
}

// ---------------------------------------------------------------------------------------------
// Aggregates

bool APMBundleBuilder::aggregatesEntry(const std::string& name, int64_t failureCode, AggregatesEntry** entry) {
  // Each name's row is read once per bundle and kept. An entry with no row means the database
  // holds no aggregates for that name.
  auto found = aggregates_.find(name);
  if (found == aggregates_.end()) {
    platform::Error error;
    auto row = database_.eventAggregatesWithName(name, &error);
    if (!row) {
      // The failure code chooses the log message: the all-aggregates code logs without a name.
      if (failureCode == kAPMBundleCodeAllAggregatesQuery) {
        APMLog(1, failureCode, "Failed to query all event aggregates. Error", error.toObject());
      } else {
        APMLog(1, failureCode, "Failed to query event aggregates. Name, error", displayName(name), error.toObject());
      }
      return false;
    }
    found = aggregates_.emplace(name, AggregatesEntry{std::move(*row), false}).first;
  }
  *entry = &found->second;
  return true;
}

// Only changed entries that hold a row are written. Entries without a row have nothing to store.
bool APMBundleBuilder::flushAggregates() {
  std::vector<const APMEventAggregates*> rows;
  for (auto& [name, entry] : aggregates_) {
    if (entry.dirty && entry.row) rows.push_back(&*entry.row);
  }
  if (rows.empty()) return true;
  // Written in the order of their names, whatever the order of the table in memory.
  std::sort(rows.begin(), rows.end(), [](const APMEventAggregates* a, const APMEventAggregates* b) {
    return a->name() < b->name();
  });
  platform::Error error;
  if (!database_.updateEventAggregates(rows, &error)) {
    APMLog(1, kAPMBundleCodeAggregatesUpdate, "Failed to update event aggregates. Error", error.toObject());
    return false;
  }
  for (auto& [name, entry] : aggregates_) {
    // Marked clean only after the write succeeds, so a failed flush leaves them dirty.
    if (entry.row) entry.dirty = false;
  }
  return true;
}

std::optional<std::vector<std::shared_ptr<APMEvent>>> APMBundleBuilder::eventsAfterUpdatingEventAggregates(
    std::vector<std::shared_ptr<APMEvent>> events, APMAudienceTimestampsCache* cache,
    bool allowEventFilterEvaluation) {
  const auto audience = APMBundlingServices::audience(engine_);
  // The bundle's names, each once (a run holds few names many times, or many names once), and
  // for each event the index of its name there: an event finds its name's entry by that index,
  // looked up in the table once per name instead of once per event.
  std::vector<std::string_view> names;
  std::vector<uint32_t> nameIndexes;
  nameIndexes.reserve(events.size());
  {
    // The views point into the events' names and hold only while the events are unchanged, which
    // is why they are not used after this block.
    std::unordered_map<std::string_view, uint32_t> seen;
    seen.reserve(events.size());
    for (const auto& event : events) {
      const auto [found, added] = seen.try_emplace(event->name(), static_cast<uint32_t>(names.size()));
      if (added) names.push_back(event->name());
      nameIndexes.push_back(found->second);
    }
  }
  // Several distinct names, with nothing read yet, are fetched in one statement. For example,
  // three names cost one read; a single name is read on its own by aggregatesEntry.
  if (names.size() > kAggregatesReadOneByOneLimit && aggregates_.empty()) {
    aggregates_.reserve(names.size());
    platform::Error error;
    // The names are distinct: each row read goes straight into the table of this bundle.
    size_t found = 0;
    const bool read = APMEachEventAggregatesWithDistinctNames(database_, names, &error, [&](APMEventAggregates&& row) {
      std::string key = row.name();
      // A name already in the table keeps its entry; only new rows are counted.
      found += aggregates_.try_emplace(std::move(key), AggregatesEntry{std::move(row), false}).second ? 1 : 0;
    });
    if (!read) {
      // Nothing of a failed read is kept: a later lookup reads the name again.
      aggregates_.clear();
      // The name of the first event, whose own read would have been the first to fail.
      APMLog(1, kAPMBundleCodeAggregatesQuery, "Failed to query event aggregates. Name, error",
             displayName(std::string(names.front())), error.toObject());
      return std::nullopt;
    }
    // The names without a row are known to have none.
    if (found < names.size()) {
      // A missing name gets an empty entry, so aggregatesEntry does not ask the database for it
      // again.
      for (const auto& name : names) aggregates_.try_emplace(std::string(name));
    }
  }
  // The entry of each name, found at its first event (the table's entries stay where they are
  // while others are added). The names' views are not used past this point: an event replaced by
  // a copy below may take its name with it.
  std::vector<AggregatesEntry*> entries(names.size(), nullptr);
  std::vector<std::shared_ptr<APMEvent>> result;
  result.reserve(events.size());
  for (size_t i = 0; i < events.size(); ++i) {
    // A copy keeps the event's name.
    auto event = purchaseEventWithCustomerTypeParam(std::move(events[i]));
    AggregatesEntry*& entry = entries[nameIndexes[i]];
    if (!entry && !aggregatesEntry(event->name(), kAPMBundleCodeAggregatesQuery, &entry)) return std::nullopt;
    if (entry->row) {
      // The previous timestamp pushed here is read by encodeEvents at the same index, so exactly
      // one entry must be pushed per event, in event order.
      previousTimestamps_.push_back(entry->row->lastFireTimestamp());
      entry->row->incrementCurrentBundleCount();
      entry->row->incrementLifetimeCount();
      entry->row->incrementCurrentSessionCount();
      entry->row->setLastFireTimestamp(event->timestamp());
    } else {
      // A name seen for the first time keeps the event's own previous timestamp and starts a row
      // with all counts at 1.
      previousTimestamps_.push_back(event->previousTimestamp());
      entry->row = APMEventAggregates::initWithName(event->name(), 1, 1, 1, event->timestamp());
      if (!entry->row) {
        APMLog(1, kAPMBundleCodeAggregatesUpdate, "Failed to update event aggregates. Error", displayName(event->name()));
        return std::nullopt;
      }
    }
    entry->dirty = true;
    // Event filters are evaluated with the updated row, and only while analytics storage is not
    // denied.
    if (allowEventFilterEvaluation && audience && !audience->evaluateFiltersForEvent(*event, *entry->row, cache)) {
      APMLog(1, kAPMBundleCodeEvaluationFailed, "Failed to evaluate audience filters. Bundle not stored");
      return std::nullopt;
    }
    result.push_back(std::move(event));
  }
  return result;
}

std::shared_ptr<APMEvent> APMBundleBuilder::purchaseEventWithCustomerTypeParam(std::shared_ptr<APMEvent> event) {
  const std::string& name = event->name();
  // The name first: the configuration lookup costs more and most events are no purchases.
  if (std::none_of(std::begin(kPurchaseNames), std::end(kPurchaseNames), [&](std::string_view n) { return name == n; }) ||
      !config_->customerTypeEnabled()) {
    return event;
  }
  bool returning = false;
  // A purchaser is "returning" when any of the three purchase names has a lifetime count of 1 or
  // more. These counts include earlier events of this bundle: the first purchase ever in a bundle
  // is "new" and a second purchase after it is "returning".
  for (const std::string_view purchaseName : kPurchaseNames) {
    AggregatesEntry* entry = nullptr;
    // A failed aggregates read leaves the event without a customer type rather than failing the
    // bundle.
    if (!aggregatesEntry(std::string(purchaseName), kAPMBundleCodeAllAggregatesQuery, &entry)) return event;
    if (entry->row && entry->row->lifetimeCount() >= 1) returning = true;
  }
  platform::Dictionary parameters = event->parameters();
  parameters[kAPMParameterCustomerType] = APMValue::initWithString(returning ? "returning" : "new")->object();
  if (auto copy = event->copyWithParameters(parameters)) return copy;
  return event;
}

// ---------------------------------------------------------------------------------------------
// Sampling

bool APMBundleBuilder::isEventBundledAfterRoll(uint32_t rate) { return platform::Random::shared().uniform(rate) == 0; }

bool APMBundleBuilder::canEventBeSampled(const std::string& name) {
  // A name is sampled only when sampling is on and the name has a rate. A rate of 1 or less is
  // logged as invalid and the name is not sampled.
  if (!config_->isEventSamplingEnabled() || !config_->eventHasSamplingRate(name)) return false;
  if (config_->samplingRateForEvent(name) <= 1) {
    APMLog(5, kAPMBundleCodeInvalidSamplingRate, "Invalid sampling rate provided");
    return false;
  }
  return true;
}

bool APMBundleBuilder::encodeEvents(const std::vector<std::shared_ptr<APMEvent>>& events,
                                    const std::vector<std::shared_ptr<const APMRawEventData>>& rawEvents,
                                    std::vector<EncodedEvent>* encoded) {
  bool ok = true;
  encoded->clear();
  encoded->reserve(events.size());
  for (size_t i = 0; i < events.size(); ++i) {
    const APMEvent& event = *events[i];
    EncodedEvent& entry = encoded->emplace_back();
    entry.name = event.name();
    // Event timestamps are written in milliseconds beside the parameter bytes, not taken from the
    // event message.
    entry.timestampMs = platform::millisecondsFromSeconds(event.timestamp());
    // The previous timestamp of a bundled event is the last time its name was bundled.
    entry.previousTimestampMs = std::max<int64_t>(0, milliseconds(previousTimestamps_[i]));
    // The events keep the order of the rows they came from; a changed event is another object,
    // which its row does not pass through.
    const APMRawEventData* raw = i < rawIndexes_.size() && rawIndexes_[i] < rawEvents.size()
                                     ? rawEvents[rawIndexes_[i]].get()
                                     : nullptr;
    // Stored parameter bytes are reused only for the very object read from the row, and only if
    // its parameters did not change.
    entry.storedParams = raw && raw->rawEvent().get() == &event ? raw->encodedParamsIfUnchanged(event) : nullptr;
    if (entry.storedParams) continue;
    // Changed or read the general way: its message's parameter entries.
    auto proto = event.protoEvent();
    // Name and timestamps are cleared from the message because the bundle writer adds them itself
    // around the parameter bytes.
    NANOSetString(proto, APMPBEvent::kName, std::nullopt);
    NANOClearField(proto, APMPBEvent::kTimestamp);
    NANOClearField(proto, APMPBEvent::kPreviousTimestamp);
    const auto bytes = proto->protoBuffer();
    // A failed encoding leaves that entry without parameters and marks the whole set as failed.
    // The remaining events are still encoded.
    if (!bytes) {
      ok = false;
      continue;
    }
    entry.ownParams.assign(bytes->begin(), bytes->end());
  }
  return ok;
}

std::optional<platform::Data> APMBundleBuilder::encodedBundle(const APMPBMeasurementBundle& bundle,
                                                              const std::vector<EncodedEvent>& events) {
  // The bundle is serialised without its events. The events' bytes are then inserted at the offset
  // where the events field belongs.
  const auto withoutEvents = bundle.protoBuffer();
  if (!withoutEvents) return std::nullopt;
  const auto offset = APMEncodedFieldOffset(*withoutEvents, kBundleEventsField);
  // Without a known offset the events cannot be placed, and the bundle gets no bytes.
  if (!offset) return std::nullopt;
  // One buffer of the exact size.
  size_t size = withoutEvents->size();
  for (const auto& event : events) {
    size += APMEncodedBundleEventSize(event.params(), event.moreParams, event.name, event.timestampMs,
                                      event.previousTimestampMs);
  }
  platform::Data bytes;
  bytes.reserve(size);
  // The bytes before the offset are copied, then every event in order, then the rest of the
  // bundle.
  bytes.insert(bytes.end(), withoutEvents->begin(), withoutEvents->begin() + static_cast<std::ptrdiff_t>(*offset));
  for (const auto& event : events) {
    APMAppendEncodedBundleEvent(&bytes, event.params(), event.moreParams, event.name, event.timestampMs,
                                event.previousTimestampMs);
  }
  bytes.insert(bytes.end(), withoutEvents->begin() + static_cast<std::ptrdiff_t>(*offset), withoutEvents->end());
  return bytes;
}

std::optional<std::vector<APMBundleBuilder::EncodedEvent>> APMBundleBuilder::sampleEvents(
    std::vector<EncodedEvent> events) {
  // Days are counted in the analytics account's time zone, so the once-a-day exemption follows the
  // account's midnight.
  const int32_t offset = config_->analyticsAccountTimeZoneOffsetMinutes();
  std::vector<EncodedEvent> kept;
  kept.reserve(events.size());
  // Appends an int64 parameter unless the event has one of that name (which is logged).
  auto addSamplingParameter = [](EncodedEvent& event, const char* name, int64_t value) {
    // A parameter already present in the stored or the added bytes is left as it is.
    if (APMEncodedParamsHaveParameter(event.params(), name) || APMEncodedParamsHaveParameter(event.moreParams, name)) {
      return;
    }
    APMAppendEncodedIntParam(&event.moreParams, name, value);
  };
  for (auto& event : events) {
    const std::string name(event.name);
    // An event without a name cannot be matched to a rate or to aggregates, so it is dropped.
    if (name.empty()) {
      APMLog(2, kAPMBundleCodeSampledEventWithoutName, "Dropping event at sampling. Event has no name");
      continue;
    }
    AggregatesEntry* entry = nullptr;
    if (!aggregatesEntry(name, kAPMBundleCodeAggregatesQuery, &entry)) return std::nullopt;
    // A name with no stored aggregates gets a row of zeros, so its sampling state can be recorded.
    if (!entry->row) {
      entry->row = APMEventAggregates::initWithName(name, 0, 0, 0, 0);
      if (!entry->row) {
        APMLog(1, kAPMBundleCodeAggregatesUpdate, "Failed to update event aggregates. Error", displayName(name));
        return std::nullopt;
      }
    }
    APMEventAggregates& row = *entry->row;
    entry->dirty = true;
    const double t = static_cast<double>(event.timestampMs) / 1000.0;
    const int32_t day = APMSamplingDay(t, offset);
    // Names that are not sampled are kept and only record when and on which day they were bundled.
    if (!canEventBeSampled(name)) {
      row.setLastBundledTimestamp(t);
      row.setLastBundledDay(day);
      kept.push_back(std::move(event));
      continue;
    }
    const int32_t rate = config_->samplingRateForEvent(name);
    // An event wins the roll with a chance of 1 in rate; at rate 10, about one in ten is kept. A
    // kept event carries the rate, and its complex-event ID is cleared from the row.
    if (isEventBundledAfterRoll(static_cast<uint32_t>(rate))) {
      row.setLastSamplingRate(rate);
      row.setLastSampledComplexEventID(std::nullopt);
      row.setLastBundledTimestamp(t);
      row.setLastBundledDay(day);
      addSamplingParameter(event, kAPMParameterSamplingRate, rate);
      kept.push_back(std::move(event));
      continue;
    }
    // A row that has never been bundled has day 0. The event's own previous time then stands in
    // for the last bundled day.
    int32_t lastDay = row.lastBundledDay();
    if (lastDay == 0) {
      lastDay = APMSamplingDay(static_cast<double>(event.previousTimestampMs) / 1000.0, offset);
    }
    // The first event of a name on a new day is kept even after losing the roll, marked with the
    // rate and the exemption. For example, a last day of 19000 and an event on day 19001 keep it;
    // a second loser on day 19001 is dropped.
    if (lastDay != day) {
      row.setLastBundledTimestamp(t);
      row.setLastBundledDay(day);
      addSamplingParameter(event, kAPMParameterSamplingRate, rate);
      addSamplingParameter(event, kAPMParameterExemptFromSampling, 1);
      row.setLastExemptFromSampling(true);
      kept.push_back(std::move(event));
    } else {
      // A dropped event leaves its complex-event ID on the row, taken from the stored or the added
      // parameters.
      std::optional<int64_t> complexID = APMEncodedParamsInt64(event.params(), kAPMParameterComplexEventID);
      if (!complexID) complexID = APMEncodedParamsInt64(event.moreParams, kAPMParameterComplexEventID);
      if (complexID) row.setLastSampledComplexEventID(complexID);
    }
    // Every sampled name records its rate, whether the event was kept or dropped.
    row.setLastSamplingRate(rate);
  }
  return kept;
}

// ---------------------------------------------------------------------------------------------
// Bundle fields

bool APMBundleBuilder::updateAppMetadataForBundle(APMPBMeasurementBundle& bundle, int64_t eventCount, double start,
                                                  double end) {
  platform::Error error;
  const auto stored = database_.queryAppMetadata(&error);
  if (!stored || !*stored) {
    APMLog(1, kAPMBundleCodeAppMetadataQuery, "Unable to fetch app metadata for bundling events. Error",
           error.toObject());
    return false;
  }
  APMAppMetadata metadata = **stored;
  // The previous bundle's end is sent only once a bundle has been stored. Its start falls back to
  // that end when no start was recorded.
  if (metadata.lastBundleEndTimestamp() > 0) {
    NANOSetInt64(bundle, Bundle::kPreviousBundleEndTimestamp, milliseconds(metadata.lastBundleEndTimestamp()));
  }
  if (metadata.lastBundleStartTimestamp() > 0) {
    NANOSetInt64(bundle, Bundle::kPreviousBundleStartTimestamp, milliseconds(metadata.lastBundleStartTimestamp()));
  } else if (metadata.lastBundleEndTimestamp() > 0) {
    NANOSetInt64(bundle, Bundle::kPreviousBundleStartTimestamp, milliseconds(metadata.lastBundleEndTimestamp()));
  }
  // Both indexes advance before they are copied into this bundle. The bundle index moves by the
  // number of events, the delivery index by one.
  metadata.increaseLastBundleIndex(eventCount);
  metadata.incrementLastDeliveryIndex();
  metadata.setLastBundleStartTimestamp(start);
  metadata.setLastBundleEndTimestamp(end);
  NANOSetInt32(bundle, Bundle::kBundleIndex, metadata.lastBundleIndex());
  NANOSetInt32(bundle, Bundle::kDeliveryIndex, metadata.lastDeliveryIndex());
  if (!database_.updateAppMetadata(metadata, &error)) {
    APMLog(1, kAPMBundleCodeAppMetadataUpdate, "Unable to update the app metadata. Error", error.toObject());
    return false;
  }
  return true;
}

void APMBundleBuilder::addBundleMetadataIntoBundle(APMPBMeasurementBundle& bundle, double start, double end) {
  if (const auto experiments = config_->experimentIDs(); !experiments.empty()) {
    NANOSetArray(bundle, Bundle::kExperimentIds, experiments);
  }
  if (const auto persisted = engine_.persistedConfig()) {
    // The health sample is added only with a persisted configuration, and only once per pass.
    const double period = config_->monitoringSamplePeriod();
    const double lastSampled = persisted->lastMonitorDataSampledTimestamp();
    const auto& monitor = APMMeasurement::monitor();
    // Once a bundle of the pass carries the sample, the record it took is gone for the later ones.
    const auto sample = pass() && pass()->healthSampleTaken
                            ? std::nullopt
                            : healthSample(monitor->monitoringSampledData(), period, lastSampled, platform::now());
    // The record is only read here. It is cleared, and the sample time persisted, after the bundle
    // commits, so a rollback keeps it for the next attempt.
    if (sample && !sample->empty()) {
      kept_.healthSampleTaken = true;
      NANOSetString(bundle, Bundle::kMonitoringData, *sample);
      runAfterCommit([monitor, persisted, period, lastSampled] {
        // The record sent is taken (cleared) now that the bundle holding it is stored.
        monitor->monitoringDataForDispatchWithSamplePeriod(period, lastSampled);
        persisted->setLastMonitorDataSampledTimestamp(platform::now());
      });
    }
  }
  // A negative version is not sent.
  if (const int64_t version = config_->version(); version >= 0) NANOSetInt64(bundle, Bundle::kConfigVersion, version);
  // An empty app ID falls back to the identity's app ID, then to the main bundle's identifier.
  if (NANOGetString(bundle, Bundle::kAppId).value_or("").empty()) {
    const auto identity = engine_.identity();
    std::string appID = identity ? identity->appID() : std::string();
    if (appID.empty()) appID = platform::Bundle::main()->bundleIdentifier();
    NANOSetString(bundle, Bundle::kAppId, appID);
  }
  // Start and end are truncated to whole milliseconds: 1700.9996 seconds becomes 1700999.
  NANOSetInt64(bundle, Bundle::kStartTimestamp, milliseconds(start));
  NANOSetInt64(bundle, Bundle::kEndTimestamp, milliseconds(end));
}
