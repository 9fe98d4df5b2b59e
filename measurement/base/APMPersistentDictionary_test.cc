/*
 * Tests for APMPersistentDictionary, a key-value store held in memory and written to an XML
 * property list file after a delay. The fixture installs a file system that counts property-list
 * writes and fails the operations a test names. The tests move a virtual clock with fastForwardBy
 * to fire delayed writes and retries. They then check three things: the counter, the file as read
 * back by the platform's plist reader or by Python's plistlib, and the logger lines filtered by
 * code. Each test opens the store through initWithFileName("store"), so all of them share one file
 * path.
 */
#include "measurement/base/APMPersistentDictionary.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "measurement/base/APMStorePaths.h"
#include "platform/foundation/error.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/plist.h"
#include "tests/support/platform_fixture.h"
#include "tests/support/temp_files.h"

namespace {

using platform::Array;
using platform::Dictionary;
using platform::Object;
using Op = platform::FaultingFileSystem::Operation;

// Every line returned by lines() must carry exactly this subsystem and this category.
constexpr const char* kSubsystem = "com.vorlix.tamsorel.analytics";
constexpr const char* kCategory = "<VarErivuzororu>";

// Counts whole-file writes of property lists, and fails what a test asks it to.
class PlistWriteCountingFileSystem : public platform::FaultingFileSystem {
 public:
  // Only paths containing ".plist" count, so directory work or other files the store touches do
  // not move the counter that the tests compare.
  bool writeFile(const std::string& path, std::string_view contents, bool atomic, platform::Error* error) override {
    if (path.find(".plist") != std::string::npos) ++writes;
    return FaultingFileSystem::writeFile(path, contents, atomic, error);
  }
  // Atomic because delayed writes run on another thread while the multi-threaded test reads the
  // count.
  std::atomic<int> writes{0};
};

class APMPersistentDictionaryTest : public vlx::test::PlatformTest {
 protected:
  // The counting file system is installed as the one the store uses, and fs_ keeps a handle to it.
  // Tests use that handle to add faults and read the write count.
  APMPersistentDictionaryTest() : fs_(std::make_shared<PlistWriteCountingFileSystem>()) { platform::FileSystem::install(fs_); }

  // The path initWithFileName("store") resolves to, as NoStoreWithoutANameOrItsDirectory confirms
  // through filePath().
  std::string path() { return env().containerDirectory() + "/Library/Application Support/Vorlix/Measurement/store.plist"; }

  std::shared_ptr<APMPersistentDictionary> open() {
    auto dictionary = APMPersistentDictionary::initWithFileName("store");
    // EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions returning
    // void; callers get a null pointer on failure.
    EXPECT_TRUE(dictionary);
    return dictionary;
  }

  // The file as the real file system reads it.
  std::optional<Dictionary> file() {
    // Both a missing file and bytes that do not parse give nullopt, so EXPECT_FALSE(file()) means
    // no readable dictionary exists yet.
    auto object = platform::readPlistFile(path(), nullptr);
    if (!object || !object->isDictionary()) return std::nullopt;
    return *object->asDictionary();
  }
  void writeFileBytes(std::string_view bytes) {
    // Setup bytes go through the posix file system directly, so they bypass the installed one:
    // they are neither counted as writes nor hit by injected faults.
    auto posix = platform::FileSystem::posix();
    ASSERT_TRUE(posix->createDirectories(platform::parentPath(path()), nullptr));
    ASSERT_TRUE(posix->writeFile(path(), bytes, /*atomic=*/true, nullptr));
  }
  void writeFileValues(const Dictionary& values, platform::PlistFormat format) {
    // Lets a test seed the file in a chosen format, for instance binary, which can hold strings
    // the store refuses.
    auto bytes = platform::plistDataFromObject(Object(values), format, nullptr);
    ASSERT_TRUE(bytes);
    writeFileBytes(*bytes);
  }

