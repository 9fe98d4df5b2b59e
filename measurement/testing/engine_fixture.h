// The engine's test fixture: the platform environment of PlatformTest, then the engine side's
// start-up registrations, as the app's start-up runs them before main; a local HTTP server that
// the engine's hosts are mapped to; and helpers to start the engine, drive its queues on the
// manual clock and see which start-up steps it ran.
#ifndef MEASUREMENT_TESTING_ENGINE_FIXTURE_H_
#define MEASUREMENT_TESTING_ENGINE_FIXTURE_H_

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/http_server.h"
#include "tests/support/platform_fixture.h"

class APMMeasurement;

namespace vlx::test {

inline constexpr const char* kTestAppID = "1:1234567890:ios:0123456789abcdef";

class EngineTest : public PlatformTest {
 protected:
  EngineTest();
  ~EngineTest() override;

  // Creates the process's engine directly (collection on unless said otherwise) and runs its queues until
  // idle, so its components have started. Answers the engine (null when none was made).
  std::shared_ptr<APMMeasurement> startEngine(const std::string& appID = kTestAppID, bool collectionEnabled = true,
                                              bool collectionDeactivated = false);
  // Starts analytics the way the app does, through the front end (origin "vq": the public API
  // layer as starter), and runs the queues until idle: the engine exists, its components have
  // started and the calls held before start have run. Answers the engine.
  std::shared_ptr<APMMeasurement> startAnalytics(const platform::Dictionary& options = {},
                                                 const std::string& origin = "vq",
                                                 const std::string& appID = kTestAppID);
  std::shared_ptr<APMMeasurement> engine() const;
  // Starts (startEngine, startAnalytics, and fixtures that make the engine themselves through
  // seedFirstOpenIfAsked) as a later launch of an app whose first open was reported before: the
  // engine's database holds the first-open time "_fot", so no "_fi", "_fot", "_f" or "_e" is
  // written at start. For tests about other things; off by default, so first open stays visible.
  void setStartsWithFirstOpenDone(bool done) { startsWithFirstOpenDone_ = done; }
  // Puts "_fot" (set an hour before now) into the engine's database when the option is on and it
  // holds none yet. Called before the engine is made.
  void seedFirstOpenIfAsked();
  // Forgets the process's engine and the singletons that a new launch reads again (persisted
  // configuration, identity, consent state, front-end suite, user defaults), keeping every file:
  // the next startEngine is the next launch of the app. Runs the queues until idle first.
  void relaunch();
  // Lets the engine of this launch go, as a quitting app does: drops `engine` (the test's own
  // reference) and the process's, then runs the queues until the engine and its database
  // connection are gone (an answer of the network still on its way may hold them until it has
  // run), so that the next launch never meets the last one still writing or closing. False when
  // they are still alive after the safety bound.
  [[nodiscard]] bool letEngineGo(std::shared_ptr<APMMeasurement>& engine);

  // The start-up steps the engine ran since the fixture was made (or since clearSteps).
  std::vector<std::string> steps() const;
  void clearSteps();
  // Whether `step` was run.
  bool ranStep(const std::string& step) const;

  HttpServer& server() { return *server_; }

 private:
  std::unique_ptr<HttpServer> server_;
  std::unique_ptr<ScopedHostMap> hostMap_;
  struct StepLog {
    mutable std::mutex mutex;
    std::vector<std::string> steps;
  };
  std::shared_ptr<StepLog> stepLog_;
  bool startsWithFirstOpenDone_ = false;
};

}  // namespace vlx::test

#endif  // MEASUREMENT_TESTING_ENGINE_FIXTURE_H_
