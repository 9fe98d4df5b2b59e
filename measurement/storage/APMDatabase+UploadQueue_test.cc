/*
 * These tests drive the upload queue of APMDatabase through its public calls and check each result
 * twice: through those calls, and through raw SQL run by shell() against the queue table. The
 * cases cover gzip storage and read-back, refusal of bad bundles, the size and count limits of a
 * read, deletion of rows that do not read back, retry counters, and when the stale-data sweep runs
 * relative to transactions. The fixture supplies the database, a controllable clock, persisted
 * config, and builders for metadata and events.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "measurement/base/APMMonitor.h"
#include "measurement/storage/APMDatabase+EventStore_test_util.h"
#include "measurement/base/NSData+MD5.h"
#include "platform/utilities/QPLGzip.h"
#include "tests/support/temp_files.h"
#include "upload.pb.h"

namespace {

using apm_event_store_test::bytesFromHex;
using platform::Error;
using platform::Object;

// Seconds in a day. The clock and the queue's end-timestamp column both count in seconds, so the
// tests shift times by multiples of this.
constexpr double kDay = 86400;

class APMDatabaseUploadQueueTest : public apm_event_store_test::EventStoreTest {
 protected:
  // A bundle ending now (ms) whose encoding is about `size` bytes long.
  std::shared_ptr<APMPBMeasurementBundle> bundle(size_t size = 0, int32_t retryCount = 0) {
    auto made = metadata("1:123:ios:abc");
    NANOSetInt64(made, APMPBMeasurementBundle::kEndTimestamp, platform::millisecondsFromSeconds(clock().now()));
    if (size > 0) NANOSetString(made, APMPBMeasurementBundle::kMonitoringData, std::string(size, 'm'));
    if (retryCount > 0) NANOSetInt32(made, APMPBMeasurementBundle::kRetryCount, retryCount);
    return made;
  }
  // A failed read (nullopt) yields an empty list, the same as an empty result, so an expectation
  // of {} cannot tell the two apart.
  std::vector<int64_t> rowIDs(const std::optional<std::vector<APMDatabase::QueuedBundle>>& bundles) {
    std::vector<int64_t> ids;
    if (bundles) {
      for (const auto& queued : *bundles) ids.push_back(queued.rowID);
    }
    return ids;
  }
};

TEST_F(APMDatabaseUploadQueueTest, BundlesAreStoredAsGzipAndReadBack) {
  auto stored = bundle(100, 4);
  // The second argument marks the bundle as real-time, which is what is_realtime = 1 in the row
  // check below reflects.
  ASSERT_TRUE(database_->insertBundle(*stored, true, nullptr));
  // The data column is standard gzip of a bundle: gzip and libprotobuf read it.
  const std::string compressed = bytesFromHex(shell("SELECT hex(data) FROM queue;"));
  vlx::test::TemporaryDirectory folder;
  const std::string file = folder.path("bundle.gz");
  platform::FileSystem::posix()->writeFile(file, compressed, false, nullptr);
  apmpb::MeasurementBundle theirs;
  ASSERT_TRUE(theirs.ParseFromString(vlx::test::commandOutput("gzip -dc '" + file + "'")));
  EXPECT_EQ(theirs.app_id(), "1:123:ios:abc");
  EXPECT_EQ(theirs.retry_count(), 4);
  // The bundle's millisecond end time is stored in seconds, alongside the real-time flag and the
  // encoded retry count of 4.
  EXPECT_EQ(shell("SELECT bundle_end_timestamp, is_realtime, retry_count FROM queue;"), "1767225600.0|1|4\n");

  // The count limit of 10 and size limit of 65536 are far above this single small bundle, so
  // neither limit cuts the read.
  auto read = database_->queryBundlesWithCountLimit(10, 65536, nullptr);
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), 1u);
  // Row IDs start at 1 in the fresh table the fixture opens.
  EXPECT_EQ(read->front().rowID, 1);
  EXPECT_EQ(read->front().bundle->protoBuffer(), stored->protoBuffer());
  EXPECT_EQ(database_->containsRealtimeBundlesWithError(nullptr), true);
  EXPECT_EQ(database_->isQueuedBundleTableEmpty(nullptr), false);
  EXPECT_EQ(database_->queryLatestBundleTime(nullptr), std::optional<double>(1767225600.0));
  // The combined read answers what the two reads above answer, real-time or not.
  auto summary = database_->queryQueueSummary(nullptr);
  ASSERT_TRUE(summary);
  EXPECT_FALSE(summary->empty);
  EXPECT_EQ(summary->latestBundleTime, std::optional<double>(1767225600.0));
  EXPECT_TRUE(summary->containsRealtime);
  // Clearing the flag in SQL alone changes both answers, so they read the is_realtime column
  // rather than the stored bundle.
  ASSERT_EQ(shell("UPDATE queue SET is_realtime = 0;"), "");
  EXPECT_EQ(database_->containsRealtimeBundlesWithError(nullptr), false);
  summary = database_->queryQueueSummary(nullptr);
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->latestBundleTime, std::optional<double>(1767225600.0));
  EXPECT_FALSE(summary->containsRealtime);

  // The retry_count column wins when it is at least 1; 0 or NULL keep the encoded value.
  ASSERT_EQ(shell("UPDATE queue SET retry_count = 2;"), "");
  // The column value 2 replaces the retry count of 4 encoded in the data.
  EXPECT_EQ(NANOGetInt32(database_->queryBundlesWithRowIDs({1}, nullptr)->front().bundle,
                         APMPBMeasurementBundle::kRetryCount),
            2);
  // With the column NULL, the encoded 4 comes back unchanged.
  ASSERT_EQ(shell("UPDATE queue SET retry_count = NULL;"), "");
  EXPECT_EQ(NANOGetInt32(database_->queryBundlesWithRowIDs({1}, nullptr)->front().bundle,
                         APMPBMeasurementBundle::kRetryCount),
            4);

  ASSERT_TRUE(database_->deleteBundlesWithRowIDs({1}, nullptr));
  EXPECT_EQ(database_->isQueuedBundleTableEmpty(nullptr), true);
  auto latest = database_->queryLatestBundleTime(nullptr);
  ASSERT_TRUE(latest);
  // The outer optional is set because the query succeeded; the inner one is empty because no
  // bundle is left.
  EXPECT_FALSE(*latest);
  summary = database_->queryQueueSummary(nullptr);
  ASSERT_TRUE(summary);
  EXPECT_TRUE(summary->empty);
  EXPECT_FALSE(summary->latestBundleTime);
  EXPECT_FALSE(summary->containsRealtime);
}

TEST_F(APMDatabaseUploadQueueTest, RefusedBundles) {
  struct Case {
    const char* name;
    std::shared_ptr<APMPBMeasurementBundle> bundle;
    const char* message;
  };
  auto withoutAppID = bundle();
  NANOSetString(withoutAppID, APMPBMeasurementBundle::kAppId, std::nullopt);
  auto withoutTimestamp = bundle();
  NANOSetInt64(withoutTimestamp, APMPBMeasurementBundle::kEndTimestamp, 0);
  // Each case breaks one requirement of insertBundle: an all-default bundle, one whose app ID is
  // cleared, and one with a zero end timestamp.
  const Case cases[] = {
      {"empty", std::make_shared<APMPBMeasurementBundle>(), "Failed to insert nil bundle"},
      {"no app ID", withoutAppID, "Failed to insert bundle without App ID"},
      {"no end time", withoutTimestamp, "Failed to insert bundle without valid timestamp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error error;
    // Calling again with a null error pointer checks that the refusal does not depend on having
    // somewhere to report it.
    EXPECT_FALSE(database_->insertBundle(*c.bundle, false, &error));
    EXPECT_FALSE(database_->insertBundle(*c.bundle, false, nullptr));
    EXPECT_EQ(error.code(), 1);
    EXPECT_EQ(error.localizedDescription(), c.message);
  }
  // No refused bundle may leave a row behind.
  EXPECT_EQ(shell("SELECT count(*) FROM queue;"), "0\n");
}

// With a size limit of 1000, case one takes about 500 then 300 (800 in all). The next bundle of
// about 900 would pass the limit, so the read stops there, and the final 100 is not taken even
// though it would fit. Case two returns a first bundle of about 5000 on its own, despite it
// exceeding the limit.
TEST_F(APMDatabaseUploadQueueTest, SizeLimitTakesTheFirstBundleAndStopsAtTheFirstThatDoesNotFit) {
  struct Case {
    const char* name;
    std::vector<size_t> sizes;
    int64_t countLimit;
    std::vector<int64_t> expected;
  };
  // Encoded sizes are the payload plus about 40 bytes of other fields.
  const Case cases[] = {
      {"500, 300, 900, 100", {460, 260, 860, 60}, 10, {1, 2}},
      {"a large first bundle alone", {4960, 60}, 10, {1}},
      {"count limit", {60, 60, 60}, 2, {1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(shell("DELETE FROM queue;"), "");
    for (size_t size : c.sizes) ASSERT_TRUE(database_->insertBundle(*bundle(size), false, nullptr));
    std::vector<int64_t> expected;
    // Row IDs keep rising after DELETE, so the expected 1-based positions are offset from the
    // lowest row ID actually present.
    const int64_t first = std::stoll(shell("SELECT min(rowid) FROM queue;"));
    for (int64_t id : c.expected) expected.push_back(first + id - 1);
    EXPECT_EQ(rowIDs(database_->queryBundlesWithCountLimit(c.countLimit, 1000, nullptr)), expected);
  }
}

// A queued row that does not read back is logged and deleted: it cannot hold up the bundles
// behind it, even when a whole count limit of them sits at the head of the queue.
TEST_F(APMDatabaseUploadQueueTest, UnreadableBundlesAreDeleted) {
  // Two raw rows whose data does not read back as a bundle are written straight into the table,
  // skipping insertBundle's checks.
  ASSERT_EQ(shell("INSERT INTO queue VALUES (x'00', 1767225600, 0, 0);"
                  "INSERT INTO queue VALUES (x'1f8b0800000000000003', 1767225600, 0, 0);"),
            "");
  // Gzip of bytes that are no bundle.
  std::optional<platform::Data> notABundle = qpl_dataByGzippingData(platform::Data{0xff, 0xff, 0xff}, nullptr);
  // A third unreadable row, which inflates correctly but does not parse as a bundle.
  ASSERT_TRUE(database_->sqliteStore()->upsertRecord(
      {{"data", Object::data(*notABundle)}, {"bundle_end_timestamp", Object::number(1767225600)}}, "queue", nullptr));
  // The only good bundle becomes row 4, behind three bad rows.
  ASSERT_TRUE(database_->insertBundle(*bundle(), false, nullptr));

  APMMonitorCapture capture;
  // The count limit of 3 is used up by the three bad rows, so the first read returns nothing but
  // logs and deletes all three. The second read then reaches row 4.
  EXPECT_EQ(rowIDs(database_->queryBundlesWithCountLimit(3, 1000, nullptr)), std::vector<int64_t>{});
  EXPECT_EQ(capture.entriesWithCode(APMDatabase::kAPMDatabaseCodeUnreadableBundleDeleted).size(), 3u);
  EXPECT_EQ(rowIDs(database_->queryBundlesWithCountLimit(3, 1000, nullptr)), std::vector<int64_t>{4});
}

// A stored row is inflated only up to the largest bundle the queue stores: a row that would grow
// past it (damaged, or written by something else) is refused before it costs more memory, and
// deleted like any unreadable row. Such a bundle is refused when it is stored, too.
TEST_F(APMDatabaseUploadQueueTest, BundlesLargerThanTheQueueLimitAreRefused) {
  // A payload one byte past the queue limit makes the encoding exceed it as well, once the other
  // fields are added.
  auto oversized = bundle(kAPMMaxQueuedBundleBytes + 1);
  Error error;
  EXPECT_FALSE(database_->insertBundle(*oversized, false, &error));
  EXPECT_EQ(error.code(), 1);
  EXPECT_EQ(error.localizedDescription(), "Failed to insert bundle larger than the queue can read back");

  // The oversized bundle's gzip is written directly, reproducing a row that insertBundle would
  // have refused.
  std::optional<platform::Data> compressed = qpl_dataByGzippingData(*oversized->protoBuffer(), nullptr);
  ASSERT_TRUE(compressed);
  ASSERT_TRUE(database_->sqliteStore()->upsertRecord(
      {{"data", Object::data(*compressed)}, {"bundle_end_timestamp", Object::number(clock().now())}}, "queue",
      nullptr));
  ASSERT_TRUE(database_->insertBundle(*bundle(100), false, nullptr));

  APMMonitorCapture capture;
  // Row 1 is deleted during the read and only row 2 is returned.
  EXPECT_EQ(rowIDs(database_->queryBundlesWithCountLimit(10, -1, nullptr)), std::vector<int64_t>{2});
  ASSERT_EQ(capture.entriesWithCode(APMDatabase::kAPMDatabaseCodeUnreadableBundleDeleted).size(), 1u);
  EXPECT_EQ(shell("SELECT group_concat(rowid) FROM queue;"), "2\n");
}

TEST_F(APMDatabaseUploadQueueTest, RetryCountsRiseOnlyForTheListedRowsAndStopAtTheLimit) {
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(database_->insertBundle(*bundle(), false, nullptr));
  // Row 3 has a NULL retry count, to show how increments treat a missing count.
  ASSERT_EQ(shell("UPDATE queue SET retry_count = NULL WHERE rowid = 3;"), "");
  APMMonitorCapture capture;
  ASSERT_TRUE(database_->incrementRetryCounterForBundlesWithIDs({1, 3}, nullptr));
  // Only the listed rows are touched: row 1 goes from 0 to 1, row 3 stays NULL, and rows 2 and 4
  // are left alone.
  EXPECT_EQ(shell("SELECT group_concat(ifnull(retry_count, 'NULL')) FROM queue;"), "1,0,NULL,0\n");
  EXPECT_TRUE(capture.entriesWithCode(12054).empty());

  // Row 2 is set to the int32 maximum, so its next increment reaches the limit.
  ASSERT_EQ(shell("UPDATE queue SET retry_count = 2147483647 WHERE rowid = 2;"), "");
  ASSERT_TRUE(database_->incrementRetryCounterForBundlesWithIDs({1, 2}, nullptr));
  // Row 1 rises to 2 while row 2 stays at the maximum, and one entry with code 12054 is logged for
  // it.
  EXPECT_EQ(shell("SELECT group_concat(ifnull(retry_count, 'NULL')) FROM queue;"), "2,2147483647,NULL,0\n");
  EXPECT_EQ(capture.entriesWithCode(12054).size(), 1u);

  Error error;
  // Each call refuses an empty ID list with its own message; the row-ID query reports the same
  // case by returning nullopt.
  EXPECT_FALSE(database_->incrementRetryCounterForBundlesWithIDs({}, &error));
  EXPECT_EQ(error.localizedDescription(), "Failed to increment retry counter");
  EXPECT_FALSE(database_->deleteBundlesWithRowIDs({}, &error));
  EXPECT_EQ(error.localizedDescription(), "Received empty row IDs to process");
  EXPECT_FALSE(database_->queryBundlesWithRowIDs({}, nullptr));
}

TEST_F(APMDatabaseUploadQueueTest, StaleSweepRunsWhenDueAndIsRecordedOnlyOnceCommitted) {
  const double now = clock().now();
  // Each event gets its own app ID and so its own metadata row. The event is keyed by the 64-bit
  // MD5 digest of that metadata's encoding.
  auto storeEvent = [&](double timestamp) {
    auto bundle = metadata("1:123:ios:" + std::to_string(timestamp));
    ASSERT_TRUE(database_->insertIfNotExistsRawEventMetadata(*bundle, nullptr));
    ASSERT_TRUE(database_->insertRawEvent(*event("_e", timestamp), apm_64LSBMD5(*bundle->protoBuffer()), false, nullptr));
  };
  // Queue rows are written raw with placeholder data, so that only their end timestamps matter to
  // the sweep.
  auto storeBundle = [&](double endTimestamp) {
    ASSERT_TRUE(database_->sqliteStore()->upsertRecord(
        {{"data", Object::data(std::string("x"))}, {"bundle_end_timestamp", Object::number(endTimestamp)}}, "queue",
        nullptr));
  };
  // Resets all three tables to two rows each, with times spread around the current clock.
  auto fill = [&] {
    ASSERT_EQ(shell("DELETE FROM raw_events; DELETE FROM raw_events_metadata; DELETE FROM queue;"), "");
    storeEvent(clock().now() - 29 * kDay);
    storeEvent(clock().now());
    storeBundle(clock().now() + 31 * kDay);
    storeBundle(clock().now() - kDay);
  };
  const char* kCounts = "SELECT count(*) FROM raw_events; SELECT count(*) FROM raw_events_metadata; "
                        "SELECT count(*) FROM queue;";

  // Rolled back with the caller's transaction: nothing deleted, nothing recorded, still due.
  fill();
  // The lambda always returns false, forcing a rollback even when the sweep reported a deletion.
  // Both the deletions and the recorded sweep time must then vanish.
  EXPECT_FALSE(database_->performTransaction([&] { return database_->maybeDeleteStaleData(nullptr) == true && false; }));
  EXPECT_EQ(shell(kCounts), "2\n2\n2\n");
  EXPECT_EQ(persistedConfig_->lastDeleteStaleBundlesTimestamp(), 0);

  // Committed: deleted and recorded.
  EXPECT_TRUE(database_->performTransaction([&] { return database_->maybeDeleteStaleData(nullptr) == true; }));
  EXPECT_EQ(shell(kCounts), "1\n1\n1\n");
  EXPECT_EQ(persistedConfig_->lastDeleteStaleBundlesTimestamp(), now);

  // Not due again until the interval (a day by default) has passed; outside a transaction it is
  // recorded at once.
  fill();
  // One second short of a day since the last sweep, so it is not yet due.
  clock().advance(kDay - 1);
  EXPECT_EQ(database_->maybeDeleteStaleData(nullptr), false);
  EXPECT_EQ(shell(kCounts), "2\n2\n2\n");
  // Now one second past the interval, so the sweep runs and records the current clock time, now +
  // kDay + 1.
  clock().advance(2);
  EXPECT_EQ(database_->maybeDeleteStaleData(nullptr), true);
  EXPECT_EQ(shell(kCounts), "1\n1\n1\n");
  EXPECT_EQ(persistedConfig_->lastDeleteStaleBundlesTimestamp(), now + kDay + 1);

  // Storing a bundle sweeps first when a sweep is due.
  fill();
  // Two seconds past the interval again, so the insert sweeps first: one old queue row is removed
  // and the new bundle is added, leaving two.
  clock().advance(kDay + 1);
  ASSERT_TRUE(database_->insertBundle(*bundle(), false, nullptr));
  EXPECT_EQ(shell(kCounts), "1\n1\n2\n");

  Error error;
  // A negative maximum age is refused with an error.
  EXPECT_FALSE(database_->deleteStaleBundlesOlderThanMaxAge(-1, &error));
  EXPECT_EQ(error.localizedDescription(), "Cannot delete stale bundles after negative time period");
}

// A bundle 29 days old is still stored, but logs one entry each with codes 12016 and 12018.
TEST_F(APMDatabaseUploadQueueTest, BundleOutsideTheQueueTimeIsStoredWithAWarning) {
  APMMonitorCapture capture;
  auto old = bundle();
  NANOSetInt64(old, APMPBMeasurementBundle::kEndTimestamp, platform::millisecondsFromSeconds(clock().now() - 29 * kDay));
  ASSERT_TRUE(database_->insertBundle(*old, false, nullptr));
  EXPECT_EQ(capture.entriesWithCode(12016).size(), 1u);
  ASSERT_EQ(capture.entriesWithCode(12018).size(), 1u);
  EXPECT_EQ(shell("SELECT count(*) FROM queue;"), "1\n");
}

}  // namespace
