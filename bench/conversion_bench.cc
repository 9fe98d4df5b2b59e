// What one engine private-set-membership run costs the client in CPU per identifier, beside the
// crypto benchmark's libcrypto floor for the same entries:
//   request: a client made for an e-mail address (normalised, hashed, a fresh key) and its request
//     body built (the encryption, the message, web-safe Base64, the JSON envelope);
//   response: a precomputed server answer for that request handed to the engine's own on-device
//     measurement as the network's completion hands it (on the worker queue, through the engine's
//     host): the answer processed (JSON, Base64, the message, the decryption of the member entry
//     and its value) and the match stored as a real run stores it in the engine's database (the
//     answer count, "odm1_value", "_psmvalue" and the real-time "_fx" event through the engine's
//     event path and write transaction), then the run ended and the upload rescheduled;
//   floor: the request floor per identifier plus the response floor per answered entry, plus one
//     bare SQLite transaction storing the rows the match stores (the answer count and "_psmvalue"
//     user properties, "odm1_value", the "_fx" event and its metadata row, the very bytes the engine
//     stored) on a file of the same schema on the same VFS, statements prepared once;
//   complete floor: the floor, with the two rows more that every stored event changes and the
//     engine's transaction writes beside the match's own: the day's event counter (one UPDATE of
//     the app-metadata row, counted in SQL) and the event name's aggregates (one UPSERT of its
//     "events" row). The headline is the ratio against it, the floor's ratio printed after it.
// The typical answer holds the member's entry alone; the worst case beside it is a bucket crowded
// with 63 other records, each a prefix the client must compare against (it decrypts only its own).
// The engine runs in a private app container on the file system whose syncs do nothing, as in the
// write benchmark (the kernel's share of a sync is no cost of the client's), and both databases
// have their write-ahead logs checkpointed, untimed, before every timed side; the response
// benchmarks take the process's CPU time, since the engine works on its own queues.
// The Google Benchmark runs print each part's CPU time (five repetitions, interleaved). The
// headline, the ratio of the run per identifier to the floor (target: at most 1.5x), comes from
// interleaved pairs (a run, the floor, a run, the floor...), each side timed by the process's CPU
// time without the background load, as the median of the per-pair ratios: two runs back to back
// on the machine as it is and two beside as many busy threads as cores. It also prints how many
// transactions the match committed.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench_support.h"
#include "bench/crypto_floor.h"
#include "bench/storage_floor.h"
#include "conversion/ODCRegistration.h"
#include "conversion/psm/ODCPrivateSetMembershipClient.h"
#include "conversion/psm/PSMTestServer_test_util.h"
#include "measurement/api/APMStartupRegistrations.h"
#include "measurement/base/APMScheduler.h"
#include "measurement/engine/APMMeasurement+OnDeviceMeasurement.h"
#include "measurement/engine/APMMeasurement.h"
#include "measurement/odm/APMOnDeviceMeasurement.h"
#include "measurement/odm/APMPSMContext.h"
#include "measurement/storage/APMDatabase.h"
#include "measurement/storage/APMSqliteStore.h"
#include "measurement/storage/APMSqliteVFS.h"
#include "privacy/private_membership/private_membership_blinders_mini_client.h"

