// APMMonitoringSampledData: the monitor's health record, a reservoir of size one.
//
// It is empty or holds one entry: the encoded context and key of one sampled monitorable message,
// the population (how many monitorable messages arrived since the entry was made) and the time
// the entry was made. Each new message raises the population to n and replaces the sampled key and
// context with probability 1/n, so every message of a period is equally likely to be the one
// reported. Stored as a four-element array [context, population, key, date].
//
// Not thread-safe: the monitor touches it only on its own queue.
#ifndef MEASUREMENT_BASE_APMMONITORINGSAMPLEDDATA_H_
#define MEASUREMENT_BASE_APMMONITORINGSAMPLEDDATA_H_

#include <cstdint>
#include <optional>
#include <string>

#include "platform/foundation/object.h"

class APMMonitoringSampledData {
 public:
  APMMonitoringSampledData() = default;

  // The record an array read back from the store describes: taken only when it has exactly four
  // elements of the kinds string, number, string, date, with a population of at least 1 and a
  // finite date; anything else (none included) gives an empty record.
  static APMMonitoringSampledData fromStoredObject(const std::optional<platform::Object>& stored);
  // The array to store, or none when the record is empty.
  std::optional<platform::Object> storedObject() const;

  bool hasEntry() const { return hasEntry_; }
  const std::string& encodedContext() const { return encodedContext_; }
  int64_t population() const { return population_; }
  const std::string& key() const { return key_; }
  // Seconds since 1970.
  double timestamp() const { return timestamp_; }

  // Counts one monitorable message: with no entry makes [context, 1, key, now]; otherwise raises
  // the population to n and, when a uniform draw below n is 0, takes this key and context (the
  // date stays). Draws come from platform::Random::shared(), the time from the installed clock.
  void insertOrUpdateSampledDataWithKey(const std::string& key, const std::string& encodedContext);

  void clear();

 private:
  bool hasEntry_ = false;
  std::string encodedContext_;
  int64_t population_ = 0;
  std::string key_;
  double timestamp_ = 0;
};

#endif  // MEASUREMENT_BASE_APMMONITORINGSAMPLEDDATA_H_
