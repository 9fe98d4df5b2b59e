// The application's life cycle, background tasks and windows.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/dispatch.h"
#include "platform/foundation/notification_center.h"
#include "platform/uikit/application.h"
#include "platform/uikit/view.h"
#include "tests/support/platform_fixture.h"

namespace platform {
namespace {

// The final return covers a value outside the three enumerators.
const char* stateName(UIApplicationState state) {
  switch (state) {
    case UIApplicationState::kActive:
      return "active";
    case UIApplicationState::kInactive:
      return "inactive";
    case UIApplicationState::kBackground:
      return "background";
  }
  return "?";
}

// Records every notification of `names` as "<name>@<state at the time>".
class NotificationRecorder {
 public:
  // Each name gets its own observer, all registered with this recorder as the last argument, so
  // the destructor's single removeObserver(this) drops them all. The state is read inside the
  // block, so each entry shows the state at posting time.
  explicit NotificationRecorder(std::vector<std::string> names) {
    for (const auto& name : names) {
      NotificationCenter::defaultCenter().addObserver(
          name, nullptr,
          [this](const Notification& n) {
            std::lock_guard<std::mutex> lock(mutex_);
            seen_.push_back(n.name + "@" + stateName(UIApplication::shared()->applicationState()));
            senders_.push_back(n.sender);
            userInfos_.push_back(n.userInfo);
            onMain_.push_back(isMainThread());
          },
          this);
    }
  }
  ~NotificationRecorder() { NotificationCenter::defaultCenter().removeObserver(this); }

  std::vector<std::string> take() {
    std::lock_guard<std::mutex> lock(mutex_);
    // exchange empties the log, so each take() returns only what was posted since the previous
    // call; senders, user infos and thread flags are never cleared.
    return std::exchange(seen_, {});
  }
  std::vector<const void*> senders() {
    std::lock_guard<std::mutex> lock(mutex_);
    return senders_;
  }
  std::vector<Dictionary> userInfos() {
    std::lock_guard<std::mutex> lock(mutex_);
    return userInfos_;
  }
  std::vector<bool> onMain() {
    std::lock_guard<std::mutex> lock(mutex_);
    return onMain_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> seen_;
  std::vector<const void*> senders_;
  std::vector<Dictionary> userInfos_;
  std::vector<bool> onMain_;
};

const std::vector<std::string> kLifecycleNames = {
    kUIApplicationDidFinishLaunchingNotification, kUIApplicationDidBecomeActiveNotification,
    kUIApplicationWillResignActiveNotification,   kUIApplicationWillEnterForegroundNotification,
    kUIApplicationDidEnterBackgroundNotification,
};

class UIApplicationLifecycleTest : public vlx::test::PlatformTest {
 protected:
  // The application is a process-wide singleton, so each test leaves it inactive and without a
  // delegate for the next one.
  ~UIApplicationLifecycleTest() override {
    UIApplication::shared()->setApplicationState(UIApplicationState::kInactive);
    UIApplication::shared()->setDelegate(nullptr);
  }
};

enum class Transition { kBecomeActive, kResignActive, kEnterBackground, kEnterForeground };

void run(Transition transition) {
  auto app = UIApplication::shared();
  switch (transition) {
    case Transition::kBecomeActive:
      return app->becomeActive();
    case Transition::kResignActive:
      return app->resignActive();
    case Transition::kEnterBackground:
      return app->enterBackground();
    case Transition::kEnterForeground:
      return app->enterForeground();
  }
}

TEST_F(UIApplicationLifecycleTest, EachTransitionPostsThePlatformsNotificationsAroundTheStateChange) {
  struct Case {
    const char* label;
    UIApplicationState from;
    Transition transition;
    std::vector<std::string> posted;
    UIApplicationState to;
  };
  const std::string active = kUIApplicationDidBecomeActiveNotification;
  const std::string resign = kUIApplicationWillResignActiveNotification;
  const std::string foreground = kUIApplicationWillEnterForegroundNotification;
  const std::string background = kUIApplicationDidEnterBackgroundNotification;
  // Each case sets the start state directly, runs one transition, and compares the posted names
  // with the state observers saw. For example, "return from background" posts
  // will-enter-foreground while still in the background, then did-become-active once active.
  const Case cases[] = {
      {"launch activation", UIApplicationState::kInactive, Transition::kBecomeActive, {active + "@active"},
       UIApplicationState::kActive},
      {"return from background", UIApplicationState::kBackground, Transition::kBecomeActive,
       {foreground + "@background", active + "@active"}, UIApplicationState::kActive},
      {"already active", UIApplicationState::kActive, Transition::kBecomeActive, {}, UIApplicationState::kActive},
      {"resign", UIApplicationState::kActive, Transition::kResignActive, {resign + "@active"},
       UIApplicationState::kInactive},
      {"resign while inactive", UIApplicationState::kInactive, Transition::kResignActive, {},
       UIApplicationState::kInactive},
      {"background from active", UIApplicationState::kActive, Transition::kEnterBackground,
       {resign + "@active", background + "@background"}, UIApplicationState::kBackground},
      {"background from inactive", UIApplicationState::kInactive, Transition::kEnterBackground,
       {background + "@background"}, UIApplicationState::kBackground},
      {"background twice", UIApplicationState::kBackground, Transition::kEnterBackground, {},
       UIApplicationState::kBackground},
      {"foreground", UIApplicationState::kBackground, Transition::kEnterForeground, {foreground + "@background"},
       UIApplicationState::kInactive},
      {"foreground while active", UIApplicationState::kActive, Transition::kEnterForeground, {},
       UIApplicationState::kActive},
  };
  auto app = UIApplication::shared();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // setApplicationState posts nothing, and the recorder is made afterwards and removed at the
    // end of each iteration, so it sees only what this transition posts.
    app->setApplicationState(c.from);
    NotificationRecorder recorder(kLifecycleNames);
    run(c.transition);
    EXPECT_EQ(recorder.take(), c.posted);
    EXPECT_EQ(app->applicationState(), c.to);
    // Every life-cycle notification has the application as its sender.
    for (const void* sender : recorder.senders()) EXPECT_EQ(sender, app.get());
  }
}

class LaunchDelegate : public UIApplicationDelegate {
 public:
  explicit LaunchDelegate(std::vector<std::string>* log) : log_(log) {}
  bool respondsToDidFinishLaunching() const override { return true; }
  bool didFinishLaunching(UIApplication&, const Dictionary& options) override {
    log_->push_back("delegate " + std::to_string(options.size()));
    return true;
  }

