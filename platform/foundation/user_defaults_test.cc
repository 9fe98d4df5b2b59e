/*
 * Tests UserDefaults against real files in a temporary container. They cover interchange with
 * Python's plistlib, refusal of values that are not property lists, write coalescing and timing,
 * flushing at exit and on reset, failed writes and their backoff, unreadable or unparsable files,
 * typed getter conversions and the suite registry. The fixture points the bundle and container
 * environment at the temporary directory and installs a manual clock. Delayed writes therefore run
 * only when a test calls advance, which moves the clock and drains the suite's queue. Faults come
 * from a FaultingFileSystem installed through FileSystem::install; CountingFileSystem also counts
 * completed plist renames.
 */
#include "platform/foundation/user_defaults.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <memory>

#include "platform/foundation/bundle.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/plist.h"
#include "platform/foundation/plist_test_util.h"
#include "platform/foundation/process_info.h"
#include "platform/foundation/system_log.h"
#include "platform/foundation/url.h"
#include "tests/support/temp_files.h"

namespace platform {
namespace {

using testing::canonical;
using Op = FaultingFileSystem::Operation;

// Each test gets its own container and a main bundle whose identifier names the app's suite.
class UserDefaultsTest : public ::testing::Test {
 protected:
  // Order matters: Info.plist and the environment must be in place before
  // Bundle::resetMainForTesting, and resetForTesting then drops suites whose paths point at an
  // earlier test's container.
  void SetUp() override {
    FileSystem::posix()->createDirectories(dir_.path("bundle"), nullptr);
    ASSERT_TRUE(writePlistFile(dir_.path("bundle/Info.plist"), Dictionary{{"CFBundleIdentifier", Object("com.example.app")}},
                               PlistFormat::kXML, nullptr));
    ProcessInfo::shared().setEnvironmentValue("APP_BUNDLE", dir_.path("bundle"));
    ProcessInfo::shared().setEnvironmentValue("APP_CONTAINER", dir_.path("container"));
    Bundle::resetMainForTesting();
    UserDefaults::resetForTesting();
    // Delayed writes fire only when a test moves the clock.
    Clock::install(clock_);
  }
  void TearDown() override {
    // The faulting file system goes first, so the flush inside resetForTesting writes through the
    // real one.
    FileSystem::install(nullptr);
    UserDefaults::resetForTesting();
    Clock::install(nullptr);
  }

  // Moves the clock and runs the suite's delayed write if it came due.
  void advance(double seconds, const std::shared_ptr<UserDefaults>& suite) {
    // The clock moves only by the given amount; a write due later stays queued after the drain.
    clock_->advance(seconds);
    ASSERT_TRUE(suite->serialQueue()->drain());
  }

  std::string preferences() const { return dir_.path("container/Library/Preferences"); }
  std::string fileBytes(const std::string& suite) const {
    // A missing file reads as "<missing>", so before/after byte comparisons need no special case.
    return FileSystem::posix()->readFile(preferences() + "/" + suite + ".plist", nullptr).value_or("<missing>");
  }
  Object fileContents(const std::string& suite) const {
    // A missing or unparsable file becomes a null object.
    return readPlistFile(preferences() + "/" + suite + ".plist", nullptr).value_or(Object::null());
  }