namespace {

using vlx::bench::crypto_floor::Require;

constexpr const char* kAppID = "com.example.bench";
constexpr const char* kEmail = "Jane.Doe@Example.com";

// A client, its request body and the server's answer to it, for `crowd` other records in the
// member's bucket.
struct Prepared {
  std::shared_ptr<ODCPrivateSetMembershipClient> client;
  platform::Data answer;
};

// Hands the prepared answer to the engine's on-device measurement on its worker queue, the run as
// its request left it (the client kept, the request and the network slot taken); answers whether
// the match was stored (the run let go of its client).
bool answerOnWorker(const std::shared_ptr<APMMeasurement>& measurement, const Prepared& prepared,
                    const std::string& counterName) {
  bool stored = false;
  measurement->scheduler()->dispatchSyncOnWorkerQueueBlockID("conversion_bench:answer", [&] {
    const auto& context = measurement->ODM1Context();
    context->setPSMClient(prepared.client);
    context->setIsPSMRequestInProgress(true);
    measurement->setIsNetworkRequestPending(true);
    const auto host = APMOnDeviceMeasurementHostForEngine(measurement);
    APMOnDeviceMeasurement(*host).handlePSMResponse(200, prepared.answer, std::nullopt, counterName);
    stored = context->PSMClient() == nullptr;
  });
  return stored;
}

Prepared prepare(int crowd) {
  Prepared prepared;
  prepared.client = std::make_shared<ODCPrivateSetMembershipClient>();
  // Prefix length 0: every record shares the one bucket.
  Require(prepared.client->initWithEmailAddress(kEmail, kAppID, crowd > 0 ? 0 : 14), "client");
  odc_test::PSMTestServer server;
  server.addMatch(prepared.client->PSMInput(), "conversion value 0123456789");
  for (int i = 0; i < crowd; ++i) {
    server.addMatch(odc_test::PSMInputFor("user" + std::to_string(i) + "@example.com", kAppID), "other value");
  }
  const auto payload = prepared.client->payloadWithPSMRequest();
  Require(payload.has_value(), "payload");
  const auto body = server.answerBody(std::string(payload->begin(), payload->end()));
  Require(body.has_value(), "answer");
  prepared.answer = platform::Data(body->begin(), body->end());
  return prepared;
}

void BM_EngineRunRequest(benchmark::State& state) {
  for (auto _ : state) {
    ODCPrivateSetMembershipClient client;
    Require(client.initWithEmailAddress(kEmail, kAppID, 14), "client");
    auto payload = client.payloadWithPSMRequest();
    benchmark::DoNotOptimize(payload);
  }
}
BENCHMARK(BM_EngineRunRequest)->Unit(benchmark::kMicrosecond);

// Where the request's time goes: the crypto library's client set-up alone (its curve group and a
// fresh key), which one engine run pays for its one identifier.
void BM_EngineRunClientSetUp(benchmark::State& state) {
  namespace pm = private_membership::blinders;
  const std::string input = odc_test::PSMInputFor("jane.doe@example.com", kAppID);
  pm::PrivateMembershipBlindersParameters parameters;
  parameters.hashed_non_sensitive_id_prefix_bit_length = 14;
  parameters.hash_type = 2;
  for (auto _ : state) {
    auto client = pm::PrivateMembershipBlindersMiniClient::Create({pm::IdValuePair{kAppID, input, input}}, parameters);
    benchmark::DoNotOptimize(client);
  }
}
BENCHMARK(BM_EngineRunClientSetUp)->Unit(benchmark::kMicrosecond);

// The answer processed without storing it.
void responseOnly(benchmark::State& state, int crowd) {
  Prepared prepared = prepare(crowd);
  for (auto _ : state) {
    auto value = prepared.client->parsedPSMValueFromResponse(prepared.answer);
    benchmark::DoNotOptimize(value);
  }
}
void BM_EngineRunResponse(benchmark::State& state) { responseOnly(state, 0); }
BENCHMARK(BM_EngineRunResponse)->Unit(benchmark::kMicrosecond);
void BM_EngineRunResponseCrowdedBucket(benchmark::State& state) { responseOnly(state, 63); }
BENCHMARK(BM_EngineRunResponseCrowdedBucket)->Unit(benchmark::kMicrosecond);

// The engine of the process, started once with the conversion library linked, so that its start
// readies the private-set-membership run.
std::shared_ptr<APMMeasurement> engine() {
  static const std::shared_ptr<APMMeasurement> made = [] {
    vlx::bench::installFileSystem(false);
    APMRunStartupRegistrations();
    ODCRegisterConversionClasses();
    APMMeasurement::setAppActiveQuery([] { return true; });
    APMMeasurement::initializeSharedInstanceWithAppID("1:1234567890:ios:0123456789abcdef", true, false,
                                                      std::nullopt);
    auto engine = APMMeasurement::sharedInstance();
    Require(engine != nullptr, "engine");
    bool ready = false;
    engine->scheduler()->dispatchSyncOnWorkerQueueBlockID("conversion_bench:setUp", [&] {
      ready = engine->database() != nullptr && engine->ODM1Context() != nullptr;
    });
    Require(ready, "the engine's database and private-set-membership state");
    return engine;
  }();
  return made;
}

// Copies the write-ahead log back into the database file, untimed, before every timed match and
// every timed floor: SQLite's automatic checkpoint (every 1000 logged pages) would otherwise land
// in a timed match or floor every 70 or so runs and cost it a few milliseconds.
bool checkpoint(sqlite3* db) {
  return sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr) == SQLITE_OK;
}

