// APMDatabase: the measurement engine's database, one SQLite file ("vorlix-app-measurement.sql"
// in the engine directory) reached through one APMSqliteStore. The engine creates it once on its
// worker queue and keeps it for the life of the process; every operation, and every use of the
// records it answers, runs on that queue.
//
// It holds the lifecycle (creation with the schema of every table, reset, transactions),
// the one app-metadata row with its records APMAppMetadata and APMDailyCounts, and the generic
// row operations the rest of the database is built from.
//
// Creation. The store opens and checks the file (a damaged file is replaced by an empty one, see
// APMSqliteStore), then every table of the schema is ensured and the app-metadata row made. When
// the tables cannot be brought into shape for a lasting reason (a SQLite error that is not a
// passing one, a table with missing or unknown required columns) the file is closed and deleted
// with its companions, so the engine's second attempt starts from an empty file. A passing
// failure (busy, an I/O error, a full disk, no permission) keeps the file and its data.
//
// Failures answer false / nothing whether or not an error slot is passed; errors are of the
// engine's domain (NSError+APMAdditions.h).
#ifndef MEASUREMENT_STORAGE_APMDATABASE_H_
#define MEASUREMENT_STORAGE_APMDATABASE_H_

#include <cstddef>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string_view>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "measurement/storage/APMAppMetadata.h"
#include "measurement/storage/APMDailyCounts.h"
#include "measurement/storage/APMEventAggregates.h"
#include "measurement/storage/APMRawEventData.h"
#include "measurement/storage/APMSqliteStore.h"
#include "measurement/base/NSError+APMAdditions.h"
#include "platform/foundation/error.h"
#include "platform/foundation/object.h"

class APMPBEventParam;
class APMPersistedConfig;
class APMValue;
// -- records of user attributes, audiences, configuration, purchases and conversion values --
class APMConditionalUserProperty;
class APMEvent;
class APMEventFilter;
class APMFilterResult;
class APMPBMeasurementConfig;
class APMPropertyFilter;
class APMUserAttribute;
// -- end of those records --
// -- raw events and the upload queue --
class APMPBMeasurementBundle;
// -- end of raw events and the upload queue --

// The file name of the measurement database.
inline constexpr const char* kAPMDatabaseName = "vorlix-app-measurement.sql";

// Table names.
inline constexpr const char* kAPMAppMetadataTable = "app_metadata";
inline constexpr const char* kAPMRawEventsMetadataTable = "raw_events_metadata";
inline constexpr const char* kAPMRawEventsTable = "raw_events";
inline constexpr const char* kAPMEventsTable = "events";
inline constexpr const char* kAPMUserAttributesTable = "user_attributes";
inline constexpr const char* kAPMQueueTable = "queue";
inline constexpr const char* kAPMEventFiltersTable = "event_filters";
inline constexpr const char* kAPMPropertyFiltersTable = "property_filters";
inline constexpr const char* kAPMAudienceFilterValuesTable = "audience_filter_values";
inline constexpr const char* kAPMPurchaseTransactionsTable = "purchase_transactions";
inline constexpr const char* kAPMSubscriptionsTable = "subscriptions";
inline constexpr const char* kAPMConditionalPropertiesTable = "conditional_properties";
inline constexpr const char* kAPMMainEventParamsTable = "main_event_params";
inline constexpr const char* kAPMODMValuesTable = "odm_values";

enum APMDatabaseMessageCode : int64_t {
  kAPMDatabaseCodeEnsureTablesFailed = 12002,
  kAPMDatabaseCodeDeleteAfterValidationFailed = 12003,
  kAPMDatabaseCodeAppMetadataInitFailed = 12004,
  kAPMDatabaseCodeAppMetadataQueryFailed = 12005,
  kAPMDatabaseCodeAppMetadataUpdateFailed = 12006,
  kAPMDatabaseCodeEnsureTableFailed = 12047,
  kAPMDatabaseCodeTransactionFailed = 12056,
};

// The largest encoded bundle the upload queue stores and reads back (32 MiB, above the largest
// bundle the settings allow): a stored row is never inflated past it.
inline constexpr size_t kAPMMaxQueuedBundleBytes = size_t{32} << 20;

class APMDatabase {
 public:
  using Record = APMSqliteStore::Record;
  // Turns one row into a record; nothing drops the row.
  template <typename T>
  using CreateDataTypeBlock = std::function<std::optional<T>(const Record& row, platform::Error* error)>;

  // One table of the schema: its elementary columns (the CREATE statement), the columns later
  // versions added, and the columns whose declared type changed.
  struct TableSchema {
    std::string name;
    APMSqliteStore::ColumnInfo elementaryColumns;
    APMSqliteStore::ColumnInfo addOnColumns;
    std::map<std::string, std::string> modifyColumns;
  };
  // Every table, in the order they are ensured.
  static const std::vector<TableSchema>& schema();

  // Opens the database `name` in the engine directory. Nothing on failure. `busyTimeout`: how
  // long each statement waits for a lock another connection holds (APMSqliteStore), also after a
  // reset.
  static std::shared_ptr<APMDatabase> initWithDatabaseName(const std::string& name,
                                                           std::shared_ptr<APMPersistedConfig> persistedConfig,
                                                           platform::Error* error,
                                                           double busyTimeout = APMSqliteStore::kBusyTimeout);

  // Opens a new store on `databasePath`, ensures every table and the app-metadata row.
  // `context` ("Init" or "Reset") goes into the log lines.
  bool initializeDatabaseResourcesWithContext(const std::string& context, const std::string& databasePath,
                                              platform::Error* error);
  // Ensures every table of the schema; the first table that fails ends it.
  bool ensureAllTables(platform::Error* error = nullptr);
  // Makes the app-metadata row (all zero) when it is missing.
  bool initializeAppMetadata(platform::Error* error = nullptr);
  // Deletes the file and starts a new, empty database at the same path.
  bool reset(platform::Error* error);
  // Runs `block` in one exclusive transaction: committed when it answers true, rolled back when it
  // answers false or throws (the exception goes on). Transactions do not nest.
  bool performTransaction(const std::function<bool()>& block);

  // ---- group commit ----
  // Several units of work (events) that commit with one transaction and one sync. While a group is
  // open, performTransaction runs its block inside a savepoint of the group's exclusive
  // transaction instead of a transaction of its own: answering false (or throwing) returns to the
  // savepoint, so that block's writes alone are undone and the group goes on; answering true keeps
  // them for the group's commit. Writes made outside performTransaction join the group too. Every
  // after-commit action (runAfterCommit) waits for the group's commit and runs only if it commits.
  // An error SQLite answers by rolling the whole transaction back (an I/O error, a full disk) ends
  // the group: what it held is gone, its actions are dropped, and later transactions run on their
  // own again. Groups do not nest.
  bool beginGroupTransaction(platform::Error* error = nullptr);
  // Commits the group and runs its after-commit actions in the order they were queued. False, with
  // the group rolled back and its actions dropped, when the commit fails or the group was already
  // lost; logs 12056 then, as a failed transaction does.
  bool commitGroupTransaction(platform::Error* error = nullptr);
  // Whether a group is open and its transaction still stands.
  bool isGroupTransactionOpen() const;
  // Runs `action` once the transaction or group in progress commits (dropped when it rolls back);
  // outside one at once.
  void runAfterCommit(std::function<void()> action);

  // ---- the app-metadata row ----
  // Outer nothing: the read failed. Inner nothing: there is no row.
  std::optional<std::optional<APMAppMetadata>> queryAppMetadata(platform::Error* error);
  // The row must exist.
  bool updateAppMetadata(const APMAppMetadata& appMetadata, platform::Error* error);
  // The counters of the row; a row that never held them reads as today with all counters 0.
  std::optional<std::optional<APMDailyCounts>> dailyCounts(platform::Error* error);
  bool updateDailyCounts(const APMDailyCounts& dailyCounts, platform::Error* error);
  // Today's day index: floor((now - midnight offset) / 86400).
  int32_t currentDayIndex() const;

