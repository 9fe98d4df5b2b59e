// Shared fixture of the measurement database's tests: a database in the test's own container,
// the sqlite3 shell pointed at its file, and a way to make the next read from the file fail.
#ifndef MEASUREMENT_STORAGE_APMDATABASE_TEST_UTIL_H_
#define MEASUREMENT_STORAGE_APMDATABASE_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>

#include "measurement/storage/APMDatabase.h"
#include "measurement/base/APMPersistedConfig.h"
#include "measurement/storage/APMSqliteStore_test_util.h"
#include "platform/foundation/app_container.h"
#include "platform/foundation/file_system.h"

namespace apm_database_test {

class DatabaseTest : public apm_sqlite_test::SqliteTest {
 protected:
  DatabaseTest() {
    path_ = platform::joinPath(platform::AppContainer::applicationSupportDirectory(),
                               "Vorlix/Measurement/vorlix-app-measurement.sql");
    config_ = APMPersistedConfig::initWithSuiteName("com.vorlix.tests.database");
  }

  void SetUp() override {
    // Files keep the file system they were opened through: the faulting one goes in first.
    faulting_ = installFaulting();
    platform::Error error;
    database_ = APMDatabase::initWithDatabaseName(kAPMDatabaseName, config_, &error);
    ASSERT_TRUE(database_) << error.description();
  }

  void TearDown() override { platform::FileSystem::install(nullptr); }

  // Makes every read of the file fail with an I/O error from now on. SQLite's page cache is
  // emptied too: with write-ahead logging, pages it holds stay valid while nobody writes, and
  // would be answered without a read.
  void failReadsFromNowOn() {
    faulting_->addFault(platform::FaultingFileSystem::Operation::kRead, EIO);
    dropPageCache(database_->sqliteStore()->sqliteHandle());
  }

  APMDatabase& db() { return *database_; }

  std::shared_ptr<APMPersistedConfig> config_;
  std::shared_ptr<APMDatabase> database_;
  std::shared_ptr<platform::FaultingFileSystem> faulting_;
};

}  // namespace apm_database_test

#endif  // MEASUREMENT_STORAGE_APMDATABASE_TEST_UTIL_H_
