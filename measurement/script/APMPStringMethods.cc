// The string methods: a table from method name to handler. Every handler counts the code units it
// scans, searches, maps or copies against the run's work budget; a method that leaves its text as
// it is (toString, concat of nothing, a trim or replace that changes nothing) returns the receiver
// itself, which is never copied.
#include <unicode/uregex.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cstdint>
#include <cmath>
#include <limits>
#include <list>
#include <unordered_map>

#include "measurement/script/APMPArrayValue.h"
#include "measurement/script/APMPError.h"
#include "measurement/script/APMPEvaluator.h"
#include "measurement/script/APMPFunctionValue.h"
#include "measurement/script/APMPMethods.h"
#include "measurement/script/APMPObjectManager.h"
#include "measurement/script/APMPRuntimeLimits.h"
#include "measurement/script/APMPRuntimeValue.h"
#include "measurement/script/APMPScope.h"
#include "platform/foundation/locale.h"

// Finds the first occurrence of n in h starting at or after from, by a linear prefix-table search
// that never re-reads text it has already matched, e.g. h "abab", n "ab", from 1 gives 2.
size_t APMPFindText(std::u16string_view h, std::u16string_view n, size_t from) {
  // An empty needle matches at from itself, including from equal to the text's length; past the
  // end it gives npos.
  if (n.empty()) return from <= h.size() ? from : std::u16string_view::npos;
  // Too little text left after from for the needle to fit means no match, without building the
  // table.
  if (from >= h.size() || h.size() - from < n.size()) return std::u16string_view::npos;
  // Texts are at most kAPMPMaxStringLength units, so positions fit in 32 bits.
  std::vector<uint32_t> fail(n.size(), 0);
  // fail[i] is the length of the longest proper prefix of n[0..i] that is also its suffix, e.g.
  // "aabaa" gives 0,1,0,1,2.
  for (uint32_t i = 1, k = 0; i < n.size(); ++i) {
    while (k > 0 && n[i] != n[k]) k = fail[k - 1];
    if (n[i] == n[k]) ++k;
    fail[i] = k;
  }
  // k counts the needle units matched so far ending at h[i]; on a mismatch it falls back through
  // fail, so i only ever moves forward.
  for (size_t i = from, k = 0; i < h.size(); ++i) {
    while (k > 0 && h[i] != n[k]) k = fail[k - 1];
    if (h[i] == n[k]) ++k;
    // A full match ends at i, so it starts at i + 1 - size, e.g. h "xab", n "ab" matches at i 2,
    // giving 1.
    if (k == n.size()) return i + 1 - n.size();
  }
  return std::u16string_view::npos;
}

// Finds the last occurrence of n in h starting at or before from; from is first clamped to the
// last possible start, so a large from such as infinity means the whole text.
size_t APMPFindLastText(std::u16string_view h, std::u16string_view n, size_t from) {
  if (n.size() > h.size()) return std::u16string_view::npos;
  from = std::min(from, h.size() - n.size());
  // With an empty needle the clamped from is the answer, e.g. text length 5, from 9 gives 5.
  if (n.empty()) return from;
  // The same search run backwards: the needle read from its end, the text from the last position
  // a match starting at or before `from` can end at.
  const size_t m = n.size();
  // rn(i) reads the needle from its end, so rn(0) is its last unit.
  auto rn = [&](size_t i) { return n[m - 1 - i]; };
  std::vector<uint32_t> fail(m, 0);
  for (uint32_t i = 1, k = 0; i < m; ++i) {
    while (k > 0 && rn(i) != rn(k)) k = fail[k - 1];
    if (rn(i) == rn(k)) ++k;
    fail[i] = k;
  }
  // j starts at from + m - 1, the last unit of a match starting at from; when k reaches m, j holds
  // the needle's first unit. E.g. h "abab", n "ab", from 2: j 3 matches 'b', j 2 matches 'a',
  // giving 2.
  for (size_t j = from + m, k = 0; j-- > 0;) {
    while (k > 0 && h[j] != rn(k)) k = fail[k - 1];
    if (h[j] == rn(k)) ++k;
    if (k == m) return j;
  }
  return std::u16string_view::npos;
}