  // ---- row operations ----
  // The first `tableLimit` rows (-1: all) in rowid order, each with its "rowid", converted.
  template <typename T>
  std::optional<std::vector<T>> allDataTypesFromTableWithName(const std::string& table, int64_t tableLimit,
                                                              platform::Error* error,
                                                              const CreateDataTypeBlock<T>& createDataTypeBlock);
  // The rows whose `columnName` equals `columnValue`, converted. Rows that came back and none
  // converted is a failure (code 2).
  template <typename T>
  std::optional<std::vector<T>> dataTypesFromTableWithName(const std::string& table, const std::string& columnName,
                                                           const std::optional<platform::Object>& columnValue,
                                                           platform::Error* error,
                                                           const CreateDataTypeBlock<T>& createDataTypeBlock);
  bool insertDataType(const Record& dataType, const std::string& inTableWithName, platform::Error* error);
  // Writes the row when its key exists or the table holds fewer than `tableLimit` rows; a full
  // table refuses a new key (code 2 "Failed to insert data type. Table is full").
  bool upsertDataType(const Record& dataType, const std::string& inTableWithName, const std::string& columnName,
                      const std::optional<platform::Object>& columnValue, int64_t tableLimit, platform::Error* error);
  // Writes a row whose key the caller has just found absent, unless the table holds `tableLimit`
  // rows already (the same refusal): one statement.
  // `countBefore` (may be null) is set to the table's count before the insert when it was counted.
  bool insertNewDataType(const Record& dataType, const std::string& inTableWithName, int64_t tableLimit,
                         platform::Error* error, std::optional<int64_t>* countBefore = nullptr);
  // Updates the row with that key, which must exist.
  bool updateDataType(const Record& dataType, const std::string& inTableWithName, const std::string& columnName,
                      const std::optional<platform::Object>& columnValue, platform::Error* error);

  // ==== user attributes, audiences, configuration, purchases and conversion values ====
  // None of these opens a transaction; callers that need several to be atomic wrap them in
  // performTransaction. Reads answer nothing on failure (outer optional) whether or not an error
  // slot is passed; an inner null / none means "no such row".
  //
  // A stored row that can no longer be read back (a lifetime-value attribute or a conditional
  // property whose columns do not convert) is logged (kAPMDatabaseCodeUndecodableRowDeleted) and
  // deleted, so that one damaged row does not fail every later event.
  static constexpr int64_t kAPMDatabaseCodeUndecodableRowDeleted = 12080;

  // -- user attributes (user_attributes; at most 1000 rows) --
  // Attributes whose name does not begin with "_".
  std::optional<int64_t> publicUserAttributeCount(platform::Error* error);
  std::optional<int64_t> userAttributeCountForOrigin(const std::string& origin, platform::Error* error);
  std::optional<bool> containsUserAttributeWithName(const std::string& name, platform::Error* error);
  std::optional<std::shared_ptr<const APMUserAttribute>> userAttributeWithName(const std::string& name,
                                                                               platform::Error* error);
  // The "_ltv_" attributes, most recently set first.
  std::optional<std::vector<std::shared_ptr<const APMUserAttribute>>> allLifetimeValueUserAttributes(
      platform::Error* error);
  // At most 1000 attributes in rowid order; rows that do not convert are skipped. Without internal
  // ones: no name beginning with "_", carrying a reserved prefix or being a long internal name.
  std::optional<std::vector<std::shared_ptr<const APMUserAttribute>>> userAttributesIncludingInternal(
      bool includingInternal, platform::Error* error);
  bool updateUserAttribute(const std::shared_ptr<const APMUserAttribute>& userAttribute, platform::Error* error);
  // What storing an attribute under a limit came to (updateUserAttributeWithinLimit).
  enum class UserAttributeWrite {
    kStored,
    kRefusedByLimit,         // a new name and `limit` attributes counted already: nothing written
    kExistenceQueryFailed,   // whether the name is stored could not be told
    kCountQueryFailed,       // the attributes counted against the limit could not be counted
    kWriteFailed,            // updateUserAttribute's checks or its write failed
  };
  // Stores the attribute as updateUserAttribute does, unless its name is new and `limit`
  // attributes count against it already: the public ones (names not beginning with "_") for a
  // public name, else those of its origin. Whether the name is stored and the count come from the
  // kept attributes when they hold the whole table, so that the write reads nothing else. With
  // `replaced`, it is set to the attribute stored under the name before (null when none, or when
  // the row does not read as one).
  UserAttributeWrite updateUserAttributeWithinLimit(const std::shared_ptr<const APMUserAttribute>& userAttribute,
                                                    int64_t limit,
                                                    std::shared_ptr<const APMUserAttribute>* replaced,
                                                    platform::Error* error);
  bool deleteUserAttributeWithName(const std::string& name, platform::Error* error);

  // -- audiences (event_filters, property_filters, audience_filter_values) --
  // Every audience ID of the stored filters, once each.
  std::optional<std::vector<int32_t>> allAudienceIDs(platform::Error* error);
  std::optional<std::vector<std::shared_ptr<const APMEventFilter>>> eventFiltersForEventName(
      const std::string& eventName, platform::Error* error);
  std::optional<std::vector<std::shared_ptr<const APMPropertyFilter>>> propertyFiltersForPropertyName(
      const std::string& propertyName, platform::Error* error);
  // The event (property) names that have filter rows, once each, in one query.
  std::optional<std::vector<std::string>> eventFilterEventNames(platform::Error* error);
  std::optional<std::vector<std::string>> propertyFilterPropertyNames(platform::Error* error);
  std::optional<std::map<int32_t, std::shared_ptr<const APMFilterResult>>> allFilterResults(platform::Error* error);
  std::optional<std::shared_ptr<const APMFilterResult>> filterResultForAudienceID(int32_t audienceID,
                                                                                  platform::Error* error);
  // Audience ID -> the IDs of its session-scoped filters (both filter tables).
  std::optional<std::map<int32_t, std::vector<int32_t>>> allSessionScopedFilters(platform::Error* error);
  // Multi-row writes stop at the first bad element or failed write; rows already written stay
  // unless the caller's transaction is rolled back.
  bool updateEventFilters(const std::vector<std::shared_ptr<const APMEventFilter>>& eventFilters,
                          platform::Error* error);
  bool updatePropertyFilters(const std::vector<std::shared_ptr<const APMPropertyFilter>>& propertyFilters,
                             platform::Error* error);
  bool updateFilterResults(const std::vector<std::shared_ptr<const APMFilterResult>>& filterResults,
                           platform::Error* error);
  bool deleteFilterResults(const std::vector<std::shared_ptr<const APMFilterResult>>& filterResults,
                           platform::Error* error);
  bool deleteEventFilters(const std::vector<std::shared_ptr<const APMEventFilter>>& eventFilters,
                          platform::Error* error);
  bool deletePropertyFilters(const std::vector<std::shared_ptr<const APMPropertyFilter>>& propertyFilters,
                             platform::Error* error);
  bool deleteAllEventFilters(platform::Error* error);
  bool deleteAllPropertyFilters(platform::Error* error);
  // The generation of the audience definitions (event_filters and property_filters), for readers
  // that keep what they compiled from them: equal stamps mean that both tables hold what they
  // held. Temporary triggers of this connection give the tables a new number with every row any
  // statement writes or deletes (whoever runs it); the number lives in a temporary table, so a
  // write that is rolled back (or returned to a savepoint) takes its number back with it, and the
  // number it wrote is never handed out again. A database reset or reopened starts from a new
  // number, and a commit of another connection changes the data version beside it.
  struct AudienceDefinitionsStamp {
    int64_t changes = 0;
    int64_t dataVersion = 0;
    bool operator==(const AudienceDefinitionsStamp&) const = default;
  };
  std::optional<AudienceDefinitionsStamp> audienceDefinitionsStamp(platform::Error* error);

