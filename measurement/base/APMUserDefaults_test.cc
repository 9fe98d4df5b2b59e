/*
 * Tests for APMUserDefaults on the platform test fixture: values of each suite surviving a
 * relaunch, sharing between stores of one suite, refused keys and values with their logger lines,
 * strict typed getters, clearing, and the backup exclusion done by synchronize. relaunch() drops
 * what the platform's preferences hold in memory, so later reads come from the files. Faults and
 * write counts come from file systems installed as the current one, and logger lines are looked up
 * by code and checked for their subsystem and category.
 */
#include "measurement/base/APMUserDefaults.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/error.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/user_defaults.h"
#include "tests/support/platform_fixture.h"
#include "tests/support/temp_files.h"

namespace {

using platform::Array;
using platform::Dictionary;
using platform::Object;
using Op = platform::FaultingFileSystem::Operation;

// Mirror the logger subsystem and category of the store's source; lines() checks each captured
// line against them.
constexpr const char* kDefaultsLogSubsystem = "com.vorlix.tamsorel.analytics";
constexpr const char* kDefaultsLogCategory = "<VarErivuzororu>";
// The same attribute name as kAPMExcludedFromBackupAttribute.
constexpr const char* kBackupAttribute = "NSURLIsExcludedFromBackupKey";

class APMUserDefaultsTest : public vlx::test::PlatformTest {
 protected:
  // Built by hand from the container, so the file layout is checked independently of
  // APMPreferencesPlistPath.
  std::string plistPath(const std::string& suite) {
    return env().containerDirectory() + "/Library/Preferences/" + suite + ".plist";
  }
  // The logger lines of `code`, after checking that each went out under the engine's subsystem
  // and log tag.
  std::vector<QPLLogEntry> lines(const std::string& code) {
    // Entries with other codes are left out; each entry kept must carry the store's subsystem and
    // category.
    auto entries = loggerCapture().entriesWithCode(code);
    for (const auto& entry : entries) {
      EXPECT_EQ(entry.subsystem, kDefaultsLogSubsystem);
      EXPECT_EQ(entry.category, kDefaultsLogCategory);
    }
    return entries;
  }
  // A relaunch: the platform drops what it holds and reads the files again.
  void relaunch() { platform::UserDefaults::resetForTesting(); }
};

// Every kind a property list can hold.
Dictionary allKinds() {
  // Covers values a round trip can lose: an integer beyond 32 bits, non-ASCII text, bytes
  // including zero and 0xff, a fractional date and an empty nested array.
  return Dictionary{
      {"string", Object("text ß")},
      {"integer", Object::integer(-9000000000)},
      {"double", Object::number(2.5)},
      {"bool", Object::boolean(true)},
      {"date", Object::date(1767225600.5)},
      {"data", Object::data(std::string_view("\x00\x01\xff", 3))},
      {"array", Object(Array{Object("a"), Object::integer(1)})},
      {"dictionary", Object(Dictionary{{"k", Object(Array{})}})},
  };
}

TEST_F(APMUserDefaultsTest, ValuesOfEverySuiteSurviveARelaunch) {
  const char* suites[] = {kAPMAnalyticsSuiteName, kAPMMonitorSuiteName, kAPMExperimentSuiteName, kAPMTCFSuiteName,
                          kAPMLegacyPersistedConfigSuiteName};
  // Every suite name the engine uses gets the same round trip.
  for (const char* suite : suites) {
    SCOPED_TRACE(suite);
    {
      // Scoped, so this store is gone before the relaunch and the reopened one starts from the
      // file.
      APMUserDefaults defaults(std::string{suite});
      for (const auto& [key, value] : allKinds()) defaults.setObject(value, key);
      defaults.setInteger(7, "typedInteger");
      defaults.setDouble(0.25, "typedDouble");
      defaults.setFloat(1.5f, "typedFloat");
      defaults.setBool(true, "typedBool");
      // Writes to disk before relaunch() drops what the platform holds in memory.
      defaults.synchronize();
    }
    relaunch();
    APMUserDefaults reopened(std::string{suite});
    for (const auto& [key, value] : allKinds()) {
      SCOPED_TRACE(key);
      EXPECT_EQ(reopened.objectForKey(key), value);
    }
    EXPECT_EQ(reopened.integerForKey("typedInteger"), 7);
    EXPECT_EQ(reopened.doubleForKey("typedDouble"), 0.25);
    EXPECT_EQ(reopened.floatForKey("typedFloat"), 1.5f);
    EXPECT_TRUE(reopened.boolForKey("typedBool"));
    // The kind survives as well: a bool stays boolean rather than the integer 1, and 0.25 stays
    // floating.
    EXPECT_TRUE(reopened.numberForKey("typedBool")->isBoolean());
    EXPECT_TRUE(reopened.numberForKey("typedDouble")->isFloating());
    EXPECT_TRUE(reopened.numberForKey("typedInteger")->isInteger());
  }
  // Each suite is its own preferences file, named after the suite, which an outside reader opens.
  const std::string keys = vlx::test::pythonOutput(
      "import plistlib, sys\nprint(','.join(sorted(plistlib.load(open(sys.argv[1], 'rb')).keys())), end='')",
      {plistPath(kAPMExperimentSuiteName)});
  // Eight keys from allKinds plus the four typed ones, read by Python's plistlib to show that the
  // file is a standard property list.
  EXPECT_EQ(keys, "array,bool,data,date,dictionary,double,integer,string,typedBool,typedDouble,typedFloat,typedInteger");
  // No value in the round trip was refused.
  EXPECT_TRUE(lines("I-DOZ041003").empty());
}

TEST_F(APMUserDefaultsTest, StoresOnOneSuiteSeeEachOthersChangesAtOnce) {
  // The monitor, the front end and the experiments each make their own store of a suite.
  APMUserDefaults writer(std::string{kAPMMonitorSuiteName});
  // Two objects on one suite share the platform's store, so no synchronize is needed between them.
  APMUserDefaults reader(std::string{kAPMMonitorSuiteName});
  writer.setInteger(2, "/vorlix/measurement/monitor_migration_state");
  writer.setObject(Object(Array{Object("ctx")}), "/vorlix/measurement/health_monitor");
  EXPECT_EQ(reader.integerForKey("/vorlix/measurement/monitor_migration_state"), 2);
  EXPECT_EQ(reader.arrayForKey("/vorlix/measurement/health_monitor"), (Array{Object("ctx")}));
  // A store made later, without any synchronize, reads them too.
  EXPECT_EQ(APMUserDefaults(std::string{kAPMMonitorSuiteName}).integerForKey("/vorlix/measurement/monitor_migration_state"),
            2);
  reader.removeObjectForKey("/vorlix/measurement/health_monitor");
  // A removal through one store shows at once through the other.
  EXPECT_EQ(writer.objectForKey("/vorlix/measurement/health_monitor"), std::nullopt);
  // A refused value leaves what the other store sees untouched.
  reader.setObject(platform::Error("Domain", 1).toObject(), "/vorlix/measurement/monitor_migration_state");
  EXPECT_EQ(writer.integerForKey("/vorlix/measurement/monitor_migration_state"), 2);
}

TEST_F(APMUserDefaultsTest, NoSuiteNameIsTheAppsOwnPreferences) {
  APMUserDefaults unnamed;
  APMUserDefaults none(std::nullopt);
  APMUserDefaults empty(std::string{});
  APMUserDefaults named(std::string{kAPMAnalyticsSuiteName});
  unnamed.setObject(Object("own"), "/vorlix/measurement/deep_link");

  // No name, std::nullopt, "" and the shared store all reach the app's own preferences.
  for (APMUserDefaults* defaults : {&unnamed, &none, &empty, APMUserDefaults::sharedUserDefaults().get()}) {
    EXPECT_EQ(defaults->stringForKey("/vorlix/measurement/deep_link"), "own");
  }
  EXPECT_EQ(platform::UserDefaults::standard()->stringForKey("/vorlix/measurement/deep_link"), "own");
  // A named suite does not see keys of the app's own preferences.
  EXPECT_EQ(named.objectForKey("/vorlix/measurement/deep_link"), std::nullopt);

  // The shared store is made once.
  EXPECT_EQ(APMUserDefaults::sharedUserDefaults(), APMUserDefaults::sharedUserDefaults());
  // ...and follows a relaunch of the platform's preferences.
  APMUserDefaults::sharedUserDefaults()->setBool(true, "/vorlix/measurement/debug_mode");
  relaunch();
  // store() looks the suite up on each call, so the shared object reads the reloaded preferences
  // after the relaunch.
  EXPECT_TRUE(APMUserDefaults::sharedUserDefaults()->boolForKey("/vorlix/measurement/debug_mode"));
}

TEST_F(APMUserDefaultsTest, NonPropertyListValuesAreRefusedAndTheOldValueKept) {
  APMUserDefaults defaults(std::string{kAPMAnalyticsSuiteName});
  const Object error = platform::Error("Domain", 1).toObject();
  // Null, an error object, a null inside an array, an error nested two dictionaries deep, and text
  // that is not UTF-8.
  const Object refused[] = {
      Object::null(),
      error,
      Object(Array{Object("a"), Object::null()}),
      Object(Dictionary{{"nested", Object(Dictionary{{"error", error}})}}),
      Object(std::string("\xff\xfe not UTF-8")),
  };
  defaults.setObject(Object("kept"), "key");
  for (const auto& value : refused) {
    SCOPED_TRACE(value.description());
    // Cleared so that each refused value can be shown to give exactly one warning.
    loggerCapture().clear();
    defaults.setObject(value, "key");
    const auto warnings = lines("I-DOZ041003");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].level, kQPLLoggerLevelWarning);
    EXPECT_EQ(warnings[0].message,
              "Cannot set invalid object to user defaults. Must be a string or number or an array. Value " +
                  value.description());
    // The earlier value survives each refusal.
    EXPECT_EQ(defaults.stringForKey("key"), "kept");
  }
  relaunch();
  // The refusals never reached the file either.
  EXPECT_EQ(APMUserDefaults(std::string{kAPMAnalyticsSuiteName}).stringForKey("key"), "kept");
}

