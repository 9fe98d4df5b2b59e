/*
 * Implements the one-entry reservoir. fromStoredObject rebuilds a record from the four-element
 * array that storedObject writes, and returns an empty record for any malformed or out-of-range
 * input. insertOrUpdateSampledDataWithKey either starts an entry or counts one more message and
 * draws to decide whether it replaces the sample. clear returns the record to its
 * default-constructed empty state.
 */
#include "measurement/base/APMMonitoringSampledData.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include "platform/foundation/clock.h"
#include "platform/foundation/random.h"

APMMonitoringSampledData APMMonitoringSampledData::fromStoredObject(const std::optional<platform::Object>& stored) {
  APMMonitoringSampledData record;
  if (!stored) return record;
  const platform::Array* array = stored->asArray();
  // Fields are assigned only after every check passes, so a rejected array never leaves a
  // half-filled record behind.
  if (!array || array->size() != 4) return record;
  const std::string* context = (*array)[0].asString();
  const platform::Number* population = (*array)[1].asNumber();
  const std::string* key = (*array)[2].asString();
  const platform::Date* date = (*array)[3].asDate();
  if (!context || !population || !key || !date) return record;
  // A population below one cannot describe an entry (the first message counts one); taking it
  // would make the reservoir's draw meaningless.
  const int64_t count = population->int64Value();
  if (count < 1) return record;
  // A date that is not a finite time would never come due: the entry would stay for good.
  if (!std::isfinite(date->secondsSince1970)) return record;
  record.hasEntry_ = true;
  record.encodedContext_ = *context;
  record.population_ = count;
  record.key_ = *key;
  record.timestamp_ = date->secondsSince1970;
  return record;
}

std::optional<platform::Object> APMMonitoringSampledData::storedObject() const {
  if (!hasEntry_) return std::nullopt;
  // The population goes back as an integer and the time as a date, the kinds fromStoredObject
  // demands, so a stored record reads back equal.
  return platform::Object(platform::Array{platform::Object(encodedContext_), platform::Object::integer(population_),
                                          platform::Object(key_), platform::Object::date(timestamp_)});
}

void APMMonitoringSampledData::insertOrUpdateSampledDataWithKey(const std::string& key,
                                                                const std::string& encodedContext) {
  if (!hasEntry_) {
    hasEntry_ = true;
    encodedContext_ = encodedContext;
    population_ = 1;
    key_ = key;
    timestamp_ = platform::now();
    return;
  }
  // Saturates at the int64 maximum instead of overflowing; from then on n stops growing and each
  // later message keeps the same 1/n chance.
  if (population_ < std::numeric_limits<int64_t>::max()) ++population_;
  const uint64_t n = static_cast<uint64_t>(population_);
  platform::Random& random = platform::Random::shared();
  // Counts up to the uint32 maximum use the bounded draw; larger ones take a 64-bit draw modulo n.
  // For n = 3 the draw is 0, 1 or 2, so the new message wins with probability 1/3.
  const uint64_t draw = n <= std::numeric_limits<uint32_t>::max() ? random.uniform(static_cast<uint32_t>(n))
                                                                   : random.nextUInt64() % n;
  // Only key and context change; timestamp_ keeps the time the entry was made.
  if (draw == 0) {
    key_ = key;
    encodedContext_ = encodedContext;
  }
}

// Assigning a default record resets every field, so population_ returns to 0 and both strings
// become empty.
void APMMonitoringSampledData::clear() { *this = APMMonitoringSampledData(); }
