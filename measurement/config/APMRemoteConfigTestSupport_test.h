// Test-only helpers of the configuration tests: a database fake that keeps the stored
// configuration as bytes (as the real store does) and fails as told, and configuration messages
// written with libprotobuf from the same .proto and decoded by our message class.
#ifndef MEASUREMENT_CONFIG_APMREMOTECONFIGTESTSUPPORT_TEST_H_
#define MEASUREMENT_CONFIG_APMREMOTECONFIGTESTSUPPORT_TEST_H_

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "measurement/base/NSError+APMAdditions.h"
#include "measurement/config/APMRemoteConfigDatabase.h"
#include "measurement/messages/APMPBMeasurementConfig.h"
#include "measurement_config.pb.h"
#include "platform/foundation/clock.h"

namespace remote_config_test {

inline constexpr const char* kAppID = "1:123:ios:abc";

class FakeDatabase : public APMRemoteConfigDatabase {
 public:
  enum class StoreAnswer { kStore, kFailWithError, kFailWithoutError };

  bool lastRemoteConfigUpdateTimestamp(std::optional<double>* timestamp, platform::Error*) override {
    std::lock_guard<std::mutex> lock(mutex);
    *timestamp = storedAt;
    return true;
  }
  bool storeMeasurementConfig(const std::shared_ptr<APMPBMeasurementConfig>& config, platform::Error* error) override {
    std::lock_guard<std::mutex> lock(mutex);
    ++storeCalls;
    switch (storeAnswer) {
      case StoreAnswer::kFailWithError:
        APMSetError(error, kAPMMeasurementErrorCodeOperationFailed, "disk full");
        return false;
      case StoreAnswer::kFailWithoutError:
        return false;
      case StoreAnswer::kStore:
        break;
    }
    const auto bytes = config->protoBuffer();
    if (!bytes) return false;
    stored = std::string(bytes->begin(), bytes->end());
    storedAt = platform::now();
    return true;
  }
  bool storedMeasurementConfig(std::shared_ptr<APMPBMeasurementConfig>* config, platform::Error* error) override {
    std::lock_guard<std::mutex> lock(mutex);
    if (failLoad) {
      APMSetError(error, kAPMMeasurementErrorCodeOperationFailed, "Remote config data is corrupted");
      return false;
    }
    *config = stored ? APMPBMeasurementConfig::initWithBuffer(*stored) : nullptr;
    return true;
  }

  std::mutex mutex;
  StoreAnswer storeAnswer = StoreAnswer::kStore;
  bool failLoad = false;
  int storeCalls = 0;
  std::optional<std::string> stored;
  std::optional<double> storedAt;
};

// Serialised by libprotobuf, decoded by our message class.
inline std::shared_ptr<APMPBMeasurementConfig> Decode(const apmpb::MeasurementConfig& config) {
  std::string bytes;
  EXPECT_TRUE(config.SerializeToString(&bytes));
  auto decoded = APMPBMeasurementConfig::initWithBuffer(bytes);
  EXPECT_NE(decoded, nullptr);
  return decoded;
}

// A configuration of the test app carrying only the settings given.
inline apmpb::MeasurementConfig SettingsConfig(
    std::initializer_list<std::pair<const char*, const char*>> settings = {}) {
  apmpb::MeasurementConfig config;
  config.set_kvq_app_id(kAppID);
  for (const auto& [key, value] : settings) {
    auto* setting = config.add_settings();
    setting->set_name(key);
    setting->set_value(value);
  }
  return config;
}

}  // namespace remote_config_test

#endif  // MEASUREMENT_CONFIG_APMREMOTECONFIGTESTSUPPORT_TEST_H_