TEST_F(APMUserDefaultsTest, EmptyKeysAreRefusedWithTheirWarnings) {
  APMUserDefaults defaults(std::string{kAPMMonitorSuiteName});
  defaults.setObject(Object("value"), "");
  // setInteger goes through setObject, so it gives the second set warning.
  defaults.setInteger(3, "");
  // Neither write reached the suite.
  EXPECT_TRUE(platform::UserDefaults::suite(kAPMMonitorSuiteName)->dictionaryRepresentation().empty());
  const auto setWarnings = lines("I-DOZ041002");
  ASSERT_EQ(setWarnings.size(), 2u);
  EXPECT_EQ(setWarnings[0].level, kQPLLoggerLevelWarning);
  EXPECT_EQ(setWarnings[0].message, "Cannot set object for invalid user default key.");

  EXPECT_EQ(defaults.objectForKey(""), std::nullopt);
  // integerForKey reads through objectForKey, so it gives the second get warning.
  EXPECT_EQ(defaults.integerForKey(""), 0);
  const auto getWarnings = lines("I-DOZ041001");
  ASSERT_EQ(getWarnings.size(), 2u);
  EXPECT_EQ(getWarnings[0].level, kQPLLoggerLevelWarning);
  EXPECT_EQ(getWarnings[0].message, "Cannot get object for invalid user default key.");
}