  // The logger lines of `code`, each checked to go out under the engine's subsystem and tag.
  std::vector<QPLLogEntry> lines(const std::string& code) {
    // The entries come from the fixture's logger capture, so a test that calls
    // loggerCapture().clear() only sees lines logged after that.
    auto entries = loggerCapture().entriesWithCode(code);
    for (const auto& entry : entries) {
      EXPECT_EQ(entry.subsystem, kSubsystem);
      EXPECT_EQ(entry.category, kCategory);
    }
    return entries;
  }

  std::shared_ptr<PlistWriteCountingFileSystem> fs_;
};

// Each change goes through a different setter, and all three must land in one file write made one
// second after the first change.
TEST_F(APMPersistentDictionaryTest, ABurstOfChangesIsOneWriteCarryingThemAll) {
  auto dictionary = open();
  dictionary->setObject(Object("one"), "a");
  ASSERT_TRUE(fastForwardBy(0.2));
  dictionary->setInteger(2, "b");
  ASSERT_TRUE(fastForwardBy(0.2));
  dictionary->setDouble(3.5, "c");
  // The clock now reads 0.2 + 0.2 + 0.59 = 0.99 s after the first change. Later changes do not
  // restart the delay, so nothing is written yet.
  ASSERT_TRUE(fastForwardBy(0.59));
  EXPECT_EQ(fs_->writes, 0);
  EXPECT_FALSE(file());

  // At exactly 1.0 s the single delayed write fires and carries all three keys.
  ASSERT_TRUE(fastForwardBy(0.01));
  EXPECT_EQ(fs_->writes, 1);
  EXPECT_EQ(file(), (Dictionary{{"a", Object("one")}, {"b", Object::integer(2)}, {"c", Object::number(3.5)}}));
  EXPECT_TRUE(dictionary->isPersisted());

  // Nothing that changes nothing writes: an equal value (equal as the platform compares numbers),
  // removing an absent key.
  dictionary->setObject(Object("one"), "a");
  // An integer 2 stored earlier compares equal to the double 2.0, so this set counts as no change.
  dictionary->setObject(Object::number(2.0), "b");
  dictionary->removeObjectForKey("absent");
  EXPECT_FALSE(dictionary->hasPendingPersistence());
  // Ten seconds pass with no pending change, and the count stays at the one earlier write.
  ASSERT_TRUE(fastForwardBy(10));
  EXPECT_EQ(fs_->writes, 1);

  // The next change after a write schedules a new one.
  dictionary->removeObjectForKey("a");
  ASSERT_TRUE(fastForwardBy(1));
  EXPECT_EQ(fs_->writes, 2);
  EXPECT_EQ(file(), (Dictionary{{"b", Object::integer(2)}, {"c", Object::number(3.5)}}));

  // Clearing writes once; clearing an empty store writes nothing.
  dictionary->clearAllData();
  // The second clear finds the store already empty and schedules nothing new, so the burst still
  // costs one write.
  dictionary->clearAllData();
  ASSERT_TRUE(fastForwardBy(1));
  EXPECT_EQ(fs_->writes, 3);
  EXPECT_EQ(file(), Dictionary{});
  dictionary->clearAllData();
  ASSERT_TRUE(fastForwardBy(1));
  EXPECT_EQ(fs_->writes, 3);
  // No persistence error was logged anywhere in the sequence.
  EXPECT_TRUE(lines("I-DOZ043000").empty());
}

// Covers each property-list kind, including an unsigned integer at the 64-bit maximum and bytes
// holding a zero byte.
TEST_F(APMPersistentDictionaryTest, EveryKindSurvivesANewInstanceAndAnOutsideReader) {
  const Dictionary values{
      {"string", Object("text ß \t\n\r<&>")},
      {"integer", Object::integer(-9000000000)},
      {"unsigned", Object::unsignedInteger(18446744073709551615ull)},
      {"double", Object::number(0.1)},
      {"bool", Object::boolean(true)},
      // The XML form keeps whole seconds.
      {"date", Object::date(1767225600)},
      {"data", Object::data(std::string_view("\x00\x01\xff", 3))},
      {"array", Object(Array{Object("a"), Object::integer(1), Object(Array{})})},
      {"dictionary", Object(Dictionary{{"k", Object(Dictionary{{"n", Object::boolean(false)}})}})},
  };
  {
    auto dictionary = open();
    for (const auto& [key, value] : values) dictionary->setObject(value, key);
    // The inner block ends after the delayed write, so the first instance is destroyed before the
    // reopen reads the file.
    ASSERT_TRUE(fastForwardBy(1));
  }
  auto reopened = open();
  for (const auto& [key, value] : values) {
    SCOPED_TRACE(key);
    auto stored = reopened->objectForKey(key);
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, value);
    // Equality alone is not enough: the kind must also survive, so a string does not come back as
    // data, for example.
    EXPECT_EQ(stored->kind(), value.kind());
    if (value.isNumber()) {
      // Number kinds are checked separately: an integer must not reload as a double, and an
      // unsigned integer must not reload as a signed one.
      EXPECT_EQ(stored->asNumber()->kind(), value.asNumber()->kind());
    }
  }

