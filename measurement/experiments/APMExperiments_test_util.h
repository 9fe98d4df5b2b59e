// Shared pieces of the experiments tests: snapshots written in a line, the sqlite3 shell pointed
// at the experiments database, and the shell's blobs decoded by libprotobuf.
#ifndef MEASUREMENT_EXPERIMENTS_APMEXPERIMENTS_TEST_UTIL_H_
#define MEASUREMENT_EXPERIMENTS_APMEXPERIMENTS_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "experiment.pb.h"
#include "measurement/base/APMMonitor.h"
#include "measurement/experiments/APMESnapshot.h"
#include "measurement/experiments/APMETaskManager.h"
#include "measurement/messages/APMPBFlagValue.h"
#include "measurement/testing/log_code_counter.h"
#include "platform/foundation/object.h"
#include "tests/support/temp_files.h"

namespace apme_test {

// {experiment ID, {{flag name, value}}}.
using ExperimentRow = std::pair<int32_t, std::vector<std::pair<std::string, platform::Object>>>;

inline APMEExperiment experiment(const ExperimentRow& row) {
  std::vector<std::shared_ptr<APMPBFlag>> flags;
  for (const auto& [name, value] : row.second) flags.push_back(APMPBFlagCreate(platform::Object(name), value));
  return *APMEExperiment::initWithExperimentID(row.first, flags);
}

inline APMESnapshot snapshot(const std::string& SDKName, const std::vector<ExperimentRow>& rows) {
  std::vector<APMEExperiment> experiments;
  for (const auto& row : rows) experiments.push_back(experiment(row));
  return *APMESnapshot::initWithSDKName(SDKName, experiments);
}

// Runs `sql` with the sqlite3 shell on the file at `path` (separator "|", one row a line).
inline std::string shell(const std::string& path, const std::string& sql) {
  int status = -1;
  std::string out = vlx::test::commandOutput("sqlite3 '" + path + "' \"" + sql + "\" 2>&1", &status);
  EXPECT_EQ(status, 0) << out;
  return out;
}

inline std::string fromHex(const std::string& hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

// Each row of `table` as libprotobuf decodes its snapshotProto blob: SDK name -> snapshot.
inline std::map<std::string, apmpb::Snapshot> storedSnapshots(const std::string& path, const std::string& table) {
  std::map<std::string, apmpb::Snapshot> rows;
  const std::string out = shell(path, "SELECT sdk_name, hex(snapshotProto) FROM " + table + " ORDER BY sdk_name");
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(start, end - start);
    start = end + 1;
    const size_t bar = line.find('|');
    if (bar == std::string::npos) continue;
    apmpb::Snapshot parsed;
    EXPECT_TRUE(parsed.ParseFromString(fromHex(line.substr(bar + 1)))) << line;
    rows[line.substr(0, bar)] = parsed;
  }
  return rows;
}

// "id:flag=value,flag=value;id:..." of a libprotobuf snapshot, experiments in stored order.
inline std::string describe(const apmpb::Snapshot& snapshot) {
  std::string text = snapshot.sdk_name() + "/";
  for (const auto& experiment : snapshot.experiments()) {
    text += std::to_string(experiment.experiment_id()) + ":";
    for (const auto& flag : experiment.flags()) {
      text += flag.name() + "=";
      if (flag.has_int_value()) text += std::to_string(flag.int_value());
      if (flag.has_string_value()) text += flag.string_value();
      if (flag.has_double_value()) text += std::to_string(flag.double_value());
      text += ",";
    }
    text += ";";
  }
  return text;
}

// Counts the log lines that end a fetch (a success or a failure), so a test can wait for answers
// that the network's own thread delivers.
class AnswerCounter : public vlx::test::LogCodeCounter {
 public:
  AnswerCounter() : LogCodeCounter({kAPMETaskManagerCodeFetchFailed, kAPMETaskManagerCodeFetchSucceeded}) {}
};

// Bytes compressed by the gzip tool.
inline std::string gzipped(const std::string& bytes) {
  static int count = 0;
  const std::string path = (std::filesystem::temp_directory_path() /
                            ("apme_answer_" + std::to_string(getpid()) + "_" + std::to_string(count++)))
                               .string();
  std::ofstream(path, std::ios::binary) << bytes;
  int status = -1;
  std::string out = vlx::test::commandOutput("gzip -c -n '" + path + "'", &status);
  std::filesystem::remove(path);
  EXPECT_EQ(status, 0);
  return out;
}

}  // namespace apme_test

#endif  // MEASUREMENT_EXPERIMENTS_APMEXPERIMENTS_TEST_UTIL_H_