  // -- the stored measurement configuration (row 1 of app_metadata) --
  // Stores the configuration with now as its timestamp; it must serialise and carry an app ID.
  bool updateRemoteConfig(const std::shared_ptr<APMPBMeasurementConfig>& config, platform::Error* error);
  bool updateRemoteConfigSuccessfulTimestamp(double timestamp, platform::Error* error);
  // Inner null: nothing stored. Stored bytes that do not parse fail (code 2) and stay.
  std::optional<std::shared_ptr<APMPBMeasurementConfig>> queryMeasurementConfigWithError(platform::Error* error);
  std::optional<std::optional<double>> lastRemoteConfigUpdateTimestamp(platform::Error* error);

  // -- purchases and subscriptions --
  // True when new and stored, false when seen before or empty. Keeps the newest 1000.
  std::optional<bool> insertIfNotDuplicatePurchaseFingerprint(const std::string& fingerprint, platform::Error* error);
  // As above without pruning; deleteSubscriptionsOverLimit keeps the newest 1000 and answers the
  // number of rows it deleted.
  std::optional<bool> insertIfNotDuplicateSubscriptionID(const std::string& subscriptionID, platform::Error* error);
  std::optional<int32_t> deleteSubscriptionsOverLimit(platform::Error* error);

  // -- conditional user properties (conditional_properties; at most 1000 rows) --
  // Whether the table holds no row.
  std::optional<bool> hasNoConditionalUserProperties(platform::Error* error);
  // Whether the last answer of hasNoConditionalUserProperties read outside any transaction was
  // "none" and this connection has written no row of the table since (an update hook counts its
  // inserts and updates). Rows another connection commits are not seen here: a caller that skips
  // the read for this checks again inside its own transaction.
  bool conditionalUserPropertiesKnownAbsent() const;

 private:
  // Rows of conditional_properties this connection wrote (update hook), and their count when the
  // table was last read empty outside a transaction (-1: not known empty).
  struct ConditionalPropertiesWrites;
  bool installConditionalPropertiesWrites(platform::Error* error);
  std::shared_ptr<ConditionalPropertiesWrites> conditionalPropertiesWrites_;
  // The rows of conditional_properties this connection inserted or updated (RowWrites).
  uint64_t conditionalPropertiesRowWrites() const;

 public:
  std::optional<std::shared_ptr<APMConditionalUserProperty>> conditionalUserPropertyWithName(const std::string& name,
                                                                                             platform::Error* error);
  bool updateConditionalUserProperty(const std::shared_ptr<const APMConditionalUserProperty>& property,
                                     platform::Error* error);
  bool deleteConditionalUserPropertyWithName(const std::string& name, platform::Error* error);
  // Untriggered properties whose trigger timeout has passed, and triggered ones whose time to live
  // has passed; both measured as the absolute distance from now.
  std::optional<std::vector<std::shared_ptr<APMConditionalUserProperty>>> timedOutConditionalUserPropertiesWithError(
      platform::Error* error);
  std::optional<std::vector<std::shared_ptr<APMConditionalUserProperty>>> expiredConditionalUserPropertiesWithError(
      platform::Error* error);
  // Untriggered properties waiting for this event and still inside their trigger timeout.
  std::optional<std::vector<std::shared_ptr<APMConditionalUserProperty>>>
  triggeredConditionalUserPropertiesWithEventName(const std::string& eventName, platform::Error* error);
  // Properties whose name begins with `prefix` and whose origin is `origin` (each ignoring ASCII
  // case; an empty one matches all). "%" and "_" in either are plain characters.
  std::optional<std::vector<std::shared_ptr<APMConditionalUserProperty>>> conditionalUserPropertiesWithPrefix(
      const std::string& prefix, const std::string& filterByOrigin, platform::Error* error);
  // `condition` is a fixed SQL fragment; values go into `parameterValues`.
  std::optional<std::vector<std::shared_ptr<APMConditionalUserProperty>>> conditionalUserPropertiesWithCondition(
      const std::string& condition, const platform::Array& parameterValues, platform::Error* error);

  // -- complex events kept for audience evaluation (main_event_params) --
  bool updateComplexEventForAudienceEvaluationWithEventID(int64_t eventID, int64_t childEventCount,
                                                          const std::shared_ptr<const APMEvent>& mainEvent,
                                                          platform::Error* error);
  // Inner none: no row for that ID.
  std::optional<std::optional<std::pair<std::shared_ptr<APMEvent>, int64_t>>> mainEventAndChildCountPairWithEventID(
      int64_t eventID, platform::Error* error);
  bool deleteComplexEventForAudienceEvaluationWithEventID(int64_t eventID, platform::Error* error);

  // -- on-device measurement values (odm_values; at most 10 rows) --
  // The row ("rowid", "name", "value", "set_timestamp"); inner none: no row of that name.
  std::optional<std::optional<Record>> ODMValueWithName(const std::string& name, platform::Error* error);
  // The stored values of `names` ({"set_timestamp", "value"} as stored, a column without a value
  // left out), in the order of `names`, none where no row is stored; read with one statement.
  // Nothing when the read fails.
  std::optional<std::vector<std::optional<Record>>> ODMValuesWithNames(const std::vector<std::string>& names,
                                                                       platform::Error* error);
  bool updateODMValue(const std::string& value, const std::string& name, double setTimestamp, platform::Error* error);
  bool deleteODMValueWithName(const std::string& name, platform::Error* error);
  // ==== end of user attributes, audiences, configuration, purchases and conversion values ====

  // ==== raw events, the upload queue and event aggregates ====
  // Most of these run inside the caller's transaction (an event write, a bundling pass); the
  // uploader's reads and deletes run alone, one statement each. Reads answer nothing on failure
  // (outer optional) whether or not an error slot is passed; an inner none means "no such row".
  //
  // A stored raw event or queued bundle that can no longer be read back is logged and deleted
  // (kAPMDatabaseCodeUnreadableRawEventDeleted, kAPMDatabaseCodeUnreadableBundleDeleted), so that
  // one damaged row cannot stop every later bundling or upload pass.
  static constexpr int64_t kAPMDatabaseCodeUnreadableRawEventDeleted = 12090;
  static constexpr int64_t kAPMDatabaseCodeUnreadableBundleDeleted = 12091;
  static constexpr int64_t kAPMDatabaseCodeUnreadableRowDeleteFailed = 12092;
  static constexpr int64_t kAPMDatabaseCodeBundleOutsideMaxQueueTime = 12016;
  static constexpr int64_t kAPMDatabaseCodeSavingBundle = 12018;
  static constexpr int64_t kAPMDatabaseCodeRetryLimitReached = 12054;
  static constexpr int64_t kAPMDatabaseCodeEventsSnapshotTableFailed = 12058;