// Puts the engine's database back as it was before the match, so that every iteration stores a
// first match beside the start-up's few events (one match per install is what real runs store;
// thousands of "_fx" events, each with a metadata row of its own, are not). The rows go through the
// engine's own store in one of its transactions, as every write of the engine's connection does in
// an app: the engine hears them as it hears its own writes (an app's engine writes nothing behind
// its own back), so what it keeps about the tables the rows left is dropped and the rest holds.
void forgetTheMatch(const std::shared_ptr<APMMeasurement>& measurement) {
  bool done = false;
  measurement->scheduler()->dispatchSyncOnWorkerQueueBlockID("conversion_bench:forget", [&] {
    APMSqliteStore* store = measurement->database()->sqliteStore().get();
    done = store->performTransactionWithError(nullptr, [&] {
      return store->executeSQL("DELETE FROM raw_events WHERE name = '_fx'", nullptr) &&
             store->executeSQL("DELETE FROM raw_events_metadata WHERE metadata_fingerprint NOT IN "
                               "(SELECT metadata_fingerprint FROM raw_events)",
                               nullptr) &&
             store->executeSQL("DELETE FROM user_attributes WHERE name IN ('_psmcount', '_psmvalue')", nullptr) &&
             store->executeSQL("DELETE FROM odm_values WHERE name = 'odm1_value'", nullptr);
    }) && checkpoint(store->sqliteHandle());
    // The engine's kept views of those rows (the stored user properties, the upload schedule's
    // raw-event times) catch up here, untimed, as they would have long before a match in an app.
    done = done && measurement->database()->userAttributesIncludingInternal(true, nullptr).has_value();
    measurement->nextUploadingTime();
  });
  Require(done, "forget the match");
}

void responseAndStore(benchmark::State& state, int crowd) {
  const auto measurement = engine();
  Prepared prepared = prepare(crowd);
  const std::string counterName = APMOnDeviceMeasurement::PSMCountPropertyForInputType(prepared.client->inputType());
  for (auto _ : state) {
    state.PauseTiming();
    forgetTheMatch(measurement);
    state.ResumeTiming();
    const bool stored = answerOnWorker(measurement, prepared, counterName);
    Require(stored, "match");
  }
}

void BM_EngineRunResponseAndStore(benchmark::State& state) { responseAndStore(state, 0); }
BENCHMARK(BM_EngineRunResponseAndStore)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();

void BM_EngineRunResponseAndStoreCrowdedBucket(benchmark::State& state) { responseAndStore(state, 63); }
BENCHMARK(BM_EngineRunResponseAndStoreCrowdedBucket)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();

void BM_RequestFloorMulAndSqrt(benchmark::State& state) { vlx::bench::crypto_floor::RequestFloorMulAndSqrt(state); }
BENCHMARK(BM_RequestFloorMulAndSqrt)->Unit(benchmark::kMicrosecond);

void BM_ResponseFloorPerEntry(benchmark::State& state) { vlx::bench::crypto_floor::ResponseFloorPerEntry(state); }
BENCHMARK(BM_ResponseFloorPerEntry)->Unit(benchmark::kMicrosecond);