TEST_F(APMUserDefaultsTest, TypedGettersAnswerOnlyTheirOwnKind) {
  APMUserDefaults defaults(std::string{kAPMTCFSuiteName});
  struct Case {
    const char* key;
    std::optional<Object> value;
    int64_t integer;
    double doubleValue;
    float floatValue;
    bool boolean;
    bool isString, isNumber, isArray, isDictionary;
  };
  const float inf = std::numeric_limits<float>::infinity();
  // Worked rows: -2.75 reads as integer -2 and bool true; true reads as 1; 1e300 reads as
  // INT64_MAX and as float infinity; a date, an array and a dictionary are not numbers, so every
  // number getter gives 0.
  const Case cases[] = {
      {"absent", std::nullopt, 0, 0, 0, false, false, false, false, false},
      // A string is never read as a number, whatever it says.
      {"numericString", Object("12"), 0, 0, 0, false, true, false, false, false},
      {"yesString", Object("YES"), 0, 0, 0, false, true, false, false, false},
      {"integer", Object::integer(12), 12, 12, 12, true, false, true, false, false},
      {"zero", Object::integer(0), 0, 0, 0, false, false, true, false, false},
      {"double", Object::number(-2.75), -2, -2.75, -2.75f, true, false, true, false, false},
      {"bool", Object::boolean(true), 1, 1, 1, true, false, true, false, false},
      {"huge", Object::number(1e300), INT64_MAX, 1e300, inf, true, false, true, false, false},
      {"array", Object(Array{Object::integer(1)}), 0, 0, 0, false, false, false, true, false},
      {"dictionary", Object(Dictionary{{"a", Object::integer(1)}}), 0, 0, 0, false, false, false, false, true},
      {"date", Object::date(5), 0, 0, 0, false, false, false, false, false},
  };
  for (const auto& c : cases) {
    // The absent row is never written.
    if (c.value) defaults.setObject(*c.value, c.key);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // objectForKey returns whatever was stored, and nothing for the absent key.
    EXPECT_EQ(defaults.objectForKey(c.key), c.value);
    EXPECT_EQ(defaults.integerForKey(c.key), c.integer);
    EXPECT_EQ(defaults.doubleForKey(c.key), c.doubleValue);
    EXPECT_EQ(defaults.floatForKey(c.key), c.floatValue);
    EXPECT_EQ(defaults.boolForKey(c.key), c.boolean);
    EXPECT_EQ(defaults.stringForKey(c.key).has_value(), c.isString);
    EXPECT_EQ(defaults.numberForKey(c.key).has_value(), c.isNumber);
    EXPECT_EQ(defaults.arrayForKey(c.key).has_value(), c.isArray);
    EXPECT_EQ(defaults.dictionaryForKey(c.key).has_value(), c.isDictionary);
  }
  EXPECT_EQ(defaults.stringForKey("numericString"), "12");
  EXPECT_EQ(defaults.arrayForKey("array"), (Array{Object::integer(1)}));
  EXPECT_EQ(defaults.dictionaryForKey("dictionary"), (Dictionary{{"a", Object::integer(1)}}));
}