 private:
  std::vector<std::string>* log_;
};

TEST_F(UIApplicationLifecycleTest, LaunchRunsTheDelegateBeforeTheNotificationWhichCarriesTheOptions) {
  std::vector<std::string> log;
  auto app = UIApplication::shared();
  app->setDelegate(std::make_shared<LaunchDelegate>(&log));
  // One entry, so both the delegate and the notification log a size of 1.
  const Dictionary options = {{"UIApplicationLaunchOptionsURLKey", Object("myapp://start")}};
  const auto token = NotificationCenter::defaultCenter().addObserver(
      kUIApplicationDidFinishLaunchingNotification, nullptr,
      [&log](const Notification& n) { log.push_back("notification " + std::to_string(n.userInfo.size())); });
  app->finishLaunching(options);
  // Launching leaves the state unchanged; becomeActive moves it from the initial inactive to
  // active.
  app->becomeActive();
  NotificationCenter::defaultCenter().removeObserver(token);
  // The delegate entry comes first because finishLaunching calls the delegate before posting.
  EXPECT_EQ(log, (std::vector<std::string>{"delegate 1", "notification 1"}));
  EXPECT_EQ(app->applicationState(), UIApplicationState::kActive);
}

TEST_F(UIApplicationLifecycleTest, TransitionsCalledOffTheMainThreadRunOnTheMainQueue) {
  NotificationRecorder recorder(kLifecycleNames);
  // Both transitions are queued in order from the other thread, and join returns before the main
  // queue has run either.
  std::thread([] {
    UIApplication::shared()->becomeActive();
    UIApplication::shared()->enterBackground();
  }).join();
  // Nothing happened on the other thread: the transitions wait for the main queue.
  EXPECT_TRUE(recorder.take().empty());
  EXPECT_EQ(UIApplication::shared()->applicationState(), UIApplicationState::kInactive);
  // Draining the main queue runs them in order: inactive to active, then enterBackground resigns
  // active before moving to the background.
  runUntilIdle();
  EXPECT_EQ(recorder.take(), (std::vector<std::string>{
                                 std::string(kUIApplicationDidBecomeActiveNotification) + "@active",
                                 std::string(kUIApplicationWillResignActiveNotification) + "@active",
                                 std::string(kUIApplicationDidEnterBackgroundNotification) + "@background",
                             }));
  for (bool onMain : recorder.onMain()) EXPECT_TRUE(onMain);
}

// ---- Background tasks ----

size_t countLines(const SystemLogCapture& capture, const std::string& text) {
  size_t n = 0;
  // Each line counts once, however often it contains the text.
  for (const auto& line : capture.lines()) n += line.find(text) != std::string::npos;
  return n;
}

constexpr const char* kEndComplaint = "Can't end BackgroundTask";
constexpr const char* kLeftRunning = "was not ended by its expiration handler";

TEST_F(UIApplicationLifecycleTest, BackgroundTasksEndOnceAndInvalidOrEndedOnesAreRefused) {
  auto app = UIApplication::shared();
  SystemLogCapture log;
  const auto first = app->beginBackgroundTask("upload", [] { ADD_FAILURE() << "an ended task expired"; });
  // An empty name and a null handler are accepted; at expiry the null handler is skipped and the
  // platform then ends the task.
  const auto second = app->beginBackgroundTask("", nullptr);
  EXPECT_NE(first, kUIBackgroundTaskInvalid);
  EXPECT_NE(second, kUIBackgroundTaskInvalid);
  EXPECT_NE(first, second);
  ASSERT_EQ(app->backgroundTasks().size(), 2u);
  EXPECT_EQ(app->backgroundTasks()[0].identifier, first);
  EXPECT_EQ(app->backgroundTasks()[0].name, "upload");

  app->endBackgroundTask(first);
  EXPECT_EQ(countLines(log, kEndComplaint), 0u);
  // The second end of the same task and the invalid identifier each log one complaint and change
  // nothing.
  app->endBackgroundTask(first);
  app->endBackgroundTask(kUIBackgroundTaskInvalid);
  EXPECT_EQ(countLines(log, kEndComplaint), 2u);
  ASSERT_EQ(app->backgroundTasks().size(), 1u);
  EXPECT_EQ(app->backgroundTasks()[0].identifier, second);

  // The ended task's handler never runs; a task without a handler is ended by the platform.
  app->expireBackgroundTasks();
  EXPECT_TRUE(app->backgroundTasks().empty());
  // The single line is for the second task, which had no handler.
  EXPECT_EQ(countLines(log, kLeftRunning), 1u);
}

TEST_F(UIApplicationLifecycleTest, ExpirationHandlersRunOnceOnTheMainThreadOldestFirst) {
  auto app = UIApplication::shared();
  SystemLogCapture log;
  std::vector<std::string> ran;
  UIBackgroundTaskIdentifier polite = kUIBackgroundTaskInvalid;
  // The handler reads polite by reference when it runs at expiry, which is after this assignment.
  polite = app->beginBackgroundTask("polite", [&] {
    ran.push_back(std::string("polite") + (isMainThread() ? " main" : " other"));
    app->endBackgroundTask(polite);
  });
  // This handler never ends its task, so the platform ends it and logs one line.
  app->beginBackgroundTask("careless", [&] { ran.push_back("careless"); });

  // The time runs out as seen from another thread: the handlers run on the main queue.
  std::thread([&] { app->expireBackgroundTasks(); }).join();
  EXPECT_TRUE(ran.empty());
  runUntilIdle();
  // polite was begun first, so its smaller identifier comes first in the map and its handler runs
  // first.
  EXPECT_EQ(ran, (std::vector<std::string>{"polite main", "careless"}));
  EXPECT_TRUE(app->backgroundTasks().empty());
  // polite ended its own task while it was still live, so that end call logs no complaint.
  EXPECT_EQ(countLines(log, kEndComplaint), 0u);
  EXPECT_EQ(countLines(log, kLeftRunning), 1u);

  // With no live tasks left, a second expiry runs no handler.
  app->expireBackgroundTasks();
  EXPECT_EQ(ran.size(), 2u);
}

TEST_F(UIApplicationLifecycleTest, EachTaskEndsExactlyOnceWhenEndsRaceTheExpiration) {
  auto app = UIApplication::shared();
  SystemLogCapture log;
  constexpr int kTasks = 200;
  std::atomic<int> handlersRun{0};
  std::vector<UIBackgroundTaskIdentifier> ids(kTasks);
  for (int i = 0; i < kTasks; ++i) {
    // ids[i] is read by reference when the handler runs, after the loop has filled it.
    ids[i] = app->beginBackgroundTask("task", [&, i] {
      ++handlersRun;
      app->endBackgroundTask(ids[i]);
    });
  }
  EXPECT_EQ(std::set<UIBackgroundTaskIdentifier>(ids.begin(), ids.end()).size(), static_cast<size_t>(kTasks));

  std::thread ender([&] {
    for (auto id : ids) app->endBackgroundTask(id);
  });
  // Each task is ended by whichever call reaches it first, the ender thread or its own handler,
  // and the other call is refused. A handler runs only if its task was live when the expiry took
  // the handler out, so every handler run pairs with exactly one refused end.
  app->expireBackgroundTasks();  // on the main thread, while the other thread ends tasks
  ender.join();

  // Every task was ended once: every end call beyond the first of its task was refused.
  EXPECT_TRUE(app->backgroundTasks().empty());
  // Every handler ends its task (or finds it ended), so the platform never ends one itself.
  EXPECT_EQ(countLines(log, kLeftRunning), 0u);
  EXPECT_EQ(countLines(log, kEndComplaint), static_cast<size_t>(handlersRun.load()));
}

// ---- Windows ----

TEST_F(UIApplicationLifecycleTest, OneWindowIsKeyAndObserversOfTheResignationSeeTheNewOne) {
  auto app = UIApplication::shared();
  auto main = std::make_shared<UIWindow>();
  auto alert = std::make_shared<UIWindow>();
  std::vector<std::string> seen;
  auto name = [&](const void* w) { return w == main.get() ? "main" : w == alert.get() ? "alert" : "?"; };
  auto keyName = [&] { return std::string(name(app->keyWindow().get())); };
  auto& center = NotificationCenter::defaultCenter();
  // The resign observer reads keyWindow() during the notification, which shows the new key window
  // is already key when the old one resigns.
  const auto t1 = center.addObserver(kUIWindowDidResignKeyNotification, nullptr, [&](const Notification& n) {
    seen.push_back(std::string("resign ") + name(n.sender) + ", key " + keyName());
  });
  const auto t2 = center.addObserver(kUIWindowDidBecomeKeyNotification, nullptr, [&](const Notification& n) {
    seen.push_back(std::string("become ") + name(n.sender));
  });

  main->makeKeyAndVisible();
  alert->makeKeyAndVisible();
  EXPECT_FALSE(main->isKeyWindow());
  EXPECT_EQ(app->keyWindow(), alert);
  alert->setHidden(true);  // the key goes back to the window shown before
  EXPECT_EQ(app->keyWindow(), main);
  center.removeObserver(t1);
  center.removeObserver(t2);
  EXPECT_EQ(seen, (std::vector<std::string>{"become main", "resign main, key alert", "become alert",
                                            "resign alert, key main", "become main"}));
  // The hidden alert is still listed, and the list keeps the order in which the windows were first
  // shown.
  EXPECT_EQ(app->windows(), (std::vector<std::shared_ptr<UIWindow>>{main, alert}));

  alert.reset();  // the application does not keep windows alive
  // The test held the alert's only owning reference, so its weak entry expired and windows() skips
  // it.
  EXPECT_EQ(app->windows(), (std::vector<std::shared_ptr<UIWindow>>{main}));
}

}  // namespace
}  // namespace platform