  // An XML property list with a dictionary at the top, as an independent reader sees it.
  const std::string script =
      "import plistlib, sys\n"
      "data = open(sys.argv[1], 'rb').read()\n"
      "assert data.startswith(b'<?xml')\n"
      "d = plistlib.loads(data)\n"
      "print(' '.join(k + '=' + type(v).__name__ for k, v in sorted(d.items())))\n"
      "print(d['string'] == 'text \\u00df \\t\\n\\r<&>', d['integer'], d['unsigned'], d['double'], d['data'].hex(),\n"
      "      d['date'].isoformat(), d['array'], d['dictionary'])\n";
  // The script receives the file path as its argument. The first expected line lists the Python
  // type of each key in sorted order. The second prints each value, checking that escapes, the
  // full unsigned range, the data bytes as hex and the nested containers round-trip.
  EXPECT_EQ(vlx::test::pythonOutput(script, {path()}),
            "array=list bool=bool data=bytes date=datetime dictionary=dict double=float integer=int string=str "
            "unsigned=int\n"
            "True -9000000000 18446744073709551615 0.1 0001ff 2026-01-01T00:00:00 ['a', 1, []] {'k': {'n': False}}\n");
}

TEST_F(APMPersistentDictionaryTest, RefusesWhatTheFileCannotHold) {
  struct Case {
    const char* name;
    Object value;
  };
  // An error object stands for a value of a class that property lists cannot encode.
  const auto error = platform::Error("Domain", 1).toObject();
  const Case cases[] = {
      {"an instance", error},
      {"null", Object::null()},
      {"an instance in an array", Object(Array{Object("ok"), error})},
      {"null in a dictionary", Object(Dictionary{{"deep", Object(Dictionary{{"null", Object::null()}})}})},
      {"a control character", Object(std::string("a\x01z"))},
      {"a control character in a nested string", Object(Array{Object(std::string("\x1b[0m"))})},
      {"text that is not UTF-8", Object(std::string("\xff\xfe"))},
      {"a date the file cannot write", Object::date(1e300)},
  };
  auto dictionary = open();
  dictionary->setObject(Object("kept"), "key");
  ASSERT_TRUE(fastForwardBy(1));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    loggerCapture().clear();
    // The static check agrees with what setObject refuses, so callers can test a value before
    // setting it.
    EXPECT_FALSE(APMPersistentDictionary::isStorableValue(c.value));
    dictionary->setObject(c.value, "key");
    // One set replaces an existing key and the other would add a new one. Both must be refused and
    // each logs its own warning, hence two lines.
    dictionary->setObject(c.value, "other");
    EXPECT_EQ(dictionary->objectForKey("key"), Object("kept"));
    EXPECT_EQ(dictionary->objectForKey("other"), std::nullopt);
    EXPECT_FALSE(dictionary->hasPendingPersistence());
    auto warnings = lines("I-DOZ043003");
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0].level, kQPLLoggerLevelWarning);
    // The message ends with the value's description, so the log shows what was refused.
    EXPECT_EQ(warnings[0].message,
              "Cannot set invalid object to config. Must be a string, number, array, dictionary, date, or data. "
              "Value " + c.value.description());
  }

  // Keys: empty, or nothing the file can carry as a key.
  loggerCapture().clear();
  // All three keys are refused, and each refusal logs one I-DOZ043002 line.
  for (const std::string& key : {std::string(), std::string("bad\x01key"), std::string("\xc3")}) {
    dictionary->setObject(Object("x"), key);
  }
  EXPECT_EQ(lines("I-DOZ043002").size(), 3u);
  EXPECT_EQ(lines("I-DOZ043002")[0].message, "Cannot set object for invalid config key.");
  EXPECT_EQ(dictionary->objectForKey(""), std::nullopt);
  // Each getter given an invalid key logs its own I-DOZ043001 warning. The object and integer
  // lookups here give the two lines counted below; the integer getter answers 0.
  EXPECT_EQ(dictionary->integerForKey(""), 0);
  EXPECT_EQ(lines("I-DOZ043001").size(), 2u);
  EXPECT_EQ(lines("I-DOZ043001")[0].message, "Cannot get object for invalid config key.");
  EXPECT_EQ(lines("I-DOZ043001")[0].level, kQPLLoggerLevelWarning);

  ASSERT_TRUE(fastForwardBy(10));
  // Of all the work in this test, only the first set before the loop reached the file.
  EXPECT_EQ(fs_->writes, 1);
  EXPECT_EQ(file(), (Dictionary{{"key", Object("kept")}}));
}

