// Bundling 1000 raw events with 50 audiences of 5 filters each, beside bundling the same events
// with no audiences, in the same engine and process, the two running one after the other in each
// repetition.
//
// Both sides run the whole bundling road (bundleRawEvents until nothing is left, as the upload
// does); the only difference is the stored definitions, replaced through the engine's audience
// component before each run. The events cycle over 5 names and carry 10 parameters; the metadata
// carries 25 user properties.
//
// Two shapes of definitions:
//  - typical: the filters of each audience spread over 10 event names (5 of which occur) and one
//    user property: a parameter number comparison, a case-insensitive "contains", an event
//    count, a regular expression on a dynamic filter, and a property match;
//  - worst: every filter listens to the one name every event carries, and every filter is
//    dynamic (so none is ever skipped), half of them regular expressions (the same two
//    expressions in every audience, as audiences made from one template have);
//  - worst, every expression its own: the same, with each audience's expressions written apart
//    (an ICU comment holding the audience's index), so that no two filters of an event share an
//    evaluation: the cost of as many distinct searches.
//
// The headline is the ratio of the worker thread's CPU time with / without, from interleaved
// pairs (with, without, with, without...) as the median of the per-pair ratios, two runs back to
// back on the machine as it is and two beside as many busy threads as cores (target: at most 2x
// typical and 5x worst), and the evaluation cost per event: (with - without) / 1000.
//
// The definitions are stored before the timed part, through the same call a new configuration
// makes, which also compiles them: as on a phone, where a configuration arrives long before the
// bundles that use it, bundling finds them compiled.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_event.h"
#include "bench/bench_support.h"
#include "bench/bundling_engine.h"
#include "bench/storage_bench_support.h"
#include "bench/storage_floor.h"
#include "measurement/api/APMStartupRegistrations.h"
#include "measurement/base/APMScheduler.h"
#include "measurement/base/NSData+MD5.h"
#include "measurement/engine/APMAudienceDefinitionStoring.h"
#include "measurement/engine/APMEngineComponents.h"
#include "measurement/engine/APMMeasurement.h"
#include "measurement/messages/APMPBAudience.h"
#include "measurement/messages/APMPBEventFilter.h"
#include "measurement/messages/APMPBFilter.h"
#include "measurement/messages/APMPBMeasurementBundle.h"
#include "measurement/messages/APMPBNumberFilter.h"
#include "measurement/messages/APMPBPropertyFilter.h"
#include "measurement/messages/APMPBStringFilter.h"
#include "measurement/storage/APMDatabase.h"
#include "measurement/storage/APMUserAttribute.h"
#include "measurement/storage/APMValue.h"
#include "nano/NANOAccessors.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/process_info.h"

