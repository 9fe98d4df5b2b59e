// APMBundleBuilder: turns stored raw events into finished upload bundles, one bundle per call,
// for APMMeasurement::bundleRawEvents. It takes the metadata fingerprint of the oldest raw event,
// selects the run of that fingerprint's raw events that fits one bundle (one clock hour, no gap in
// row IDs, at most uploadMaxEventsPerBundle events, below uploadMaxSizeLimitBytes of serialised
// events after the first), re-checks them against the block-list and the daily conversion and
// real-time limits, counts them into the event aggregates, evaluates audiences, samples them when
// the configuration asks for it, completes the metadata bundle with the events, indexes, times,
// audience results, engagement properties and configuration fields, and stores it gzip-compressed
// in the upload queue, then deletes the run's raw events.
//
// All of it runs in one exclusive transaction: any failure rolls the whole bundle back (raw
// events, metadata, counters, aggregates, app metadata, engagement properties), failures of
// audience and engagement evaluation included, and the next pass tries the same run again. What
// lives outside SQLite follows the commit and never a rollback: the consent signals the bundle was
// compared with, the personalised-ads update request, the health sample's clearing and its time,
// and the end of an upload suspension.
//
// Data that can never be bundled does not block the fingerprint: raw-event rows that do not read
// back are deleted by the database, and a fingerprint whose metadata row is missing or does not
// decode loses its raw events and the row (logged 23310).
//
// The per-name event aggregates are read once per bundle and written once at its end, after
// sampling, with the values the one-event-at-a-time rule would give.
//
// Worker queue only. One builder serves one call.
#ifndef MEASUREMENT_ENGINE_APMBUNDLEBUILDER_H_
#define MEASUREMENT_ENGINE_APMBUNDLEBUILDER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "measurement/engine/APMMeasurement.h"
#include "measurement/storage/APMEventAggregates.h"

class APMAudienceTimestampsCache;
class APMDailyCounts;
class APMDatabase;
class APMEvent;
class APMPBEvent;
class APMPBMeasurementBundle;
class APMRawEventData;

enum APMBundleBuilderMessageCode : int64_t {
  kAPMBundleCodeNextMetadata = 23095,
  kAPMBundleCodeInconsistentRawEvents = 23097,
  kAPMBundleCodeMetadataQuery = 23098,
  kAPMBundleCodeRejectedEvent = 23099,
  kAPMBundleCodeRejectedAll = 23100,
  kAPMBundleCodeDailyCountsQuery = 23101,
  kAPMBundleCodeTooManyConversions = 23102,
  kAPMBundleCodeRealtimeUnderLimit = 23103,
  kAPMBundleCodeRealtimeOverLimit = 23104,
  kAPMBundleCodeRealtimeNoLimit = 23105,
  kAPMBundleCodeDailyCountsUpdate = 23106,
  kAPMBundleCodeAggregatesQuery = 23107,
  kAPMBundleCodeAggregatesUpdate = 23108,
  kAPMBundleCodeAppMetadataQuery = 23111,
  kAPMBundleCodeAppMetadataUpdate = 23112,
  kAPMBundleCodeAudienceResults = 23113,
  kAPMBundleCodeInsertBundle = 23115,
  kAPMBundleCodeBundleAdded = 23116,
  kAPMBundleCodeDeleteRawEvents = 23119,
  kAPMBundleCodeRawEventExistence = 23120,
  kAPMBundleCodeDeleteMetadata = 23121,
  kAPMBundleCodeSamplingParameter = 23153,
  kAPMBundleCodeInvalidSamplingRate = 23154,
  kAPMBundleCodeSampledEventWithoutName = 23155,
  kAPMBundleCodeAllSampledOut = 23159,
  kAPMBundleCodeExemptParameter = 23158,
  kAPMBundleCodeClearSessionCounts = 23185,
  kAPMBundleCodeNegativeEngagement = 23186,
  kAPMBundleCodeEngagementQuery = 23187,
  kAPMBundleCodeDeleteSessionEngagement = 23188,
  kAPMBundleCodeConsentDescription = 23221,
  kAPMBundleCodeCreateSnapshot = 23266,
  kAPMBundleCodeRestoreSnapshot = 23267,
  kAPMBundleCodeAllAggregatesQuery = 23274,
  // A metadata row that is missing or does not decode: its raw events and the row are deleted.
  kAPMBundleCodeUnreadableMetadata = 23310,
  // A failed evaluation (audience filters, engagement properties) rolls the bundle back.
  kAPMBundleCodeEvaluationFailed = 23311,
};