TEST_F(APMUserDefaultsTest, NoValueRemovesTheKey) {
  APMUserDefaults defaults(std::string{kAPMAnalyticsSuiteName});
  defaults.setObject(Object("a"), "first");
  defaults.setObject(Object("b"), "second");
  // std::nullopt through setObject removes the key, just as removeObjectForKey does.
  defaults.setObject(std::nullopt, "first");
  defaults.removeObjectForKey("second");
  EXPECT_EQ(defaults.objectForKey("first"), std::nullopt);
  EXPECT_EQ(defaults.objectForKey("second"), std::nullopt);
  relaunch();
  // After the relaunch the suite holds no keys.
  EXPECT_TRUE(platform::UserDefaults::suite(kAPMAnalyticsSuiteName)->dictionaryRepresentation().empty());
}

TEST_F(APMUserDefaultsTest, ClearAllDataEmptiesOnlyItsOwnSuite) {
  APMUserDefaults tcf(std::string{kAPMTCFSuiteName});
  APMUserDefaults other(std::string{kAPMAnalyticsSuiteName});
  // Clearing an empty suite is harmless.
  tcf.clearAllData();  // nothing there yet
  tcf.setObject(Object("1"), "IABTCF_gdprApplies");
  tcf.setInteger(2, "IABTCF_PolicyVersion");
  other.setBool(true, "kept");

  tcf.clearAllData();
  tcf.synchronize();
  relaunch();
  EXPECT_TRUE(platform::UserDefaults::suite(kAPMTCFSuiteName)->dictionaryRepresentation().empty());
  // The other suite keeps its key.
  EXPECT_TRUE(APMUserDefaults(std::string{kAPMAnalyticsSuiteName}).boolForKey("kept"));
}