// Nothing is converted across kinds: a string holding "12" gives no number, and a number gives no
// string.
TEST_F(APMPersistentDictionaryTest, TypedGettersAnswerOnlyTheirOwnKind) {
  auto dictionary = open();
  dictionary->setObject(Object("12"), "string");
  dictionary->setDouble(2.75, "double");
  dictionary->setBool(true, "bool");
  dictionary->setFloat(1.5f, "float");
  dictionary->setObject(Object(Array{Object("a")}), "array");
  dictionary->setObject(Object(Dictionary{{"k", Object("v")}}), "dictionary");
  dictionary->setObject(Object::number(1e300), "huge");

  EXPECT_EQ(dictionary->stringForKey("string"), "12");
  EXPECT_EQ(dictionary->stringForKey("double"), std::nullopt);
  EXPECT_EQ(dictionary->numberForKey("string"), std::nullopt);
  EXPECT_EQ(dictionary->integerForKey("string"), 0);
  EXPECT_EQ(dictionary->doubleForKey("string"), 0.0);
  EXPECT_FALSE(dictionary->boolForKey("string"));
  // A double read as an integer drops its fraction: 2.75 gives 2.
  EXPECT_EQ(dictionary->integerForKey("double"), 2);
  EXPECT_EQ(dictionary->doubleForKey("double"), 2.75);
  EXPECT_TRUE(dictionary->numberForKey("bool")->isBoolean());
  // A non-zero number reads as true, even when it was not stored as a boolean.
  EXPECT_TRUE(dictionary->boolForKey("double"));
  EXPECT_EQ(dictionary->floatForKey("float"), 1.5f);
  // 1e300 is beyond float's range, so narrowing it gives infinity rather than a clamped value.
  EXPECT_EQ(dictionary->floatForKey("huge"), std::numeric_limits<float>::infinity());
  EXPECT_EQ(dictionary->arrayForKey("array"), (Array{Object("a")}));
  EXPECT_EQ(dictionary->arrayForKey("dictionary"), std::nullopt);
  EXPECT_EQ(dictionary->dictionaryForKey("dictionary"), (Dictionary{{"k", Object("v")}}));
  EXPECT_EQ(dictionary->dictionaryForKey("array"), std::nullopt);
  EXPECT_EQ(dictionary->objectForKey("absent"), std::nullopt);
  EXPECT_EQ(dictionary->integerForKey("absent"), 0);
}