// Keeps every repetition's CPU time as well, for the medians.
class AllRunsReporter : public vlx::bench::RecordingReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.iterations > 0 && run.run_type == Run::RT_Iteration) {
        const double toNanoseconds = 1e9 / benchmark::GetTimeUnitMultiplier(run.time_unit);
        cpuNanosecondsOfEveryRun[run.run_name.function_name].push_back(run.GetAdjustedCPUTime() * toNanoseconds);
      }
    }
    RecordingReporter::ReportRuns(runs);
  }
  std::map<std::string, std::vector<double>> cpuNanosecondsOfEveryRun;
};

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// Prints the run per identifier, the floor and their ratio from one figure per benchmark.
void printSummary(const char* figure, std::map<std::string, double> us) {
  std::printf("%s:\n", figure);
  const double floor = us["BM_RequestFloorMulAndSqrt"] + us["BM_ResponseFloorPerEntry"];
  auto summary = [&](const char* what, const char* response) {
    if (us.count("BM_EngineRunRequest") == 0 || us.count(response) == 0 || floor <= 0) return;
    const double run = us["BM_EngineRunRequest"] + us[response];
    std::printf("engine PSM run per identifier (%s): %.1f us CPU, floor %.1f us, ratio %.2fx (target <= 1.50x)\n",
                what, run, floor, run / floor);
  };
  summary("typical answer", "BM_EngineRunResponseAndStore");
  if (us.count("BM_EngineRunClientSetUp") && us.count("BM_EngineRunResponse")) {
    std::printf("  of which: the crypto client's set-up %.1f us; the answer without storing %.1f us; storing %.1f us\n",
                us["BM_EngineRunClientSetUp"], us["BM_EngineRunResponse"],
                us["BM_EngineRunResponseAndStore"] - us["BM_EngineRunResponse"]);
  }
  summary("crowded bucket", "BM_EngineRunResponseAndStoreCrowdedBucket");
  if (us.count("BM_EngineRunResponseCrowdedBucket")) {
    std::printf("  of which: the answer without storing %.1f us\n", us["BM_EngineRunResponseCrowdedBucket"]);
  }
}

// ---- The headline: interleaved pairs ----

// The rows one match stored, read back from the engine's database after a match.
struct MatchRows {
  std::string counterName;
  int64_t count = 0;
  std::string value;
  platform::Data metadata;
  int64_t fingerprint = 0;
  platform::Data eventData;
  bool ok = false;
};

MatchRows rowsOfTheMatch(const std::shared_ptr<APMMeasurement>& measurement, const std::string& counterName) {
  MatchRows rows;
  rows.counterName = counterName;
  measurement->scheduler()->dispatchSyncOnWorkerQueueBlockID("conversion_bench:rows", [&] {
    sqlite3* db = measurement->database()->sqliteStore()->sqliteHandle();
    sqlite3_stmt* read = nullptr;
    if (sqlite3_prepare_v2(db,
                           "SELECT m.metadata, m.metadata_fingerprint, r.data, "
                           "(SELECT value FROM odm_values WHERE name = 'odm1_value') "
                           "FROM raw_events r JOIN raw_events_metadata m USING (metadata_fingerprint) "
                           "WHERE r.name = '_fx'",
                           -1, &read, nullptr) == SQLITE_OK &&
        sqlite3_step(read) == SQLITE_ROW && sqlite3_column_type(read, 3) == SQLITE_TEXT) {
      const auto* metadata = static_cast<const uint8_t*>(sqlite3_column_blob(read, 0));
      rows.metadata.assign(metadata, metadata + sqlite3_column_bytes(read, 0));
      rows.fingerprint = sqlite3_column_int64(read, 1);
      const auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(read, 2));
      rows.eventData.assign(data, data + sqlite3_column_bytes(read, 2));
      rows.value = reinterpret_cast<const char*>(sqlite3_column_text(read, 3));
      rows.count = 1;
      rows.ok = true;
    }
    sqlite3_finalize(read);
  });
  return rows;
}