namespace {

constexpr int kEvents = 1000;
constexpr int kAudiences = 50;
// Pairs per ratio: a pass of a few milliseconds is easily disturbed by the machine's other work,
// and the median of many pairs is what keeps two runs together.
constexpr int kPairs = 31;

enum Shape : int64_t { kNone = 0, kTypical = 1, kWorst = 2, kWorstDistinct = 3 };

using Engine = vlx::bench::BundlingEngine;
Engine& engine() { return vlx::bench::bundlingEngine(); }

std::shared_ptr<APMPBNumberFilter> numberFilter(int32_t type, const std::string& value) {
  auto filter = std::make_shared<APMPBNumberFilter>();
  NANOSetInt32(filter, APMPBNumberFilter::kComparisonType, type);
  NANOSetString(filter, APMPBNumberFilter::kComparisonValue, value);
  return filter;
}

std::shared_ptr<APMPBStringFilter> stringFilter(int32_t type, const std::string& expression) {
  auto filter = std::make_shared<APMPBStringFilter>();
  NANOSetInt32(filter, APMPBStringFilter::kMatchType, type);
  NANOSetString(filter, APMPBStringFilter::kExpression, expression);
  return filter;
}

std::shared_ptr<APMPBFilter> parameterFilter(const std::string& name, std::shared_ptr<APMPBNumberFilter> number,
                                             std::shared_ptr<APMPBStringFilter> string) {
  auto filter = std::make_shared<APMPBFilter>();
  NANOSetString(filter, APMPBFilter::kParamName, name);
  if (number) NANOSetMessage(filter, APMPBFilter::kNumberFilter, number);
  if (string) NANOSetMessage(filter, APMPBFilter::kStringFilter, string);
  return filter;
}

std::shared_ptr<APMPBEventFilter> eventFilter(int32_t id, const std::string& name,
                                              std::vector<std::shared_ptr<APMPBFilter>> parameters,
                                              std::shared_ptr<APMPBNumberFilter> count, bool dynamic) {
  auto filter = std::make_shared<APMPBEventFilter>();
  NANOSetInt32(filter, APMPBEventFilter::kFilterId, id);
  NANOSetString(filter, APMPBEventFilter::kEventName, name);
  if (!parameters.empty()) NANOSetArray(filter, APMPBEventFilter::kFilters, parameters);
  if (count) NANOSetMessage(filter, APMPBEventFilter::kEventCountFilter, count);
  if (dynamic) NANOSetBool(filter, APMPBEventFilter::kDynamic, true);
  return filter;
}

std::string nameOf(int index) { return "name_" + platform::Object::integer(index).description(); }

std::vector<std::shared_ptr<APMPBAudience>> definitions(Shape shape) {
  std::vector<std::shared_ptr<APMPBAudience>> audiences;
  if (shape == kNone) return audiences;
  for (int a = 0; a < kAudiences; ++a) {
    auto audience = std::make_shared<APMPBAudience>();
    NANOSetInt32(audience, APMPBAudience::kAudienceId, 1000 + a);
    const std::string index = platform::Object::integer(a).description();
    std::vector<std::shared_ptr<APMPBEventFilter>> events;
    std::vector<std::shared_ptr<APMPBPropertyFilter>> properties;
    if (shape == kTypical) {
      events.push_back(eventFilter(0, nameOf(a % 10),
                                   {parameterFilter("param_0", numberFilter(2, std::to_string(1000 + a % 10)), nullptr)},
                                   nullptr, false));
      events.push_back(eventFilter(1, nameOf((a + 3) % 10),
                                   {parameterFilter("param_1", nullptr, stringFilter(4, "PARAMETER"))}, nullptr, false));
      events.push_back(eventFilter(2, nameOf((a + 5) % 10), {}, numberFilter(2, index), false));
      events.push_back(eventFilter(3, nameOf((a + 7) % 10),
                                   {parameterFilter("param_4", nullptr, stringFilter(1, "^value of \\p{L}+_4$"))},
                                   nullptr, true));
      auto property = std::make_shared<APMPBPropertyFilter>();
      NANOSetInt32(property, APMPBPropertyFilter::kFilterId, 4);
      NANOSetString(property, APMPBPropertyFilter::kPropertyName,
                    "user_property_" + platform::Object::integer(1 + (a % 8) * 3).description());
      auto value = std::make_shared<APMPBFilter>();
      NANOSetMessage(value, APMPBFilter::kStringFilter, stringFilter(2, "value"));
      NANOSetMessage(property, APMPBPropertyFilter::kFilter, value);
      properties.push_back(property);
    } else {
      // Each filter tests a parameter of its own kind: integers and doubles against number
      // filters, strings against regular expressions.
      const char* numbers[] = {"param_0", "param_2", "param_3"};
      const char* strings[] = {"param_1", "param_4"};
      for (int f = 0; f < 5; ++f) {
        const std::string apart = shape == kWorstDistinct ? "(?#" + index + ")" : "";
        auto parameter = f % 2 ? parameterFilter(strings[f / 2], nullptr,
                                                 stringFilter(1, "(?i)^value .* " + std::string(strings[f / 2]) +
                                                                     "$" + apart))
                               : parameterFilter(numbers[f / 2], numberFilter(3, std::to_string(2000 + a)), nullptr);
        events.push_back(eventFilter(f, nameOf(0), {parameter}, nullptr, true));
      }
    }
    NANOSetArray(audience, APMPBAudience::kEventFilters, events);
    if (!properties.empty()) NANOSetArray(audience, APMPBAudience::kPropertyFilters, properties);
    audiences.push_back(audience);
  }
  return audiences;
}

// Replaces the stored definitions and results, then stores 1000 raw events of the events' shape
// (worker queue).
bool prepare(Engine& e, Shape definitionsShape, Shape eventsShape) {
  bool ok = false;
  const auto audiences = definitions(definitionsShape);
  e.engine->scheduler()->dispatchSyncOnWorkerQueueBlockID("audiences_bench:prepare", [&] {
    const auto& database = e.engine->database();
    const auto store = std::dynamic_pointer_cast<APMAudienceDefinitionStoring>(e.engine->audience());
    if (!store) return;
    sqlite3* db = database->sqliteStore()->sqliteHandle();
    sqlite3_exec(db, "DELETE FROM audience_filter_values; DELETE FROM queue", nullptr, nullptr, nullptr);
    if (!database->performTransaction([&] { return store->updateAudiences(audiences); })) return;
    if (!database->insertIfNotExistsRawEventMetadata(*e.metadata, nullptr)) return;
    const int names = eventsShape == kTypical ? 5 : 1;
    const std::string sql =
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(kEvents - 1) +
        ") INSERT INTO raw_events (name, timestamp, metadata_fingerprint, data, is_realtime) SELECT 'name_' || (i % " +
        std::to_string(names) + "), " + std::to_string(e.hourStart) + " + i * 0.001, " +
        std::to_string(e.fingerprint) + ", x'" + vlx::bench::hex(e.eventBytes) + "', 0 FROM n";
    ok = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  });
  return ok;
}

void run(benchmark::State& state, Shape definitionsShape, Shape eventsShape) {
  Engine& e = engine();
  if (!e.engine || !e.engine->database() || !e.metadata) {
    state.SkipWithError("the engine did not start");
    return;
  }
  int64_t results = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // The "none" side stores the same events as the side it is compared with.
    if (!prepare(e, definitionsShape, eventsShape)) {
      state.SkipWithError("prepare failed");
      break;
    }
    state.ResumeTiming();
    bool drained = false;
    e.engine->scheduler()->dispatchSyncOnWorkerQueueBlockID("audiences_bench:bundle", [&] {
      for (;;) {
        const APMBundlingResult result = e.engine->bundleRawEvents();
        if (!result.madeProgress()) {
          drained = result.outcome == APMBundlingOutcome::kNothingToBundle;
          break;
        }
      }
    });
    if (!drained) {
      state.SkipWithError("bundling stopped with raw events left");
      break;
    }
  }
  e.engine->scheduler()->dispatchSyncOnWorkerQueueBlockID("audiences_bench:count", [&] {
    sqlite3_stmt* count = nullptr;
    sqlite3* db = e.engine->database()->sqliteStore()->sqliteHandle();
    if (sqlite3_prepare_v2(db, "SELECT count(*) FROM audience_filter_values", -1, &count, nullptr) == SQLITE_OK &&
        sqlite3_step(count) == SQLITE_ROW) {
      results = sqlite3_column_int64(count, 0);
    }
    sqlite3_finalize(count);
  });
  state.counters["audiences_with_results"] = static_cast<double>(results);
}