TEST_F(APMPersistentDictionaryTest, SynchronizeAndDestructionWritePendingChangesAtOnce) {
  auto dictionary = open();
  dictionary->setObject(Object("now"), "key");
  // synchronize writes right away instead of waiting for the one-second delay.
  dictionary->synchronize();
  EXPECT_EQ(fs_->writes, 1);
  EXPECT_EQ(file(), (Dictionary{{"key", Object("now")}}));
  // The delayed write finds nothing left to do; so does a second synchronize.
  ASSERT_TRUE(fastForwardBy(1));
  dictionary->synchronize();
  EXPECT_EQ(fs_->writes, 1);

  dictionary->setObject(Object("at the end"), "key");
  // Dropping the last reference writes the pending change during destruction, with no clock
  // movement.
  dictionary.reset();
  EXPECT_EQ(fs_->writes, 2);
  EXPECT_EQ(file(), (Dictionary{{"key", Object("at the end")}}));
}

TEST_F(APMPersistentDictionaryTest, AFailedWriteStaysPendingAndIsRetried) {
  auto dictionary = open();
  dictionary->setObject(Object("old"), "key");
  ASSERT_TRUE(fastForwardBy(1));
  ASSERT_EQ(file(), (Dictionary{{"key", Object("old")}}));

  // Only writes to a path containing "store.plist" fail, with the disk-full error.
  fs_->addFault(Op::kWrite, ENOSPC, "store.plist");
  dictionary->setObject(Object("new"), "key");
  ASSERT_TRUE(fastForwardBy(1));
  // The atomic write leaves the old file whole; the change waits in memory.
  EXPECT_EQ(file(), (Dictionary{{"key", Object("old")}}));
  EXPECT_EQ(dictionary->objectForKey("key"), Object("new"));
  // The store knows its file is behind memory, so isPersisted stays false until a write succeeds.
  EXPECT_FALSE(dictionary->isPersisted());
  auto errors = lines("I-DOZ043000");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].level, kQPLLoggerLevelError);
  EXPECT_EQ(errors[0].message, "Cannot persist configs to disk");

  // A failure is reported with or without an error slot.
  platform::Error error;
  // An explicit write attempt fails the same way and fills the error slot with the POSIX domain
  // and the injected code.
  EXPECT_FALSE(dictionary->persistToDisk(&error));
  EXPECT_EQ(error.domain(), platform::kPOSIXErrorDomain);
  EXPECT_EQ(error.code(), ENOSPC);
  EXPECT_FALSE(dictionary->persistToDisk(nullptr));

  // The retries back off while the disk stays full: after 1 s, then 2 s, then 4 s.
  loggerCapture().clear();
  // The clock is one second past the failed write, and the first retry has just failed and logged
  // once.
  ASSERT_TRUE(fastForwardBy(1));
  EXPECT_EQ(lines("I-DOZ043000").size(), 1u);
  // 2.5 s in, the second retry, due two seconds after the first, has not run yet.
  ASSERT_TRUE(fastForwardBy(1.5));
  EXPECT_EQ(lines("I-DOZ043000").size(), 1u);
  // At 3 s the second retry runs and fails, making two error lines in all.
  ASSERT_TRUE(fastForwardBy(0.5));
  EXPECT_EQ(lines("I-DOZ043000").size(), 2u);

  // Once the disk has room again the retry writes, with no further change needed.
  fs_->clearFaults();
  // The third retry, due four seconds after the second, now succeeds. It logs nothing, so the
  // error count stays at two.
  ASSERT_TRUE(fastForwardBy(4));
  EXPECT_EQ(file(), (Dictionary{{"key", Object("new")}}));
  EXPECT_TRUE(dictionary->isPersisted());
  EXPECT_EQ(lines("I-DOZ043000").size(), 2u);
  const int writes = fs_->writes;
  // Two minutes with nothing pending produce no writes, so the retry loop stopped after the
  // success.
  ASSERT_TRUE(fastForwardBy(120));
  EXPECT_EQ(fs_->writes, writes);
}

