// APMAudienceRegex: a compiled server-supplied regular expression of an audience string filter,
// with ICU's syntax and semantics (look-behind, Unicode properties, case-insensitive matching by
// Unicode case folding).
//
// Patterns are hostile input: each search runs under ICU's time limit (and a bounded backtracking
// stack), so a catastrophic pattern ends quickly with "timed out" instead of stalling the worker.
// Compiling costs far more than searching, so compiled patterns (and patterns that failed to
// compile) are kept in a small least-recently-used cache keyed by expression and case flag.
//
// A compiled pattern is immutable and may be searched from any thread (concurrent searches of one
// pattern use matchers of their own); the cache takes a lock.
#ifndef MEASUREMENT_AUDIENCES_APMAUDIENCEREGEX_H_
#define MEASUREMENT_AUDIENCES_APMAUDIENCEREGEX_H_

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <unicode/uversion.h>

U_NAMESPACE_BEGIN
class RegexMatcher;
class RegexPattern;
class UnicodeString;
U_NAMESPACE_END

class APMAudienceRegex {
 public:
  // How many compiled patterns the cache keeps.
  static constexpr size_t kCacheCapacity = 32;
  // ICU's time limit of one search, in its match-engine steps (each on the order of a
  // millisecond).
  static constexpr int32_t kTimeLimitSteps = 20;
  // Bytes of backtracking stack one search may use.
  static constexpr int32_t kStackLimitBytes = 1 << 20;

  // The compiled pattern, from the cache when it is there; null when it does not compile, with
  // ICU's error name in `error` (may be null).
  static std::shared_ptr<const APMAudienceRegex> compile(const std::string& expression, bool caseSensitive,
                                                         std::string* error);

  // Whether the pattern occurs anywhere in `text`; none when the search ran out of time or stack
  // or failed otherwise.
  std::optional<bool> search(std::string_view text) const;
  // The same over text already in UTF-16 (a value searched by several patterns is converted once).
  std::optional<bool> search(const icu::UnicodeString& text) const;

  ~APMAudienceRegex();
  APMAudienceRegex(const APMAudienceRegex&) = delete;
  APMAudienceRegex& operator=(const APMAudienceRegex&) = delete;

  // Tests and benchmarks: empties the cache; the number of compilations since the process began.
  static void clearCacheForTesting();
  static size_t compileCountForTesting();

 private:
  explicit APMAudienceRegex(std::unique_ptr<icu::RegexPattern> pattern);
  // A matcher of the pattern with the time and stack limits set; null when ICU refuses.
  std::unique_ptr<icu::RegexMatcher> newMatcher() const;

  std::unique_ptr<icu::RegexPattern> pattern_;
  // One matcher, made on first use and reset for each search, taken by the search that sets
  // `matcherBusy_`.
  mutable std::atomic<bool> matcherBusy_{false};
  mutable std::unique_ptr<icu::RegexMatcher> matcher_;
};

#endif  // MEASUREMENT_AUDIENCES_APMAUDIENCEREGEX_H_
