// Shared pieces of the storage benchmarks: the event and metadata bundle they store, and a
// reporter that keeps every repetition's times.
#ifndef BENCH_STORAGE_BENCH_SUPPORT_H_
#define BENCH_STORAGE_BENCH_SUPPORT_H_

#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "measurement/messages/APMPBMeasurementBundle.h"
#include "measurement/messages/APMPBUserAttribute.h"
#include "measurement/storage/APMDatabase.h"
#include "measurement/storage/APMEvent.h"
#include "measurement/storage/APMValue.h"
#include "nano/NANOAccessors.h"

namespace vlx::bench {

inline constexpr double kStorageBenchTimestamp = 1767225600.5;

// A typical event: five parameters, two of them the screen's.
inline std::shared_ptr<APMEvent> storageBenchEvent() {
  return APMEvent::initWithOrigin("app", false, "level_up", kStorageBenchTimestamp, kStorageBenchTimestamp - 60,
                                  {{"level", APMValue::initWithInt64(12)->object()},
                                   {"character", APMValue::initWithString("wizard")->object()},
                                   {"_sc", APMValue::initWithString("GameViewController")->object()},
                                   {"_si", APMValue::initWithInt64(-4271239912383410123)->object()},
                                   {"_et", APMValue::initWithInt64(15023)->object()}});
}

// The metadata stored beside it: device and app fields and five user properties.
inline std::shared_ptr<APMPBMeasurementBundle> storageBenchMetadata() {
  auto bundle = std::make_shared<APMPBMeasurementBundle>();
  NANOSetString(bundle, APMPBMeasurementBundle::kPlatform, "ios");
  NANOSetInt32(bundle, APMPBMeasurementBundle::kProtocolVersion, 1);
  NANOSetString(bundle, APMPBMeasurementBundle::kAppId, "1:123456789012:ios:0123456789abcdef");
  NANOSetString(bundle, APMPBMeasurementBundle::kAppVersion, "4.2.0");
  NANOSetString(bundle, APMPBMeasurementBundle::kOsVersion, "17.4");
  NANOSetString(bundle, APMPBMeasurementBundle::kDeviceModel, "iPhone15,2");
  NANOSetString(bundle, APMPBMeasurementBundle::kUserDefaultLanguage, "en-us");
  NANOSetInt32(bundle, APMPBMeasurementBundle::kTimeZoneOffsetMinutes, 60);
  NANOSetString(bundle, APMPBMeasurementBundle::kAppInstanceId, "0123456789ABCDEF0123456789ABCDEF");
  std::vector<std::shared_ptr<APMPBUserAttribute>> attributes;
  for (const char* name : {"_fot", "_fi", "_lte", "_sid", "_sno"}) {
    auto attribute = std::make_shared<APMPBUserAttribute>();
    NANOSetString(attribute, APMPBUserAttribute::kName, name);
    NANOSetInt64(attribute, APMPBUserAttribute::kIntValue, 1767225600000);
    NANOSetInt64(attribute, APMPBUserAttribute::kSetTimestamp, 1767225600000);
    attributes.push_back(attribute);
  }
  NANOSetArray(bundle, APMPBMeasurementBundle::kUserAttributes, attributes);
  return bundle;
}

// The raw-event write transaction as the engine runs it for one event: the metadata once per
// fingerprint, the stored events kept within their limit, the event.
inline bool writeRawEvent(APMDatabase& database, const APMEvent& event, const APMPBMeasurementBundle& metadata,
                          int64_t fingerprint) {
  return database.performTransaction([&] {
    return database.insertIfNotExistsRawEventMetadata(metadata, nullptr) &&
           database.deleteRawEventsOverAbsoluteLimit(nullptr).has_value() &&
           database.insertRawEvent(event, fingerprint, false, nullptr);
  });
}

// Keeps every repetition's real and CPU time per iteration, by benchmark name and argument
// ("BM_Name/arg"), in the order the repetitions ran.
class RepetitionReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.iterations > 0 && run.run_type == Run::RT_Iteration && !run.error_occurred) {
        const double toNanoseconds = 1e9 / benchmark::GetTimeUnitMultiplier(run.time_unit);
        const std::string name = run.run_name.function_name + "/" + run.run_name.args;
        real[name].push_back(run.GetAdjustedRealTime() * toNanoseconds);
        cpu[name].push_back(run.GetAdjustedCPUTime() * toNanoseconds);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  static double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
  }
  std::map<std::string, std::vector<double>> real;
  std::map<std::string, std::vector<double>> cpu;
};

}  // namespace vlx::bench

#endif  // BENCH_STORAGE_BENCH_SUPPORT_H_
