// The evaluation timestamps of audience filters during one bundling pass.
//
// APMAudienceTimestampsCache keeps, per audience, the dynamic timestamp of each dynamic or
// session-scoped filter (the latest time it was found true) and an APMSequenceTimestampsCache with
// the times of its sequence filters. It loads an audience's stored timestamps from its current
// result once (populateCachedTimestamps), so that they are parsed once per pass and every result
// written for the audience carries them. Times are seconds since 1970; they are written into
// results as whole seconds, truncated and clamped to the int64 range.
//
// It also keeps what the pass has read of the audience results (each audience's stored result),
// so that a bundle of many events reads each once, and whether the pass has made sure that the
// evaluator's compiled definitions are those stored: during a pass the evaluator is the only
// writer of the audience tables, and it updates the kept copies as it writes.
//
// Worker queue only; one cache serves one pass.
#ifndef MEASUREMENT_AUDIENCES_APMAUDIENCETIMESTAMPSCACHE_H_
#define MEASUREMENT_AUDIENCES_APMAUDIENCETIMESTAMPSCACHE_H_

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include <string>

class APMAudienceFilter;
class APMEventFilter;
class APMFilterResult;
class APMPBDynamicFilterResultTimestamp;
class APMPBEventFilter;
class APMPBPropertyFilter;
class APMPBResultData;
class APMPBSequenceFilterResultTimestamp;
class APMPropertyFilter;
struct APMPreparedEventFilter;
struct APMPreparedPropertyFilter;

// The audience tables as one pass has read them, and the types of the evaluator's compiled
// definitions.
struct APMAudiencePassMemo {
  template <typename Row, typename Message, typename Prepared>
  struct Entry {
    std::shared_ptr<const Row> row;
    std::shared_ptr<Message> message;  // null: the stored bytes do not decode
    std::shared_ptr<const Prepared> prepared;  // the message's parts, taken out and compiled once
    // Event filters: the slot of each parameter filter's name among the names the list tests, and
    // the check of each parameter filter among the distinct (name, value filter) pairs it tests.
    std::vector<size_t> parameterSlots;
    std::vector<size_t> parameterChecks;
    // The slot of the row's audience among the audiences the list's rows belong to.
    size_t audienceSlot = 0;
    // The row's IDs and flags, copied out of it so that the filter loop reads the entry alone
    // (filter ID -1 without a row).
    int32_t filterID = -1;
    int32_t audienceID = 0;
    bool dynamic = false;
    bool sequence = false;
    bool sessionScoped = false;
    // Event filters: the message names the row's event name (not empty), so that evaluating it
    // against an event of that name needs no name checks.
    bool ofItsName = false;
  };
  using EventEntry = Entry<APMEventFilter, APMPBEventFilter, APMPreparedEventFilter>;
  using PropertyEntry = Entry<APMPropertyFilter, APMPBPropertyFilter, APMPreparedPropertyFilter>;
  struct StoredResult;
  // The filter rows of one name, and how many distinct parameter names they test.
  template <typename EntryType>
  struct FilterList {
    std::vector<EntryType> entries;
    size_t parameterSlotCount = 0;
    size_t parameterCheckCount = 0;
    size_t audienceSlotCount = 0;
    // What the pass of generation `boundGeneration` has found for the list, so that each event of
    // the name goes straight to it: each audience slot's kept result (null: not looked up yet) and
    // where the pass's cache holds each entry's dynamic time (null: not recorded yet). Another
    // pass, or the same one after it forgot what it kept, finds another generation and starts
    // again.
    uint64_t boundGeneration = 0;
    std::vector<StoredResult*> boundResults;
    std::vector<double*> boundTimes;
  };
  // The evaluator's compiled definitions were checked against the stored ones' stamp in this pass
  // (once per pass: the definitions do not change while it runs).
  bool definitionsChecked = false;
  // An audience's stored result as last read or written (row null: no row), with its bit words
  // decoded.
  struct StoredResult {
    std::shared_ptr<const APMFilterResult> row;
    // The row's current data as decoded when read (null: not decoded, or the row was written
    // since).
    std::shared_ptr<APMPBResultData> data;
    std::vector<uint64_t> status;
    std::vector<uint64_t> results;
    bool hasBytes = false;      // the row holds current bytes (not empty)
    bool missingWords = false;  // stored bytes without one of the word lists
    bool timestampsLoaded = false;  // the cache holds the audience's stored timestamps
  };
  std::map<int32_t, StoredResult> results;
  // Names what the pass keeps (`results` and the cache's times) as lists bind them; drawn anew
  // whenever `results` is emptied. Never 0, and never the same for two passes.
  uint64_t generation = nextGeneration();
  static uint64_t nextGeneration();
  // Whether `results` holds every stored result (read in one query when the pass first needs one;
  // an audience outside them has no row), and whether the pass reads them so (a pass of many
  // events does; a single call reads the audiences it needs one by one).
  bool allResultsRead = false;
  bool readsAllResults = false;
};