// One bare transaction storing the match's rows, on a file the measurement database made, through a
// connection opened as the engine opens its own (without SQLite's connection mutex). `complete`
// adds the day's counter and the event name's aggregates row, each in one statement.
class MatchStoreFloor {
 public:
  MatchStoreFloor(MatchRows rows, bool complete) : rows_(std::move(rows)), complete_(complete) {
    platform::Error error;
    std::string path;
    {
      auto database = APMDatabase::initWithDatabaseName("conversion_floor.sql", nullptr, &error);
      if (!database) return;
      path = database->sqliteStore()->databasePath();
    }
    ok_ = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, APMSqliteVFS::name()) ==
              SQLITE_OK &&
          sqlite3_exec(db_, "PRAGMA synchronous = FULL", nullptr, nullptr, nullptr) == SQLITE_OK &&
          prepare("INSERT OR REPLACE INTO user_attributes (name, set_timestamp, value, origin) VALUES (?, ?, ?, 'auto')",
                  &property_) &&
          prepare("INSERT OR REPLACE INTO odm_values (name, set_timestamp, value) VALUES ('odm1_value', ?, ?)", &odm_) &&
          prepare("INSERT OR IGNORE INTO raw_events_metadata (metadata_fingerprint, metadata) VALUES (?, ?)",
                  &metadata_) &&
          prepare("INSERT INTO raw_events (name, timestamp, metadata_fingerprint, data, is_realtime) "
                  "VALUES ('_fx', ?, ?, ?, 1)",
                  &event_);
    if (!ok_ || !complete_) return;
    // The app-metadata row the day's counters live in, made once as the engine's first write
    // makes it (untimed).
    sqlite3_stmt* row = nullptr;
    ok_ = sqlite3_exec(db_,
                       "INSERT INTO app_metadata (last_bundle_index, last_bundle_end_timestamp, day, "
                       "daily_events_count) SELECT 0, 0, 0, 0 WHERE NOT EXISTS (SELECT 1 FROM app_metadata)",
                       nullptr, nullptr, nullptr) == SQLITE_OK &&
          sqlite3_prepare_v2(db_, "SELECT rowid FROM app_metadata LIMIT 1", -1, &row, nullptr) == SQLITE_OK &&
          sqlite3_step(row) == SQLITE_ROW;
    if (ok_) metadataRow_ = sqlite3_column_int64(row, 0);
    sqlite3_finalize(row);
    ok_ = ok_ &&
          prepare("UPDATE app_metadata SET day = ?1, daily_events_count = daily_events_count + 1 WHERE rowid = ?2",
                  &counters_) &&
          prepare("INSERT INTO events (name, lifetime_count, current_bundle_count, current_session_count, "
                  "last_fire_timestamp) VALUES ('_fx', 1, 1, 1, ?1) ON CONFLICT (name) DO UPDATE SET "
                  "lifetime_count = lifetime_count + 1, current_bundle_count = current_bundle_count + 1, "
                  "current_session_count = current_session_count + 1, "
                  "last_fire_timestamp = excluded.last_fire_timestamp",
                  &aggregates_);
  }
  ~MatchStoreFloor() {
    for (sqlite3_stmt* statement : {property_, odm_, metadata_, event_, counters_, aggregates_}) {
      sqlite3_finalize(statement);
    }
    if (db_) sqlite3_close(db_);
  }
  bool ok() const { return ok_; }

  // The timed part: one exclusive transaction with the five rows (seven when complete).
  bool store() {
    const double now = platform::now();
    bool ok = sqlite3_exec(db_, "BEGIN EXCLUSIVE TRANSACTION", nullptr, nullptr, nullptr) == SQLITE_OK;
    if (complete_) {
      sqlite3_bind_int64(counters_, 1, static_cast<int64_t>(now / 86400));
      sqlite3_bind_int64(counters_, 2, metadataRow_);
      ok = ok && step(counters_);
      sqlite3_bind_double(aggregates_, 1, now);
      ok = ok && step(aggregates_);
    }
    sqlite3_bind_text(property_, 1, rows_.counterName.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_double(property_, 2, now);
    sqlite3_bind_int64(property_, 3, rows_.count);
    ok = ok && step(property_);
    sqlite3_bind_text(property_, 1, "_psmvalue", -1, SQLITE_STATIC);
    sqlite3_bind_double(property_, 2, now);
    sqlite3_bind_text(property_, 3, rows_.value.c_str(), -1, SQLITE_STATIC);
    ok = ok && step(property_);
    sqlite3_bind_double(odm_, 1, now);
    sqlite3_bind_text(odm_, 2, rows_.value.c_str(), -1, SQLITE_STATIC);
    ok = ok && step(odm_);
    sqlite3_bind_int64(metadata_, 1, rows_.fingerprint);
    sqlite3_bind_blob(metadata_, 2, rows_.metadata.data(), static_cast<int>(rows_.metadata.size()), SQLITE_STATIC);
    ok = ok && step(metadata_);
    sqlite3_bind_double(event_, 1, now);
    sqlite3_bind_int64(event_, 2, rows_.fingerprint);
    sqlite3_bind_blob(event_, 3, rows_.eventData.data(), static_cast<int>(rows_.eventData.size()), SQLITE_STATIC);
    ok = ok && step(event_);
    return sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK && ok;
  }
  // Untimed: the rows go again, as the engine's match rows do between runs, and the log is
  // checkpointed.
  bool forget() {
    return sqlite3_exec(db_,
                        "BEGIN; DELETE FROM raw_events; DELETE FROM raw_events_metadata; DELETE FROM user_attributes; "
                        "DELETE FROM odm_values; COMMIT;",
                        nullptr, nullptr, nullptr) == SQLITE_OK &&
           checkpoint(db_);
  }

 private:
  bool prepare(const char* sql, sqlite3_stmt** statement) {
    return sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, statement, nullptr) == SQLITE_OK;
  }
  static bool step(sqlite3_stmt* statement) {
    const bool done = sqlite3_step(statement) == SQLITE_DONE;
    sqlite3_reset(statement);
    return done;
  }
  MatchRows rows_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* property_ = nullptr;
  sqlite3_stmt* odm_ = nullptr;
  sqlite3_stmt* metadata_ = nullptr;
  sqlite3_stmt* event_ = nullptr;
  bool complete_ = false;
  int64_t metadataRow_ = 0;
  sqlite3_stmt* counters_ = nullptr;
  sqlite3_stmt* aggregates_ = nullptr;
  bool ok_ = false;
};

