// The conversion store's file contract: a binary property list that plistlib reads, excluded from
// backup, rewritten only on change, wrongly typed values dropped with their warnings, and a failed
// write that keeps the value in memory.
#include "conversion/sdk/ODCConversionStore.h"

#include <gtest/gtest.h>

#include "conversion/sdk/ODCLogging.h"
#include "platform/foundation/app_container.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/plist.h"
#include "tests/support/platform_fixture.h"
#include "tests/support/temp_files.h"

namespace {

// This fixture checks the store's file on disk. It counts captured log entries by message code and
// reads the file back through Python's plistlib.
class ConversionStoreTest : public vlx::test::PlatformTest {
 protected:
  // Matches entries by the formatted message code, so a test can assert that a warning was logged
  // exactly once.
  size_t logged(int64_t code) { return loggerCapture().entriesWithCode(ODCMessageCode(code)).size(); }
  // Runs python3 on the store file. The first line printed is the format (binary when the file
  // starts with the bplist magic), then one sorted key=repr(value) line per key. Stderr is
  // included, and a nonzero exit fails the test.
  std::string plistlib() {
    int status = -1;
    const std::string output = vlx::test::commandOutput(
        "python3 -c \"import plistlib,sys; d=plistlib.load(open(sys.argv[1],'rb')); "
        "print(plistlib.FMT_BINARY if open(sys.argv[1],'rb').read(6)==b'bplist' else 'xml'); "
        "[print(k+'='+repr(d[k])) for k in sorted(d)]\" '" + ODCConversionStoreFilePath() + "' 2>&1",
        &status);
    EXPECT_EQ(status, 0) << output;
    return output;
  }
};

// One store on one file goes through three stages: a first write of three values, repeated sets
// that must not touch the file, and a changed set whose write fails.
TEST_F(ConversionStoreTest, WritesABinaryPlistExcludedFromBackupOnlyWhenSomethingChanges) {
  auto store = ODCConversionStore::create();
  ASSERT_TRUE(store);
  EXPECT_EQ(ODCConversionStoreFilePath(), platform::AppContainer::applicationSupportDirectory() +
                                              "/Vorlix/Ads/OnDeviceConversion/com.vorlix.ads.on_device_conversion.plist");
  store->setFirstLaunchTimestamp(1767225600.25);
  store->setOdm2RetryCount(3);
  store->setMeasurementInfo("tovk");
  const std::string stored = plistlib();
  EXPECT_NE(stored.find("PlistFormat.FMT_BINARY"), std::string::npos) << stored;
  EXPECT_NE(stored.find("FirstLaunchTimestamp=datetime.datetime(2026, 1, 1, 0, 0, 0, 250000)"), std::string::npos)
      << stored;
  EXPECT_NE(stored.find("MeasurementInfo='tovk'"), std::string::npos) << stored;
  EXPECT_NE(stored.find("ODM2RetryCount=3"), std::string::npos) << stored;
  // The backup-exclusion attribute is read from the file itself through the current file system.
  EXPECT_EQ(platform::FileSystem::current().attribute(store->filePath(), kODCExcludedFromBackupAttribute), "1");

  // The same second, the same count, the same text: nothing is written (a failing write would show).
  auto faulting = std::make_shared<platform::FaultingFileSystem>();
  // From here on, every open of a path containing the store's file name fails with EIO, so any
  // write attempt is counted as a triggered fault.
  platform::FileSystem::install(faulting);
  faulting->addFault(platform::FaultingFileSystem::Operation::kOpen, EIO, "on_device_conversion");
  // The reread at the end still expects the .25 fraction, which shows this .9 value never reached
  // the file.
  store->setFirstLaunchTimestamp(1767225600.9);
  store->setOdm2RetryCount(3);
  store->setMeasurementInfo("tovk");
  EXPECT_EQ(faulting->faultsTriggered(), 0);
  EXPECT_EQ(logged(kODCErrorPersistFailed), 0u);

  // A failed write is logged; the value stays in memory and the file as it was.
  store->setMeasurementInfo("new");
  // The changed text forces a write, which hits the fault, and exactly one persist failure is
  // logged.
  EXPECT_GT(faulting->faultsTriggered(), 0);
  EXPECT_EQ(logged(kODCErrorPersistFailed), 1u);
  EXPECT_EQ(store->measurementInfo(), "new");
  // The real POSIX file system is put back before reading, so both plistlib and the next store see
  // the disk.
  platform::FileSystem::install(platform::FileSystem::posix());
  EXPECT_NE(plistlib().find("MeasurementInfo='tovk'"), std::string::npos);

  // A new store reads the file back.
  auto reread = ODCConversionStore::create();
  EXPECT_EQ(reread->odm2RetryCount(), 3);
  EXPECT_EQ(reread->firstLaunchTimestamp(), 1767225600.25);
}

// Every key is given a value of the wrong type, written behind the store's back, and then loaded
// by a fresh store.
TEST_F(ConversionStoreTest, WronglyTypedValuesAreDroppedWithTheirWarnings) {
  auto store = ODCConversionStore::create();
  ASSERT_TRUE(store);
  ASSERT_TRUE(platform::writePlistFile(ODCConversionStoreFilePath(),
                                       platform::Object(platform::Dictionary{
                                           {kODCStoreFirstLaunchKey, platform::Object::string("yesterday")},
                                           {kODCStoreMatchFoundKey, platform::Object::integer(5)},
                                           {kODCStoreRetryCountKey, platform::Object::string("2")},
                                           {kODCStoreMeasurementInfoKey, platform::Object::integer(1)},
                                           {kODCStoreAggregateInfoKey, platform::Object::date(1)},
                                       }),
                                       platform::PlistFormat::kBinary, nullptr));
  // Replacing the store loads the file just written; the earlier store is released.
  store = ODCConversionStore::create();
  EXPECT_FALSE(store->firstLaunchTimestamp());
  EXPECT_FALSE(store->matchFoundTimestamp());
  EXPECT_FALSE(store->odm2RetryCount());
  EXPECT_FALSE(store->measurementInfo());
  EXPECT_FALSE(store->aggregateConversionInfo());
  for (int64_t code : {kODCErrorInvalidFirstLaunch, kODCErrorInvalidMatchFound, kODCErrorInvalidRetryCount}) {
    EXPECT_EQ(logged(code), 1u) << code;
  }
  // Measurement info and aggregate info share one warning code, so their two bad entries log it
  // twice.
  EXPECT_EQ(logged(kODCErrorInvalidStoredInfo), 2u);
  // No line containing '=' means plistlib printed no keys, so the store rewrote the file without
  // the dropped entries.
  EXPECT_EQ(plistlib().find("="), std::string::npos);  // every key removed from the file
}

}  // namespace