// Sampling parameters.
inline constexpr const char* kAPMParameterSamplingRate = "_sr";
inline constexpr const char* kAPMParameterExemptFromSampling = "_efs";
inline constexpr const char* kAPMParameterComplexEventID = "_eid";
inline constexpr const char* kAPMParameterCustomerType = "_ct";

// floor(timestamp) / 3600 with integer division: a bundle never spans two of these.
int64_t APMRawEventHourIndex(double timestampSeconds);
// (timestamp + 60 * offset minutes) / 86400, truncated to 32 bits: the day sampling exempts the
// first event of a name on.
int32_t APMSamplingDay(double timestampSeconds, int32_t accountTimeZoneOffsetMinutes);
// Deletes every raw event with a row ID up to `maxRowID`, then the fingerprint's metadata when no
// raw event refers to it any more; false (logged 23119-23121) when a step fails. When given,
// `fingerprintRemains` receives whether raw events of the fingerprint are left after the deletion.
// `laterRowSeen`: the caller read a raw event of the fingerprint with a row ID above `maxRowID`
// in this transaction (its run was cut before it), so the fingerprint is known to remain and the
// table is not asked.
bool APMDeleteBundledRawEvents(APMDatabase& database, int64_t maxRowID, int64_t metadataFingerprint,
                               bool* fingerprintRemains = nullptr, bool laterRowSeen = false);
// Whether any event carries the real-time flag.
bool APMBundleHasRealtimeEvent(const std::vector<std::shared_ptr<APMEvent>>& events);

// What the bundles an upload pass has kept so far changed outside the database
// (APMMeasurement::bundleRawEventsForUploadPass): it takes effect when the pass commits, and the
// pass's later bundles see it as they would after commits of their own.
struct APMBundlingPass {
  // Set once a kept bundle was compared with consent signals: those signals.
  std::optional<std::optional<std::string>> bundledConsentSignals;
  // A kept bundle carries the health sample (the monitor's record is taken at the commit).
  bool healthSampleTaken = false;
  // A kept bundle wrote the personalised-ads user property (the request is cleared at the commit).
  bool personalizedAdsUpdated = false;
};

class APMBundleBuilder {
 public:
  explicit APMBundleBuilder(APMMeasurement& engine);
  APMBundleBuilder(const APMBundleBuilder&) = delete;
  APMBundleBuilder& operator=(const APMBundleBuilder&) = delete;

  // One call of APMMeasurement::bundleRawEvents.
  APMBundlingResult bundleRawEvents();

