#include "measurement/audiences/APMAudienceRegex.h"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <atomic>
#include <list>
#include <mutex>

namespace {

struct CacheEntry {
  std::string expression;
  bool caseSensitive = false;
  // Null for a pattern that failed to compile, with the error.
  std::shared_ptr<const APMAudienceRegex> regex;
  std::string error;
};

struct Cache {
  std::mutex mutex;
  std::list<CacheEntry> entries;  // most recently used first
};

Cache& cache() {
  static auto* value = new Cache();
  return *value;
}

std::atomic<size_t> gCompileCount{0};

}  // namespace

APMAudienceRegex::APMAudienceRegex(std::unique_ptr<icu::RegexPattern> pattern) : pattern_(std::move(pattern)) {}

APMAudienceRegex::~APMAudienceRegex() = default;

std::shared_ptr<const APMAudienceRegex> APMAudienceRegex::compile(const std::string& expression, bool caseSensitive,
                                                                  std::string* error) {
  Cache& c = cache();
  {
    std::lock_guard<std::mutex> lock(c.mutex);
    for (auto it = c.entries.begin(); it != c.entries.end(); ++it) {
      if (it->caseSensitive == caseSensitive && it->expression == expression) {
        c.entries.splice(c.entries.begin(), c.entries, it);
        if (!it->regex && error) *error = it->error;
        return it->regex;
      }
    }
  }
  // Compiled outside the lock: a slow pattern does not hold up other lookups.
  gCompileCount.fetch_add(1, std::memory_order_relaxed);
  UErrorCode status = U_ZERO_ERROR;
  UParseError parseError;
  std::unique_ptr<icu::RegexPattern> pattern(icu::RegexPattern::compile(
      icu::UnicodeString::fromUTF8(expression), caseSensitive ? 0 : UREGEX_CASE_INSENSITIVE, parseError, status));
  CacheEntry entry{expression, caseSensitive, nullptr, std::string()};
  if (U_FAILURE(status) || !pattern) {
    entry.error = u_errorName(status);
    if (error) *error = entry.error;
  } else {
    entry.regex = std::shared_ptr<const APMAudienceRegex>(new APMAudienceRegex(std::move(pattern)));
  }
  std::shared_ptr<const APMAudienceRegex> result = entry.regex;
  std::lock_guard<std::mutex> lock(c.mutex);
  c.entries.push_front(std::move(entry));
  if (c.entries.size() > kCacheCapacity) c.entries.pop_back();
  return result;
}

std::optional<bool> APMAudienceRegex::search(std::string_view text) const {
  return search(icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size()))));
}

std::unique_ptr<icu::RegexMatcher> APMAudienceRegex::newMatcher() const {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> matcher(pattern_->matcher(status));
  if (U_FAILURE(status) || !matcher) return nullptr;
  matcher->setTimeLimit(kTimeLimitSteps, status);
  matcher->setStackLimit(kStackLimitBytes, status);
  if (U_FAILURE(status)) return nullptr;
  return matcher;
}

std::optional<bool> APMAudienceRegex::search(const icu::UnicodeString& input) const {
  // The pattern's own matcher serves one search at a time; a search that finds it taken (another
  // thread searching the same pattern) makes a matcher of its own.
  const bool own = !matcherBusy_.exchange(true, std::memory_order_acquire);
  std::unique_ptr<icu::RegexMatcher> spare;
  icu::RegexMatcher* matcher = nullptr;
  if (own) {
    if (!matcher_) matcher_ = newMatcher();
    matcher = matcher_.get();
  } else {
    spare = newMatcher();
    matcher = spare.get();
  }
  std::optional<bool> found;
  if (matcher) {
    // The matcher refers to the input without copying it. It keeps referring to it after the
    // search, but never reads it again: the next search points it at its own input first, and
    // letting go of a read-only string's text does not read the string.
    UErrorCode status = U_ZERO_ERROR;
    matcher->reset(input);
    const bool result = matcher->find(status);
    if (U_SUCCESS(status)) found = result;
  }
  if (own) matcherBusy_.store(false, std::memory_order_release);
  return found;
}

void APMAudienceRegex::clearCacheForTesting() {
  Cache& c = cache();
  std::lock_guard<std::mutex> lock(c.mutex);
  c.entries.clear();
}

size_t APMAudienceRegex::compileCountForTesting() { return gCompileCount.load(std::memory_order_relaxed); }