// Counts the atomic writes of plist files (their final rename).
class PlistRenameCountingFileSystem : public platform::FaultingFileSystem {
 public:
  bool moveItem(const std::string& from, const std::string& to, platform::Error* error) override {
    bool moved = FaultingFileSystem::moveItem(from, to, error);
    // Counts only successful moves onto a name longer than ".plist" that ends with it.
    if (moved && to.size() > 6 && to.compare(to.size() - 6, 6, ".plist") == 0) ++plistWrites;
    return moved;
  }
  // Atomic because the test reads it while writes go through the suite's serial queue.
  std::atomic<int> plistWrites{0};
};

TEST_F(APMUserDefaultsTest, ClearingASuiteIsOneFileWrite) {
  APMUserDefaults monitor(std::string{kAPMMonitorSuiteName});
  for (int i = 0; i < 50; ++i) monitor.setInteger(i, "key" + std::to_string(i));
  monitor.synchronize();
  auto counting = std::make_shared<PlistRenameCountingFileSystem>();
  platform::FileSystem::install(counting);
  monitor.clearAllData();
  // Clearing changes memory only; nothing is written straight away.
  EXPECT_EQ(counting->plistWrites, 0);
  // After the write delay and a drained queue, fifty removals have produced exactly one file
  // write.
  clock().advance(platform::UserDefaults::kWriteDelay);
  ASSERT_TRUE(platform::UserDefaults::suite(kAPMMonitorSuiteName)->serialQueue()->drain());
  EXPECT_EQ(counting->plistWrites, 1);
  relaunch();
  EXPECT_TRUE(platform::UserDefaults::suite(kAPMMonitorSuiteName)->dictionaryRepresentation().empty());
}

TEST_F(APMUserDefaultsTest, SynchronizeExcludesTheSuiteFileFromBackupOnceItExists) {
  auto faulting = std::make_shared<platform::FaultingFileSystem>();
  platform::FileSystem::install(faulting);
  APMUserDefaults defaults(std::string{kAPMExperimentSuiteName});
  const std::string path = plistPath(kAPMExperimentSuiteName);

  // No file yet: nothing to exclude, and the next call tries again.
  defaults.synchronize();
  EXPECT_FALSE(defaults.isPreferenceFileExcluded());

  defaults.setDouble(1767225600, "APMExperimentFetchSuccessTimestamp");
  // The value stays in memory until the next synchronize writes it.
  EXPECT_FALSE(faulting->exists(path));  // written by the next synchronize
  // A single attribute fault, so the exclusion attempted after the first write fails.
  faulting->addFault(Op::kSetAttribute, EIO, "", 1);
  defaults.synchronize();
  ASSERT_TRUE(faulting->exists(path));
  // The failed exclusion leaves the flag false, so the next synchronize tries again.
  EXPECT_FALSE(defaults.isPreferenceFileExcluded());
  EXPECT_EQ(faulting->attribute(path, kBackupAttribute), std::nullopt);
  const auto warnings = lines("I-DOZ041000");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, kQPLLoggerLevelWarning);
  EXPECT_EQ(warnings[0].message, "Failed to exclude preferences file from backup. Error code " +
                                     platform::posixError(EIO, path).description());

  defaults.synchronize();
  // The retry marks the file and sets the flag.
  EXPECT_TRUE(defaults.isPreferenceFileExcluded());
  EXPECT_EQ(faulting->attribute(path, kBackupAttribute), "1");

  // Once excluded, this object never tries again.
  faulting->addFault(Op::kSetAttribute, EIO);
  defaults.synchronize();
  // The second fault never fired: with the flag set, synchronize no longer touches the attribute.
  EXPECT_EQ(faulting->faultsTriggered(), 1);
  EXPECT_EQ(lines("I-DOZ041000").size(), 1u);
  // No write failed along the way.
  EXPECT_TRUE(lines("I-DOZ041004").empty());
}