TEST_F(APMPersistentDictionaryTest, AFileThatIsNoPropertyListIsReplacedByTheFirstWrite) {
  struct Case {
    const char* name;
    std::string bytes;
    // The empty file reads as the same "no property list" case, but no values were lost, so
    // nothing is reported.
    bool toldLost;  // the dropped values are told (I-DOZ043005); an empty file held none
  };
  const Case cases[] = {
      {"garbage", "garbage \x01\x02", true},
      {"an array at the top",
       *platform::plistDataFromObject(Object(Array{Object("a")}), platform::PlistFormat::kXML, nullptr), true},
      {"an empty file", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFileBytes(c.bytes);
    const size_t toldBefore = lines("I-DOZ043005").size();
    auto dictionary = open();
    EXPECT_EQ(dictionary->objectForKey("a"), std::nullopt);
    const auto told = lines("I-DOZ043005");
    ASSERT_EQ(told.size() - toldBefore, c.toldLost ? 1u : 0u);
    if (c.toldLost) {
      EXPECT_EQ(told.back().level, kQPLLoggerLevelError);
      EXPECT_NE(told.back().message.find(path()), std::string::npos) << told.back().message;
      // The report names the byte count of the dropped file. For "garbage \x01\x02" that is 10
      // bytes, so the message must contain "all 10 bytes".
      EXPECT_NE(told.back().message.find("all " + std::to_string(c.bytes.size()) + " bytes"), std::string::npos)
          << told.back().message;
    }
    ASSERT_TRUE(fastForwardBy(10));
    // Opening alone rewrites nothing.
    EXPECT_EQ(*platform::FileSystem::posix()->readFile(path(), nullptr), c.bytes);
    dictionary->setObject(Object("value"), "key");
    ASSERT_TRUE(fastForwardBy(1));
    // The first real write replaces the unreadable bytes with a valid dictionary holding only the
    // new key.
    EXPECT_EQ(file(), (Dictionary{{"key", Object("value")}}));
  }
}

TEST_F(APMPersistentDictionaryTest, AFileThatCannotBeReadIsNeverOverwritten) {
  writeFileValues({{"kept", Object::integer(1)}, {"removed", Object::integer(2)}, {"changed", Object("old")}},
                  platform::PlistFormat::kXML);
  // Every read of the store file fails with an I/O error until the faults are cleared.
  fs_->addFault(Op::kReadFile, EIO, "store.plist");
  auto dictionary = open();
  // What the file holds is unknown; changes made meanwhile are kept.
  EXPECT_EQ(dictionary->objectForKey("kept"), std::nullopt);
  dictionary->removeObjectForKey("removed");
  dictionary->setObject(Object("new"), "changed");
  dictionary->setObject(Object("added"), "added");
  EXPECT_EQ(dictionary->objectForKey("changed"), Object("new"));
  ASSERT_TRUE(fastForwardBy(1));
  dictionary->synchronize();
  // Neither the delayed write nor synchronize may write while the file's contents are unknown.
  // Doing so would replace the unread values with only the changes.
  EXPECT_EQ(fs_->writes, 0);
  // At least two error lines are expected, since both the delayed write and synchronize failed to
  // persist.
  EXPECT_GE(lines("I-DOZ043000").size(), 2u);
  platform::Error error;
  EXPECT_FALSE(dictionary->persistToDisk(&error));
  EXPECT_EQ(error.code(), EIO);

  // Once the file reads, the changes go on top of it.
  fs_->clearFaults();
  // With reads working again, a lookup loads the file, and the changes made meanwhile are laid
  // over its values.
  EXPECT_EQ(dictionary->objectForKey("kept"), Object::integer(1));
  ASSERT_TRUE(fastForwardBy(2));
  // "removed" is gone because its removal was kept and applied over the loaded file.
  EXPECT_EQ(file(), (Dictionary{{"kept", Object::integer(1)}, {"changed", Object("new")}, {"added", Object("added")}}));
}

TEST_F(APMPersistentDictionaryTest, ClearingBeforeTheFileReadsClearsTheFile) {
  writeFileValues({{"old", Object::integer(1)}}, platform::PlistFormat::kXML);
  fs_->addFault(Op::kReadFile, EIO, "store.plist");
  auto dictionary = open();
  // The clear is recorded, so the later load must not bring back "old" even though the file still
  // holds it.
  dictionary->clearAllData();
  dictionary->setObject(Object("after"), "new");
  fs_->clearFaults();
  ASSERT_TRUE(fastForwardBy(1));
  EXPECT_EQ(file(), (Dictionary{{"new", Object("after")}}));
}

TEST_F(APMPersistentDictionaryTest, EntriesTheXMLFileCannotHoldAreDroppedOnLoad) {
  // A binary file (the legacy preferences file is one) can hold control characters.
  writeFileValues({{"good", Object("fine")}, {"bad", Object(std::string("\x01"))}}, platform::PlistFormat::kBinary);
  auto dictionary = open();
  EXPECT_EQ(dictionary->objectForKey("good"), Object("fine"));
  EXPECT_EQ(dictionary->objectForKey("bad"), std::nullopt);
  // The dropped entry logs the same invalid-value warning that setObject gives.
  EXPECT_EQ(lines("I-DOZ043003").size(), 1u);
  // So later writes are not stuck on it.
  dictionary->setObject(Object("more"), "other");
  ASSERT_TRUE(fastForwardBy(1));
  // The dropped key stays out of the rewritten XML file, so a value the XML form cannot hold does
  // not block later writes.
  EXPECT_EQ(file(), (Dictionary{{"good", Object("fine")}, {"other", Object("more")}}));
}

TEST_F(APMPersistentDictionaryTest, NoStoreWithoutANameOrItsDirectory) {
  // An empty name gives no store at all rather than a store without a path.
  EXPECT_EQ(APMPersistentDictionary::initWithFileName(""), nullptr);
  // The fault matches the parent directory name, so creating the store's directory fails.
  fs_->addFault(Op::kCreateDirectory, EIO, "Measurement");
  EXPECT_EQ(APMPersistentDictionary::initWithFileName("store"), nullptr);
  auto errors = lines("I-DOZ043004");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].level, kQPLLoggerLevelError);
  EXPECT_EQ(errors[0].message, "Cannot create subdirectories for config plist files.");
  fs_->clearFaults();
  // Once directory creation works, the same name opens normally; the earlier failure left nothing
  // behind.
  auto dictionary = APMPersistentDictionary::initWithFileName("store");
  ASSERT_TRUE(dictionary);
  EXPECT_EQ(dictionary->filePath(), path());
}

TEST_F(APMPersistentDictionaryTest, ChangesFromSeveralThreadsAllReachTheFile) {
  auto dictionary = open();
  constexpr int kThreads = 4;
  constexpr int kKeys = 200;
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < kKeys; ++k) {
        dictionary->setInteger(k, "t" + std::to_string(t) + "k" + std::to_string(k));
        // Reads run alongside the writes from every thread.
        dictionary->objectForKey("t0k0");
      }
      ++done;
    });
  }
  // Delayed writes run while the threads keep changing values.
  while (done < kThreads) ASSERT_TRUE(fastForwardBy(1));
  for (auto& thread : threads) thread.join();
  // The changes made after the last delayed write are flushed here.
  ASSERT_TRUE(fastForwardBy(1));
  auto stored = file();
  ASSERT_TRUE(stored);
  // 4 threads × 200 keys = 800 distinct keys, none lost to a concurrent write.
  EXPECT_EQ(stored->size(), static_cast<size_t>(kThreads * kKeys));
  EXPECT_EQ(stored->at("t3k199"), Object::integer(199));
}

}  // namespace