namespace {

// The work of a search for a pattern in a text: the linear search reads each unit of the text and
// of the pattern at most about twice, through a table lookup each time, which costs about four
// times what copying or comparing a unit does.
int64_t searchWork(size_t text, size_t pattern) { return 4 * static_cast<int64_t>(text + pattern); }

// ---------------------------------------------------------------------------------------------
// Regular expressions.

// Compiled patterns of this thread, at most kCapacity, least recently used first out.
class RegexCache {
 public:
  // The cache holds at most this many compiled patterns.
  static constexpr size_t kCapacity = 16;
  // Every compiled pattern still in the list is closed with the cache.
  ~RegexCache() {
    for (auto& e : entries_) uregex_close(e.second);
  }
  // A hit is found by a linear scan of at most kCapacity entries and becomes most recent; a miss
  // compiles the pattern, applies the limits and caches it. On failure it returns null with status
  // set.
  URegularExpression* get(std::u16string_view pattern, UErrorCode* status) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->first == pattern) {
        // splice moves the node without invalidating it, so it->second is still readable.
        entries_.splice(entries_.begin(), entries_, it);
        return it->second;
      }
    }
    UParseError parseError;
    URegularExpression* re = uregex_open(reinterpret_cast<const UChar*>(pattern.data()),
                                         static_cast<int32_t>(pattern.size()), 0, &parseError, status);
    if (U_FAILURE(*status)) return nullptr;
    // A failure in the first limit call leaves the second as an ICU no-op, so the single check
    // below covers both.
    uregex_setTimeLimit(re, kTimeLimit, status);
    uregex_setStackLimit(re, kStackLimitBytes, status);
    if (U_FAILURE(*status)) {
      uregex_close(re);
      return nullptr;
    }
    // The newest pattern goes to the front; past capacity, the least recently used one at the back
    // is closed and dropped.
    entries_.emplace_front(std::u16string(pattern), re);
    if (entries_.size() > kCapacity) {
      uregex_close(entries_.back().second);
      entries_.pop_back();
    }
    return re;
  }

 private:
  // Match-engine steps (of the order of milliseconds each) and backtracking memory.
  static constexpr int32_t kTimeLimit = 50;
  static constexpr int32_t kStackLimitBytes = 1 << 20;
  // List order is recency order, most recent first.
  std::list<std::pair<std::u16string, URegularExpression*>> entries_;
};

// One cache per thread, so a compiled pattern, which carries its own match state, is never used by
// two threads at once.
thread_local RegexCache tRegexCache;

// A match that hits the time or stack limit reports the same error as an exhausted budget; any
// other ICU failure keeps its code and name in the regular-expression domain.
void setICUError(UErrorCode status, APMPError& error) {
  if (status == U_REGEX_TIME_OUT || status == U_REGEX_STACK_OVERFLOW) {
    error.set(APMPErrorCodeInstructionLimit);
  } else {
    error.set(kAPMPRegularExpressionErrorDomain, status, u_errorName(status));
  }
}

