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

std::optional<bool> APMAudienceRegex::search(const icu::UnicodeString& input) const {
  std::lock_guard<std::mutex> lock(matcherMutex_);
  UErrorCode status = U_ZERO_ERROR;
  if (!matcher_) {
    matcher_.reset(pattern_->matcher(status));
    if (U_FAILURE(status) || !matcher_) {
      matcher_.reset();
      return std::nullopt;
    }
    matcher_->setTimeLimit(kTimeLimitSteps, status);
    matcher_->setStackLimit(kStackLimitBytes, status);
    if (U_FAILURE(status)) {
      matcher_.reset();
      return std::nullopt;
    }
  }
  // The matcher refers to the input without copying it: it is pointed back at an empty string
  // before the input goes.
  static const icu::UnicodeString kEmpty;
  matcher_->reset(input);
  const bool found = matcher_->find(status);
  matcher_->reset(kEmpty);
  if (U_FAILURE(status)) return std::nullopt;
  return found;
}

void APMAudienceRegex::clearCacheForTesting() {
  Cache& c = cache();
  std::lock_guard<std::mutex> lock(c.mutex);
  c.entries.clear();
}

size_t APMAudienceRegex::compileCountForTesting() { return gCompileCount.load(std::memory_order_relaxed); }