// Prepares (untimed) and bundles until nothing is left, timed by the worker thread's CPU time.
double bundledOnce(Engine& e, Shape definitionsShape, Shape eventsShape, bool* ok) {
  *ok = prepare(e, definitionsShape, eventsShape) && *ok;
  double nanoseconds = 0;
  e.engine->scheduler()->dispatchSyncOnWorkerQueueBlockID("audiences_bench:timed", [&] {
    nanoseconds = vlx::bench::threadCpuTimeOf([&] {
      for (;;) {
        const APMBundlingResult result = e.engine->bundleRawEvents();
        if (!result.madeProgress()) {
          *ok = *ok && result.outcome == APMBundlingOutcome::kNothingToBundle;
          return;
        }
      }
    });
  });
  return nanoseconds;
}

}  // namespace

int main(int argc, char** argv) {
  vlx::bench::PrivateAppContainer container("audiences_bench");
  if (!container.ok()) return 1;
  platform::ProcessInfo::shared().setEnvironmentValue("LANGUAGE", "en_US");
  struct Case {
    const char* name;
    Shape definitions;
    Shape events;
  };
  const Case cases[] = {
      {"BM_BundleTypicalWithAudiences", kTypical, kTypical},
      {"BM_BundleTypicalNoAudiences", kNone, kTypical},
      {"BM_BundleWorstWithAudiences", kWorst, kWorst},
      {"BM_BundleWorstNoAudiences", kNone, kWorst},
      {"BM_BundleWorstDistinctWithAudiences", kWorstDistinct, kWorst},
  };
  for (const Case& c : cases) {
    benchmark::RegisterBenchmark(c.name, [c](benchmark::State& state) { run(state, c.definitions, c.events); })
        ->MeasureProcessCPUTime()
        ->Unit(benchmark::kMillisecond)
        ->MinTime(0.3);
  }
  // For profiling: AUDIENCES_BENCH_PROFILE=typical|worst|worst-distinct|none-typical|none-worst
  // bundles that side alone for AUDIENCES_BENCH_PROFILE_SECONDS of worker CPU time (default 10)
  // and exits, without the figures.
  if (const char* profile = std::getenv("AUDIENCES_BENCH_PROFILE")) {
    const std::string side(profile);
    const Shape events = side.find("worst") != std::string::npos ? kWorst : kTypical;
    const Shape definitions = side.rfind("none", 0) == 0 ? kNone
                              : side == "worst-distinct" ? kWorstDistinct
                                                         : events;
    return vlx::bench::profileBundlingSide(profile, "AUDIENCES_BENCH_PROFILE_SECONDS", [&](Engine& e, bool* ok) {
      return bundledOnce(e, definitions, events, ok);
    });
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  Engine& e = engine();
  if (!e.engine || !e.engine->database() || !e.metadata) return 1;
  std::printf("\nBundling %d events with %d audiences of 5 filters / with none, worker CPU time, %d interleaved "
              "pairs:\n",
              kEvents, kAudiences, kPairs);
  bool ok = true;
  for (Shape shape : {kTypical, kWorst, kWorstDistinct}) {
    const Shape events = shape == kTypical ? kTypical : kWorst;
    const auto figures = vlx::bench::measureRatioAsIsAndLoaded(
        kPairs, [&] { return bundledOnce(e, shape, events, &ok); }, [&] { return bundledOnce(e, kNone, events, &ok); });
    vlx::bench::printRatioFigures(shape == kTypical  ? "typical:"
                                  : shape == kWorst ? "worst:"
                                                    : "worst, every expression its own:",
                                  figures, shape == kTypical ? 2.0 : 5.0, "ms");
    std::printf("  %-34s evaluation %.1f us per event\n", "",
                (figures.asIs[0].oursNs - figures.asIs[0].floorNs) / 1e3 / kEvents);
  }
  if (!ok) {
    std::printf("a side failed: the figures above are not valid\n");
    return 1;
  }
  return 0;
}