// The first match of pattern in text: its start and end, or false. Errors set `error`.
bool regexFind(std::u16string_view pattern, std::u16string_view text, APMPObjectManager& m, int32_t* start,
               int32_t* end, APMPError& error) {
  // Text and pattern units are charged before compiling or matching, e.g. a 3-unit pattern on a
  // 10-unit text costs 13.
  if (!m.countWork(static_cast<int64_t>(text.size() + pattern.size()), error)) return false;
  UErrorCode status = U_ZERO_ERROR;
  URegularExpression* re = tRegexCache.get(pattern, &status);
  if (!re) {
    setICUError(status, error);
    return false;
  }
  uregex_setText(re, reinterpret_cast<const UChar*>(text.data()), static_cast<int32_t>(text.size()), &status);
  // Searches from index 0; found means something only when status is still a success.
  bool found = uregex_find(re, 0, &status);
  if (U_SUCCESS(status) && found) {
    *start = uregex_start(re, 0, &status);
    *end = uregex_end(re, 0, &status);
  }
  // Detach the text: the cache outlives it.
  UErrorCode ignored = U_ZERO_ERROR;
  uregex_setText(re, u"", 0, &ignored);
  // Failures from setting the text, finding, or reading the bounds all surface here, after the
  // text has been detached.
  if (U_FAILURE(status)) {
    setICUError(status, error);
    return false;
  }
  return found;
}

// Maps case with ICU into a buffer 8 units larger than the input; when the result is longer, ICU's
// returned length sizes the buffer exactly and the call is made once more. E.g. ten 'ß' upper-case
// to 20 units, over the 18 first allowed.
std::u16string caseMapped(std::u16string_view s, bool upper, const char* locale, APMPError& error) {
  // Empty text skips ICU entirely.
  if (s.empty()) return std::u16string();
  std::u16string out(s.size() + 8, u'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    auto fn = upper ? u_strToUpper : u_strToLower;
    int32_t n = fn(reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()),
                   reinterpret_cast<const UChar*>(s.data()), static_cast<int32_t>(s.size()), locale, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<size_t>(n), u'\0');
      continue;
    }
    // On failure the error is set and the text returned is empty.
    if (U_FAILURE(status)) {
      setICUError(status, error);
      return u"";
    }
    out.resize(static_cast<size_t>(n));
    return out;
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// The handlers.

// One call: the receiver (a string value) and its text, the evaluated arguments, the scope.
struct StringCall {
  const APMPRuntimeValue& receiver;
  // A view into the receiver's text; the caller keeps the receiver alive for the whole call.
  std::u16string_view s;
  // Arguments are already evaluated when a handler runs.
  const APMPRuntimeValueList& a;
  APMPScope* scope;
  // Charges work and makes result strings.
  APMPObjectManager& m;
  APMPError& error;

  int64_t length() const { return static_cast<int64_t>(s.size()); }
  // ToInteger(Number(v)) as a saturated 64-bit integer.
  int64_t integer(const APMPRuntimeValue& v) {
    // On a failed conversion the error is set; every caller checks error before using the value.
    return APMPToInt64Saturating(APMPToInteger(APMPDoubleValueOrError(v, m, error)));
  }
  // The text of argument i (shared when it is a string), or `absent` when there is none.
  APMPRuntimeValue text(size_t i, const char16_t* absent) {
    // A missing argument becomes the given default, so indexOf() searches for "undefined".
    if (i >= a.size()) return APMPMakeString(std::u16string(absent));
    return APMPToStringValue(a[i], m, error);
  }
  APMPRuntimeValue string(std::u16string text) { return m.makeString(std::move(text), error); }
  // substr clamps count to what remains from start.
  APMPRuntimeValue part(size_t start, size_t count) { return string(std::u16string(s.substr(start, count))); }
};

using StringHandler = APMPRuntimeValue (*)(StringCall& c);

// One optional index, 0 when missing; a fraction truncates, e.g. "abc".charAt(1.7) is "b", and an
// index outside the text gives "", e.g. charAt(5) or charAt(-1).
APMPRuntimeValue charAt(StringCall& c) {
  if (!APMPCheckMaximumArgumentCount(c.a, 1, c.error)) return {};
  int64_t p = c.a.empty() ? 0 : c.integer(c.a[0]);
  if (c.error) return {};
  if (p < 0 || p >= c.length()) return c.string(u"");
  return c.part(static_cast<size_t>(p), 1);
}