// Counts the commits of the engine's connection.
int commitCounter(void* count) {
  ++*static_cast<int*>(count);
  return 0;
}

// Counts the statements the engine's connection runs (a trigger's program is part of the
// statement that fires it); with CONVERSION_BENCH_STATEMENTS set in the environment, it also
// prints each one's text as it ends, for the first match only.
struct StatementCount {
  int statements = 0;
  bool print = false;
};
int statementCounter(unsigned type, void* context, void* statement, void*) {
  if (type != SQLITE_TRACE_PROFILE) return 0;
  auto* count = static_cast<StatementCount*>(context);
  ++count->statements;
  if (count->print) {
    const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
    std::printf("    %2d  %s\n", count->statements, sql ? sql : "");
  }
  return 0;
}

// One engine run per identifier: a fresh client and its request, then the prepared answer handled
// and stored by the engine (the rows of the previous match forgotten first, untimed).
double engineRunOnce(const std::shared_ptr<APMMeasurement>& measurement, Prepared& prepared,
                     const std::string& counterName, int* commits, StatementCount* statements) {
  forgetTheMatch(measurement);
  sqlite3* db = nullptr;
  measurement->scheduler()->dispatchSyncOnWorkerQueueBlockID("conversion_bench:hook", [&] {
    db = measurement->database()->sqliteStore()->sqliteHandle();
    sqlite3_commit_hook(db, commitCounter, commits);
    sqlite3_trace_v2(db, SQLITE_TRACE_PROFILE, statementCounter, statements);
  });
  bool stored = false;
  const double nanoseconds = vlx::bench::ownProcessCpuTimeOf([&] {
    ODCPrivateSetMembershipClient client;
    Require(client.initWithEmailAddress(kEmail, kAppID, 14), "client");
    auto payload = client.payloadWithPSMRequest();
    benchmark::DoNotOptimize(payload);
    stored = answerOnWorker(measurement, prepared, counterName);
  });
  measurement->scheduler()->dispatchSyncOnWorkerQueueBlockID("conversion_bench:unhook", [&] {
    sqlite3_commit_hook(db, nullptr, nullptr);
    sqlite3_trace_v2(db, 0, nullptr, nullptr);
  });
  statements->print = false;
  Require(stored, "match");
  return nanoseconds;
}

