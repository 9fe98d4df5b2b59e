#include "app/AppHost.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "base/runtime_hooks.h"
#include "conversion/ODCRegistration.h"
#include "measurement/api/APMAnalytics.h"
#include "measurement/api/APMStartupRegistrations.h"
#include "platform/adservices/advertising.h"
#include "platform/core/VLXCoreRegistration.h"
#include "platform/core/deployment.h"
#include "platform/foundation/class_registry.h"
#include "platform/foundation/process_info.h"
#include "platform/uikit/device.h"
#include "platform/uikit/view_controller.h"
#include "platform/utilities/QPLNetwork.h"
#include "plugins/PluginsRegistration.h"

// ---- before main ----

void AppRegisterClasses() {
  platform::ClassInfo info;
  info.name = kAppDelegateClassName;
  info.factory = [] { return std::make_shared<AppDelegate>(); };
  info.protocols = {"UIApplicationDelegate"};
  platform::ClassRegistry::shared().registerClass(std::move(info));
}

void AppRunStartupRegistrations() {
  platform::registerUIKitClasses();
  platform::registerUIDeviceClass();
  platform::registerAdServicesClasses();
  registerPlatformCoreClasses();
  APMRunStartupRegistrations();
  base::RegisterBaseLibrary();
  ODCRegisterConversionClasses();
  AppRegisterClasses();
  PluginsRegisterClasses();
}

std::string AppHostMapForEndpoint(const std::string& endpoint) {
  namespace d = platform::deployment;
  const char* const hosts[] = {d::kAnalyticsHost,     d::kAnalyticsTrackingAuthorizedHost, d::kAdServicesHost,
                               d::kConversionPSMHost, d::kOnDeviceMeasurementHost,         d::kSearchAdsAttributionHost,
                               d::kDynamicLinksHost};
  std::string map;
  for (const char* host : hosts) {
    if (!map.empty()) map += ",";
    map += std::string(d::kDeploymentScheme) + "://" + host + "=" + endpoint;
  }
  return map;
}

// ---- the host ----

std::shared_ptr<AppHost> AppHost::launch(LineWriter bridgeOutput, LineWriter errors,
                                         const platform::Dictionary& launchOptions) {
  auto host = std::shared_ptr<AppHost>(new AppHost(errors));
  // The platform's application main: the delegate is made from its class name.
  const auto info = platform::ClassRegistry::shared().classNamed(kAppDelegateClassName);
  host->delegate_ = info && info->factory ? std::dynamic_pointer_cast<AppDelegate>(info->factory()) : nullptr;
  if (!host->delegate_) host->delegate_ = std::make_shared<AppDelegate>();
  const auto application = platform::UIApplication::shared();
  application->setDelegate(host->delegate_);
  application->finishLaunching(launchOptions);

  host->bridge_ = CAPBridge::create(std::move(bridgeOutput), errors);
  host->bridge_->setViewController(std::make_shared<platform::UIViewController>("CAPBridgeViewController"));
  for (const auto& name : PluginsClassNames()) {
    if (const auto plugin = PluginsMake(name)) host->bridge_->registerPlugin(plugin);
  }
  std::weak_ptr<AppHost> weak = host;
  host->bridge_->setCommandHandler([weak](const CAPBridgeCommand& command) {
    if (const auto self = weak.lock()) self->handleCommand(command);
  });
  host->bridge_->sendHandshake();
  return host;
}

void AppHost::handleLine(std::string_view line) { bridge_->handleLine(line); }

void AppHost::error(const std::string& line) const {
  if (errors_) errors_(line);
}

void AppHost::handleCommand(const CAPBridgeCommand& command) {
  const auto application = platform::UIApplication::shared();
  const auto url = [&]() -> std::optional<platform::URL> {
    const auto it = command.arguments.find("url");
    if (it == command.arguments.end() || !it->second.isString()) {
      error("command " + command.name + ": needs \"url\" as a string");
      return std::nullopt;
    }
    auto parsed = platform::URL::parse(*it->second.asString());
    if (!parsed || !parsed->scheme()) error("command " + command.name + ": \"url\" is not an absolute URL");
    return parsed && parsed->scheme() ? parsed : std::nullopt;
  };

  if (command.name == "activate") {
    application->becomeActive();
    delegate_->applicationDidBecomeActive(*application);
  } else if (command.name == "resign") {
    delegate_->applicationWillResignActive(*application);
    application->resignActive();
  } else if (command.name == "openURL") {
    const auto target = url();
    if (!target) return;
    platform::Dictionary options;
    if (const auto it = command.arguments.find("options"); it != command.arguments.end()) {
      if (!it->second.isDictionary()) return error("command openURL: \"options\" must be an object");
      options = *it->second.asDictionary();
    }
    application->deliverOpenURL(*target, options);
  } else if (command.name == "continueActivity") {
    const auto target = url();
    if (!target) return;
    application->deliverContinueUserActivity(platform::UserActivity(platform::kUserActivityTypeBrowsingWeb, *target));
  } else if (command.name == "trackingAuthorization") {
    const auto it = command.arguments.find("status");
    const platform::Number* status = it == command.arguments.end() ? nullptr : it->second.asNumber();
    if (!status || !status->isInteger() || status->int64Value() < 0 || status->int64Value() > 3) {
      return error("command trackingAuthorization: \"status\" must be an integer from 0 to 3");
    }
    platform::ATTrackingManager::setTrackingAuthorizationStatus(static_cast<uint64_t>(status->int64Value()));
  } else {
    error("unknown command \"" + command.name + "\"");
  }
}