enum APMAudienceTimestampsCode : int64_t {
  kAPMAudienceCodeEarlierDynamicTimestamp = 6037,
  // A time that has no whole-second int64 value (NaN, beyond +-2^63 s): clamped (level 2).
  kAPMAudienceCodeTimestampOutOfRange = 6046,
  kAPMSequenceCodeEarlierAddedTimestamp = 42000,
  kAPMSequenceCodeEarlierSetTimestamp = 42001,
};

// Whole seconds of a time in seconds: truncated toward zero; clamped to the int64 range (NaN: 0)
// with a log (6046).
int64_t APMAudienceWholeSeconds(double seconds);

class APMSequenceTimestampsCache {
 public:
  explicit APMSequenceTimestampsCache(int32_t audienceID) : audienceID_(audienceID) {}

  int32_t audienceID() const { return audienceID_; }
  // Appends the time, unless the last entry has the same whole second; an earlier time than the
  // last is appended all the same (logged 42000, level 5). Answers whether the list changed.
  bool addEventFilterTimestamp(double timestamp, int32_t filterID);
  // Replaces the filter's list with the one time (42001, level 5, when the last was later).
  // Answers whether the list changed in whole seconds.
  bool setUserPropertyTimestamp(double timestamp, int32_t filterID);
  std::vector<double> sequenceTimestampsForFilterID(int32_t filterID) const;
  // One entry per filter, ascending by filter ID, each list sorted ascending, in whole seconds.
  std::vector<std::shared_ptr<APMPBSequenceFilterResultTimestamp>> sequenceFilterResultTimestamps() const;

 private:
  const int32_t audienceID_;
  std::map<int32_t, std::vector<double>> allSequenceTimestampsByFilterID_;
};

class APMAudienceTimestampsCache {
 public:
  APMAudienceTimestampsCache() = default;
  APMAudienceTimestampsCache(const APMAudienceTimestampsCache&) = delete;
  APMAudienceTimestampsCache& operator=(const APMAudienceTimestampsCache&) = delete;

  // Loads the audience's stored dynamic and sequence timestamps from `result`'s current data (may
  // be null), each part at most once per audience; of each stored sequence list only the last
  // time is kept.
  void populateCachedTimestamps(const APMFilterResult* result, int32_t audienceID);
  // The same with the result's current data already decoded (`decoded`, when not null, is that of
  // `result`).
  void populateCachedTimestamps(const APMFilterResult* result, const std::shared_ptr<APMPBResultData>& decoded,
                                int32_t audienceID);
  // Records a true evaluation at `timestamp`: the time joins the sequence cache of a sequence
  // filter; it becomes the dynamic timestamp of a dynamic or session-scoped filter when later
  // than the cached one (6037, level 5, otherwise). Other filters record nothing. Answers whether
  // the times written into results (whole seconds) changed.
  bool addEvaluationTimestamp(double timestamp, const APMAudienceFilter& filter);
  // The same for a dynamic or session-scoped filter that is not a sequence filter, given its IDs.
  // `place` keeps where the cache holds the filter's time: null the first time (the call sets it),
  // it stays valid for the cache's life, so that the filter's later evaluations in the pass go
  // straight to its time.
  bool addDynamicEvaluationTimestamp(double timestamp, int32_t audienceID, int32_t filterID, double** place) {
    // The common case inline: a later time of a filter already recorded, both inside the int64
    // range, compared as whole seconds.
    constexpr double kLimit = 9223372036854775808.0;
    if (double* cached = *place; cached && *cached < timestamp && *cached > -kLimit && timestamp < kLimit) {
      const bool changed = static_cast<int64_t>(*cached) != static_cast<int64_t>(timestamp);
      *cached = timestamp;
      return changed;
    }
    return recordDynamicEvaluationTimestamp(timestamp, audienceID, filterID, place);
  }
  // Ascending by filter ID; empty when nothing is cached.
  std::vector<std::shared_ptr<APMPBDynamicFilterResultTimestamp>> dynamicTimestampsForAudienceID(
      int32_t audienceID) const;
  // None when the audience has no sequence cache.
  std::optional<std::vector<std::shared_ptr<APMPBSequenceFilterResultTimestamp>>> sequenceTimestampsForAudienceID(
      int32_t audienceID) const;

  APMAudiencePassMemo& passMemo() { return passMemo_; }

 private:
  // addDynamicEvaluationTimestamp's other cases.
  bool recordDynamicEvaluationTimestamp(double timestamp, int32_t audienceID, int32_t filterID, double** place);
  APMSequenceTimestampsCache& sequenceCache(int32_t audienceID);
  std::map<int32_t, double>& dynamicTimestamps(int32_t audienceID);

  std::map<int32_t, std::map<int32_t, double>> cachedDynamicFilterEvaluationTimestamps_;
  // The dynamic times of the audience last asked for (a node of the map above).
  std::map<int32_t, double>* lastDynamic_ = nullptr;
  int32_t lastDynamicAudienceID_ = 0;
  std::map<int32_t, APMSequenceTimestampsCache> cachedSequenceEvaluationTimestamps_;
  APMAudiencePassMemo passMemo_;
};

#endif  // MEASUREMENT_AUDIENCES_APMAUDIENCETIMESTAMPSCACHE_H_