  // -- raw-event metadata (raw_events_metadata; at most 100000 rows) --
  // Stores the encoded bundle under apm_64LSBMD5 of its bytes unless that row exists.
  bool insertIfNotExistsRawEventMetadata(const APMPBMeasurementBundle& metadata, platform::Error* error);
  // Stores `bytes` under `fingerprint` unless a row of that fingerprint exists (its bytes are then
  // the same); a full table refuses a new fingerprint (code 2 "Failed to insert data type. Table is
  // full"). Inside this connection's own transaction, a fingerprint it found or stored there is
  // known present while no other row of the table was written and nothing rolled back.
  bool insertRawEventMetadataIfAbsent(int64_t fingerprint, const platform::Data& bytes, platform::Error* error);
  // Inner null: no row with that fingerprint. Stored bytes that do not decode fail.
  std::optional<std::shared_ptr<APMPBMeasurementBundle>> queryRawEventsMetadataWithFingerprint(int64_t fingerprint,
                                                                                              platform::Error* error);
  bool deleteRawEventMetadataWithMetadataFingerprint(int64_t fingerprint, platform::Error* error);
  // Deletes the metadata rows that no raw event refers to.
  bool deleteUnusedRawEventsMetadata(platform::Error* error);

  // Where this connection stands, for answers kept about its tables: its store and connection,
  // whether it is inside its own transaction (performTransaction or a group) and which one, the
  // transactions begun or ended and the rollbacks (also to a savepoint) and schema changes run
  // through the store, the changes SQLite counted that the update hook did not hear of (a DELETE
  // without WHERE), the row writes of the table(s) the holder follows, and the data version where
  // the holder read it. Taken by connectionStamp; whether a kept answer still holds is one
  // comparison with a stamp taken now under the holder's StampRule.
  struct ConnectionStamp {
    const APMSqliteStore* store = nullptr;
    uint64_t connection = 0;
    bool inOwnTransaction = false;
    uint64_t serial = 0;
    uint64_t boundaries = 0;
    uint64_t rollbacks = 0;
    int64_t unheardChanges = 0;
    uint64_t tableWrites = 0;
    std::optional<int64_t> dataVersion;
  };
  // What an answer needs to hold. Every answer needs the same store and connection and no rollback
  // or schema change since. kSameTransaction: still inside the same own transaction, none begun or
  // ended by hand since. kAcrossOwnCommits: this connection's own commits keep it, and the data
  // version (another connection's commit) decides; both stamps must carry one.
  struct StampRule {
    enum Span { kSameTransaction, kAcrossOwnCommits };
    Span span = kSameTransaction;
    // No change the update hook missed.
    bool allChangesHeard = true;
    // No row written of the followed table(s) since.
    bool tableUnwritten = true;
  };
  static bool stampHolds(const ConnectionStamp& then, const ConnectionStamp& now, StampRule rule);

  // -- raw events (raw_events) --
  // Stores the event (its message without the name, which has a column of its own).
  bool insertRawEvent(const APMEvent& event, int64_t metadataFingerprint, bool isRealtime, platform::Error* error);
  // The raw events insertRawEvent stored inside this connection's own transaction, for readers
  // that follow the table (the upload schedule's latest time): a mark taken now, and the rows
  // inserted since a mark when those inserts are all that changed raw_events since (no other
  // write, no rollback, no schema change, the same transaction); none otherwise, and then the
  // reader reads the table.
  struct InsertedRawEvent {
    int64_t rowID = 0;
    double timestamp = 0;
    bool realtime = false;
  };
  struct RawEventInsertsMark {
    ConnectionStamp stamp;  // inside the transaction, with the writes of raw_events
    size_t inserted = 0;
  };
  std::optional<RawEventInsertsMark> rawEventInsertsMark() const;
  // Null when the rows cannot be told from the inserts; valid until the next write of this object.
  const InsertedRawEvent* rawEventsInsertedSince(const RawEventInsertsMark& mark, size_t* count) const;
  // Where this connection's writes of raw_events stand, kept across its own commits: it holds
  // while the store has rolled nothing back and changed no table's shape, no change SQLite counted
  // went unheard by the update hook, and no other connection has committed (the data version, as
  // the raw event count this connection knows). Taken inside this connection's own transaction
  // with the version it keeps, or outside any transaction with the version read now: a reader
  // takes it before it reads the rows, so that a commit of another connection in between moves the
  // version past the mark. None otherwise (a transaction begun by hand, no connection).
  // The stamp carries the writes of raw_events and the data version.
  using RawEventWritesMark = ConnectionStamp;
  std::optional<RawEventWritesMark> rawEventWritesMark();
  // The rows this transaction inserted, when the mark was taken before it began (in an earlier
  // transaction of this connection or outside any) and every write of raw_events since is one of
  // them, in order; null when the rows cannot be told. Reads the data version when this
  // transaction has not read it yet.
  const InsertedRawEvent* rawEventsInsertedSinceEarlierMark(const RawEventWritesMark& mark, size_t* count);
  // Rewrites the stored row of the record's rowID from its event (is_realtime from the event's
  // own flag); the row must exist.
  bool updateRawEvent(const APMRawEventData& rawEventData, platform::Error* error);
  // At most maxEventsStored events (at least 1) in rowid order.
  std::optional<std::vector<std::shared_ptr<const APMRawEventData>>> allRawEventsWithError(platform::Error* error);
  // The events of one fingerprint in rowid order, at most 1000; `eventFilter` sees each row before
  // it is read back and ends the scan by answering false.
  std::optional<std::vector<std::shared_ptr<const APMRawEventData>>> rawEventsWithMetadataFingerprint(
      int64_t fingerprint, platform::Error* error, const APMSqliteStore::RowFilter& eventFilter);
  // The columns of a raw-event row that the bundle builder's run rules read: its row ID and
  // timestamp, and the byte sizes of its name and stored event (0 for a value of another kind).
  struct RawEventRowInfo {
    int64_t rowID = 0;
    double timestamp = 0;
    size_t nameSize = 0;
    size_t dataSize = 0;
  };
  using RawEventRowFilter = std::function<bool(int32_t acceptedCount, const RawEventRowInfo& row)>;
  // rawEventsWithMetadataFingerprint with a filter over those columns: rows of the usual column
  // types are read without becoming records.
  std::optional<std::vector<std::shared_ptr<const APMRawEventData>>> rawEventRunWithMetadataFingerprint(
      int64_t fingerprint, platform::Error* error, const RawEventRowFilter& eventFilter);
  // The fingerprint of the oldest stored event; inner none when there is none.
  std::optional<std::optional<int64_t>> nextMetadataFingerprintToProcess(platform::Error* error);
  // One row ("rowid", "data", "metadata_fingerprint", "name", "timestamp") back as a record.
  std::shared_ptr<const APMRawEventData> rawEventDataFromDictionary(const Record& row, platform::Error* error);
  std::optional<bool> isRawEventsTableEmpty(platform::Error* error);
  std::optional<bool> containsRawEventWithMetadataFingerprint(int64_t fingerprint, platform::Error* error);
  std::optional<bool> containsRealtimeRawEventsWithError(platform::Error* error);
  // The latest event time in seconds; inner none on an empty table.
  std::optional<std::optional<double>> queryLatestRawEventTime(platform::Error* error);
  // Deletes every event with a rowid up to `maxRowID`.
  bool deleteRawEventsWithMaxRowID(int64_t maxRowID, platform::Error* error);
  // Deletes every event that refers to the metadata of `fingerprint`.
  bool deleteRawEventsWithMetadataFingerprint(int64_t fingerprint, platform::Error* error);
  // Keeps the newest maxEventsStored - 1 events (the caller stores one right after; a limit below
  // 1 counts as 1) and answers how many were deleted.
  std::optional<int32_t> deleteRawEventsOverAbsoluteLimit(platform::Error* error);
  // Deletes the events dated more than `maxAge` seconds before or after now, then the metadata no
  // event refers to any more.
  bool deleteStaleRawEventsDataOlderThanMaxAge(double maxAge, platform::Error* error);