// Prints the paired figures of both answers; false when a side failed.
bool printPairedFigures() {
  const auto measurement = engine();
  vlx::bench::crypto_floor::RequestFloor requestFloor;
  vlx::bench::crypto_floor::ResponseFloor responseFloor;
  bool ok = true;
  for (const bool complete : {true, false}) {
    std::printf(complete ? "\nEngine PSM run per identifier / complete floor (crypto floor + one bare SQLite transaction "
                           "of the match's rows, the day's event counter and the event name's aggregates row), process "
                           "CPU time without the load, 21 interleaved pairs:\n"
                         : "\nEngine PSM run per identifier / floor (crypto floor + one bare SQLite transaction of the "
                           "match's rows), process CPU time without the load, 21 interleaved pairs:\n");
    for (int crowd : {0, 63}) {
      Prepared prepared = prepare(crowd);
      const std::string counterName =
          APMOnDeviceMeasurement::PSMCountPropertyForInputType(prepared.client->inputType());
      int commits = 0;
      StatementCount statements;
      statements.print = complete && crowd == 0 && std::getenv("CONVERSION_BENCH_STATEMENTS") != nullptr;
      if (statements.print) std::printf("  the statements of one match:\n");
      engineRunOnce(measurement, prepared, counterName, &commits, &statements);
      MatchStoreFloor storeFloor(rowsOfTheMatch(measurement, counterName), complete);
      if (!storeFloor.ok()) {
        std::printf("  the floor's database could not be made\n");
        return false;
      }
      int runs = 0;
      commits = 0;
      statements.statements = 0;
      const auto figures = vlx::bench::measureRatioAsIsAndLoaded(
          21,
          [&] {
            ++runs;
            return engineRunOnce(measurement, prepared, counterName, &commits, &statements);
          },
          [&] {
            ok = storeFloor.forget() && ok;
            // Split across the threads as the run is: the request on the calling thread, the answer
            // and the store on the engine's worker queue (handed over and waited for the same way),
            // so that each part of both sides meets the same core.
            return vlx::bench::ownProcessCpuTimeOf([&] {
              requestFloor.run();
              measurement->scheduler()->dispatchSyncOnWorkerQueueBlockID("conversion_bench:floor", [&] {
                responseFloor.run();
                ok = storeFloor.store() && ok;
              });
            });
          });
      vlx::bench::printRatioFigures(crowd == 0 ? "typical answer:" : "crowded bucket (63 others):", figures, 1.5, "us");
      std::printf("  %-34s commits of the engine's connection per match: %.2f, statements %.1f\n", "",
                  runs ? static_cast<double>(commits) / runs : 0.0,
                  runs ? static_cast<double>(statements.statements) / runs : 0.0);
    }
  }
  if (!ok) std::printf("a side failed: the figures above are not valid\n");
  return ok;
}

}  // namespace

// For profiling: CONVERSION_BENCH_PROFILE=ours|floor|complete runs that side of the typical answer alone
// CONVERSION_BENCH_PROFILE_RUNS times (default 2000) and exits, without the figures.
int profileSide(const std::string& side) {
  const char* runsText = std::getenv("CONVERSION_BENCH_PROFILE_RUNS");
  const int runs = runsText ? std::atoi(runsText) : 2000;
  const auto measurement = engine();
  Prepared prepared = prepare(0);
  const std::string counterName = APMOnDeviceMeasurement::PSMCountPropertyForInputType(prepared.client->inputType());
  int commits = 0;
  StatementCount statements;
  engineRunOnce(measurement, prepared, counterName, &commits, &statements);
  MatchStoreFloor storeFloor(rowsOfTheMatch(measurement, counterName), side == "complete");
  vlx::bench::crypto_floor::RequestFloor requestFloor;
  vlx::bench::crypto_floor::ResponseFloor responseFloor;
  bool ok = storeFloor.ok();
  double spent = 0;
  for (int i = 0; ok && i < runs; ++i) {
    if (side == "ours") {
      spent += engineRunOnce(measurement, prepared, counterName, &commits, &statements);
      continue;
    }
    ok = storeFloor.forget();
    spent += vlx::bench::ownProcessCpuTimeOf([&] {
      requestFloor.run();
      measurement->scheduler()->dispatchSyncOnWorkerQueueBlockID("conversion_bench:floor", [&] {
        responseFloor.run();
        ok = storeFloor.store() && ok;
      });
    });
  }
  std::printf("%s: %d runs, %.1f us process CPU per run\n", side.c_str(), runs, spent / 1e3 / std::max(runs, 1));
  return ok ? 0 : 1;
}

int main(int argc, char** argv) {
  vlx::bench::PrivateAppContainer container("conversion_bench");
  if (const char* profile = std::getenv("CONVERSION_BENCH_PROFILE")) return profileSide(profile);
  vlx::bench::initializeRepeatedAndInterleaved(argc, argv);
  AllRunsReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::map<std::string, double> fastest;
  for (const auto& [name, nanoseconds] : reporter.fastestCpuNanoseconds) fastest[name] = nanoseconds / 1000;
  std::map<std::string, double> medians;
  for (const auto& [name, all] : reporter.cpuNanosecondsOfEveryRun) medians[name] = median(all) / 1000;
  printSummary("fastest of the repetitions", fastest);
  printSummary("median of the repetitions", medians);
  benchmark::Shutdown();
  return printPairedFigures() ? 0 : 1;
}
