/*
 * Tests for the store path helpers, run in the platform test fixture, which gives each test an app
 * container. Expected paths are built by hand from the container directory rather than through the
 * functions under test, so a change to the layout fails here. Faults are injected by installing a
 * faulting file system as the current one, while set-up and checks go through the posix file
 * system directly so the faults cannot reach them. The migration test walks a table of what lies
 * at the legacy and engine places, with a fresh container per case.
 */
#include "measurement/base/APMStorePaths.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>

#include "measurement/base/NSError+APMAdditions.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/plist.h"
#include "tests/support/platform_fixture.h"

namespace {

using platform::Dictionary;
using platform::Object;
using Op = platform::FaultingFileSystem::Operation;

class APMStorePathsTest : public vlx::test::PlatformTest {
 protected:
  std::string engineDirectory() { return env().containerDirectory() + "/Library/Application Support/Vorlix/Measurement"; }
  std::string preferencesDirectory() { return env().containerDirectory() + "/Library/Preferences"; }

  // Installs a new faulting file system as the current one and returns it so the test can add
  // faults; the code under test then goes through it.
  std::shared_ptr<platform::FaultingFileSystem> installFaults() {
    auto faulting = std::make_shared<platform::FaultingFileSystem>();
    platform::FileSystem::install(faulting);
    return faulting;
  }

