// What logging an event costs the caller's thread: APMAnalytics::logEventWithName on a started
// front end, beside the bare hand-off that any asynchronous logger pays at least, a
// DispatchQueue::async of a block holding a copy of the same name and parameters.
//
// The worker side is stubbed by starting the front end with an empty app ID: start-up runs as
// usual (held calls released, the operation queue running), but no engine is made, so each event
// travels the operation queue to the serial queue and is dropped there. What the caller pays (the
// name check, the parameter copy, the screen-parameter read, stamping under the lock and the
// hand-over to the operation queue) is exactly what it pays with an engine. A screen is current
// (a screen view logged first), so every event reads and copies the screen's parameters.
//
// The two sides are interleaved call by call: each iteration makes one call of each, timed on
// its own (a steady-clock read on either side, paid equally by both), so both meet the same
// machine at the same moments. The figures are the 50th and 99th percentiles over all calls of
// all threads, at 1 and 8 calling threads, for a typical event (4 parameters) and a large one (25
// parameters of 100-character strings), each the median of five rounds; the ratio of the p50s at
// 1 thread is taken per round and its median printed.
//
// The front end takes room in its intake bound for every call and refuses a call when the bound
// is full (from the main thread at once), which costs the caller next to nothing and logs nothing.
// Calls faster than the queue consumes them would fill it within a batch and mix refusals into the
// figures: before each timed call of either side, the benchmark waits, untimed, until the front end
// has room for one more, and it prints the calls refused while timing (none, when the figures hold).
//
// A hand-over to a queue whose thread sleeps also pays the wake-up of that thread (a system call,
// and in a virtual machine an interrupt to another core); one to a busy thread does not. Which of
// the two a call met depended on how far each side's consumer had got, so the p50s moved from run
// to run with nothing changed. At one calling thread, each timed call of either side therefore
// meets its consumer in the same state, the one an app's occasional event meets: before the call,
// untimed, everything handed over so far has been consumed and the consumer's thread is asleep
// again. The front end's consumer is its operation queue's thread (what the caller hands over
// to); the bare hand-off's is its queue's thread. At eight threads the calls meet whatever the
// others left.
//
// The thread woken often takes the caller's core at once, and on a busy machine the caller then
// waits for a core of its own again: 5-30 us, by chance, for either side. Such calls made the
// p50s jump between two modes from run to run (with load, 0.2x and 7x for one binary). At one
// thread, a call during which the caller was made to give up its core (counted by the kernel) is
// therefore made again, untimed the first time; the benchmark prints how many calls of each side
// were made again. A wait of the call's own (for a lock) is still timed.
//
// The headline (target: logEventWithName's p50 at most 3x the bare hand-off's, at 1 thread) comes
// from interleaved pairs of calls, one call of each side per pair, the side that goes first
// alternating: the ratio is the median of the per-pair ratios, printed with each side's p50 for
// two runs back to back on the machine as it is and two with as many busy threads as cores beside
// it. The two calls of a pair meet the machine in the same state: on a busy machine the wake-up of
// a sleeping thread costs either about 3 us or about 20 us (whether an idle core must be
// interrupted), by turns that last longer than a pair, so a ratio per pair keeps the two apart
// where the p50s of separate batches fell into either, by chance (0.2x and 7x for one binary).
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "measurement/api/APMAnalytics.h"
#include "measurement/api/APMStartupRegistrations.h"
#include "measurement/reporters/APMScreenViewReporter.h"
#include "platform/foundation/dispatch.h"
#include "platform/foundation/object.h"

