// End to end: events logged through the front end are bundled, uploaded and decoded by libprotobuf
// on the server's side; a server that fails for a while still gets every event exactly once; a
// process killed in the middle of an upload loses nothing on relaunch.
//
// The first two need the bundle builder. While the engine still has its stand-in (which reports
// the step "bundleRawEvents"), they skip with a message that says so.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <map>

#include "measurement/api/APMAnalytics.h"
#include "measurement/api/VLXAnalytics.h"
#include "measurement/engine/APMUploadTestSupport.h"
#include "platform/foundation/process_info.h"
#include "platform/uikit/application.h"
#include "tests/support/child_process.h"
#include "tests/support/http_server.h"

extern char** environ;

namespace apm_upload_test {
namespace {

using vlx::test::HttpRequest;
using vlx::test::HttpResponse;

constexpr const char* kBundlerMissing = "the bundle builder is not built yet: bundling is still the stand-in";

class EndToEndTest : public UploadTest {
 protected:
  void startUploadEngine() override {
    engine_ = startAnalytics();
    ASSERT_TRUE(engine_ && engine_->database());
    onWorker([this] { ASSERT_TRUE(engine_->database()->updateRemoteConfigSuccessfulTimestamp(platform::now(), nullptr)); });
  }

  struct Logged {
    std::string name;
    int64_t level;
  };
  // Logs `count` events through the front end, each with its own "level".
  std::vector<Logged> logEvents(int count, int64_t firstLevel = 0) {
    std::vector<Logged> logged;
    for (int i = 0; i < count; ++i) {
      Logged event{i % 2 ? "level_up" : "post_score", firstLevel + i};
      APMAnalytics::logEventWithName(event.name, {{"level", platform::Object::integer(event.level)},
                                                  {"character", platform::Object("mage")}});
      logged.push_back(event);
    }
    EXPECT_TRUE(runUntilIdle());
    return logged;
  }
  // The app's events of successful batches (requests from index `fromRequest` on), by level.
  std::multimap<int64_t, std::string> deliveredEvents(size_t fromRequest = 0) {
    std::multimap<int64_t, std::string> delivered;
    const auto requests = server().requests();
    for (size_t i = fromRequest; i < requests.size(); ++i) {
      if (requests[i].path != "/a") continue;
      apmpb::MeasurementBatch batch;
      EXPECT_TRUE(batch.ParseFromString(requests[i].body));
      for (const auto& bundle : batch.bundles()) {
        EXPECT_EQ(bundle.kvq_app_id(), vlx::test::kTestAppID);
        for (const auto& event : bundle.events()) {
          std::optional<int64_t> level;
          std::string character;
          for (const auto& param : event.params()) {
            if (param.name() == "level") level = param.int_value();
            if (param.name() == "character") character = param.string_value();
          }
          if (!level) continue;  // the engine's own events
          EXPECT_EQ(character, "mage");
          delivered.emplace(*level, event.name());
        }
      }
    }
    return delivered;
  }
  static std::multimap<int64_t, std::string> asMap(const std::vector<Logged>& logged) {
    std::multimap<int64_t, std::string> map;
    for (const auto& event : logged) map.emplace(event.level, event.name);
    return map;
  }
  bool rawEventsEmpty() {
    bool empty = false;
    onWorker([&] { empty = engine_->database()->isRawEventsTableEmpty(nullptr).value_or(false); });
    return empty;
  }
  // Waits while a request of the engine is in flight, through the passes its answers start.
  void settle() {
    for (int i = 0; i < 1000; ++i) {
      ASSERT_TRUE(runUntilIdle());
      // Read before the flag: an answer that lands in between is already counted.
      const size_t before = answers_.count();
      if (!engine_->isNetworkRequestPending()) return;
      ASSERT_TRUE(answers_.waitFor(before + 1));
    }
    FAIL() << "requests keep following each other";
  }
  // Fires upload alarms, each followed by its requests, until nothing is scheduled (at most
  // `limit` alarms).
  void uploadUntilIdle(int limit = 50) {
    for (int i = 0; i < limit && alarmTime(); ++i) {
      ASSERT_TRUE(fastForwardBy(std::max(0.0, *alarmTime() - platform::now())));
      settle();
      if (ranStep("bundleRawEvents")) return;
    }
  }
};

TEST_F(EndToEndTest, EventsLoggedThroughTheFrontEndReachTheServerAsLoggedAndLeaveNothingQueued) {
  server().setDefaultResponse(HttpResponse::withStatus(204));
  const auto logged = logEvents(25);
  uploadUntilIdle();
  if (ranStep("bundleRawEvents")) GTEST_SKIP() << kBundlerMissing;
  EXPECT_EQ(deliveredEvents(), asMap(logged));
  EXPECT_TRUE(queued().empty());
  EXPECT_TRUE(rawEventsEmpty());
  EXPECT_FALSE(alarmTime());
}

TEST_F(EndToEndTest, AServerThatAnswers500ForAWhileReceivesEveryEventExactlyOnceAfterItRecovers) {
  std::atomic<int> failuresLeft{3};
  std::atomic<size_t> firstSuccess{SIZE_MAX};
  std::atomic<size_t> seen{0};
  server().setHandler([&](const HttpRequest& request) {
    const size_t index = seen.fetch_add(1);
    if (request.path != "/a") return HttpResponse::withStatus(304);
    if (failuresLeft.fetch_sub(1) > 0) return HttpResponse::withStatus(500);
    size_t expected = SIZE_MAX;
    firstSuccess.compare_exchange_strong(expected, index);
    return HttpResponse::withStatus(200);
  });
  auto logged = logEvents(10);
  uploadUntilIdle(2);  // two failures
  if (ranStep("bundleRawEvents")) GTEST_SKIP() << kBundlerMissing;
  // More events while the server is down.
  const auto more = logEvents(10, 100);
  logged.insert(logged.end(), more.begin(), more.end());
  uploadUntilIdle();
  ASSERT_NE(firstSuccess.load(), SIZE_MAX);
  EXPECT_EQ(deliveredEvents(firstSuccess.load()), asMap(logged));
  EXPECT_TRUE(queued().empty());
  EXPECT_TRUE(rawEventsEmpty());
}

// With collection off nothing leaves the device: not the answer of an upload that was in flight
// when collection went off (which would re-arm the alarm), not resigning active, not a
// reachability change, not becoming active with an old configuration. The data waits and goes
// once collection is on again.
TEST_F(EndToEndTest, WithCollectionOffNoTriggerUploadsOrFetchesAndTheDataGoesOnceItIsOnAgain) {
  std::mutex mutex;
  std::condition_variable released;
  bool release = false;
  std::atomic<int> status{500};
  server().setHandler([&](const HttpRequest& request) {
    if (request.path != "/a") return HttpResponse::withStatus(304);
    // The first upload waits until collection is off.
    std::unique_lock<std::mutex> lock(mutex);
    released.wait_for(lock, std::chrono::seconds(30), [&] { return release; });
    return HttpResponse::withStatus(status.load());
  });
  const auto logged = logEvents(1, 7);
  const size_t answered = answers_.count();
  uploadNow();
  ASSERT_TRUE(engine_->isNetworkRequestPending());
  VLXAnalytics::setAnalyticsCollectionEnabled(false);
  ASSERT_TRUE(runUntilIdle());
  ASSERT_FALSE(engine_->enabled());
  {
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
  }
  released.notify_all();
  await(answered + 1);
  ASSERT_EQ(server().requestCount(), 1u);
  EXPECT_FALSE(alarmTime());

  // Every other trigger, with an old configuration that becoming active would fetch again.
  status = 200;
  setSettings({{"measurement.upload.blacklist_internal", platform::Object("1")}});
  onWorker([this] {
    ASSERT_TRUE(engine_->database()->updateRemoteConfigSuccessfulTimestamp(platform::now() - 700000, nullptr));
  });
  const auto application = platform::UIApplication::shared();
  application->becomeActive();
  application->resignActive();
  engine_->reachabilityDidChange();
  ASSERT_TRUE(runUntilIdle());
  EXPECT_FALSE(alarmTime());
  ASSERT_TRUE(fastForwardBy(3 * 86400));
  application->becomeActive();
  application->resignActive();
  ASSERT_TRUE(runUntilIdle());
  EXPECT_EQ(server().requestCount(), 1u);
  EXPECT_TRUE(requestsTo("/config/app/").empty());
  EXPECT_FALSE(alarmTime());
  EXPECT_FALSE(queued().empty());

  // On again: what was stored goes.
  // The retry step after the failure is long past: the upload goes at once.
  VLXAnalytics::setAnalyticsCollectionEnabled(true);
  settle();
  uploadUntilIdle();
  EXPECT_EQ(deliveredEvents(1), asMap(logged));
  EXPECT_TRUE(queued().empty());
}

// ---------------------------------------------------------------------------------------------
// A process killed during an upload

constexpr const char* kKillContainerVariable = "VLX_UPLOAD_KILL_CONTAINER";
constexpr const char* kKillHostMapVariable = "VLX_UPLOAD_KILL_HOST_MAP";
constexpr const char* kPidFile = "upload-child.pid";

class UploadKillTest : public UploadTest {
 protected:
  UploadKillTest() { startInSetUp_ = false; }
};

// Run only as the child of the test below (in a process of its own): queues three bundles in the
// given container and uploads them to the given server, which kills this process when the request
// arrives.
TEST_F(UploadKillTest, DISABLED_ChildUploadsUntilKilled) {
  const char* container = std::getenv(kKillContainerVariable);
  const char* hostMap = std::getenv(kKillHostMapVariable);
  if (!container || !hostMap) GTEST_SKIP() << "runs only as the child of the kill test";
  env().setEnvironmentValue("APP_CONTAINER", container);
  env().setEnvironmentValue(kQPLNetworkHostMapVariable, hostMap);
  env().relaunch();
  ASSERT_NO_FATAL_FAILURE(startUploadEngine());
  for (const char* name : {"k1", "k2", "k3"}) queue({name});
  std::ofstream(std::string(container) + "/" + kPidFile) << getpid();
  schedule();
  fireAlarmAndAwait();
  // Not killed: the parent sees exit code 3.
  _exit(3);
}

TEST_F(UploadKillTest, AProcessKilledDuringAnUploadLosesNothingOnRelaunch) {
  const std::string container = env().containerDirectory();
  const std::string pidPath = container + "/" + kPidFile;
  std::atomic<bool> killing{true};
  server().setHandler([&](const HttpRequest& request) {
    if (request.path == "/a" && killing.exchange(false)) {
      std::ifstream file(pidPath);
      pid_t pid = 0;
      if (file >> pid && pid > 0) kill(pid, SIGKILL);
      return HttpResponse::withStatus(200);
    }
    return HttpResponse::withStatus(request.path == "/a" ? 200 : 304);
  });
  const std::string hostMap =
      platform::ProcessInfo::shared().environmentValue(kQPLNetworkHostMapVariable).value_or("");
  // Everything the child's exec needs is made before the fork: between fork and exec the child
  // may only make async-signal-safe calls (an allocator lock another thread held at the fork
  // stays held in the child for ever).
  std::vector<std::string> variables;
  for (char** entry = environ; *entry; ++entry) variables.emplace_back(*entry);
  variables.push_back(std::string(kKillContainerVariable) + "=" + container);
  variables.push_back(std::string(kKillHostMapVariable) + "=" + hostMap);
  std::vector<char*> envp;
  for (auto& variable : variables) envp.push_back(variable.data());
  envp.push_back(nullptr);
  std::string program = "/proc/self/exe";
  std::string filter = "--gtest_filter=UploadKillTest.DISABLED_ChildUploadsUntilKilled";
  std::string disabled = "--gtest_also_run_disabled_tests";
  char* argv[] = {program.data(), filter.data(), disabled.data(), nullptr};
  const vlx::test::ChildProcessResult result = vlx::test::runInChildProcess(
      [&] {
        execve(argv[0], argv, envp.data());
        _exit(127);
      },
      60);
  ASSERT_TRUE(result.started) << result.error;
  ASSERT_FALSE(result.timedOut) << result.standardOutput << result.standardError;
  ASSERT_TRUE(result.signaled) << "exit " << result.exitCode << "\n" << result.standardOutput << result.standardError;
  ASSERT_EQ(result.signal, SIGKILL);
  ASSERT_EQ(server().requestCount(), 1u);

  // The next launch finds the bundles queued and the attempt counted as failed.
  ASSERT_NO_FATAL_FAILURE(startUploadEngine());
  EXPECT_EQ(queued(), (std::vector<std::pair<std::string, int32_t>>{{"k1", 0}, {"k2", 0}, {"k3", 0}}));
  const double failedAt = persisted()->lastFailedUploadTimestamp();
  EXPECT_GT(failedAt, 0);
  schedule();
  ASSERT_EQ(alarmTime(), failedAt + 1800);
  fireAlarmAndAwait();
  const auto batches = uploads();
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(eventNames(batches[1]), (std::vector<std::vector<std::string>>{{"k1"}, {"k2"}, {"k3"}}));
  EXPECT_TRUE(queued().empty());
}

}  // namespace
}  // namespace apm_upload_test