  // -- the upload queue (queue) --
  // A queued bundle and the rowid of its row; the bundle's retry_count is the row's.
  struct QueuedBundle {
    std::shared_ptr<APMPBMeasurementBundle> bundle;
    int64_t rowID = 0;
  };
  // Stores the bundle gzip-compressed; it needs an app_id, an end_timestamp of at least 1 and an
  // encoding of at most kAPMMaxQueuedBundleBytes. A stale-data sweep runs first when one is due.
  bool insertBundle(const APMPBMeasurementBundle& bundle, bool isRealtime, platform::Error* error);
  // The same with the bundle already encoded (`bytes`, none when encoding failed); the bundle
  // gives the queue row's other columns.
  bool insertEncodedBundle(const APMPBMeasurementBundle& bundle, std::optional<platform::Data> bytes, bool isRealtime,
                           platform::Error* error);
  // The oldest bundles, at most `countLimit`: the first always, further ones while the total of
  // their encoded (uncompressed) sizes stays within `sizeLimit`; the first that does not fit ends
  // the list.
  std::optional<std::vector<QueuedBundle>> queryBundlesWithCountLimit(int64_t countLimit, int64_t sizeLimit,
                                                                      platform::Error* error);
  std::optional<std::vector<QueuedBundle>> queryBundlesWithRowIDs(const std::vector<int64_t>& rowIDs,
                                                                  platform::Error* error);
  // Adds 1 to the retry count of the listed rows; a count at INT32_MAX stays there (12054).
  bool incrementRetryCounterForBundlesWithIDs(const std::vector<int64_t>& rowIDs, platform::Error* error);
  bool deleteBundlesWithRowIDs(const std::vector<int64_t>& rowIDs, platform::Error* error);
  std::optional<bool> isQueuedBundleTableEmpty(platform::Error* error);
  std::optional<bool> containsRealtimeBundlesWithError(platform::Error* error);
  // The latest bundle end time in seconds; inner none on an empty queue.
  std::optional<std::optional<double>> queryLatestBundleTime(platform::Error* error);
  // The answers above about the queue (whether it is empty, the latest bundle end time, whether a
  // real-time bundle is queued) from one statement, for the upload schedule that asks after every
  // stored event.
  struct QueueSummary {
    bool empty = true;
    std::optional<double> latestBundleTime;
    bool containsRealtime = false;
  };
  std::optional<QueueSummary> queryQueueSummary(platform::Error* error);
  // Sweeps stale raw events, their unused metadata and stale bundles (maxQueueTime) when the last
  // sweep is more than databaseDeleteStaleBundlesInterval away from now; answers whether it swept.
  // The sweep time is recorded once the sweep is committed: at once outside a transaction, after
  // the commit of the performTransaction it runs in, and never when that transaction rolls back.
  std::optional<bool> maybeDeleteStaleData(platform::Error* error);
  bool deleteStaleBundlesOlderThanMaxAge(double maxAge, platform::Error* error);

  // -- event aggregates (events, events_snapshot; at most 2000 names) --
  // Inner none: no row of that name.
  std::optional<std::optional<APMEventAggregates>> eventAggregatesWithName(const std::string& name,
                                                                           platform::Error* error);
  // From events_snapshot; inner none also when that table does not exist.
  std::optional<std::optional<APMEventAggregates>> eventAggregatesSnapshotWithName(const std::string& name,
                                                                                   platform::Error* error);
  std::optional<std::optional<APMEventAggregates>> eventAggregatesWithName(const std::string& name,
                                                                           const std::string& inTable,
                                                                           platform::Error* error);
  // At most 2000 records in rowid order.
  std::optional<std::vector<APMEventAggregates>> allEventAggregates(platform::Error* error);
  // The records of those names that exist (rows that do not convert are left out, as by
  // allEventAggregates), in no set order: indexed reads of a few fixed-size groups of names, so
  // that the cost follows the names asked, not the table.
  std::optional<std::vector<APMEventAggregates>> eventAggregatesWithNames(const std::vector<std::string>& names,
                                                                          platform::Error* error);
  // A new name in a full table is refused ("Failed to insert data type. Table is full").
  bool updateEventAggregates(const APMEventAggregates& eventAggregates, platform::Error* error);
  // Writes several rows of different names, in order, as updateEventAggregates writes each.
  bool updateEventAggregates(const std::vector<const APMEventAggregates*>& rows, platform::Error* error);
  // The names that do not begin with "_".
  std::optional<int64_t> publicEventCount(platform::Error* error);
  bool clearCurrentSessionCounts(platform::Error* error);
  bool deleteAllEventAggregates(platform::Error* error);
  bool deleteAllEventAggregatesInSnapshot(platform::Error* error);
  // Replaces events_snapshot with a copy of events.
  bool createEventsSnapshotTable(platform::Error* error);
  // Puts the snapshot back into events (keeping the current "_f" row when the snapshot holds no
  // counted one) and empties the snapshot; nothing to do without a snapshot.
  bool restoreFromEventsSnapshotTable(platform::Error* error);

 private:
  // performTransaction's store transaction, followed by the after-commit actions when it commits.
  bool runTransaction(const std::function<bool()>& block, platform::Error* error);
  // performTransaction inside an open group: the block in a savepoint of the group.
  bool runInGroupSavepoint(const std::function<bool()>& block, platform::Error* error);
  // The group's transaction was rolled back by SQLite: the group ends with nothing kept.
  void loseGroup();
  // Deletes one row that cannot be read back, logging why.
  void deleteUnreadableRow(const char* table, int64_t rowID, int64_t logCode, const char* message,
                           const platform::Error& reason);
  // A raw event from its row's values (the stored event's bytes in `data`). `acceptedOriginsAndNames`,
  // when given, remembers the origin and name pairs already accepted (one check per pair for a
  // reader of many rows).
  std::shared_ptr<const APMRawEventData> rawEventDataFromColumns(
      int64_t rowID, const std::string& name, double timestamp, int64_t fingerprint, std::string_view data,
      platform::Error* error, std::unordered_set<std::string>* acceptedOriginsAndNames = nullptr);
  std::vector<std::shared_ptr<const APMRawEventData>> rawEventsFromRows(const std::vector<Record>& rows,
                                                                        platform::Error* lastError);
  std::optional<std::vector<QueuedBundle>> bundlesFromRows(const std::vector<Record>& rows, int64_t sizeLimit,
                                                           platform::Error* error);
  std::vector<std::function<void()>> afterCommitActions_;
  // Whether performTransaction has a transaction open, and the number of the last one it opened.
  bool inPerformTransaction_ = false;
  uint64_t transactionSerial_ = 0;
  // The group in progress (beginGroupTransaction): open, lost to an error SQLite rolled back on,
  // and the after-commit actions of its released savepoints.
  bool groupOpen_ = false;
  bool groupLost_ = false;
  std::vector<std::function<void()>> groupAfterCommitActions_;
  // The number of raw events, so that keeping the stored-event limit needs no count of the table
  // on every write: the count this connection last knew (knownRawEventCount_), moved by each
  // insert and DELETE this class makes, and counted again from the table whenever it may no
  // longer hold (a rollback, a write it did not make, another connection's commit).
  // installRawEventCount forgets it for a new connection and sets the connection's temporary
  // schema up.
  bool installRawEventCount(platform::Error* error);
  std::optional<int64_t> currentRawEventCount(platform::Error* error);
  // A DELETE on raw_events with `condition` that takes the rows it removed off the count, both in
  // one savepoint: the number of rows deleted, none (and nothing deleted) on a failure.
  std::optional<int32_t> deleteRawEventsWhere(const std::string& condition, const platform::Array& values,
                                              platform::Error* error);
  // performTransaction, handing the transaction's error (a busy file, say) to `failure`.
  bool performTransaction(const std::function<bool()>& block, platform::Error* failure);
  // The integer in the first column of `query`'s first row (the statement prepared once by the
  // store). None when the query fails (the store's error for `failedAction`) or answers no row
  // (`noRowText` as the error, or the store's error for `failedAction` without it).
  std::optional<int64_t> integerAnswer(std::string_view query, const platform::Array& parameterValues,
                                       const char* noRowText, const char* failedAction, platform::Error* error);
  // The integer in the first column of `query`'s first row, read right before a write that depends
  // on it inside a transaction; a failed read is reported as the failed execution of a statement,
  // as the write that once took the check in would have been.
  std::optional<int64_t> integerBeforeWrite(std::string_view query, const platform::Array& parameterValues,
                                            platform::Error* error);