APMPRuntimeValue concat(StringCall& c) {
  APMPRuntimeValueList parts;
  size_t total = c.s.size();
  for (const APMPRuntimeValue& v : c.a) {
    parts.push_back(APMPToStringValue(v, c.m, c.error));
    if (c.error) return {};
    total += APMPTextOf(parts.back()).size();
    // The running total is checked after each argument, so an oversized result fails before
    // anything is copied.
    if (total > kAPMPMaxStringLength) {
      c.error.set(APMPErrorCodeInstructionLimit);
      return {};
    }
  }
  // Adding nothing, no arguments or only empty ones, returns the receiver unchanged.
  if (total == c.s.size()) return c.receiver;
  // All result units are charged before the copy, e.g. "ab".concat("c") costs 3.
  if (!c.m.countStringWork(total, c.error)) return {};
  std::u16string out;
  out.reserve(total);
  out.append(c.s);
  for (const APMPRuntimeValue& p : parts) out.append(APMPTextOf(p));
  return c.m.makeCountedString(std::move(out));
}

APMPRuntimeValue hasOwnProperty(StringCall& c) {
  if (!APMPCheckArgumentCount(c.a, 1, c.error)) return {};
  APMPRuntimeValue key = APMPToStringValue(c.a[0], c.m, c.error);
  if (c.error) return {};
  // The key is read as a string first for "length", then as a number for an index.
  if (APMPTextOf(key) == u"length") return APMPRuntimeValue::boolean(true);
  double d = APMPDoubleValueOrError(c.a[0], c.m, c.error);
  if (c.error) return {};
  // Only a whole number inside the text counts, e.g. on "abc", 2 is true while 3 and 1.5 are
  // false.
  return APMPRuntimeValue::boolean(d >= 0 && d == std::floor(d) && d < static_cast<double>(c.length()));
}

APMPRuntimeValue indexOf(StringCall& c) {
  if (!APMPCheckMaximumArgumentCount(c.a, 2, c.error)) return {};
  APMPRuntimeValue t = c.text(0, u"undefined");
  if (c.error) return {};
  int64_t f = c.a.size() > 1 ? c.integer(c.a[1]) : 0;
  if (c.error) return {};
  // The start position is clamped into 0 to length.
  f = std::clamp<int64_t>(f, 0, c.length());
  std::u16string_view needle = APMPTextOf(t);
  // An empty search text gives -1 here, before any work is charged.
  if (needle.empty()) return APMPRuntimeValue::number(-1);
  // Charges the text from f onward plus the needle, e.g. length 100, f 40, needle 5: 4 * 65 = 260.
  if (!c.m.countWork(searchWork(c.s.size() - static_cast<size_t>(f), needle.size()), c.error)) return {};
  size_t r = APMPFindText(c.s, needle, static_cast<size_t>(f));
  return APMPRuntimeValue::number(r == std::u16string_view::npos ? -1 : static_cast<double>(r));
}

APMPRuntimeValue lastIndexOf(StringCall& c) {
  if (!APMPCheckMaximumArgumentCount(c.a, 2, c.error)) return {};
  APMPRuntimeValue t = c.text(0, u"undefined");
  if (c.error) return {};
  double from = c.a.size() > 1 ? APMPDoubleValueOrError(c.a[1], c.m, c.error) : std::numeric_limits<double>::infinity();
  if (c.error) return {};
  // A missing or NaN position searches from the end; it is clamped to the length below.
  int64_t f = std::isnan(from) ? std::numeric_limits<int64_t>::max() : APMPToInt64Saturating(APMPToInteger(from));
  f = std::clamp<int64_t>(f, 0, c.length());
  std::u16string_view needle = APMPTextOf(t);
  if (needle.empty()) return APMPRuntimeValue::number(-1);
  // Charges the units a match can touch, up to f plus the needle, plus the needle, e.g. f 10,
  // needle 3: 4 * 16 = 64.
  if (!c.m.countWork(searchWork(static_cast<size_t>(f) + needle.size(), needle.size()), c.error)) return {};
  size_t r = APMPFindLastText(c.s, needle, static_cast<size_t>(f));
  return APMPRuntimeValue::number(r == std::u16string_view::npos ? -1 : static_cast<double>(r));
}

