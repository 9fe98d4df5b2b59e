/*
 * Exercises the shared installations object the way a caller would. Completions run on the main
 * queue, which the tests pump until the completion has run. An observer counts the change
 * notifications for each test. Faults are injected through FaultingFileSystem and through a switch
 * that makes secure random bytes fail. The ID's encoding and the stored plist are checked with
 * Python's base64 and plistlib, so the checks do not depend on the library's own code.
 */
#include "platform/core/VLXInstallations.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>

#include "platform/foundation/file_system.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/plist.h"
#include "platform/security/secure_random.h"
#include "tests/support/platform_fixture.h"
#include "tests/support/temp_files.h"

namespace {

// The longest wait for a completion, in seconds.
constexpr double kWait = 30;

// Records what one request's completion saw: how many times it ran, whether it ran before the
// request returned, and the ID or error.
struct IDResult {
  int calls = 0;
  bool calledInsideTheCall = false;
  std::optional<std::string> id;
  std::optional<platform::Error> error;
};

class VLXInstallationsTest : public vlx::test::PlatformTest {
 protected:
  // A null sender observes the notification from any sender, so every change posted during the
  // test is counted.
  VLXInstallationsTest() {
    observer_ = platform::NotificationCenter::defaultCenter().addObserver(
        kVLXInstallationIDDidChangeNotification, nullptr, [this](const platform::Notification&) { ++changes_; });
  }
  // Removed here so that later tests do not raise the counter of a fixture that is already gone.
  ~VLXInstallationsTest() override { platform::NotificationCenter::defaultCenter().removeObserver(observer_); }

  // Asks the shared object for the ID with a completion on the main queue and pumps the main
  // queue until the completion ran; then pumps what else is there, so a second call would show.
  IDResult fetchID() {
    // Held by shared_ptr and captured by value, so a late extra call still writes to a live
    // object.
    auto result = std::make_shared<IDResult>();
    bool inside = true;
    VLXInstallations::installations()->installationIDWithCompletion(
        [result, &inside](std::optional<std::string> id, std::optional<platform::Error> error) {
          ++result->calls;
          result->calledInsideTheCall = result->calledInsideTheCall || inside;
          result->id = std::move(id);
          result->error = std::move(error);
        });
    // Cleared only after the request returns. A completion that ran inside the call would have
    // seen `inside` still true.
    inside = false;
    EXPECT_TRUE(platform::runMainUntil([&] { return result->calls > 0; }, kWait));
    // Pumps whatever else is queued, so a second call of the completion would show up in `calls`.
    platform::drainMain();
    return *result;
  }

  std::optional<platform::Error> deleteInstallation() {
    bool done = false;
    std::optional<platform::Error> failure;
    VLXInstallations::installations()->deleteInstallation([&](std::optional<platform::Error> error) {
      failure = std::move(error);
      done = true;
    });
    EXPECT_TRUE(platform::runMainUntil([&] { return done; }, kWait));
    return failure;
  }

