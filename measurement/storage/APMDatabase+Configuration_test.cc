/*
 * Checks the measurement database's remote-configuration row and its two deduplication tables,
 * reading results back through the sqlite3 shell and libprotobuf rather than only through the
 * database. A configuration stored with updateRemoteConfig must parse with libprotobuf, and must
 * read back with the wall clock's time as its timestamp. Refused or corrupt configurations leave
 * the row as it was. Failed reads answer empty whether or not an error slot is given. Purchase
 * fingerprints and subscription IDs are deduplicated, and only the newest 1000 are kept.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "measurement/messages/APMPBMeasurementConfig.h"
#include "nano/NANOAccessors.h"
#include "measurement/storage/APMDatabase_test_util.h"
#include "measurement_config.pb.h"

namespace {

using platform::Error;

class APMDatabaseConfigurationTest : public apm_database_test::DatabaseTest {
 protected:
  // The app ID is set only when non-empty, so config("", n) yields a message with no app ID field
  // at all, the case updateRemoteConfig refuses with code 1.
  static std::shared_ptr<APMPBMeasurementConfig> config(const std::string& appID, int64_t version) {
    auto config = std::make_shared<APMPBMeasurementConfig>();
    if (!appID.empty()) NANOSetString(config, APMPBMeasurementConfig::kKvqAppId, appID);
    NANOSetInt64(config, APMPBMeasurementConfig::kVersion, version);
    return config;
  }
};

TEST_F(APMDatabaseConfigurationTest, StoredConfigurationRoundTripsWithItsTimestamp) {
  // Nothing stored yet: no configuration and no timestamp, and no error.
  Error error;
  // The outer optional is the read's success; the inner null pointer, or the inner empty
  // timestamp, means nothing is stored yet.
  EXPECT_EQ(db().queryMeasurementConfigWithError(&error), std::optional<std::shared_ptr<APMPBMeasurementConfig>>(nullptr));
  EXPECT_EQ(db().lastRemoteConfigUpdateTimestamp(&error), std::optional<std::optional<double>>(std::optional<double>()));
  EXPECT_EQ(error.code(), 0);

  // A fractional wall time shows that the timestamp is kept as a double: 1700000000.25 comes back
  // exactly below.
  clock().setWall(1700000000.25);
  ASSERT_TRUE(db().updateRemoteConfig(config("1:app", 42), &error)) << error.description();
  // libprotobuf reads what was stored.
  std::string stored = shell("SELECT hex(remote_config_data) FROM app_metadata;");
  apmpb::MeasurementConfig theirs;
  std::string bytes;
  // hex() gives two digits per byte, so "0A05" becomes two bytes; stepping only while a full pair
  // remains drops the shell's trailing line break.
  for (size_t i = 0; i + 1 < stored.size(); i += 2) bytes += static_cast<char>(std::stoi(stored.substr(i, 2), nullptr, 16));
  ASSERT_TRUE(theirs.ParseFromString(bytes));
  EXPECT_EQ(theirs.kvq_app_id(), "1:app");
  EXPECT_EQ(theirs.version(), 42);

  auto read = db().queryMeasurementConfigWithError(&error);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(NANOGetString(*read, APMPBMeasurementConfig::kKvqAppId), "1:app");
  EXPECT_EQ(db().lastRemoteConfigUpdateTimestamp(nullptr), std::optional<std::optional<double>>(1700000000.25));

  // The successful-update timestamp replaces the one updateRemoteConfig stamped, without rewriting
  // the configuration data.
  ASSERT_TRUE(db().updateRemoteConfigSuccessfulTimestamp(1700000100.5, nullptr));
  EXPECT_EQ(db().lastRemoteConfigUpdateTimestamp(nullptr), std::optional<std::optional<double>>(1700000100.5));

  // A configuration without an app ID, or one that is empty, changes nothing.
  const std::string before = shell("SELECT hex(remote_config_data), remote_config_timestamp FROM app_metadata;");
  EXPECT_FALSE(db().updateRemoteConfig(config("", 43), &error));
  EXPECT_EQ(error.code(), 1);
  EXPECT_EQ(description(error), "Missing Vorlix app ID in measurement configuration");
  // An empty message and a null pointer are both refused with the same description, unlike the
  // missing app ID case above.
  EXPECT_FALSE(db().updateRemoteConfig(std::make_shared<APMPBMeasurementConfig>(), &error));
  EXPECT_EQ(description(error), "Invalid measurement config data");
  EXPECT_FALSE(db().updateRemoteConfig(nullptr, &error));
  EXPECT_EQ(description(error), "Invalid measurement config data");
  // The same hex and timestamp as the snapshot show that none of the three refusals wrote
  // anything.
  EXPECT_EQ(shell("SELECT hex(remote_config_data), remote_config_timestamp FROM app_metadata;"), before);
}

TEST_F(APMDatabaseConfigurationTest, CorruptStoredConfigurationIsReportedAndKept) {
  // An empty shell answer means the UPDATE ran without an error message; these bytes are ones the
  // parser rejects.
  ASSERT_EQ(shell("UPDATE app_metadata SET remote_config_data = x'0aff';"), "");
  Error error;
  EXPECT_FALSE(db().queryMeasurementConfigWithError(&error));
  // Without a slot the read still answers empty, rather than succeeding with no configuration.
  EXPECT_FALSE(db().queryMeasurementConfigWithError(nullptr));
  EXPECT_EQ(error.code(), 2);
  EXPECT_EQ(description(error), "Remote config data is corrupted");
  // The failed read does not clear the stored bytes.
  EXPECT_EQ(shell("SELECT hex(remote_config_data) FROM app_metadata;"), "0AFF\n");
}

TEST_F(APMDatabaseConfigurationTest, FailedReadsAreFailuresWithOrWithoutAnErrorSlot) {
  ASSERT_TRUE(db().updateRemoteConfig(config("1:app", 1), nullptr));
  // From here every call below must fail; only with a slot can the error be checked as transient.
  failReadsFromNowOn();
  for (bool withSlot : {false, true}) {
    SCOPED_TRACE(withSlot ? "with an error slot" : "without an error slot");
    Error error;
    Error* slot = withSlot ? &error : nullptr;
    EXPECT_FALSE(db().queryMeasurementConfigWithError(slot));
    EXPECT_FALSE(db().lastRemoteConfigUpdateTimestamp(slot));
    EXPECT_FALSE(db().insertIfNotDuplicatePurchaseFingerprint("f", slot));
    EXPECT_FALSE(db().insertIfNotDuplicateSubscriptionID("s", slot));
    EXPECT_FALSE(db().deleteSubscriptionsOverLimit(slot));
    if (withSlot) {
      EXPECT_TRUE(APMSqliteStore::isTransientError(error)) << error.description();
    }
  }
}

// Fingerprints are pruned on insert: after "f0" and "f1" to "f1000", 1001 distinct values have
// gone in, but the table holds 1000.
TEST_F(APMDatabaseConfigurationTest, PurchaseFingerprintsAreDeduplicatedAndTheNewest1000Kept) {
  EXPECT_EQ(db().insertIfNotDuplicatePurchaseFingerprint("f0", nullptr), true);
  EXPECT_EQ(db().insertIfNotDuplicatePurchaseFingerprint("f0", nullptr), false);
  // An empty fingerprint is refused, not stored.
  EXPECT_EQ(db().insertIfNotDuplicatePurchaseFingerprint("", nullptr), false);
  for (int i = 1; i <= 1000; ++i) {
    ASSERT_EQ(db().insertIfNotDuplicatePurchaseFingerprint("f" + std::to_string(i), nullptr), true) << i;
  }
  EXPECT_EQ(shell("SELECT count(*), min(fingerprint = 'f0') FROM purchase_transactions;"), "1000|0\n");
  // The oldest was pruned, so it counts as new again.
  EXPECT_EQ(db().insertIfNotDuplicatePurchaseFingerprint("f0", nullptr), true);
  // "f1000", the newest, survived the pruning and is still a duplicate.
  EXPECT_EQ(db().insertIfNotDuplicatePurchaseFingerprint("f1000", nullptr), false);
}

// Subscriptions, unlike fingerprints, are not pruned on insert: the count grows past 1000 until
// deleteSubscriptionsOverLimit runs.
TEST_F(APMDatabaseConfigurationTest, SubscriptionsArePrunedByTheirOwnCall) {
  EXPECT_EQ(db().insertIfNotDuplicateSubscriptionID("s1", nullptr), true);
  EXPECT_EQ(db().insertIfNotDuplicateSubscriptionID("s1", nullptr), false);
  EXPECT_EQ(db().insertIfNotDuplicateSubscriptionID("", nullptr), false);
  // The recursive query inserts "s2" to "s1000", 999 rows; with "s1" the table holds exactly 1000,
  // so the next pruning deletes nothing.
  ASSERT_EQ(shell("WITH RECURSIVE n(i) AS (SELECT 2 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
                  "INSERT INTO subscriptions (subscription_id) SELECT 's' || i FROM n;"),
            "");
  EXPECT_EQ(db().deleteSubscriptionsOverLimit(nullptr), 0);
  // Five more bring the table to 1005, and pruning then deletes the five lowest rowids, "s1" to
  // "s5", leaving rowid 6 as the smallest.
  for (int i = 1001; i <= 1005; ++i) {
    ASSERT_EQ(db().insertIfNotDuplicateSubscriptionID("s" + std::to_string(i), nullptr), true);
  }
  EXPECT_EQ(shell("SELECT count(*) FROM subscriptions;"), "1005\n");
  EXPECT_EQ(db().deleteSubscriptionsOverLimit(nullptr), 5);
  EXPECT_EQ(shell("SELECT count(*), min(rowid), (SELECT count(*) FROM subscriptions WHERE subscription_id IN "
                  "('s1','s2','s3','s4','s5')) FROM subscriptions;"),
            "1000|6|0\n");
}

}  // namespace