APMPRuntimeValue match(StringCall& c) {
  if (!APMPCheckMaximumArgumentCount(c.a, 1, c.error)) return {};
  APMPRuntimeValue pattern = c.text(0, u"");
  if (c.error) return {};
  // An empty pattern gives [""] without running the regular expression.
  if (APMPTextOf(pattern).empty()) {
    APMPRuntimeValue empty = c.string(u"");
    if (c.error) return {};
    return c.m.makeArray({empty}, c.error);
  }
  int32_t start = 0, end = 0;
  bool found = regexFind(APMPTextOf(pattern), c.s, c.m, &start, &end, c.error);
  if (c.error) return {};
  // Only the first match is returned, as a one-element array; no match gives null.
  if (!found) return APMPRuntimeValue::null();
  APMPRuntimeValue matched = c.part(static_cast<size_t>(start), static_cast<size_t>(end - start));
  if (c.error) return {};
  return c.m.makeArray({matched}, c.error);
}

// Replaces the first occurrence of the literal target text, not a pattern; the search is charged
// before it runs.
APMPRuntimeValue replace(StringCall& c) {
  if (!APMPCheckMaximumArgumentCount(c.a, 2, c.error)) return {};
  APMPRuntimeValue target = c.text(0, u"undefined");
  if (c.error) return {};
  std::u16string_view t = APMPTextOf(target);
  if (!c.m.countWork(searchWork(c.s.size(), t.size()), c.error)) return {};
  // An empty target matches at 0, so the replacement is put in front.
  size_t pos = APMPFindText(c.s, t, 0);
  // No match returns the receiver unchanged.
  if (pos == std::u16string_view::npos) return c.receiver;
  // With no second argument the replacement text is "undefined".
  APMPRuntimeValue replacement = APMPMakeString(std::u16string(u"undefined"));
  if (c.a.size() > 1) {
    // A function replacement is called with the target text, its position and the whole string,
    // and its result is converted to text.
    if (APMPFunctionValue* f = c.a[1].asFunction()) {
      APMPRuntimeValue keep = c.a[1];
      APMPRuntimeValue r = f->invokeWithArguments(
          {target, APMPRuntimeValue::number(static_cast<double>(pos)), c.receiver}, c.scope, c.error);
      if (c.error) return {};
      replacement = APMPToStringValue(r, c.m, c.error);
    } else {
      replacement = APMPToStringValue(c.a[1], c.m, c.error);
    }
    if (c.error) return {};
  }
  std::u16string_view with = APMPTextOf(replacement);
  // Charges the result length, e.g. replacing "ll" in "hello" with "LLL": 5 - 2 + 3 = 6.
  if (!c.m.countStringWork(c.s.size() - t.size() + with.size(), c.error)) return {};
  std::u16string out;
  out.reserve(c.s.size() - t.size() + with.size());
  out.append(c.s.substr(0, pos)).append(with).append(c.s.substr(pos + t.size()));
  return c.m.makeCountedString(std::move(out));
}

APMPRuntimeValue search(StringCall& c) {
  if (!APMPCheckMaximumArgumentCount(c.a, 1, c.error)) return {};
  APMPRuntimeValue pattern = c.text(0, u"undefined");
  if (c.error) return {};
  // An empty pattern gives 0 without running the regular expression; otherwise the first match's
  // start or -1.
  if (APMPTextOf(pattern).empty()) return APMPRuntimeValue::number(0);
  int32_t start = 0, end = 0;
  bool found = regexFind(APMPTextOf(pattern), c.s, c.m, &start, &end, c.error);
  if (c.error) return {};
  return APMPRuntimeValue::number(found ? start : -1);
}