// ---- the process entry ----

namespace {

// Writes whole lines to a descriptor from any thread; stops quietly once the reader is gone.
class LineSink {
 public:
  explicit LineSink(int fd) : fd_(fd) {}
  void write(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (broken_) return;
    std::string text = line + "\n";
    size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        broken_ = true;
        return;
      }
      done += static_cast<size_t>(n);
    }
  }

 private:
  std::mutex mutex_;
  int fd_;
  bool broken_ = false;
};

struct Arguments {
  std::string endpoint = APP_DEFAULT_COLLECTION_ENDPOINT;
  int bridgeFd = 3;
  std::string error;
};

Arguments parseArguments(int argc, char** argv) {
  Arguments parsed;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--collection-endpoint" && hasValue) {
      parsed.endpoint = argv[++i];
      const auto url = platform::URL::parse(parsed.endpoint);
      if (!url || !url->scheme() || (*url->scheme() != "http" && *url->scheme() != "https") ||
          url->host().value_or("").empty()) {
        parsed.error = "--collection-endpoint needs an http or https URL";
      }
    } else if (arg == "--bridge-fd" && hasValue) {
      char* end = nullptr;
      const long fd = std::strtol(argv[++i], &end, 10);
      if (!end || *end != '\0' || fd < 0 || fd > 1024) parsed.error = "--bridge-fd needs a descriptor number";
      parsed.bridgeFd = static_cast<int>(fd);
    }
    // Other arguments (the engine's launch switches) are read through the process information.
  }
  return parsed;
}

// Lines handed to the main thread whose plugin call has not yet run, and the intake room they
// may take once it runs. The reader delivers a line only when it and the lines before it fit in
// what the analytics front end can still accept (APMAnalytics::waitForIntakeRoom), with some room
// to spare for the main-thread work a call leaves behind (a screen view); so a call of the web
// layer finds room when it runs instead of being refused, and the host stops reading input while
// the engine is behind.
class LinesInFlight {
 public:
  // At most this many lines wait for the main thread and the plugin queue.
  static constexpr size_t kMaxLines = 64;
  // Calls kept free for work that a handled line leaves on the main queue.
  static constexpr size_t kSpareCalls = 16;
  // The room a line of `bytes` may take: the front end's estimate of a call grows with the values
  // it carries, at most about this many times the JSON that carries them.
  static size_t reserveFor(size_t bytes) { return kAPMCallBytes + 16 * bytes; }

  void waitToDeliver(size_t bytes, const std::atomic<bool>& stop) {
    const size_t reserve = reserveFor(bytes);
    for (;;) {
      size_t lines = 0, reserved = 0;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        // A line too big to share the byte bound goes alone.
        changed_.wait(lock, [&] {
          return (lines_ < kMaxLines && (lines_ == 0 || reserved_ + reserve <= kAPMMaxAcceptedBytes)) || stop.load();
        });
        if (stop.load()) return;
        lines = lines_;
        reserved = reserved_;
      }
      // Nothing in flight: a line that alone exceeds the byte bound still goes once nothing
      // accepted is outstanding.
      if (APMAnalytics::waitForIntakeRoom(lines + 1 + kSpareCalls, reserved + reserve, kWaitSliceSeconds)) break;
      if (stop.load()) return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    ++lines_;
    reserved_ += reserve;
  }
  void done(size_t reserve) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      --lines_;
      reserved_ -= reserve;
    }
    changed_.notify_all();
  }
  void wakeAll() { changed_.notify_all(); }

 private:
  // The reader looks again this often while it waits for room (so that a stop is seen).
  static constexpr double kWaitSliceSeconds = 0.2;
  std::mutex mutex_;
  std::condition_variable changed_;
  size_t lines_ = 0;
  size_t reserved_ = 0;
};

// At exit: the messages of the lines already read run in their order (calls on the plugin queue,
// commands on the main queue), what they left on the main queue runs, and the engine stores what
// the front end accepted; all within `seconds`.
void drainAcceptedWork(AppHost& host, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  const auto left = [&] {
    return std::max(0.0, std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count());
  };
  platform::drainMain(left());
  platform::runMainUntil([&] { return host.bridge()->isIdle(); }, left());
  platform::drainMain(left());
  APMAnalytics::waitUntilAcceptedCallsStored(left());
}

}  // namespace