  std::atomic<int> changes_{0};
  platform::NotificationCenter::Token observer_;
};

TEST_F(VLXInstallationsTest, CompletionRunsOnceAndNeverInsideTheCall) {
  // Round 0 makes and stores a new ID, and round 1 returns the cached one. Both must still
  // complete later and exactly once.
  for (int round = 0; round < 2; ++round) {  // a new ID, then the known one
    SCOPED_TRACE(round);
    IDResult result = fetchID();
    EXPECT_EQ(result.calls, 1);
    EXPECT_FALSE(result.calledInsideTheCall);
    ASSERT_TRUE(result.id);
    EXPECT_FALSE(result.error);
  }
}

TEST_F(VLXInstallationsTest, CompletionRunsOnTheGivenQueue) {
  auto queue = platform::DispatchQueue::serial("test.completion");
  std::atomic<bool> onQueue{false};
  platform::Semaphore done;
  // A semaphore is used because the completion runs on `queue` rather than on the main queue, so
  // pumping the main queue would not help.
  VLXInstallations::installations()->installationIDWithCompletion(
      [&](std::optional<std::string> id, std::optional<platform::Error>) {
        onQueue = queue->isCurrent() && id.has_value();
        done.signal();
      },
      queue);
  ASSERT_TRUE(done.wait(kWait));
  EXPECT_TRUE(onQueue.load());
}

TEST_F(VLXInstallationsTest, IDHasTheInstallationIDFormat) {
  IDResult result = fetchID();
  ASSERT_TRUE(result.id);
  const std::string& id = *result.id;
  EXPECT_EQ(id.size(), 22u);
  EXPECT_TRUE(VLXInstallations::isValidInstallationID(id)) << id;
  // Decoded by an independent Base64 implementation: 16 bytes whose first 4 bits are 0111.
  std::string decoded = vlx::test::pythonOutput(
      "import base64,sys; b=base64.urlsafe_b64decode(sys.argv[1]+'=='); print(len(b), b[0]>>4)", {id});
  EXPECT_EQ(decoded, "16 7\n");
  // The stored file, read by an independent plist reader, holds the ID.
  std::string stored = vlx::test::pythonOutput(
      "import plistlib,sys; print(plistlib.load(open(sys.argv[1],'rb'))['installationID'])",
      {VLXInstallations::storePath()});
  EXPECT_EQ(stored, id + "\n");
  // storePath() must lie under the current container's Application Support folder.
  EXPECT_EQ(VLXInstallations::storePath().rfind(env().containerDirectory() + "/Library/Application Support/", 0), 0u);
}

TEST_F(VLXInstallationsTest, NewIDsAreValidAndDistinct) {
  std::set<std::string> ids;
  std::set<char> firstCharacters;
  // With 200 IDs, missing any one of the four possible first characters is very unlikely.
  for (int i = 0; i < 200; ++i) {
    std::optional<std::string> id = VLXInstallations::makeInstallationID(nullptr);
    ASSERT_TRUE(id);
    ASSERT_TRUE(VLXInstallations::isValidInstallationID(*id)) << *id;
    ids.insert(*id);
    firstCharacters.insert((*id)[0]);
  }
  EXPECT_EQ(ids.size(), 200u);
  EXPECT_EQ(firstCharacters, (std::set<char>{'c', 'd', 'e', 'f'}));
  // Each case is rejected for one reason: empty, too short, 'a' as the first character, a '+'
  // inside, or too long.
  for (const char* bad : {"", "cAAAAAAAAAAAAAAAAAAAA", "aAAAAAAAAAAAAAAAAAAAAA", "cAAAAAAAAAAAAAAAAAAA+A",
                          "cAAAAAAAAAAAAAAAAAAAAAA"}) {
    EXPECT_FALSE(VLXInstallations::isValidInstallationID(bad)) << bad;
  }
}

TEST_F(VLXInstallationsTest, SameIDAfterRelaunchNewIDInNewContainer) {
  IDResult first = fetchID();
  ASSERT_TRUE(first.id);
  // After a relaunch, the ID comes from the stored file and must match. A new container means a
  // new storePath(), so a new ID is made.
  env().relaunch();
  IDResult relaunched = fetchID();
  EXPECT_EQ(relaunched.id, first.id);

  env().useNewContainer();
  IDResult reinstalled = fetchID();
  ASSERT_TRUE(reinstalled.id);
  EXPECT_NE(reinstalled.id, first.id);
}

TEST_F(VLXInstallationsTest, ChangeNotificationOnNewAndDeletedIDs) {
  IDResult first = fetchID();
  ASSERT_TRUE(first.id);
  // The first ID stored in a container counts as a change.
  EXPECT_EQ(changes_.load(), 1);  // the first ID of this container
  fetchID();
  EXPECT_EQ(changes_.load(), 1);  // the same ID: no change

  EXPECT_FALSE(deleteInstallation());
  EXPECT_EQ(changes_.load(), 2);
  EXPECT_FALSE(platform::FileSystem::current().exists(VLXInstallations::storePath()));
  IDResult second = fetchID();
  ASSERT_TRUE(second.id);
  EXPECT_NE(second.id, first.id);
  EXPECT_EQ(changes_.load(), 3);

  EXPECT_FALSE(deleteInstallation());
  EXPECT_EQ(changes_.load(), 4);
  // Deleting when nothing is stored is no change and no error.
  EXPECT_FALSE(deleteInstallation());
  EXPECT_EQ(changes_.load(), 4);
}

TEST_F(VLXInstallationsTest, FailedStoreReportsErrorAndWritesNothing) {
  auto faulty = std::make_shared<platform::FaultingFileSystem>();
  // Failing the rename with ENOSPC makes the atomic plist write fail at its final step.
  faulty->addFault(platform::FaultingFileSystem::Operation::kRename, ENOSPC, "installation.plist");
  platform::FileSystem::install(faulty);

  IDResult failed = fetchID();
  EXPECT_EQ(failed.calls, 1);
  EXPECT_FALSE(failed.id);
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.error->domain(), kVLXInstallationsErrorDomain);
  EXPECT_EQ(failed.error->code(), kVLXInstallationsErrorCodeStoreWrite);
  EXPECT_EQ(changes_.load(), 0);
  // Nothing half written: no store file and no temporary file beside it.
  std::string folder = platform::parentPath(VLXInstallations::storePath());
  // Lists the folder through the plain POSIX file system, which bypasses the installed faults, so
  // any leftover file would be seen.
  auto entries = platform::FileSystem::posix()->contentsOfDirectory(folder, nullptr);
  EXPECT_TRUE(!entries || entries->empty());

