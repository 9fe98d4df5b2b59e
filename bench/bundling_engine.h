// The engine the bundling benchmarks run: made once per process over a private app container, with
// 25 user properties stored and the metadata bundle the raw events of a run share.
#ifndef BENCH_BUNDLING_ENGINE_H_
#define BENCH_BUNDLING_ENGINE_H_

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "bench/bench_event.h"
#include "bench/bench_support.h"
#include "bench/storage_floor.h"
#include "measurement/api/APMStartupRegistrations.h"
#include "measurement/base/APMScheduler.h"
#include "measurement/base/NSData+MD5.h"
#include "measurement/engine/APMMeasurement.h"
#include "measurement/messages/APMPBMeasurementBundle.h"
#include "measurement/storage/APMDatabase.h"
#include "measurement/storage/APMUserAttribute.h"
#include "measurement/storage/APMValue.h"
#include "platform/foundation/clock.h"

namespace vlx::bench {

struct BundlingEngine {
  std::shared_ptr<APMMeasurement> engine;
  std::shared_ptr<APMPBMeasurementBundle> metadata;
  platform::Data metadataBytes;
  int64_t fingerprint = 0;
  platform::Data eventBytes;
  // The start of the current hour: every event of a run lies in one clock hour.
  double hourStart = 0;
};

inline BundlingEngine& bundlingEngine() {
  static BundlingEngine* made = [] {
    auto* e = new BundlingEngine();
    installFileSystem(false);
    APMRunStartupRegistrations();
    APMMeasurement::setAppActiveQuery([] { return true; });
    APMMeasurement::initializeSharedInstanceWithAppID("1:1234567890:ios:0123456789abcdef", true, false,
                                                      std::nullopt);
    e->engine = APMMeasurement::sharedInstance();
    e->eventBytes = storedEventBytes(*benchEvent());
    e->hourStart = std::floor(platform::now() / 3600) * 3600;
    if (!e->engine) return e;
    e->engine->scheduler()->dispatchSyncOnWorkerQueueBlockID("bundling_bench:setUp", [e] {
      const auto& database = e->engine->database();
      if (!database) return;
      for (int i = 0; i < 25; ++i) {
        const std::string index = platform::Object::integer(i).description();
        auto attribute = APMUserAttribute::initWithOrigin(
            i % 3 == 0 ? "auto" : "app", (i % 3 == 0 ? "_up" : "user_property_") + index,
            i % 2 ? APMValue::initWithString("value " + index) : APMValue::initWithInt64(i), platform::now());
        database->updateUserAttribute(attribute, nullptr);
      }
      const auto stored = database->userAttributesIncludingInternal(true, nullptr);
      if (!stored) return;
      e->metadata = e->engine->createRawEventMetadataWithUserAttributes(*stored, false);
      if (!e->metadata) return;
      e->metadataBytes = *e->metadata->protoBuffer();
      e->fingerprint = apm_64LSBMD5(e->metadataBytes);
    });
    return e;
  }();
  return *made;
}

// For profiling one side of a bundling benchmark: runs `once` (which answers the worker CPU time
// of one run in nanoseconds and clears `ok` on a failure) until the seconds in the environment
// variable `secondsVariable` (default 10) of worker CPU were spent, prints the CPU per run under
// `label`, and answers the process's exit code.
inline int profileBundlingSide(const char* label, const char* secondsVariable,
                               const std::function<double(BundlingEngine&, bool*)>& once) {
  const char* seconds = std::getenv(secondsVariable);
  const double limit = seconds ? std::atof(seconds) : 10.0;
  BundlingEngine& e = bundlingEngine();
  if (!e.engine || !e.engine->database() || !e.metadata) return 1;
  bool ok = true;
  double spent = 0;
  int runs = 0;
  while (ok && spent < limit * 1e9) {
    spent += once(e, &ok);
    ++runs;
  }
  std::printf("%s: %d runs, %.2f ms worker CPU per run\n", label, runs, spent / 1e6 / std::max(runs, 1));
  return ok ? 0 : 1;
}

}  // namespace vlx::bench

#endif  // BENCH_BUNDLING_ENGINE_H_
