/*
 * Keeps the evaluation times of each audience's filters for one pass and turns them into result
 * messages in whole seconds. Dynamic and session-scoped filters hold one latest time per filter in
 * a per-audience map. Sequence filters hold a list per filter in an APMSequenceTimestampsCache.
 * populateCachedTimestamps must run for an audience before its first recorded time: recording
 * creates the audience's entry, and an existing entry, even an empty one, stops any later load.
 * The pointers kept into the maps (lastDynamic_ and callers' places) stay valid because std::map
 * nodes do not move and this code erases no entry.
 */
#include "measurement/audiences/APMAudienceTimestampsCache.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

#include "measurement/base/APMMonitor.h"
#include "measurement/messages/APMPBDynamicFilterResultTimestamp.h"
#include "measurement/messages/APMPBResultData.h"
#include "measurement/messages/APMPBSequenceFilterResultTimestamp.h"
#include "measurement/storage/APMAudienceFilter.h"
#include "measurement/storage/APMEventFilter.h"
#include "measurement/storage/APMFilterResult.h"
#include "nano/NANOAccessors.h"

// A process-wide counter. fetch_add returns the value before the increment, so the first call
// answers 1 and no call answers 0. Relaxed order is enough because only distinct values are
// needed.
uint64_t APMAudiencePassMemo::nextGeneration() {
  static std::atomic<uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

int64_t APMAudienceWholeSeconds(double seconds) {
  // 2^63 is exactly representable; anything at or beyond it saturates.
  constexpr double kLimit = 9223372036854775808.0;
  // The range is open at both ends, so -2^63 itself takes the clamping path, which still yields
  // int64 min. Inside the range the cast truncates toward zero: 12.9 gives 12 and -12.9 gives -12.
  if (!std::isnan(seconds) && seconds < kLimit && seconds > -kLimit) return static_cast<int64_t>(seconds);
  APMLog(2, kAPMAudienceCodeTimestampOutOfRange, "Audience evaluation timestamp is out of range. Clamped. Timestamp",
         platform::Object::number(seconds));
  // NaN fails the range test and has no sign, so it maps to 0. Other values beyond the range
  // saturate by sign after the level-2 log: 1e19 gives int64 max and -HUGE_VAL gives int64 min.
  if (std::isnan(seconds)) return 0;
  return seconds > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

bool APMSequenceTimestampsCache::addEventFilterTimestamp(double timestamp, int32_t filterID) {
  // operator[] makes an empty list for a filter seen for the first time, so its first time is
  // always appended and answers true.
  std::vector<double>& list = allSequenceTimestampsByFilterID_[filterID];
  if (!list.empty()) {
    // The same-second check comes before the order check, so a time in the last time's second is
    // dropped without a log even when it is earlier: after 100.7, adding 100.2 answers false.
    if (APMAudienceWholeSeconds(list.back()) == APMAudienceWholeSeconds(timestamp)) return false;
    // An earlier time is still appended after the log, so the stored list can be out of order.
    // sequenceFilterResultTimestamps sorts only a copy.
    if (list.back() > timestamp) {
      APMLog(5, kAPMSequenceCodeEarlierAddedTimestamp, "Adding a sequence timestamp less than the last added timestamp",
             platform::Object::number(timestamp), platform::Object::number(list.back()));
    }
  }
  list.push_back(timestamp);
  return true;
}

bool APMSequenceTimestampsCache::setUserPropertyTimestamp(double timestamp, int32_t filterID) {
  std::vector<double>& list = allSequenceTimestampsByFilterID_[filterID];
  if (!list.empty() && list.back() > timestamp) {
    APMLog(5, kAPMSequenceCodeEarlierSetTimestamp, "Setting a sequence timestamp less than the last set timestamp",
           platform::Object::number(timestamp), platform::Object::number(list.back()));
  }
  // Worked out before the list is replaced. An empty list or one of several times always counts as
  // changed. A single time counts only when its whole second differs: [100.2] set to 100.9 answers
  // false, yet 100.9 is stored.
  const bool changed = list.size() != 1 || APMAudienceWholeSeconds(list.front()) != APMAudienceWholeSeconds(timestamp);
  list.assign(1, timestamp);
  return changed;
}

std::vector<double> APMSequenceTimestampsCache::sequenceTimestampsForFilterID(int32_t filterID) const {
  const auto it = allSequenceTimestampsByFilterID_.find(filterID);
  return it == allSequenceTimestampsByFilterID_.end() ? std::vector<double>() : it->second;
}

std::vector<std::shared_ptr<APMPBSequenceFilterResultTimestamp>>
APMSequenceTimestampsCache::sequenceFilterResultTimestamps() const {
  std::vector<std::shared_ptr<APMPBSequenceFilterResultTimestamp>> result;
  result.reserve(allSequenceTimestampsByFilterID_.size());
  for (const auto& [filterID, times] : allSequenceTimestampsByFilterID_) {
    auto entry = std::make_shared<APMPBSequenceFilterResultTimestamp>();
    NANOSetInt32(entry, APMPBSequenceFilterResultTimestamp::kFilterId, filterID);
    if (!times.empty()) {
      std::vector<double> sorted = times;
      std::sort(sorted.begin(), sorted.end());
      std::vector<int64_t> seconds;
      seconds.reserve(sorted.size());
      // Sorting is done on the doubles, so repeated seconds can be written. Adding 100.2, 101 and
      // then 100.5 (a different second from 101) keeps all three and writes 100, 100, 101.
      for (double time : sorted) seconds.push_back(APMAudienceWholeSeconds(time));
      NANOSetArray(entry, APMPBSequenceFilterResultTimestamp::kEvalTimestamps, seconds);
    }
    result.push_back(std::move(entry));
  }
  return result;
}

APMSequenceTimestampsCache& APMAudienceTimestampsCache::sequenceCache(int32_t audienceID) {
  // try_emplace builds the cache from the audience ID only when none exists. operator[] would need
  // a default constructor, which this class lacks.
  return cachedSequenceEvaluationTimestamps_.try_emplace(audienceID, audienceID).first->second;
}

std::map<int32_t, double>& APMAudienceTimestampsCache::dynamicTimestamps(int32_t audienceID) {
  // A pass records the filters of one audience one after the other: the last audience's times
  // are kept at hand (map nodes stay where they are, and none is ever erased).
  if (!lastDynamic_ || lastDynamicAudienceID_ != audienceID) {
    // operator[] creates the audience's map when it is missing. That also makes
    // populateCachedTimestamps treat the audience's dynamic times as already loaded.
    lastDynamic_ = &cachedDynamicFilterEvaluationTimestamps_[audienceID];
    lastDynamicAudienceID_ = audienceID;
  }
  return *lastDynamic_;
}

void APMAudienceTimestampsCache::populateCachedTimestamps(const APMFilterResult* result, int32_t audienceID) {
  populateCachedTimestamps(result, nullptr, audienceID);
}

void APMAudienceTimestampsCache::populateCachedTimestamps(const APMFilterResult* result,
                                                          const std::shared_ptr<APMPBResultData>& decoded,
                                                          int32_t audienceID) {
  // An entry in either map, even an empty one, means that part was already loaded or recorded, so
  // each part is loaded at most once per audience in this cache.
  const bool needsDynamic = !cachedDynamicFilterEvaluationTimestamps_.count(audienceID);
  const bool needsSequence = !cachedSequenceEvaluationTimestamps_.count(audienceID);
  if (!needsDynamic && !needsSequence) return;
  std::shared_ptr<APMPBResultData> data = decoded;
  // The stored bytes are decoded only when a part still needs them and no decoded data was handed
  // in. Missing or empty bytes, or a decode that yields null, leave data null; the parts' entries
  // are still created below, so such a row is not looked at again.
  if (!data && result && result->currentResults() && !result->currentResults()->empty()) {
    data = APMPBResultData::initWithBuffer(*result->currentResults());
  }
  if (needsDynamic) {
    std::map<int32_t, double>& dynamic = dynamicTimestamps(audienceID);
    if (data) for (const auto& entry :
         NANOGetArray<std::shared_ptr<APMPBDynamicFilterResultTimestamp>>(data, APMPBResultData::kDynamicFilterTimestamps)) {
      // Stored seconds come back as doubles. A filter ID repeated in the stored list keeps the
      // last entry's time.
      dynamic[NANOGetInt32(entry, APMPBDynamicFilterResultTimestamp::kFilterId)] =
          static_cast<double>(NANOGetInt64(entry, APMPBDynamicFilterResultTimestamp::kEvalTimestamp));
    }
  }
  if (needsSequence) {
    APMSequenceTimestampsCache& sequence = sequenceCache(audienceID);
    if (data) for (const auto& entry : NANOGetArray<std::shared_ptr<APMPBSequenceFilterResultTimestamp>>(
             data, APMPBResultData::kSequenceFilterTimestamps)) {
      // Only the last time of each stored list is kept: a stored [100, 105] seeds the filter with
      // 105 alone. Empty stored lists create no filter entry.
      const auto times = NANOGetArray<int64_t>(entry, APMPBSequenceFilterResultTimestamp::kEvalTimestamps);
      if (times.empty()) continue;
      sequence.addEventFilterTimestamp(static_cast<double>(times.back()),
                                       NANOGetInt32(entry, APMPBSequenceFilterResultTimestamp::kFilterId));
    }
  }
}

bool APMAudienceTimestampsCache::addEvaluationTimestamp(double timestamp, const APMAudienceFilter& filter) {
  const int32_t audienceID = filter.audienceID();
  // The sequence flag wins over the dynamic and session-scoped flags. An event filter appends its
  // time; any other sequence filter replaces its list with this one time.
  if (filter.isSequence()) {
    APMSequenceTimestampsCache& sequence = sequenceCache(audienceID);
    if (dynamic_cast<const APMEventFilter*>(&filter)) return sequence.addEventFilterTimestamp(timestamp, filter.filterID());
    return sequence.setUserPropertyTimestamp(timestamp, filter.filterID());
  }
  // A filter that is neither sequence, dynamic nor session-scoped records nothing.
  if (!filter.isDynamic() && !filter.isSessionScoped()) return false;
  double* place = nullptr;
  return recordDynamicEvaluationTimestamp(timestamp, audienceID, filter.filterID(), &place);
}

bool APMAudienceTimestampsCache::recordDynamicEvaluationTimestamp(double timestamp, int32_t audienceID,
                                                                  int32_t filterID, double** place) {
  // With no place yet, try_emplace stores the time only for a new filter, which always counts as a
  // change. A filter already present, for example one loaded from the stored result, goes on to
  // the comparison with its place now set.
  if (!*place) {
    // Map nodes stay where they are and none is ever erased: the place holds for the cache's life.
    const auto [it, added] = dynamicTimestamps(audienceID).try_emplace(filterID, timestamp);
    *place = &it->second;
    if (added) return true;
  }
  double& cached = **place;
  // Only a strictly later time replaces the cached one. An equal time, an earlier one and NaN
  // (every comparison with NaN is false) all fall to the log and answer false.
  if (cached < timestamp) {
    // (The common case of a time inside the int64 range, already placed, is answered inline.)
    const bool changed = APMAudienceWholeSeconds(cached) != APMAudienceWholeSeconds(timestamp);
    cached = timestamp;
    return changed;
  }
  APMLog(5, kAPMAudienceCodeEarlierDynamicTimestamp,
         "Candidate evaluation timestamp is earlier than cached evaluation timestamp",
         platform::Object::number(timestamp), platform::Object::number(cached));
  return false;
}

std::vector<std::shared_ptr<APMPBDynamicFilterResultTimestamp>> APMAudienceTimestampsCache::dynamicTimestampsForAudienceID(
    int32_t audienceID) const {
  std::vector<std::shared_ptr<APMPBDynamicFilterResultTimestamp>> result;
  const auto it = cachedDynamicFilterEvaluationTimestamps_.find(audienceID);
  if (it == cachedDynamicFilterEvaluationTimestamps_.end()) return result;
  for (const auto& [filterID, time] : it->second) {
    auto entry = std::make_shared<APMPBDynamicFilterResultTimestamp>();
    NANOSetInt32(entry, APMPBDynamicFilterResultTimestamp::kFilterId, filterID);
    NANOSetInt64(entry, APMPBDynamicFilterResultTimestamp::kEvalTimestamp, APMAudienceWholeSeconds(time));
    result.push_back(std::move(entry));
  }
  return result;
}

std::optional<std::vector<std::shared_ptr<APMPBSequenceFilterResultTimestamp>>>
APMAudienceTimestampsCache::sequenceTimestampsForAudienceID(int32_t audienceID) const {
  const auto it = cachedSequenceEvaluationTimestamps_.find(audienceID);
  // None marks an audience with no sequence cache at all. An audience whose cache holds no filter
  // answers an empty list instead.
  if (it == cachedSequenceEvaluationTimestamps_.end()) return std::nullopt;
  return it->second.sequenceFilterResultTimestamps();
}