TEST_F(APMUserDefaultsTest, TheSharedStoreNeverMarksTheAppsPreferencesFile) {
  auto shared = APMUserDefaults::sharedUserDefaults();
  // The shared store starts with the flag already set.
  EXPECT_TRUE(shared->isPreferenceFileExcluded());
  shared->setBool(true, "/vorlix/measurement/verbose_logging");
  shared->synchronize();
  const std::string path = platform::UserDefaults::standard()->filePath();
  ASSERT_TRUE(platform::FileSystem::current().exists(path));
  // Even after a synchronize that wrote the file, no backup attribute was set.
  EXPECT_EQ(platform::FileSystem::current().attribute(path, kBackupAttribute), std::nullopt);
}

TEST_F(APMUserDefaultsTest, AFailedSynchronizeIsLoggedAndLosesNothing) {
  auto faulting = std::make_shared<platform::FaultingFileSystem>();
  platform::FileSystem::install(faulting);
  APMUserDefaults defaults(std::string{kAPMMonitorSuiteName});
  defaults.setInteger(1, "/vorlix/measurement/monitor_migration_state");
  defaults.synchronize();
  ASSERT_TRUE(lines("I-DOZ041004").empty());

  // Every write to the monitor suite's file now fails with ENOSPC.
  faulting->addFault(Op::kWrite, ENOSPC, kAPMMonitorSuiteName);
  defaults.setInteger(2, "/vorlix/measurement/monitor_migration_state");
  defaults.synchronize();
  const auto errors = lines("I-DOZ041004");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].level, kQPLLoggerLevelError);
  EXPECT_EQ(errors[0].message, "Cannot synchronize user defaults to disk");
  // The failed write loses nothing in memory.
  EXPECT_EQ(defaults.integerForKey("/vorlix/measurement/monitor_migration_state"), 2);

  faulting->clearFaults();
  defaults.synchronize();
  // With the faults cleared, the next synchronize writes without a new error line.
  EXPECT_EQ(lines("I-DOZ041004").size(), 1u);
  relaunch();
  // The value set before the failed write reached the file.
  EXPECT_EQ(APMUserDefaults(std::string{kAPMMonitorSuiteName}).integerForKey("/vorlix/measurement/monitor_migration_state"),
            2);
}

TEST_F(APMUserDefaultsTest, ASuiteNameThatCannotBeAFileHoldsNothing) {
  // The name contains a "/", so the platform refuses it and store() is null.
  APMUserDefaults defaults(std::string{"../escape"});
  const auto warnings = lines("I-DOZ041005");
  // Warned once, at construction.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].message, "Cannot use user defaults suite with invalid name ../escape");
  defaults.setBool(true, "key");
  // Writes and reads on the refused suite do nothing.
  EXPECT_EQ(defaults.objectForKey("key"), std::nullopt);
  defaults.synchronize();
  // synchronize returns before any path is built from the name, so nothing is marked.
  EXPECT_FALSE(defaults.isPreferenceFileExcluded());
  // No file appears outside the preferences directory either.
  EXPECT_FALSE(platform::FileSystem::current().exists(env().containerDirectory() + "/Library/escape.plist"));
}

}  // namespace
