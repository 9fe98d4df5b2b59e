// ODCConversionStore: the conversion SDK's memory across launches, five values in one binary
// property list under Application Support ("Vorlix/Ads/OnDeviceConversion/
// com.vorlix.ads.on_device_conversion.plist"), excluded from backup so that it ends with the
// install: the first launch, the time of the match (its presence ends all further runs), the
// count of configuration requests and the two validated results.
//
// Every change writes the whole file at once (atomically); a setter that changes nothing writes
// nothing (dates compare by whole seconds). A stored value of the wrong kind is logged, removed
// and reads as none. A failed write is logged and the value stays in memory. Used on the
// conversion service's serial queue only.
#ifndef CONVERSION_SDK_ODCCONVERSIONSTORE_H_
#define CONVERSION_SDK_ODCCONVERSIONSTORE_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/object.h"

inline constexpr const char* kODCStoreFirstLaunchKey = "FirstLaunchTimestamp";
inline constexpr const char* kODCStoreMatchFoundKey = "MatchFoundTimestamp";
inline constexpr const char* kODCStoreRetryCountKey = "ODM2RetryCount";
inline constexpr const char* kODCStoreAggregateInfoKey = "AggregateConversionInfo";
inline constexpr const char* kODCStoreMeasurementInfoKey = "MeasurementInfo";
inline constexpr const char* kODCExcludedFromBackupAttribute = "NSURLIsExcludedFromBackupKey";

// The store file's path; "" (after log 1000) when there is no Application Support directory.
std::string ODCConversionStoreFilePath();
// Both none, or both the same whole number of seconds since 1970.
bool ODCIsEqualDateInSeconds(const std::optional<double>& a, const std::optional<double>& b);

class ODCConversionStore {
 public:
  // Null (after log 3000) when the file's folder cannot be made.
  static std::shared_ptr<ODCConversionStore> create();

  // Seconds since 1970.
  std::optional<double> firstLaunchTimestamp();
  void setFirstLaunchTimestamp(const std::optional<double>& timestamp);
  std::optional<double> matchFoundTimestamp();
  void setMatchFoundTimestamp(const std::optional<double>& timestamp);
  std::optional<int64_t> odm2RetryCount();
  void setOdm2RetryCount(const std::optional<int64_t>& count);
  std::optional<std::string> aggregateConversionInfo();
  void setAggregateConversionInfo(const std::optional<std::string>& value);
  std::optional<std::string> measurementInfo();
  void setMeasurementInfo(const std::optional<std::string>& value);

  // Sets (or removes, for none) and writes the file.
  void setObject(const std::optional<platform::Object>& object, const std::string& key);
  void writeToFile();
  const std::string& filePath() const { return filePath_; }

 private:
  explicit ODCConversionStore(std::string filePath, platform::Dictionary content)
      : filePath_(std::move(filePath)), content_(std::move(content)) {}
  std::optional<double> date(const char* key, int64_t code, const char* warning);
  std::optional<std::string> string(const char* key, const char* warning);
  void setDate(const char* key, const std::optional<double>& timestamp, std::optional<double> current);
  void setString(const char* key, const std::optional<std::string>& value, const std::optional<std::string>& current);

  std::string filePath_;
  platform::Dictionary content_;
};

#endif  // CONVERSION_SDK_ODCCONVERSIONSTORE_H_