 public:
  // ==== end of raw events, the upload queue and event aggregates ====

  const std::shared_ptr<APMSqliteStore>& sqliteStore() const { return sqliteStore_; }
  const std::shared_ptr<APMPersistedConfig>& persistedConfig() const { return persistedConfig_; }

 private:
  struct PassKey {};

 public:
  APMDatabase(PassKey, std::shared_ptr<APMPersistedConfig> persistedConfig);
  ~APMDatabase();
  APMDatabase(const APMDatabase&) = delete;
  APMDatabase& operator=(const APMDatabase&) = delete;

 private:
  // The rows of `query` for the conversion templates.
  std::optional<std::vector<Record>> rowsForAllDataTypes(const std::string& table, int64_t tableLimit,
                                                         bool blockGiven, platform::Error* error);
  std::optional<std::vector<Record>> rowsForDataTypes(const std::string& table, const std::string& columnName,
                                                      const std::optional<platform::Object>& columnValue,
                                                      bool blockGiven, platform::Error* error);

  std::shared_ptr<APMSqliteStore> sqliteStore_;
  std::shared_ptr<APMPersistedConfig> persistedConfig_;
  double busyTimeout_ = APMSqliteStore::kBusyTimeout;

  // ---- answers kept inside this connection's own transaction ----
  // Every event's write transaction asks the same questions (its day's counters, the raw events
  // stored, the on-device values, its name's aggregates, the upload queue). Inside this
  // connection's own exclusive transaction no other connection can write, so an answer read once
  // holds until this connection writes a row of that table, rolls back (to a savepoint too) or
  // changes the schema, or the transaction ends: the group of events in one transaction asks once.
  //
  // The rows this connection writes, per table whose answers are kept, and in all: counted by its
  // update hook (installRowWrites), row by row, also the rows triggers write. The inserts and
  // updates of conditional_properties are read from other threads too.
  struct RowWrites {
    uint64_t all = 0;
    uint64_t rawEvents = 0;
    uint64_t appMetadata = 0;
    uint64_t odmValues = 0;
    uint64_t queue = 0;
    uint64_t events = 0;
    uint64_t rawEventsMetadata = 0;
    uint64_t userAttributes = 0;
    // Rows inserted (also by INSERT OR REPLACE): a table's row count is at most what it was plus
    // these, whatever else was written or deleted.
    uint64_t rawEventInserts = 0;
    uint64_t rawEventsMetadataInserts = 0;
    std::atomic<uint64_t> conditionalProperties{0};
  };
  std::shared_ptr<RowWrites> rowWrites_;
  // A number unique in the process for each connection whose row writes are counted: a mark of
  // another connection (or of another database at the same address) never matches.
  uint64_t rowWritesConnection_ = 0;
  bool installRowWrites(platform::Error* error);
  // The update hook: `context` is rowWrites_.
  static void countRowWrites(void* context, int operation, const char* database, const char* table, long long rowID);
  // The stamp of the connection as it stands now, `tableWrites` the row writes of the table(s) the
  // taker follows and `dataVersion` the version it read or kept, if any. None without a connection
  // whose row writes are counted.
  std::optional<ConnectionStamp> connectionStamp(uint64_t tableWrites = 0,
                                                 std::optional<int64_t> dataVersion = std::nullopt) const;
  // The stamp inside this connection's own transaction; none outside it, where nothing of one
  // transaction is kept.
  std::optional<ConnectionStamp> transactionStamp(uint64_t tableWrites = 0) const;
  // Whether `then`, a stamp of this transaction, holds now with the table's writes now
  // `tableWrites` (kSameTransaction under `rule`).
  bool stillInTransaction(const std::optional<ConnectionStamp>& then, uint64_t tableWrites, StampRule rule) const;
  bool stillInTransaction(const std::optional<ConnectionStamp>& then, uint64_t tableWrites) const;
  // Whether `then` holds now, inside this connection's own transaction, for all but its span (the
  // same store and connection, no rollback or schema change, and under `rule` no change unheard
  // and no write of the followed table(s), their writes now `tableWrites`); false outside it.
  bool holdsButForSpan(const ConnectionStamp& then, uint64_t tableWrites, StampRule rule) const;
  // Whether `then` was taken in the transaction this connection is in now (its own, the same one,
  // with no boundary by hand since).
  bool inSameTransaction(const ConnectionStamp& then) const;
  // An answer with the stamp of the transaction it was read in (the writes of its table(s) then,
  // and the data version that transaction read, when it read one).
  template <typename T>
  struct KeptAnswer {
    ConnectionStamp stamp;
    T value;
  };
  // The kept answer when it still holds, inside this connection's own transaction: no write of its
  // table(s) since, no rollback, no change the update hook missed, and either the same transaction
  // or a later one with the same data version (no other connection committed; this connection's
  // own commits keep what it wrote). May read the data version, once in a transaction.
  template <typename T>
  const T* keptAnswer(const std::optional<KeptAnswer<T>>& kept, uint64_t tableWrites) {
    return kept && keptStampHolds(kept->stamp, tableWrites) ? &kept->value : nullptr;
  }
  // The same within the transaction it was read in only (reads nothing).
  template <typename T>
  const T* keptAnswerOfTransaction(const std::optional<KeptAnswer<T>>& kept, uint64_t tableWrites) const {
    return kept && stillInTransaction(kept->stamp, tableWrites) ? &kept->value : nullptr;
  }
  // Keeps `value` as the answer read here and now (nothing outside this connection's transaction).
  template <typename T>
  void keepAnswer(std::optional<KeptAnswer<T>>* kept, uint64_t tableWrites, T value) const {
    std::optional<ConnectionStamp> stamp = transactionStamp(tableWrites);
    if (!stamp) {
      kept->reset();
      return;
    }
    stamp->dataVersion = keptDataVersion();
    *kept = KeptAnswer<T>{*stamp, std::move(value)};
  }
  // Whether an answer kept under `then` holds now (keptAnswer), under `rule` but for its span.
  bool keptStampHolds(const ConnectionStamp& then, uint64_t tableWrites, StampRule rule);
  bool keptStampHolds(const ConnectionStamp& then, uint64_t tableWrites);
  // A row count with the stamp it holds under (a bound below, the known raw event count further on).
  struct StampedCount {
    ConnectionStamp stamp;
    int64_t count = 0;
  };
  // A table's row count counted in this connection's transaction, with the inserts into the table
  // heard then (the stamp's table writes): the table holds at most that count plus the inserts
  // heard since, while the stamp holds but for the table's writes (deletions only lower it). Lets a
  // write that adds one row skip counting the table while it is far below its limit.
  std::optional<StampedCount> rawEventCountBound_;
  std::optional<StampedCount> metadataCountBound_;
  // Keeps `count` as the table's count here and now, `inserts` the inserts into it heard now.
  void keepRowCountBound(std::optional<StampedCount>* bound, uint64_t inserts, int64_t count);
  // The most rows the table can hold now; none when not known.
  std::optional<int64_t> rowCountAtMost(const std::optional<StampedCount>& bound, uint64_t inserts);
  // The kept raw event count around a write of raw_events: taken (and let go) before the write,
  // then kept again as `count + rowDelta` when the write changed exactly `rows` rows of raw_events,
  // here and now.
  struct RawEventCountBefore {
    uint64_t rows = 0;
    std::optional<ConnectionStamp> stamp;  // of the transaction, with `rows`
    std::optional<int64_t> count;
  };
  RawEventCountBefore takeRawEventCount();
  void keepRawEventCountAfter(const RawEventCountBefore& before, int64_t rows, int64_t rowDelta);
  std::optional<KeptAnswer<APMDailyCounts>> keptDailyCounts_;
  // The raw event count as this connection last knew it, in memory rather than in a temporary
  // table (whose row every inserted event wrote, in its own savepoint of a group as well): with
  // what it holds for. It holds while the same store has rolled nothing back and changed no
  // table's shape (rollbackGeneration), this connection has written no row of raw_events it does
  // not include and made no change its update hook missed, and no other connection has committed
  // (the data version). Its own commits keep it: it then counts what they stored.
  // Its stamp carries the writes of raw_events and the data version.
  std::optional<StampedCount> knownRawEventCount_;
  // The stamp a count read now would hold for; none without a connection.
  std::optional<ConnectionStamp> rawEventCountStamp(int64_t dataVersion) const;
  // The transactions begun or ended through the store (its undo generation less its rollback
  // generation) when transactionSerial_ last moved: one more since was begun or ended by hand
  // inside the transaction, and another connection may have committed in between.
  uint64_t serialBoundaries_ = 0;
  uint64_t transactionBoundaries() const;
  struct ODMValuesAnswer {
    std::vector<std::string> names;
    std::vector<std::optional<Record>> values;
  };
  std::optional<KeptAnswer<ODMValuesAnswer>> keptODMValues_;
  // Every row of odm_values by name, as a write inside this connection's transaction read them to
  // check the table's limit, and as that write left them: the event stored in the same transaction
  // then reads its on-device values without a statement. Kept only when every row read as the
  // point lookups would read it (a text name, a value and a time with bytes).
  std::optional<KeptAnswer<std::map<std::string, Record>>> keptODMTable_;
  std::optional<KeptAnswer<QueueSummary>> keptQueueSummary_;
  // The raw events insertRawEvent stored at one place, in order, and the writes of raw_events
  // after the last of them.
  struct InsertedRawEvents {
    std::optional<ConnectionStamp> stamp;  // of the transaction, with the writes of raw_events
    std::vector<InsertedRawEvent> rows;
  };
  InsertedRawEvents insertedRawEvents_;
  // The metadata fingerprints found or stored in raw_events_metadata, at most a few dozen.
  std::optional<KeptAnswer<std::vector<int64_t>>> keptMetadataFingerprints_;
  // The names read from the events table (none: no row of that name), at most a few dozen.
  std::optional<KeptAnswer<std::map<std::string, std::optional<APMEventAggregates>>>> keptAggregates_;