namespace {

using platform::Dictionary;
using platform::Object;

enum Side { kBareHandOff = 0, kFrontEnd = 1 };
enum Shape { kTypical = 0, kLarge = 1 };
constexpr int kRounds = 5;
constexpr int kMaxThreads = 8;
// Pairs of calls (one of each side) per headline ratio.
constexpr int kHeadlinePairs = 4001;

struct Event {
  std::string name;
  Dictionary parameters;
};

const Event& eventOfShape(int shape) {
  static const Event typical{"level_up",
                             {{"level", Object::integer(12)},
                              {"character", Object("wizard")},
                              {"score", Object::number(1530.5)},
                              {"method", Object("quest")}}};
  static const Event large = [] {
    Event e{"purchase_confirmation", {}};
    for (int i = 0; i < 25; ++i) {
      e.parameters["parameter_" + std::to_string(i)] = Object(std::string(100, static_cast<char>('a' + i % 26)));
    }
    return e;
  }();
  return shape == kLarge ? large : typical;
}

const std::shared_ptr<platform::DispatchQueue>& bareQueue() {
  static auto* queue = new std::shared_ptr<platform::DispatchQueue>(platform::DispatchQueue::serial("bench.handoff"));
  return *queue;
}

// Waits until everything handed over so far has been consumed.
void drain(int side) {
  if (side == kBareHandOff) {
    bareQueue()->sync([] {});
    return;
  }
  platform::Semaphore done;
  APMAnalytics::queueOperationWithBlock([done]() mutable { done.signal(); });
  done.wait(60);
}

// Untimed, before each timed call: room in the front end's intake bound for one more call of each
// benchmark thread (with bytes to spare for the large event).
void waitForIntakeRoom() { APMAnalytics::waitForIntakeRoom(kMaxThreads, size_t{64} << 10, 60); }

// The kernel ID of the thread named `name` (its first 15 bytes, as thread names are kept), or 0.
pid_t threadNamed(const std::string& name) {
  const std::string wanted = name.substr(0, 15);
  DIR* tasks = opendir("/proc/self/task");
  if (!tasks) return 0;
  pid_t found = 0;
  while (const dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    const std::string path = std::string("/proc/self/task/") + entry->d_name + "/comm";
    FILE* file = std::fopen(path.c_str(), "r");
    if (!file) continue;
    char comm[32] = {0};
    const bool read = std::fgets(comm, sizeof comm, file) != nullptr;
    std::fclose(file);
    if (!read) continue;
    std::string text(comm);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (text == wanted) {
      found = static_cast<pid_t>(std::atoi(entry->d_name));
      break;
    }
  }
  closedir(tasks);
  return found;
}

// The thread that takes `side`'s hand-overs: the caller of the front end hands over to its
// operation queue, the bare hand-off to its own queue; each is a serial queue with one thread of
// its own, named after the queue. Looked up once the side has handed over (its queue then exists).
pid_t consumerThread(int side) {
  static pid_t threads[2] = {0, 0};
  if (threads[side] == 0) {
    threads[side] = threadNamed(side == kBareHandOff ? "bench.handoff" : kAPMAnalyticsOperationQueueName);
  }
  return threads[side];
}

// Whether the thread is asleep, from its state in /proc ('S': waiting for something to happen).
bool threadAsleep(pid_t thread) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(thread));
  FILE* file = std::fopen(path, "r");
  if (!file) return false;
  char text[512];
  const size_t length = std::fread(text, 1, sizeof text - 1, file);
  std::fclose(file);
  text[length] = '\0';
  // The state follows the name, which is in parentheses and may hold any character.
  const char* end = std::strrchr(text, ')');
  return end && end[1] == ' ' && end[2] == 'S';
}