APMPRuntimeValue slice(StringCall& c) {
  if (!APMPCheckMaximumArgumentCount(c.a, 2, c.error)) return {};
  const int64_t n = c.length();
  int64_t start = c.a.size() > 0 ? c.integer(c.a[0]) : 0;
  if (c.error) return {};
  int64_t end = c.a.size() > 1 ? c.integer(c.a[1]) : n;
  if (c.error) return {};
  // Negative positions count from the end, e.g. length 5: -2 gives 3, -9 gives 0, 9 gives 5, so
  // "hello".slice(-3) is "llo".
  auto fix = [n](int64_t v) { return v < 0 ? std::max<int64_t>(n + v, 0) : std::min(v, n); };
  start = fix(start);
  end = fix(end);
  if (end <= start) return c.string(u"");
  // The whole range returns the receiver itself.
  if (start == 0 && end == n) return c.receiver;
  return c.part(static_cast<size_t>(start), static_cast<size_t>(end - start));
}

APMPRuntimeValue split(StringCall& c) {
  if (!APMPCheckMaximumArgumentCount(c.a, 2, c.error)) return {};
  // An empty receiver or a missing separator gives a one-element array holding the receiver
  // itself.
  if (c.s.empty() || c.a.empty()) return c.m.makeArray({c.receiver}, c.error);
  APMPRuntimeValue separator = APMPToStringValue(c.a[0], c.m, c.error);
  if (c.error) return {};
  // A missing or undefined limit is unbounded.
  uint64_t limit = std::numeric_limits<uint64_t>::max();
  if (c.a.size() > 1 && !c.a[1].isUndefined()) {
    double d = APMPDoubleValueOrError(c.a[1], c.m, c.error);
    if (c.error) return {};
    // The limit wraps to 32 bits, e.g. -1 becomes 4294967295 and 2.5 becomes 2; a limit of 0 gives
    // an empty array.
    limit = APMPToUint32(d);
  }
  std::u16string_view t = APMPTextOf(separator);
  // The search over the whole text is charged once, up front.
  if (!c.m.countWork(searchWork(c.s.size(), t.size()), c.error)) return {};
  APMPRuntimeValueList pieces;
  // Each piece is paid for (its slot, then its string) before it is made.
  auto add = [&](size_t start, size_t count) {
    if (pieces.size() >= kAPMPMaxArrayLength) {
      c.error.set(APMPErrorCodeInvalidArrayLength);
      return false;
    }
    if (!c.m.countWork(kAPMPElementWork, c.error)) return false;
    pieces.push_back(c.part(start, count));
    return !c.error;
  };
  // An empty separator gives one piece per code unit, up to the limit.
  if (t.empty()) {
    for (size_t i = 0; i < c.s.size() && pieces.size() < limit; ++i) {
      if (!add(i, 1)) return {};
    }
  } else {
    size_t from = 0;
    // Each separator ends a piece; the remainder after the last one is the final piece, e.g.
    // "a,b," on "," gives "a", "b", "". A limit of 2 stops after "a", "b".
    while (pieces.size() < limit) {
      size_t p = APMPFindText(c.s, t, from);
      if (p == std::u16string_view::npos) {
        if (!add(from, c.s.size() - from)) return {};
        break;
      }
      if (!add(from, p - from)) return {};
      from = p + t.size();
    }
  }
  return c.m.makeArray(std::move(pieces), c.error);
}

