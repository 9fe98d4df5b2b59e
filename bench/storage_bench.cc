// The raw-event write transaction of the measurement database (store the metadata once per
// fingerprint, keep the stored events within their limit, store the event) with 0, 10k and 100k
// events already stored, beside the storage floor: a bare SQLite insert of the same row in one
// exclusive transaction, through the same VFS with the same (default) journal and sync settings.
// Prints ours / floor for each size; the target is within 1.3x.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "measurement/messages/APMPBEvent.h"
#include "measurement/messages/APMPBMeasurementBundle.h"
#include "measurement/messages/APMPBUserAttribute.h"
#include "nano/NANOAccessors.h"
#include "measurement/storage/APMDatabase.h"
#include "measurement/storage/APMEvent.h"
#include "measurement/storage/APMSqliteVFS.h"
#include "measurement/storage/APMValue.h"
#include "measurement/base/NSData+MD5.h"
#include "platform/foundation/process_info.h"

namespace {

constexpr double kTimestamp = 1767225600.5;

std::shared_ptr<APMEvent> benchEvent() {
  return APMEvent::initWithOrigin("app", false, "level_up", kTimestamp, kTimestamp - 60,
                                  {{"level", APMValue::initWithInt64(12)->object()},
                                   {"character", APMValue::initWithString("wizard")->object()},
                                   {"_sc", APMValue::initWithString("GameViewController")->object()},
                                   {"_si", APMValue::initWithInt64(-4271239912383410123)->object()},
                                   {"_et", APMValue::initWithInt64(15023)->object()}});
}

std::shared_ptr<APMPBMeasurementBundle> benchMetadata() {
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

// The row as the database stores it: the event message without its name.
platform::Data storedEventBytes(const APMEvent& event) {
  auto message = event.protoEvent();
  NANOSetString(message, APMPBEvent::kName, std::nullopt);
  return *message->protoBuffer();
}

std::string hex(const platform::Data& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string text;
  for (uint8_t byte : bytes) {
    text.push_back(digits[byte >> 4]);
    text.push_back(digits[byte & 15]);
  }
  return text;
}

// Tops raw_events up to `count` copies of the row (the benchmark function runs more than once on
// the same file).
std::string prefillSQL(int64_t count, int64_t fingerprint, const platform::Data& data) {
  return "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(count) +
         ") INSERT INTO raw_events (name, timestamp, metadata_fingerprint, data, is_realtime) SELECT 'level_up', " +
         std::to_string(kTimestamp) + " + i, " + std::to_string(fingerprint) + ", x'" + hex(data) +
         "', 0 FROM n WHERE i > (SELECT count(*) FROM raw_events)";
}

std::string containerPath(const std::string& name) {
  return *platform::ProcessInfo::shared().environmentValue("APP_CONTAINER") + "/" + name;
}

void BM_RawEventWriteTransaction(benchmark::State& state) {
  const int64_t stored = state.range(0);
  const std::string name = "storage_bench_" + std::to_string(stored) + ".sql";
  platform::Error error;
  auto database = APMDatabase::initWithDatabaseName(name, nullptr, &error);
  if (!database) {
    state.SkipWithError(error.description().c_str());
    return;
  }
  auto event = benchEvent();
  auto metadata = benchMetadata();
  const int64_t fingerprint = apm_64LSBMD5(*metadata->protoBuffer());
  if (stored > 0 && !database->sqliteStore()->executeSQL(prefillSQL(stored, fingerprint, storedEventBytes(*event)),
                                                         &error)) {
    state.SkipWithError(error.description().c_str());
    return;
  }
  for (auto _ : state) {
    bool ok = database->performTransaction([&] {
      return database->insertIfNotExistsRawEventMetadata(*metadata, nullptr) &&
             database->deleteRawEventsOverAbsoluteLimit(nullptr).has_value() &&
             database->insertRawEvent(*event, fingerprint, false, nullptr);
    });
    if (!ok) {
      state.SkipWithError("the write transaction failed");
      break;
    }
  }
}
BENCHMARK(BM_RawEventWriteTransaction)->Arg(0)->Arg(10000)->Arg(100000)->UseRealTime()->MinTime(3);

void BM_StorageFloor(benchmark::State& state) {
  const int64_t stored = state.range(0);
  const std::string path = containerPath("floor_" + std::to_string(stored) + ".sql");
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      APMSqliteVFS::name()) != SQLITE_OK) {
    state.SkipWithError("open failed");
    return;
  }
  auto event = benchEvent();
  const platform::Data data = storedEventBytes(*event);
  const std::string create =
      "CREATE TABLE IF NOT EXISTS raw_events ( name TEXT NOT NULL, timestamp REAL NOT NULL, metadata_fingerprint "
      "INTEGER NOT NULL, data BLOB NOT NULL, is_realtime INTEGER)";
  if (sqlite3_exec(db, create.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK ||
      (stored > 0 && sqlite3_exec(db, prefillSQL(stored, 7, data).c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)) {
    state.SkipWithError(sqlite3_errmsg(db));
    sqlite3_close(db);
    return;
  }
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v3(db,
                     "INSERT INTO raw_events (name, timestamp, metadata_fingerprint, data, is_realtime) VALUES (?, ?, "
                     "?, ?, ?)",
                     -1, SQLITE_PREPARE_PERSISTENT, &insert, nullptr);
  for (auto _ : state) {
    bool ok = sqlite3_exec(db, "BEGIN EXCLUSIVE TRANSACTION", nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_bind_text(insert, 1, "level_up", -1, SQLITE_STATIC);
    sqlite3_bind_double(insert, 2, kTimestamp);
    sqlite3_bind_int64(insert, 3, 7);
    sqlite3_bind_blob(insert, 4, data.data(), static_cast<int>(data.size()), SQLITE_STATIC);
    sqlite3_bind_int64(insert, 5, 0);
    ok = ok && sqlite3_step(insert) == SQLITE_DONE;
    sqlite3_reset(insert);
    ok = ok && sqlite3_exec(db, "END TRANSACTION", nullptr, nullptr, nullptr) == SQLITE_OK;
    if (!ok) {
      state.SkipWithError(sqlite3_errmsg(db));
      break;
    }
  }
  sqlite3_finalize(insert);
  sqlite3_close(db);
}
BENCHMARK(BM_StorageFloor)->Arg(0)->Arg(10000)->Arg(100000)->UseRealTime()->MinTime(3);

}  // namespace

int main(int argc, char** argv) {
  // A private app container on disk (not a memory file system), so that syncs cost what they cost.
  vlx::bench::PrivateAppContainer container("storage_bench");
  if (!container.ok()) return 1;

  benchmark::Initialize(&argc, argv);
  vlx::bench::RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  // Real time includes the syncs, which vary with the disk and its load; the CPU time shows what
  // the code adds on top of SQLite.
  for (const char* stored : {"0", "10000", "100000"}) {
    const std::string ours = std::string("BM_RawEventWriteTransaction/") + stored + "/min_time:3.000/real_time";
    const std::string floor = std::string("BM_StorageFloor/") + stored + "/min_time:3.000/real_time";
    if (!reporter.nanoseconds.count(ours) || !reporter.nanoseconds.count(floor)) continue;
    const double oursReal = reporter.nanoseconds[ours], floorReal = reporter.nanoseconds[floor];
    const double oursCPU = reporter.cpuNanoseconds[ours], floorCPU = reporter.cpuNanoseconds[floor];
    std::printf("%s stored events: write transaction %.0f us (CPU %.0f us), storage floor %.0f us (CPU %.0f us), "
                "ours / floor: %.2fx (CPU %.2fx)\n",
                stored, oursReal / 1000, oursCPU / 1000, floorReal / 1000, floorCPU / 1000, oursReal / floorReal,
                oursCPU / floorCPU);
  }
  return 0;
}