// Untimed, before a timed call at one thread: what `side` handed over so far is consumed and the
// side's consumer thread asleep again. False when it did not fall asleep within a second.
bool settle(int side) {
  drain(side);
  const pid_t thread = consumerThread(side);
  if (thread == 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (!threadAsleep(thread)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// The calls at one thread whose consumer was not asleep before them (the figures then do not
// hold).
std::atomic<uint64_t>& unsettledCalls() {
  static std::atomic<uint64_t> count{0};
  return count;
}

// The times the calling thread was made to give up its core so far (a wait of its own, for a lock
// say, is not one of them).
long preemptions() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_nivcsw;
}

// Per side, the calls at one thread that lost their core while timed, and all calls timed there.
std::atomic<uint64_t> switchedCalls[2];
std::atomic<uint64_t> aloneCalls[2];

// Times one call of `side` by the real time. Before it, untimed: room in the intake bound and, at
// one thread, the side's consumer asleep with nothing left to do. At one thread a call during
// which the caller was made to give up its core is not counted and is made again (up to 20
// times): the time the caller waits for its core back is the machine's, not the call's.
template <typename Call>
void timeCallOf(int side, bool alone, std::vector<double>& into, const Call& call) {
  for (int attempt = 0;; ++attempt) {
    waitForIntakeRoom();
    if (alone && !settle(side)) ++unsettledCalls();
    const long preemptionsBefore = alone ? preemptions() : 0;
    const double nanoseconds = vlx::bench::realTimeOf(call);
    if (!alone) {
      into.push_back(nanoseconds);
      return;
    }
    ++aloneCalls[side];
    if (preemptions() == preemptionsBefore || attempt == 20) {
      into.push_back(nanoseconds);
      return;
    }
    ++switchedCalls[side];
  }
}

// Per benchmark thread, the nanoseconds of each call of either side.
struct ThreadSamples {
  std::vector<double> calls[2];
};
std::vector<ThreadSamples>& samples() {
  static auto* slots = new std::vector<ThreadSamples>(kMaxThreads);
  return *slots;
}

double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  const size_t index = std::min(sorted.size() - 1, static_cast<size_t>(p * static_cast<double>(sorted.size())));
  return sorted[index];
}


// Each iteration makes one call of each side, timed on its own, the side that goes first
// alternating, so both sides meet the same machine at the same moments.
void BM_LogEvent(benchmark::State& state) {
  const Event& event = eventOfShape(static_cast<int>(state.range(0)));
  ThreadSamples& mine = samples()[state.thread_index()];
  for (auto& side : mine.calls) {
    side.clear();
    side.reserve(static_cast<size_t>(state.max_iterations));
  }
  const auto bare = [&event] {
    bareQueue()->async([name = event.name, parameters = event.parameters] {
      benchmark::DoNotOptimize(name.data());
      benchmark::DoNotOptimize(&parameters);
    });
  };
  const auto frontEnd = [&event] { APMAnalytics::logEventWithName(event.name, event.parameters); };
  bool bareFirst = state.thread_index() % 2 == 0;
  const bool alone = state.threads() == 1;
  for (auto _ : state) {
    for (const int side : {bareFirst ? kBareHandOff : kFrontEnd, bareFirst ? kFrontEnd : kBareHandOff}) {
      if (side == kBareHandOff) {
        timeCallOf(side, alone, mine.calls[side], bare);
      } else {
        timeCallOf(side, alone, mine.calls[side], frontEnd);
      }
    }
    bareFirst = !bareFirst;
  }
  // Every thread has left its loop here; the first one gathers all of them.
  if (state.thread_index() != 0) return;
  for (int side : {kBareHandOff, kFrontEnd}) {
    std::vector<double> all;
    for (int t = 0; t < state.threads(); ++t) {
      all.insert(all.end(), samples()[t].calls[side].begin(), samples()[t].calls[side].end());
    }
    std::sort(all.begin(), all.end());
    const std::string prefix = side == kBareHandOff ? "bare_" : "front_";
    state.counters[prefix + "p50_ns"] = percentile(all, 0.50);
    state.counters[prefix + "p99_ns"] = percentile(all, 0.99);
  }
  drain(kBareHandOff);
  drain(kFrontEnd);
}

// Keeps the counters of every round, by shape and thread count.
class CounterReporter : public benchmark::ConsoleReporter {
 public:
  using Key = std::pair<std::string, int>;  // arguments, threads
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration) continue;
      auto& rounds = figures[{run.run_name.args, static_cast<int>(run.threads)}];
      for (const auto& [name, counter] : run.counters) rounds[name].push_back(counter.value);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<Key, std::map<std::string, std::vector<double>>> figures;
};