int AppMain(int argc, char** argv, char** envp) {
  ::signal(SIGPIPE, SIG_IGN);
  // Terminate and interrupt are taken by a thread of their own (sigwait below); every thread made
  // from here on inherits the mask, so none of them is interrupted by the signal.
  sigset_t terminateSignals;
  sigemptyset(&terminateSignals);
  sigaddset(&terminateSignals, SIGTERM);
  sigaddset(&terminateSignals, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &terminateSignals, nullptr);
  auto& process = platform::ProcessInfo::shared();
  process.setArguments(std::vector<std::string>(argv, argv + argc));
  for (char** e = envp; e && *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (eq) process.setEnvironmentValue(std::string(*e, static_cast<size_t>(eq - *e)), std::string(eq + 1));
  }

  const Arguments arguments = parseArguments(argc, argv);
  auto errors = std::make_shared<LineSink>(STDERR_FILENO);
  if (!arguments.error.empty()) {
    errors->write("app: " + arguments.error);
    return 2;
  }
  if (!process.environmentValue(kQPLNetworkHostMapVariable)) {
    process.setEnvironmentValue(kQPLNetworkHostMapVariable, AppHostMapForEndpoint(arguments.endpoint));
  }
  int bridgeFd = arguments.bridgeFd;
  if (::fcntl(bridgeFd, F_GETFD) == -1) {
    errors->write("app: descriptor " + std::to_string(bridgeFd) +
                  " is not open; bridge results go to standard error");
    bridgeFd = STDERR_FILENO;
  }
  auto bridgeOutput = std::make_shared<LineSink>(bridgeFd);

  AppRunStartupRegistrations();
  const auto host = AppHost::launch([bridgeOutput](const std::string& line) { bridgeOutput->write(line); },
                                    [errors](const std::string& line) { errors->write(line); });

  // Standard input is read on its own thread; each line is handled on the main thread, in order.
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto stopReading = std::make_shared<std::atomic<bool>>(false);
  auto inFlight = std::make_shared<LinesInFlight>();
  std::thread reader([host, errors, finished, stopReading, inFlight]() {
    std::string line;
    bool overlong = false;
    char buffer[65536];
    const auto deliver = [&](std::string text) {
      // Back-pressure: the line waits here, and the web layer behind the pipe, until it fits.
      inFlight->waitToDeliver(text.size(), *stopReading);
      if (stopReading->load()) return;
      const size_t reserve = LinesInFlight::reserveFor(text.size());
      platform::DispatchQueue::main()->async([host, inFlight, reserve, text = std::move(text)] {
        host->handleLine(text);
        // The line's message runs in its turn after this; the line stops counting once it has.
        host->bridge()->afterPendingMessages([inFlight, reserve] { inFlight->done(reserve); });
      });
    };
    for (;;) {
      if (stopReading->load()) return;
      const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      for (ssize_t i = 0; i < n; ++i) {
        const char c = buffer[i];
        if (c == '\n') {
          if (overlong) {
            errors->write("bridge: ignoring input line: longer than the limit of " +
                          std::to_string(kCAPBridgeMaxLineBytes) + " bytes");
          } else if (!line.empty()) {
            deliver(std::move(line));
          }
          line.clear();
          overlong = false;
        } else if (!overlong) {
          if (line.size() >= kCAPBridgeMaxLineBytes) {
            overlong = true;
            line.clear();
            line.shrink_to_fit();
          } else {
            line.push_back(c);
          }
        }
      }
    }
    if (!overlong && !line.empty()) deliver(std::move(line));
    platform::DispatchQueue::main()->async([finished] { finished->store(true); });
  });

  // Terminate (and interrupt) end the run like the end of input: reading stops, what was read is
  // handled and stored, then the process exits.
  auto terminated = std::make_shared<std::atomic<bool>>(false);
  std::thread([finished, stopReading, terminated, terminateSignals]() mutable {
    int signal = 0;
    while (::sigwait(&terminateSignals, &signal) != 0) {
    }
    platform::DispatchQueue::main()->async([finished, stopReading, terminated] {
      stopReading->store(true);
      terminated->store(true);
      finished->store(true);
    });
  }).detach();

  while (!finished->load()) platform::runMainUntil([&] { return finished->load(); }, 3600);
  if (terminated->load()) {
    // The reader may be blocked in a read that nothing will end; the process ends without it.
    inFlight->wakeAll();
    reader.detach();
  } else {
    reader.join();
  }
  drainAcceptedWork(*host, kAppExitDrainSeconds);
  std::fflush(stdout);
  // Singletons are never destroyed: the process ends without running static destructors while
  // the engine's queues may still hold work.
  ::_exit(0);
}