 private:
  // The transaction's block: true commits.
  bool buildInTransaction();
  // The run of the next bundle (nothing on a failed query, logged 23097). `lastRowID` receives
  // the row ID of the last selected row, also when that row did not read back.
  std::optional<std::vector<std::shared_ptr<const APMRawEventData>>> rawEventsWithMetadataFingerprint(
      int64_t fingerprint, int64_t* lastRowID);
  // The fingerprint's metadata; null with `dropped` set when it was missing or undecodable and the
  // fingerprint's raw events were deleted; null without it on a failure.
  std::shared_ptr<APMPBMeasurementBundle> metadataWithFingerprint(int64_t fingerprint, bool* dropped);
  std::optional<std::vector<std::shared_ptr<APMEvent>>> processRawEvents(
      const std::vector<std::shared_ptr<const APMRawEventData>>& rawEvents, int64_t lastRowID, int64_t fingerprint);
  // What the configuration and the name tables say of an event name, asked once per bundle.
  struct NameChecks {
    const std::string* alias = nullptr;
    bool blocklisted = false;
    std::optional<bool> customConversion;
  };
  NameChecks& nameChecks(const std::string& name);
  // The checks below take the entry of nameChecks for the event's name.
  bool isRejected(const APMEvent& event, const NameChecks& checks);
  // The event helpers below take the event by value and hand it back unchanged when they change
  // nothing, so that an event passes through the bundle without a copy of its pointer.
  std::shared_ptr<APMEvent> internalEventFromPublicEvent(std::shared_ptr<APMEvent> event,
                                                         const NameChecks& checks);
  bool checkConversion(APMEvent& event, NameChecks& checks, APMDailyCounts& counts);
  bool checkRealtime(APMEvent& event, APMDailyCounts& counts);
  std::shared_ptr<APMEvent> validatePurchaseEvent(std::shared_ptr<APMEvent> event);
  bool evaluationTimeFromRawEvents(const std::vector<std::shared_ptr<const APMRawEventData>>& rawEvents,
                                   APMPBMeasurementBundle& bundle);
  bool handleAnalyticsStorageConsentTransitions(const APMPBMeasurementBundle& bundle);
  // The events as counted; the previous timestamp of each (the last time its name was bundled)
  // goes to previousTimestamps_, in order, for its bundle message.
  std::optional<std::vector<std::shared_ptr<APMEvent>>> eventsAfterUpdatingEventAggregates(
      std::vector<std::shared_ptr<APMEvent>> events, APMAudienceTimestampsCache* cache,
      bool allowEventFilterEvaluation);
  std::shared_ptr<APMEvent> purchaseEventWithCustomerTypeParam(std::shared_ptr<APMEvent> event);
  bool updateAppMetadataForBundle(APMPBMeasurementBundle& bundle, int64_t eventCount, double start, double end);
  bool updateUserEngagement(int64_t amount, APMPBMeasurementBundle& bundle, bool sessionScoped);
  void addBundleMetadataIntoBundle(APMPBMeasurementBundle& bundle, double start, double end);
  // A bundle event in encoded form: the parameter entries (the stored ones when the event is as
  // it was read, else its message's), the sampling parameters added to them, and the fields
  // written after them.
  struct EncodedEvent {
    // The event's own name: the events outlive their encoded form.
    std::string_view name;
    int64_t timestampMs = 0;
    int64_t previousTimestampMs = 0;
    const std::string_view* storedParams = nullptr;
    std::string ownParams;
    std::string moreParams;
    std::string_view params() const { return storedParams ? *storedParams : std::string_view(ownParams); }
  };
  // The events in encoded form, with their previous timestamps; false when one cannot be encoded.
  bool encodeEvents(const std::vector<std::shared_ptr<APMEvent>>& events,
                    const std::vector<std::shared_ptr<const APMRawEventData>>& rawEvents,
                    std::vector<EncodedEvent>* encoded);
  std::optional<std::vector<EncodedEvent>> sampleEvents(std::vector<EncodedEvent> events);
  // The bundle's encoding with the events in it; none when it cannot be encoded.
  static std::optional<platform::Data> encodedBundle(const APMPBMeasurementBundle& bundle,
                                                     const std::vector<EncodedEvent>& events);
  bool canEventBeSampled(const std::string& name);
  static bool isEventBundledAfterRoll(uint32_t rate);

  // The aggregates row of `name` as this bundle has it so far (read from the database on first
  // use); false (logged with `failureCode`) when the read fails.
  struct AggregatesEntry {
    std::optional<APMEventAggregates> row;
    bool dirty = false;
  };
  bool aggregatesEntry(const std::string& name, int64_t failureCode, AggregatesEntry** entry);
  // Writes the rows this bundle changed.
  bool flushAggregates();
  void runAfterCommit(std::function<void()> action) { afterCommit_.push_back(std::move(action)); }
  // The pass this bundle belongs to, when its bundles commit together (else null).
  APMBundlingPass* pass() const;

  APMMeasurement& engine_;
  APMDatabase& database_;
  std::shared_ptr<APMRemoteConfig> config_;
  APMBundlingOutcome outcome_ = APMBundlingOutcome::kFailed;
  // Whether the run's deletion left raw events of its fingerprint: then raw events remain once
  // the transaction commits, and the table need not be asked.
  bool fingerprintRemains_ = false;
  // Whether the selection of the run stopped at a raw event of its fingerprint (past the run's
  // last row ID), which the run's deletion leaves in place.
  bool runCut_ = false;
  std::unordered_map<std::string, AggregatesEntry> aggregates_;
  std::vector<double> previousTimestamps_;
  std::unordered_map<std::string, NameChecks> nameChecks_;
  // For each processed event, in order, the index of the raw event it came from.
  std::vector<size_t> rawIndexes_;
  std::vector<std::function<void()>> afterCommit_;
  // What this bundle changes of its pass's state once it is kept.
  APMBundlingPass kept_;
};

#endif  // MEASUREMENT_ENGINE_APMBUNDLEBUILDER_H_