  // The next request tries again.
  faulty->clearFaults();
  IDResult stored = fetchID();
  ASSERT_TRUE(stored.id);
  EXPECT_TRUE(VLXInstallations::isValidInstallationID(*stored.id));
  EXPECT_EQ(changes_.load(), 1);
}

TEST_F(VLXInstallationsTest, NoRandomBytesReportsError) {
  // Turned off right after the request so later tests get random bytes again. The failure must be
  // reported before anything is written.
  platform::setSecureRandomFailureForTesting(true);
  IDResult failed = fetchID();
  platform::setSecureRandomFailureForTesting(false);
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.error->code(), kVLXInstallationsErrorCodeRandom);
  EXPECT_FALSE(failed.id);
  EXPECT_FALSE(platform::FileSystem::current().exists(VLXInstallations::storePath()));
}

TEST_F(VLXInstallationsTest, UnreadableStoreIsKeptAndReported) {
  IDResult first = fetchID();
  ASSERT_TRUE(first.id);
  // The relaunch empties the cache, so the next request has to read the file and meets the EIO
  // fault. EIO is a POSIX error other than ENOENT, which gives StoreRead and leaves the file
  // alone.
  env().relaunch();
  auto faulty = std::make_shared<platform::FaultingFileSystem>();
  faulty->addFault(platform::FaultingFileSystem::Operation::kRead, EIO, "installation.plist");
  platform::FileSystem::install(faulty);
  IDResult failed = fetchID();
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.error->code(), kVLXInstallationsErrorCodeStoreRead);
  faulty->clearFaults();
  EXPECT_EQ(fetchID().id, first.id);  // the stored ID was not replaced
}

TEST_F(VLXInstallationsTest, CorruptStoreIsReplacedByANewID) {
  const std::string path = VLXInstallations::storePath();
  ASSERT_TRUE(platform::FileSystem::current().createDirectories(platform::parentPath(path), nullptr));
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The first case fails to parse as a plist. The second parses but holds an ID that fails
  // isValidInstallationID. Both cases must be replaced and logged.
  const std::vector<Case> cases = {
      {"not a plist", "garbage"},
      {"invalid ID", *platform::plistDataFromObject(platform::Object(platform::Dictionary{{"installationID", platform::Object("short")}}),
                                                    platform::PlistFormat::kXML, nullptr)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(platform::FileSystem::current().writeFile(path, c.bytes, true, nullptr));
    // A relaunch is needed so the corrupt file is read instead of a cached ID being returned.
    env().relaunch();
    IDResult result = fetchID();
    ASSERT_TRUE(result.id);
    EXPECT_TRUE(VLXInstallations::isValidInstallationID(*result.id));
    std::optional<platform::Object> stored = platform::readPlistFile(path, nullptr);
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored->get("installationID"), platform::Object(*result.id));
    // Both the parse failure and the invalid ID are logged with the same message code.
    EXPECT_TRUE(env().systemLogContains("[VLXInstallations][I-FIS002001]"));
  }
}

}  // namespace