  // ---- change stamps (APMDatabase+ChangeStamps.cc) ----
  // Temporary triggers of this connection give the two audience filter tables together a number
  // that changes with every row written to or deleted from them and never comes back (a
  // rolled-back write's number is not reused); a table dropped, renamed or rebuilt loses its
  // triggers, which are then put back with a new number. With SQLite's data version (commits of
  // other connections), equal stamps mean that the tables hold what they held.
  struct ChangeStamps {
    int64_t audienceDefinitions = 0;  // event_filters and property_filters
    int64_t dataVersion = 0;
  };
  // The stamps read in this transaction, kept while no change number is handed out since.
  std::optional<KeptAnswer<ChangeStamps>> keptStamps_;
  bool installChangeStamps(platform::Error* error);
  // SQLite's data version of the main database: it changes when another connection commits.
  // Read once inside each transaction of performTransaction and kept until it ends, or until a
  // transaction is begun or ended by hand inside it.
  std::optional<int64_t> dataVersion(platform::Error* error);
  // The kept data version where it still holds; none where dataVersion would read it (reads
  // nothing).
  std::optional<int64_t> keptDataVersion() const;
  // PRAGMA data_version read now, whatever is kept.
  std::optional<int64_t> readDataVersion(platform::Error* error);
  struct TransactionDataVersion {
    uint64_t serial = 0;
    int64_t version = 0;
  };
  std::optional<TransactionDataVersion> transactionDataVersion_;
  bool installChangeTriggers(platform::Error* error);
  std::optional<ChangeStamps> changeStamps(platform::Error* error);

 public:
  // What the stamp function handed out on this connection: the last number and how many.
  struct HandedOutChangeNumbers {
    int64_t last = 0;
    uint64_t count = 0;
  };

 private:
  std::shared_ptr<HandedOutChangeNumbers> handedOutChangeNumbers_;
  uint64_t changeNumbersHandedOut() const;
  // Whether performTransaction or a group holds this connection's transaction open.
  bool inOwnTransaction() const;
  // The user attributes read from the table are kept under the connection's stamp (with the row
  // writes of user_attributes and the data version) they were read under, across this
  // connection's own commits: they hold while the store has rolled nothing back (a transaction or
  // a savepoint) and changed no table's shape, this connection has written no row of the table
  // (its update hook hears every row, also by hand on the connection) and made no change the hook
  // missed (a DELETE without WHERE), and no other connection has committed. A write of this
  // connection that the kept rows can take is applied to them instead (applyUserAttributeWrite).
  std::optional<ConnectionStamp> userAttributesStamp_;
  std::vector<std::shared_ptr<const APMUserAttribute>> userAttributesMemo_;
  // Every row of that read in rowid order, also those that do not convert (no attribute): a write
  // of this connection is applied to them instead of reading the table again.
  struct UserAttributeRow {
    int64_t rowID = 0;
    std::string name;
    std::string origin;
    std::shared_ptr<const APMUserAttribute> attribute;
  };
  std::vector<UserAttributeRow> userAttributeRows_;
  // The stamp of user_attributes now (the data version read, or kept in this transaction); none
  // when the data version cannot be read.
  std::optional<ConnectionStamp> userAttributesStampNow(platform::Error* error);
  uint64_t userAttributeRowWrites() const { return rowWrites_ ? rowWrites_->userAttributes : 0; }
  bool keptUserAttributesHoldUnder(const ConnectionStamp& now) const;
  // Takes the stamp and, when the kept attributes do not hold under it, reads the whole table
  // again. False when either read fails.
  bool readUserAttributesIfChanged(platform::Error* error);
  // Sets `before` to the stamp as it is before a write, when the kept attributes hold under it and
  // hold the whole table (the read was not cut at its limit); leaves it empty otherwise. False
  // when the data version cannot be read: the write fails as any of its statements would.
  bool stampBeforeUserAttributeWrite(std::optional<ConnectionStamp>* before, platform::Error* error);
  // After the write of `name` (`row` the row it stored with its rowid, or none for a deletion),
  // which the update hook heard write `rowsWritten` rows: the kept attributes take the write and
  // the stamp after it, when only that write changed the table since `before`; otherwise they are
  // dropped. False when the data version cannot be read.
  bool applyUserAttributeWrite(const ConnectionStamp& before, uint64_t rowsWritten, const std::string& name,
                               std::optional<UserAttributeRow> row, platform::Error* error);
  // The upsert of an attribute's row; `before` the stamp the kept attributes hold under, if any.
  bool writeUserAttributeRow(const std::shared_ptr<const APMUserAttribute>& userAttribute,
                             const std::optional<ConnectionStamp>& before, platform::Error* error);
  bool wholeUserAttributesKept() const;
  void forgetUserAttributes();
  // The stamps statement as it stood when the stamp triggers were last counted and found whole.
  // SQLite compiles a statement again whenever the schema of a database it reads changed since
  // it was compiled (main's or temp's, by this connection or another), and after a rollback that
  // took a schema change back; its count of recompilations therefore stays where it was exactly
  // while neither schema has changed, and the triggers are then still whole without counting
  // them again. Dropped when the stamps are installed anew.
  struct CountedTriggers {
    const APMSqliteStore* store = nullptr;
    sqlite3* handle = nullptr;
    sqlite3_stmt* statement = nullptr;
    int recompilations = 0;
    bool operator==(const CountedTriggers&) const = default;
  };
  std::optional<CountedTriggers> countedTriggers_;
  // The number of temporary objects on the watched tables (whole: one trigger per table and kind
  // of write).
  std::optional<int64_t> triggerCount(platform::Error* error);