APMPRuntimeValue substring(StringCall& c) {
  if (!APMPCheckMaximumArgumentCount(c.a, 2, c.error)) return {};
  const int64_t n = c.length();
  int64_t start = c.a.size() > 0 ? c.integer(c.a[0]) : 0;
  if (c.error) return {};
  int64_t end = c.a.size() > 1 ? c.integer(c.a[1]) : n;
  if (c.error) return {};
  // Positions are clamped, not counted from the end, and swapped when reversed, e.g.
  // "hello".substring(4, 1) is "ell".
  start = std::clamp<int64_t>(start, 0, n);
  end = std::clamp<int64_t>(end, 0, n);
  if (start > end) std::swap(start, end);
  // The whole range returns the receiver itself.
  if (start == 0 && end == n) return c.receiver;
  return c.part(static_cast<size_t>(start), static_cast<size_t>(end - start));
}

// Takes no arguments and charges the length up front; the localised variants map with the current
// platform locale, the others with an empty locale identifier. The result is always made as a new
// string, even when its text is the same.
template <bool kUpper, bool kLocalised>
APMPRuntimeValue changeCase(StringCall& c) {
  if (!APMPCheckArgumentCount(c.a, 0, c.error)) return {};
  if (!c.m.countWork(c.length(), c.error)) return {};
  std::string locale = kLocalised ? platform::Locale::current().identifier() : std::string();
  std::u16string out = caseMapped(c.s, kUpper, locale.c_str(), c.error);
  if (c.error) return {};
  return c.string(std::move(out));
}

// Returns the receiver without copying.
APMPRuntimeValue toString(StringCall& c) {
  if (!APMPCheckArgumentCount(c.a, 0, c.error)) return {};
  return c.receiver;
}

APMPRuntimeValue trim(StringCall& c) {
  if (!APMPCheckArgumentCount(c.a, 0, c.error)) return {};
  size_t b = 0, e = c.s.size();
  while (b < e && APMPIsWhiteSpace(c.s[b])) ++b;
  while (e > b && APMPIsWhiteSpace(c.s[e - 1])) --e;
  // Only the stripped units are charged, e.g. "  ab " costs 3; text with nothing to strip costs 0
  // and returns the receiver.
  if (!c.m.countWork(static_cast<int64_t>(b + c.s.size() - e), c.error)) return {};
  if (b == 0 && e == c.s.size()) return c.receiver;
  return c.part(b, e - b);
}

// Built once on first use and never freed, so it stays valid through static destruction; its keys
// view string literals, which live as long as the program.
const std::unordered_map<std::u16string_view, StringHandler>& stringMethods() {
  static const auto* table = new std::unordered_map<std::u16string_view, StringHandler>{
      {u"charAt", charAt},
      {u"concat", concat},
      {u"hasOwnProperty", hasOwnProperty},
      {u"indexOf", indexOf},
      {u"lastIndexOf", lastIndexOf},
      {u"match", match},
      {u"replace", replace},
      {u"search", search},
      {u"slice", slice},
      {u"split", split},
      {u"substring", substring},
      {u"toLowerCase", changeCase<false, false>},
      {u"toLocaleLowerCase", changeCase<false, true>},
      {u"toUpperCase", changeCase<true, false>},
      {u"toLocaleUpperCase", changeCase<true, true>},
      {u"toString", toString},
      {u"trim", trim},
  };
  return *table;
}

}  // namespace

// The name is looked up before the arguments are evaluated, so an unknown method evaluates none of
// them. The arguments are then evaluated in the scope, whose object manager serves the handler.
APMPRuntimeValue APMPStringMethod(std::u16string_view name, const APMPRuntimeValue& receiver,
                                  const APMPRuntimeValueList& arguments, APMPScope* scope, APMPError& error) {
  auto it = stringMethods().find(name);
  if (it == stringMethods().end()) {
    error.set(APMPErrorCodeUnknownMethod);
    return {};
  }
  APMPRuntimeValueList values = APMPEvaluateArguments(arguments, scope, error);
  if (error) return {};
  // The copy holds the receiver that the text view in the call points into, for the whole handler
  // run.
  APMPRuntimeValue keep = receiver;
  StringCall call{keep, APMPTextOf(keep), values, scope, *scope->objectManager(), error};
  return it->second(call);
}