  vlx::test::TemporaryDirectory dir_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
};

// Counts the atomic writes of plist files (their final rename) and fails chosen operations.
class CountingFileSystem : public FaultingFileSystem {
 public:
  // An atomic write ends in a rename onto the .plist path, so each successful rename onto a name
  // ending in ".plist" counts as one file write.
  bool moveItem(const std::string& from, const std::string& to, Error* error) override {
    bool moved = FaultingFileSystem::moveItem(from, to, error);
    if (moved && to.size() > 6 && to.compare(to.size() - 6, 6, ".plist") == 0) ++plistWrites;
    return moved;
  }
  // Atomic because delayed writes run on the suite's queue, not the test thread.
  std::atomic<int> plistWrites{0};
};

TEST_F(UserDefaultsTest, SuiteFileIsABinaryPlistThatPythonReadsWithTheSameKinds) {
  std::shared_ptr<UserDefaults> suite = UserDefaults::suite("com.example.suite");
  ASSERT_TRUE(suite);
  // One value of each plist kind, including the unsigned maximum, a negative beyond 32 bits, a
  // fractional date, non-ASCII and control characters, and nested containers.
  Dictionary expected{
      {"bool", Object::boolean(true)},
      {"false", Object::boolean(false)},
      {"integer", Object::integer(42)},
      {"negative", Object::integer(-9000000000)},
      {"uint64", Object::unsignedInteger(std::numeric_limits<uint64_t>::max())},
      {"double", Object::number(2.5)},
      {"date", Object::date(1767225600.654321)},
      {"data", Object::data(std::string_view("\x00\x7f\xff", 3))},
      {"string", Object("naïve \x01 text")},
      {"nested", Dictionary{{"list", Array{Object::integer(1), Dictionary{{"deep", Object::boolean(false)}}}}}},
  };
  for (const auto& [key, value] : expected) ASSERT_TRUE(suite->setObject(value, key)) << key;
  ASSERT_TRUE(suite->synchronize());

  EXPECT_EQ(suite->filePath(), preferences() + "/com.example.suite.plist");
  // "bplist00" is the binary property-list header.
  EXPECT_EQ(fileBytes("com.example.suite").substr(0, 8), "bplist00");
  int status = 0;
  // Python parses the file independently; its canonical text must equal ours for the same
  // dictionary.
  std::string theirs = testing::runPython("print(canon(plistlib.load(open(sys.argv[1], 'rb'))), end='')",
                                          {suite->filePath()}, &status);
  ASSERT_EQ(status, 0) << theirs;
  EXPECT_EQ(theirs, canonical(Object(expected)));

  // A relaunch reads the same kinds back.
  UserDefaults::resetForTesting();
  // The new instance rereads the file, so our reader round-trips our writer.
  EXPECT_EQ(canonical(Object(UserDefaults::suite("com.example.suite")->dictionaryRepresentation())),
            canonical(Object(expected)));
}

TEST_F(UserDefaultsTest, ReadsAFileThatPythonWrote) {
  FileSystem::posix()->createDirectories(preferences(), nullptr);
  int status = 0;
  std::string output = testing::runPython(
      "plistlib.dump({'flag': True, 'count': -3, 'when': datetime.datetime(2020, 2, 29, 1, 2, 3, 450000),"
      " 'names': ['a', 'ß']}, open(sys.argv[1], 'wb'), fmt=plistlib.FMT_BINARY)",
      {preferences() + "/outside.plist"}, &status);
  ASSERT_EQ(status, 0) << output;
  std::shared_ptr<UserDefaults> suite = UserDefaults::suite("outside");
  EXPECT_TRUE(suite->boolForKey("flag"));
  // Python's True must come back as a boolean number, not as 1.
  EXPECT_TRUE(suite->objectForKey("flag")->asNumber()->isBoolean());
  EXPECT_EQ(suite->integerForKey("count"), -3);
  // Fractional seconds survive the round trip.
  EXPECT_DOUBLE_EQ(suite->objectForKey("when")->asDate()->secondsSince1970, 1582938123.45);
  EXPECT_EQ(*suite->arrayForKey("names"), (Array{Object("a"), Object("ß")}));
}

TEST_F(UserDefaultsTest, ValuesThatAreNotPropertyListsAreRefusedAndNothingChanges) {
  std::shared_ptr<UserDefaults> suite = UserDefaults::suite("refusals");
  ASSERT_TRUE(suite->setObject(Object("kept"), "key"));
  // Flushes the first value so the file holds it and nothing is pending before the refusals.
  advance(UserDefaults::kWriteDelay, suite);
  std::string before = fileBytes("refusals");
  SystemLogCapture log;
  // Each of these must be refused and leave "kept" in place; the third hides its invalid value two
  // levels down.
  const Object refused[] = {
      Object::null(),
      URL::parse("https://example.com")->toObject(),
      Dictionary{{"inner", Array{Object::integer(1), Object::null()}}},
      Object(std::string("\xFF\xFE")),
  };
  for (const Object& value : refused) {
    EXPECT_FALSE(suite->setObject(value, "key"));
    EXPECT_EQ(*suite->stringForKey("key"), "kept");
  }
  // Refusals are not changes: no write is queued and the bytes stay the same.
  EXPECT_FALSE(suite->hasPendingWrite());
  EXPECT_EQ(fileBytes("refusals"), before);
  std::vector<std::string> lines = log.lines();
  // One log line per refusal.
  ASSERT_EQ(lines.size(), 4u);
  for (const std::string& line : lines) EXPECT_NE(line.find("\"key\""), std::string::npos) << line;
  // The nested value's log line names its path inside the value.
  EXPECT_NE(lines[2].find("root[\"inner\"][1]"), std::string::npos) << lines[2];
  UserDefaults::resetForTesting();
  // After a relaunch the file still holds the first value.
  EXPECT_EQ(*UserDefaults::suite("refusals")->stringForKey("key"), "kept");
}

// One injected failure: which file operation fails and with which errno.
struct WriteFault {
  const char* name;
  Op operation;
  int errnoValue;
};

TEST_F(UserDefaultsTest, ABurstOfChangesIsOneWriteAfterTheDelay) {
  std::shared_ptr<UserDefaults> suite = UserDefaults::suite("burst");
  auto counting = std::make_shared<CountingFileSystem>();
  FileSystem::install(counting);
  // 100 sets over ten keys, then five removals: keys 5 to 9 end at 90 + i, and keys 0 to 4 are
  // gone.
  for (int i = 0; i < 100; ++i) suite->setInteger(i, "key" + std::to_string(i % 10));
  for (int i = 0; i < 5; ++i) suite->removeObject("key" + std::to_string(i));
  EXPECT_TRUE(suite->hasPendingWrite());
  EXPECT_EQ(counting->plistWrites, 0);
  EXPECT_EQ(fileBytes("burst"), "<missing>");

  // Half the delay: the write is not due yet.
  advance(UserDefaults::kWriteDelay / 2, suite);
  EXPECT_EQ(counting->plistWrites, 0);
  advance(UserDefaults::kWriteDelay / 2, suite);
  EXPECT_EQ(counting->plistWrites, 1);
  EXPECT_FALSE(suite->hasPendingWrite());
  Dictionary expected;
  for (int i = 5; i < 10; ++i) expected["key" + std::to_string(i)] = Object::integer(90 + i);
  EXPECT_EQ(canonical(fileContents("burst")), canonical(expected));

  // synchronize() writes at once; the delayed write it overtook finds nothing left to write.
  suite->setBool(true, "flag");
  // Writes now on this thread; the delayed write queued by setBool later finds the generation
  // already written.
  EXPECT_TRUE(suite->synchronize());
  EXPECT_EQ(counting->plistWrites, 2);
  advance(UserDefaults::kWriteDelay, suite);
  EXPECT_EQ(counting->plistWrites, 2);
  EXPECT_TRUE(fileContents("burst").get("flag"));

  // Nothing pending, nothing written.
  EXPECT_TRUE(suite->synchronize());
  EXPECT_EQ(counting->plistWrites, 2);
}

TEST_F(UserDefaultsTest, PendingChangesAreWrittenWhenTheProcessExits) {
  // A name with a space still makes a valid file name.
  std::shared_ptr<UserDefaults> suite = UserDefaults::suite("at exit");
  ASSERT_TRUE(suite->setObject(Object("written"), "before"));
  ASSERT_TRUE(suite->synchronize());
  // The child exits with a change pending and no clock movement: only the exit writes it.
  EXPECT_EXIT(
      {
        UserDefaults::suite("at exit")->setObject(Object("pending"), "late");
        UserDefaults::suite("at exit 2")->setInteger(7, "other");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  // The child's exit hook wrote both suites; the parent reads the files directly.
  EXPECT_EQ(canonical(fileContents("at exit")),
            canonical(Dictionary{{"before", Object("written")}, {"late", Object("pending")}}));
  EXPECT_EQ(canonical(fileContents("at exit 2")), canonical(Dictionary{{"other", Object::integer(7)}}));

  // A relaunch inside a test writes what is pending in the same way.
  suite->setInteger(3, "relaunch");
  UserDefaults::resetForTesting();
  // The new instance rereads the file that the reset wrote.
  EXPECT_EQ(UserDefaults::suite("at exit")->integerForKey("relaunch"), 3);
}

TEST_F(UserDefaultsTest, AFailedWriteKeepsTheOldFileAndIsRetriedLater) {
  const WriteFault faults[] = {
      {"rename fails", Op::kRename, EIO},
      {"disk full", Op::kWrite, ENOSPC},
      {"fsync fails", Op::kSync, EIO},
      {"temporary file cannot be created", Op::kOpen, EACCES},
  };
  for (const WriteFault& fault : faults) {
    SCOPED_TRACE(fault.name);
    // A separate suite per fault, so each starts from its own file.
    std::string suiteName = std::string("faults.") + std::to_string(static_cast<int>(fault.operation));
    std::shared_ptr<UserDefaults> suite = UserDefaults::suite(suiteName);
    ASSERT_TRUE(suite->setInteger(1, "a"));
    ASSERT_TRUE(suite->synchronize());
    std::string before = fileBytes(suiteName);

    auto faulting = std::make_shared<FaultingFileSystem>();
    faulting->addFault(fault.operation, fault.errnoValue, suiteName + ".plist");
    FileSystem::install(faulting);
    {
      SystemLogCapture log;
      // Still true: the value is stored in memory even though the write will fail.
      EXPECT_TRUE(suite->setInteger(2, "a"));  // stored in memory
      advance(UserDefaults::kWriteDelay, suite);
      // One log line for the failed delayed write.
      EXPECT_EQ(log.lines().size(), 1u);
    }
    EXPECT_GE(faulting->faultsTriggered(), 1);
    EXPECT_EQ(fileBytes(suiteName), before);
    EXPECT_EQ(suite->integerForKey("a"), 2);
    // Tried again after a growing delay: 1 s, then 2 s.
    EXPECT_TRUE(suite->hasPendingWrite());
    int triggered = faulting->faultsTriggered();
    // The first failure at t=1 queued a retry for t=2 and doubled the delay; this retry fails
    // again and queues the next one for t=4.
    advance(UserDefaults::kWriteDelay, suite);
    EXPECT_GT(faulting->faultsTriggered(), triggered);
    triggered = faulting->faultsTriggered();
    // t=3 is short of the retry due at t=4, so nothing new is tried.
    advance(UserDefaults::kWriteDelay, suite);
    EXPECT_EQ(faulting->faultsTriggered(), triggered);
    Error error;
    // Tries at once, whatever the backoff, and reports the injected errno; with a retry already
    // queued it schedules none.
    EXPECT_FALSE(suite->synchronize(&error));
    EXPECT_EQ(error.domain(), kPOSIXErrorDomain);
    EXPECT_EQ(error.code(), fault.errnoValue);
    EXPECT_EQ(fileBytes(suiteName), before);
    // No temporary file is left behind.
    std::vector<std::string> names = FileSystem::posix()->contentsOfDirectory(preferences(), nullptr).value();
    for (const std::string& name : names) {
      EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
    }

    // Once the fault is gone a retry writes the pending change with the later ones; nothing is lost.
    faulting->clearFaults();
    ASSERT_TRUE(suite->setInteger(3, "b"));
    // The retry queued for t=4 runs and writes a and b together; setInteger queued nothing because
    // a write was already pending.
    advance(UserDefaults::kMaxRetryDelay, suite);
    EXPECT_FALSE(suite->hasPendingWrite());
    EXPECT_EQ(canonical(fileContents(suiteName)),
              canonical(Dictionary{{"a", Object::integer(2)}, {"b", Object::integer(3)}}));
    FileSystem::install(nullptr);
  }
}

TEST_F(UserDefaultsTest, SynchronizeWritesAPendingChangeOnceTheFaultIsGone) {
  std::shared_ptr<UserDefaults> suite = UserDefaults::standard();
  auto faulting = std::make_shared<FaultingFileSystem>();
  faulting->addFault(Op::kRename, EIO, "com.example.app.plist");
  FileSystem::install(faulting);
  // flag is set and then removed, so only ratio should reach the file.
  suite->setBool(true, "flag");
  suite->removeObject("flag");
  suite->setDouble(0.5, "ratio");
  // The rename fails, so the change stays pending.
  EXPECT_FALSE(suite->synchronize());
  faulting->clearFaults();
  EXPECT_TRUE(suite->synchronize());
  EXPECT_EQ(canonical(fileContents("com.example.app")), canonical(Dictionary{{"ratio", Object::number(0.5)}}));
  EXPECT_TRUE(suite->synchronize());  // nothing pending
}

TEST_F(UserDefaultsTest, AFileThatCannotBeReadIsNeverOverwritten) {
  std::shared_ptr<UserDefaults> suite = UserDefaults::suite("unreadable");
  ASSERT_TRUE(suite->setObject(Object("on disk"), "old"));
  ASSERT_TRUE(suite->synchronize());
  std::string before = fileBytes("unreadable");
  UserDefaults::resetForTesting();  // the next instance reads the file again

  auto faulting = std::make_shared<FaultingFileSystem>();
  // Every read of this suite's file now fails with EIO.
  faulting->addFault(Op::kReadFile, EIO, "unreadable.plist");
  FileSystem::install(faulting);
  suite = UserDefaults::suite("unreadable");
  EXPECT_TRUE(suite->setObject(Object("in memory"), "new"));
  // The removal is recorded although the file's contents are not known.
  suite->removeObject("gone");
  // Answered from the changes kept in memory.
  EXPECT_EQ(*suite->stringForKey("new"), "in memory");
  Error error;
  // Fails with the read's error, and the file bytes are untouched.
  EXPECT_FALSE(suite->synchronize(&error));
  EXPECT_EQ(error.code(), EIO);
  EXPECT_EQ(fileBytes("unreadable"), before);

  faulting->clearFaults();
  // The load now merges the file with the pending changes: new is added, old is kept.
  EXPECT_TRUE(suite->synchronize());
  EXPECT_EQ(canonical(fileContents("unreadable")),
            canonical(Dictionary{{"new", Object("in memory")}, {"old", Object("on disk")}}));
}

TEST_F(UserDefaultsTest, AFileThatIsNotAPlistIsReplacedByTheNextChange) {
  FileSystem::posix()->createDirectories(preferences(), nullptr);
  FileSystem::posix()->writeFile(preferences() + "/garbage.plist", "not a plist at all", false, nullptr);
  SystemLogCapture log;
  std::shared_ptr<UserDefaults> suite = UserDefaults::suite("garbage");
  // The first access loads the file, finds no property list and starts empty.
  EXPECT_FALSE(suite->objectForKey("anything"));
  // One log line saying the file will be replaced.
  EXPECT_EQ(log.lines().size(), 1u);
  ASSERT_TRUE(suite->setInteger(5, "fresh"));
  advance(UserDefaults::kWriteDelay, suite);
  EXPECT_EQ(canonical(fileContents("garbage")), canonical(Dictionary{{"fresh", Object::integer(5)}}));
}

TEST_F(UserDefaultsTest, TypedGettersConvertAsThePlatformDoes) {
  std::shared_ptr<UserDefaults> d = UserDefaults::suite("typed");
  d->setObject(Object("YES"), "yes");
  d->setObject(Object("  +007"), "digits");
  d->setObject(Object("no"), "no");
  d->setObject(Object("0"), "zero text");
  d->setObject(Object("12abc"), "12abc");
  d->setObject(Object(" -5.75e1x"), "real text");
  d->setObject(Object("99999999999999999999"), "huge");
  d->setObject(Object("-99999999999999999999"), "huge negative");
  d->setObject(Object::number(3.99), "real");
  d->setObject(Object::integer(42), "int");
  d->setObject(Object::boolean(true), "bool");
  d->setObject(Array{Object::integer(1)}, "array");
  d->setObject(Object::data(std::string_view("ab")), "data");

  EXPECT_TRUE(d->boolForKey("yes"));
  // leadingInteger skips the blanks and the plus sign, giving 7 for this value below.
  EXPECT_TRUE(d->boolForKey("digits"));
  EXPECT_FALSE(d->boolForKey("no"));
  EXPECT_FALSE(d->boolForKey("zero text"));
  EXPECT_TRUE(d->boolForKey("real"));
  EXPECT_FALSE(d->boolForKey("array"));
  EXPECT_FALSE(d->boolForKey("missing"));

  EXPECT_EQ(d->integerForKey("12abc"), 12);
  EXPECT_EQ(d->integerForKey("digits"), 7);
  // The integer stops at '.', giving -5; doubleForKey also reads the exponent, giving -57.5.
  EXPECT_EQ(d->integerForKey("real text"), -5);
  // Twenty digits saturate at the 64-bit bounds, both positive and negative.
  EXPECT_EQ(d->integerForKey("huge"), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(d->integerForKey("huge negative"), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(d->integerForKey("real"), 3);
  EXPECT_EQ(d->integerForKey("bool"), 1);
  // "YES" has no leading digits, so it gives 0 although boolForKey reads it as true.
  EXPECT_EQ(d->integerForKey("yes"), 0);
  EXPECT_EQ(d->integerForKey("array"), 0);

  EXPECT_EQ(d->doubleForKey("real text"), -57.5);
  EXPECT_EQ(d->doubleForKey("int"), 42.0);
  EXPECT_EQ(d->doubleForKey("no"), 0.0);

  // Numbers come back as their text; arrays give nullopt rather than a description.
  EXPECT_EQ(d->stringForKey("int"), "42");
  EXPECT_EQ(d->stringForKey("real"), "3.99");
  EXPECT_EQ(d->stringForKey("yes"), "YES");
  EXPECT_FALSE(d->stringForKey("array"));
  EXPECT_FALSE(d->arrayForKey("yes"));
  EXPECT_EQ(d->arrayForKey("array")->size(), 1u);
  EXPECT_FALSE(d->dictionaryForKey("array"));
  EXPECT_EQ(*d->dataForKey("data"), Data({'a', 'b'}));
  EXPECT_FALSE(d->dataForKey("yes"));
}

TEST_F(UserDefaultsTest, OneSharedInstancePerSuiteAndTheAppSuiteNamedByTheBundle) {
  EXPECT_EQ(UserDefaults::suite("x"), UserDefaults::suite("x"));
  EXPECT_NE(UserDefaults::suite("x"), UserDefaults::suite("y"));
  // Both the empty name and the bundle identifier map to standard().
  EXPECT_EQ(UserDefaults::suite(""), UserDefaults::standard());
  EXPECT_EQ(UserDefaults::suite("com.example.app"), UserDefaults::standard());
  EXPECT_EQ(UserDefaults::standard()->filePath(), preferences() + "/com.example.app.plist");
  // "../escape" is refused for its '/'.
  for (const char* name : {"a/b", "..", ".", "../escape"}) EXPECT_FALSE(UserDefaults::suite(name)) << name;

  std::shared_ptr<UserDefaults> before = UserDefaults::suite("x");
  UserDefaults::resetForTesting();
  // After a reset a lookup makes a new instance.
  EXPECT_NE(UserDefaults::suite("x"), before);
}

TEST_F(UserDefaultsTest, RemovingWritesAndRemovingNothingWritesNothing) {
  std::shared_ptr<UserDefaults> d = UserDefaults::suite("removal");
  d->setInteger(1, "a");
  d->setInteger(2, "b");
  d->removeObject("a");
  EXPECT_FALSE(d->objectForKey("a"));
  advance(UserDefaults::kWriteDelay, d);
  EXPECT_EQ(canonical(fileContents("removal")), canonical(Dictionary{{"b", Object::integer(2)}}));

  auto faulting = std::make_shared<FaultingFileSystem>();
  // If anything tried to open a file, this fault would be counted.
  faulting->addFault(Op::kOpen, EIO);
  FileSystem::install(faulting);
  // Removing an absent key is no change, so no write is queued.
  d->removeObject("never there");
  EXPECT_FALSE(d->hasPendingWrite());
  EXPECT_TRUE(d->synchronize());
  // synchronize found nothing to write and opened no file.
  EXPECT_EQ(faulting->faultsTriggered(), 0);
}

// A preferences path that names no regular file (a link to a device, a FIFO) or a file beyond
// the size limit is refused at once without reading it, logged once however often it is
// accessed, and never replaced; changes wait in memory.
TEST_F(UserDefaultsTest, AFileThatIsNoRegularFileOrTooLargeIsRefusedQuicklyAndLoggedOnce) {
  FileSystem::posix()->createDirectories(preferences(), nullptr);
  // A link to a device, which names no regular file.
  ASSERT_EQ(::symlink("/dev/zero", (preferences() + "/zero.plist").c_str()), 0);
  ASSERT_EQ(::mkfifo((preferences() + "/fifo.plist").c_str(), 0600), 0);
  // The data alone is kMaxPlistFileSize bytes, so the file with its plist framing is over the
  // limit.
  std::string large = *plistDataFromObject(Dictionary{{"big", Object::data(std::string(kMaxPlistFileSize, 'x'))}},
                                           PlistFormat::kBinary, nullptr);
  ASSERT_TRUE(FileSystem::posix()->writeFile(preferences() + "/large.plist", large, false, nullptr));
  // The errno expected for each case.
  const std::pair<const char*, int> cases[] = {{"zero", EINVAL}, {"fifo", EINVAL}, {"large", EFBIG}};
  for (const auto& [name, code] : cases) {
    SCOPED_TRACE(name);
    std::shared_ptr<UserDefaults> suite = UserDefaults::suite(name);
    SystemLogCapture log;
    // Three failed reads, yet only one log line: readFailureLogged_ suppresses repeats.
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(suite->objectForKey("anything"));
    EXPECT_TRUE(suite->setInteger(1, "kept"));
    EXPECT_EQ(suite->integerForKey("kept"), 1);
    Error error;
    EXPECT_FALSE(suite->synchronize(&error));
    EXPECT_EQ(error.domain(), kPOSIXErrorDomain);
    EXPECT_EQ(error.code(), code);
    // The delayed write fails on the same read and logs nothing more.
    advance(UserDefaults::kWriteDelay, suite);
    EXPECT_EQ(log.lines().size(), 1u);
  }
  // The oversized file was never replaced.
  EXPECT_EQ(FileSystem::posix()->readFile(preferences() + "/large.plist", nullptr), large);
  char target[64] = {};
  // The link is still in place and points at the device; 9 is the length of "/dev/zero".
  EXPECT_EQ(::readlink((preferences() + "/zero.plist").c_str(), target, sizeof target - 1), 9);
  EXPECT_STREQ(target, "/dev/zero");
}

}  // namespace
}  // namespace platform