  // ---- the day's counters of a group's members, written once ----
  // Every event writes the day's counters to the one app-metadata row, which in a group made each
  // member's savepoint copy that row's page and run an UPDATE. A member's write of the counters is
  // kept here instead (the row known to exist: read or written in this transaction), and the row
  // takes the last counters once: before the group commits, and before any statement that may read
  // or write that row (the store's statement gate, installed while a group is open), so that every
  // statement sees the row as the members' own writes would have left it. A member that returns
  // to its savepoint returns these to what they were when it began, as the row returns.
  struct UnwrittenDailyCounts {
    // The group's transaction with the row's writes heard then: a write past the store's gate (by
    // hand on the connection) came after the members' and stands; the unwritten counters are then
    // dropped. A change the update hook missed elsewhere leaves them.
    ConnectionStamp stamp;
    APMDailyCounts counts{0, 0, 0, 0, 0, 0, 0};
  };
  std::optional<UnwrittenDailyCounts> unwrittenDailyCounts_;
  bool writingDailyCounts_ = false;
  // The unwritten counters while they belong to the open group's transaction as it stands (no
  // rollback but a member's own, no transaction begun or ended by hand, no write of the row past
  // the gate); dropped otherwise. A statement run on the connection by hand, past the store, sees
  // the row without them.
  const APMDailyCounts* unwrittenDailyCounts();
  uint64_t appMetadataRowWrites() const { return rowWrites_ ? rowWrites_->appMetadata : 0; }
  // Keeps `counts` as the unwritten counters of the transaction as it stands now; false (nothing
  // kept) outside this connection's own transaction.
  bool keepDailyCountsUnwritten(const APMDailyCounts& counts);
  // Writes the unwritten counters to the row; false, and they stay unwritten, when that fails.
  bool writeUnwrittenDailyCounts(platform::Error* error);
  // The UPDATE of the row's counters.
  bool writeDailyCounts(const APMDailyCounts& dailyCounts, platform::Error* error);
  // The store's statement gate while a group is open (`database` this object).
  static bool passDailyCountsGate(void* database, std::string_view sql, platform::Error* error);

  // ---- the savepoint of a group's member, opened at its first write that needs one ----
  // An event's member mostly makes one write, the INSERT of its raw event (its counters wait
  // unwritten, its metadata row is known present). A statement is all-or-nothing on its own, and a
  // raw event just inserted is undone by deleting its row, so the member's savepoint (two
  // statements, and a copy of every page the member writes) opens only before a write that is not
  // such an insert: the statement gate opens it. A member that fails returns to its savepoint when
  // it opened one, then deletes the raw events it inserted before that; when that cannot be done (the
  // deletion refused, or a trigger on raw_events made after the group began) the whole group is
  // rolled back, so that nothing of a failed member is ever committed. While raw_events has a
  // trigger when a group begins, its members open their savepoints up front.
  struct GroupMember {
    bool running = false;
    bool savepointOpen = false;
    // The text of the raw event INSERT in progress that the member can undo without its
    // savepoint (null when none is).
    const char* undoableInsert = nullptr;
    // Every write made before the savepoint opened is one of these rows (false: not known).
    bool writesUndoable = true;
    std::vector<int64_t> insertedRowIDs;
    // Ready for a member that begins (`begins`), or after one ended (the row IDs' room is kept).
    void reset(bool begins) {
      running = begins;
      savepointOpen = false;
      undoableInsert = nullptr;
      writesUndoable = true;
      insertedRowIDs.clear();
    }
  };
  GroupMember member_;
  // Whether raw_events had a trigger when the group began: an INSERT of it may then write more
  // than its row, so each member opens its savepoint before its first write instead.
  bool rawEventsHaveTriggers_ = false;
  // The bytes of the raw event insertRawEvent stores, kept with their room for the next one.
  platform::Data storedEventScratch_;
  // Opens the running member's savepoint (inside the group's transaction only).
  bool openMemberSavepoint(platform::Error* error);
  // Undoes what the running member wrote and ends it; false when that could not be done (the
  // group's transaction is then rolled back and the group lost).
  bool undoMember();
};

// The value of column `name` in a row read from the database: null when the row has no such
// column or holds SQL NULL there.
const platform::Object* APMRowColumn(const APMDatabase::Record& row, const char* name);

// The plain value stored in a value column: a string value's text, a double value's double, and
// for every other value a 64-bit integer of its integer value.
platform::Object APMColumnValueFromValue(const APMValue& value);

// One stored event parameter message back as name -> APMValue (platform objects of class
// APMValue). The first value field present decides: string_value, int_value, double_value, then
// param_value, an array parameter whose nameless items each list their named parameters (an
// array value of item dictionaries). float_value is never read. Top-level parameters (`nested`
// false) must have a name; inside an item, a parameter without a name is skipped and an item that
// cannot be read is left out.
std::optional<platform::Dictionary> APMEventParametersFromProtoParams(const APMPBEventParam* params, bool nested,
                                                                      platform::Error* error);

// Asked several times per event by the kept answers' stamps: inline.
inline uint64_t APMDatabase::transactionBoundaries() const {
  return sqliteStore_ ? sqliteStore_->undoGeneration() - sqliteStore_->rollbackGeneration() : 0;
}

template <typename T>
std::optional<std::vector<T>> APMDatabase::allDataTypesFromTableWithName(
    const std::string& table, int64_t tableLimit, platform::Error* error,
    const CreateDataTypeBlock<T>& createDataTypeBlock) {
  std::optional<std::vector<Record>> rows =
      rowsForAllDataTypes(table, tableLimit, static_cast<bool>(createDataTypeBlock), error);
  if (!rows) return std::nullopt;
  std::vector<T> result;
  for (const Record& row : *rows) {
    if (std::optional<T> dataType = createDataTypeBlock(row, error)) result.push_back(std::move(*dataType));
  }
  return result;
}

template <typename T>
std::optional<std::vector<T>> APMDatabase::dataTypesFromTableWithName(
    const std::string& table, const std::string& columnName, const std::optional<platform::Object>& columnValue,
    platform::Error* error, const CreateDataTypeBlock<T>& createDataTypeBlock) {
  std::optional<std::vector<Record>> rows =
      rowsForDataTypes(table, columnName, columnValue, static_cast<bool>(createDataTypeBlock), error);
  if (!rows) return std::nullopt;
  std::vector<T> result;
  for (const Record& row : *rows) {
    if (std::optional<T> dataType = createDataTypeBlock(row, error)) result.push_back(std::move(*dataType));
  }
  if (!rows->empty() && result.empty()) {
    APMSetError(error, kAPMMeasurementErrorCodeOperationFailed, "Failed to initialize data types from dictionaries");
    return std::nullopt;
  }
  return result;
}

#endif  // MEASUREMENT_STORAGE_APMDATABASE_H_