// One call of one side at one thread, timed on its own (its consumer settled before it).
template <typename Call>
double oneCall(int side, const Call& call) {
  std::vector<double> nanoseconds;
  timeCallOf(side, true, nanoseconds, call);
  return nanoseconds.empty() ? 0 : nanoseconds.front();
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  vlx::bench::PrivateAppContainer container("intake_bench");
  if (!container.ok()) return 1;
  APMRunStartupRegistrations();
  // An empty app ID: start-up completes and no engine is made.
  APMAnalytics::startWithAppID("", "vq", {});
  drain(kFrontEnd);
  // A screen is current, as in an app: every event takes its parameters.
  APMAnalytics::logEventWithName("screen_view", {{"screen_name", Object("Home")}, {"screen_class", Object("HomeView")}});
  if (APMScreenViewReporter::sharedInstance()->screenParameters().empty()) {
    std::fprintf(stderr, "no current screen\n");
    return 1;
  }

  for (int shape : {kTypical, kLarge}) {
    for (int threads : {1, kMaxThreads}) {
      // At one thread each call also waits, untimed, for its consumer to fall asleep.
      const int64_t calls = threads == 1 ? (shape == kTypical ? 20000 : 10000) : (shape == kTypical ? 100000 : 20000) / threads;
      benchmark::RegisterBenchmark("LogEventWithNameBesideBareHandOff", BM_LogEvent)
          ->Arg(shape)
          ->Threads(threads)
          ->Iterations(calls)
          ->Repetitions(kRounds)
          ->ReportAggregatesOnly(false)
          ->UseRealTime();
    }
  }
  const uint64_t refusedBefore = APMAnalytics::refusedCallCount();
  benchmark::Initialize(&argc, argv);
  CounterReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  for (int shape : {kTypical, kLarge}) {
    std::printf("%s event (median of %d rounds):\n",
                shape == kTypical ? "typical (4 parameters)" : "large (25 parameters of 100 characters)", kRounds);
    for (int threads : {1, kMaxThreads}) {
      const auto it = reporter.figures.find({std::to_string(shape), threads});
      if (it == reporter.figures.end()) continue;
      auto& f = it->second;
      std::printf("  %d thread(s): bare hand-off p50 %6.0f ns p99 %7.0f ns; logEventWithName p50 %6.0f ns p99 %7.0f ns\n",
                  threads, median(f["bare_p50_ns"]), median(f["bare_p99_ns"]), median(f["front_p50_ns"]),
                  median(f["front_p99_ns"]));
      if (threads != 1) continue;
      std::vector<double> ratios;
      for (size_t i = 0; i < f["bare_p50_ns"].size() && i < f["front_p50_ns"].size(); ++i) {
        ratios.push_back(f["front_p50_ns"][i] / f["bare_p50_ns"][i]);
      }
      std::printf("  p50 ratio at 1 thread, logEventWithName / bare hand-off: %.2fx (target: at most 3x)\n",
                  median(ratios));
    }
  }

  std::printf("\nlogEventWithName / bare hand-off at 1 thread, the median of the ratios of %d interleaved pairs of calls "
              "(ours and floor: each side's p50):\n",
              kHeadlinePairs);
  for (int shape : {kTypical, kLarge}) {
    const Event& event = eventOfShape(shape);
    const auto figures = vlx::bench::measureRatioAsIsAndLoaded(
        kHeadlinePairs,
        [&event] {
          return oneCall(kFrontEnd, [&event] { APMAnalytics::logEventWithName(event.name, event.parameters); });
        },
        [&event] {
          return oneCall(kBareHandOff, [&event] {
            bareQueue()->async([name = event.name, parameters = event.parameters] {
              benchmark::DoNotOptimize(name.data());
              benchmark::DoNotOptimize(&parameters);
            });
          });
        });
    vlx::bench::printRatioFigures(shape == kTypical ? "typical event p50:" : "large event p50:", figures, 3.0, "ns");
  }
  const uint64_t refused = APMAnalytics::refusedCallCount() - refusedBefore;
  std::printf("calls the intake bound refused while timing: %llu%s\n", static_cast<unsigned long long>(refused),
              refused == 0 ? "" : " (the figures above mix refusals in: not valid)");
  for (int side : {kFrontEnd, kBareHandOff}) {
    std::printf("%s: %llu of %llu calls at one thread lost their core while timed and were made again\n",
                side == kFrontEnd ? "logEventWithName" : "bare hand-off",
                static_cast<unsigned long long>(switchedCalls[side].load()),
                static_cast<unsigned long long>(aloneCalls[side].load()));
  }
  const uint64_t unsettled = unsettledCalls();
  std::printf("calls at one thread whose consumer was not asleep before them: %llu%s\n",
              static_cast<unsigned long long>(unsettled), unsettled == 0 ? "" : " (the figures above are not valid)");
  return refused == 0 && unsettled == 0 ? 0 : 1;
}