  // A property-list file written with the real file system (whatever a test installed).
  static void writePlist(const std::string& path, const Dictionary& values, platform::PlistFormat format) {
    // Uses the posix file system so that set-up still works after a test has installed faults.
    auto posix = platform::FileSystem::posix();
    ASSERT_TRUE(posix->createDirectories(platform::parentPath(path), nullptr));
    auto bytes = platform::plistDataFromObject(Object(values), format, nullptr);
    ASSERT_TRUE(bytes);
    ASSERT_TRUE(posix->writeFile(path, *bytes, /*atomic=*/true, nullptr));
  }
  // Answers nothing for a missing file, unreadable bytes or a top-level value that is not a
  // dictionary, so a comparison with an expected dictionary fails instead of crashing.
  static std::optional<Dictionary> readPlist(const std::string& path) {
    auto bytes = platform::FileSystem::posix()->readFile(path, nullptr);
    if (!bytes) return std::nullopt;
    auto object = platform::objectFromPlistData(*bytes, nullptr);
    if (!object || !object->isDictionary()) return std::nullopt;
    return *object->asDictionary();
  }
};

TEST_F(APMStorePathsTest, PathsLieInTheContainer) {
  EXPECT_EQ(APMMeasurementFilePath("vorlix-app-measurement.sql"), engineDirectory() + "/vorlix-app-measurement.sql");
  EXPECT_EQ(APMMeasurementPlistPath("com.vorlix.kvq.measurement"),
            engineDirectory() + "/com.vorlix.kvq.measurement.plist");
  // "plist" is not added twice, but only that extension counts.
  EXPECT_EQ(APMMeasurementPlistPath("store.plist"), engineDirectory() + "/store.plist");
  // The extension here is "old", so ".plist" is still appended: "store.plist.old" becomes
  // "store.plist.old.plist".
  EXPECT_EQ(APMMeasurementPlistPath("store.plist.old"), engineDirectory() + "/store.plist.old.plist");
  // A leading dot starts a hidden file with no extension, so ".plist" gets another ".plist".
  EXPECT_EQ(APMMeasurementPlistPath(".plist"), engineDirectory() + "/.plist.plist");
  EXPECT_EQ(APMPreferencesPlistPath("com.vorlix.kvq.measurement"),
            preferencesDirectory() + "/com.vorlix.kvq.measurement.plist");
  // Each of the three path functions answers "" for an empty name before any directory is looked
  // up.
  for (auto* function : {&APMMeasurementFilePath, &APMMeasurementPlistPath, &APMPreferencesPlistPath}) {
    EXPECT_EQ(function(""), "");
  }
  // A relaunch into another container is followed at once.
  const std::string container = env().useNewContainer();
  // The directories are looked up on each call, so the path follows the new container without any
  // reset.
  EXPECT_EQ(APMMeasurementFilePath("db"), container + "/Library/Application Support/Vorlix/Measurement/db");
}

TEST_F(APMStorePathsTest, DeleteFileFailsWithOrWithoutAnErrorSlot) {
  platform::Error error;
  // An empty path fails before the file system is asked, with the engine's invalid-argument error
  // filled in.
  EXPECT_FALSE(APMDeleteFile("", &error));
  EXPECT_EQ(error.domain(), kAPMMeasurementErrorDomain);
  EXPECT_EQ(error.code(), kAPMMeasurementErrorCodeInvalidArgument);
  EXPECT_EQ(error.localizedDescription(), "Received empty path for deleting file");
  EXPECT_FALSE(APMDeleteFile("", nullptr));

  const std::string path = APMMeasurementFilePath("file");
  // The file was never written, so the removal error comes straight from the file system as POSIX
  // ENOENT.
  EXPECT_FALSE(APMDeleteFile(path, &error));
  EXPECT_EQ(error.domain(), platform::kPOSIXErrorDomain);
  EXPECT_EQ(error.code(), ENOENT);

  ASSERT_TRUE(platform::FileSystem::posix()->createDirectories(engineDirectory(), nullptr));
  ASSERT_TRUE(platform::FileSystem::posix()->writeFile(path, "x", false, nullptr));
  auto faults = installFaults();
  // Per the expectations below, this fault fails only the first removal, and the call after it
  // succeeds.
  faults->addFault(Op::kRemove, EIO, "file", 1);
  EXPECT_FALSE(APMDeleteFile(path, nullptr));
  // Checked through posix, bypassing the faults: the failed removal left the file in place.
  EXPECT_TRUE(platform::FileSystem::posix()->exists(path));
  EXPECT_TRUE(APMDeleteFile(path, nullptr));
  EXPECT_FALSE(platform::FileSystem::posix()->exists(path));
}

TEST_F(APMStorePathsTest, ExcludeFromBackupMarksFilesAndDirectories) {
  auto posix = platform::FileSystem::posix();
  ASSERT_TRUE(posix->createDirectories(engineDirectory(), nullptr));
  const std::string file = APMMeasurementFilePath("db");
  ASSERT_TRUE(posix->writeFile(file, "x", false, nullptr));
  for (const std::string& path : {engineDirectory(), file}) {
    SCOPED_TRACE(path);
    EXPECT_TRUE(APMExcludeFromBackup(path, nullptr));
    EXPECT_EQ(posix->attribute(path, kAPMExcludedFromBackupAttribute), "1");
  }

  platform::Error error;
  // A missing item cannot take the attribute, and the file system's ENOENT reaches the caller.
  EXPECT_FALSE(APMExcludeFromBackup(APMMeasurementFilePath("missing"), &error));
  EXPECT_EQ(error.code(), ENOENT);
  auto faults = installFaults();
  faults->addFault(Op::kSetAttribute, EIO);
  const std::string other = APMMeasurementFilePath("other");
  ASSERT_TRUE(posix->writeFile(other, "x", false, nullptr));
  EXPECT_FALSE(APMExcludeFromBackup(other, nullptr));
  EXPECT_EQ(posix->attribute(other, kAPMExcludedFromBackupAttribute), std::nullopt);
}

// What lies at the legacy place (the suite's preferences file) and at the engine's place.
enum class Item { kNone, kFile, kDirectory };

struct MigrationCase {
  const char* name;
  Item source;
  Item target;
  std::optional<Op> fault;  // fails that operation on the suite's paths
  bool result;
  bool sourceRemains;
  // What the target holds afterwards: the legacy values, its own, or nothing.
  Item targetHolds;
  // Only read when targetHolds is a file: true when it must hold the legacy values, false for its
  // own.
  bool targetHoldsLegacy;
};

TEST_F(APMStorePathsTest, MigrationMovesTheLegacyFileOnce) {
  const MigrationCase cases[] = {
      {"no legacy file", Item::kNone, Item::kNone, std::nullopt, true, false, Item::kNone, false},
      {"no legacy file, a target", Item::kNone, Item::kFile, std::nullopt, true, false, Item::kFile, false},
      {"legacy file moves", Item::kFile, Item::kNone, std::nullopt, true, false, Item::kFile, true},
      {"both: legacy deleted", Item::kFile, Item::kFile, std::nullopt, true, false, Item::kFile, false},
      {"legacy is a directory", Item::kDirectory, Item::kNone, std::nullopt, false, true, Item::kNone, false},
      {"target is a directory", Item::kFile, Item::kDirectory, std::nullopt, false, true, Item::kDirectory, false},
      {"move fails", Item::kFile, Item::kNone, Op::kRename, false, true, Item::kNone, false},
      {"directory cannot be made", Item::kFile, Item::kNone, Op::kCreateDirectory, false, true, Item::kNone, false},
      {"delete fails", Item::kFile, Item::kFile, Op::kRemove, false, true, Item::kFile, false},
  };
  const std::string suite = "com.vorlix.kvq.measurement";
  // Both dictionaries use one key with different values, so the surviving file shows which side
  // was kept.
  const Dictionary legacy{{"/vorlix/measurement/app_instance_id", Object("legacy")}};
  const Dictionary own{{"/vorlix/measurement/app_instance_id", Object("own")}};
  for (const MigrationCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh container per case, so files left by an earlier case cannot change the outcome.
    env().useNewContainer();
    auto posix = platform::FileSystem::posix();
    const std::string source = preferencesDirectory() + "/" + suite + ".plist";
    const std::string target = engineDirectory() + "/" + suite + ".plist";
    // The legacy file is binary and the target XML, so readPlist must read both formats.
    if (c.source == Item::kFile) writePlist(source, legacy, platform::PlistFormat::kBinary);
    if (c.source == Item::kDirectory) {
      ASSERT_TRUE(posix->createDirectories(source, nullptr));
    }
    if (c.target == Item::kFile) writePlist(target, own, platform::PlistFormat::kXML);
    if (c.target == Item::kDirectory) {
      ASSERT_TRUE(posix->createDirectories(target, nullptr));
    }
    if (c.fault) {
      // The engine directory itself only where the fault is about making it.
      installFaults()->addFault(*c.fault, EIO, *c.fault == Op::kCreateDirectory ? "Measurement" : suite);
    }

    // Example: "both: legacy deleted" starts with files at both places, so the target keeps "own"
    // and the legacy file goes; "delete fails" starts the same but the removal fails, giving false
    // with both files left.
    EXPECT_EQ(APMMigratePreferencesPlist(suite), c.result);
    platform::FileSystem::install(nullptr);

    // The checks go through posix, so this case's faults cannot affect them.
    EXPECT_EQ(posix->exists(source), c.sourceRemains);
    if (c.sourceRemains && c.source == Item::kFile) {
      EXPECT_EQ(readPlist(source), legacy);
    }
    switch (c.targetHolds) {
      case Item::kNone:
        EXPECT_FALSE(posix->exists(target));
        break;
      case Item::kDirectory:
        EXPECT_TRUE(posix->isDirectory(target));
        break;
      case Item::kFile:
        EXPECT_EQ(readPlist(target), c.targetHoldsLegacy ? legacy : own);
        break;
    }
  }
  // An empty suite name answers false before any path is built.
  EXPECT_FALSE(APMMigratePreferencesPlist(""));
}

}  // namespace
