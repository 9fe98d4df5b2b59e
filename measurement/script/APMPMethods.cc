/*
 * Implements the built-in string and array methods and the text search they share.
 * APMPStringMethod and APMPArrayMethod look the name up in a static table, evaluate the arguments
 * in the caller's scope, retain the receiver and switch on the method; unknown names fail. Each
 * method checks its argument count, converts arguments with saturating integer conversion, charges
 * work in proportion to the text or elements it touches and caps results at the maximum string and
 * array lengths. Regular expressions go through a per-thread cache of compiled ICU patterns with
 * time and stack limits, and sort is a stable bottom-up merge sort over a copy.
 */
#include "measurement/script/APMPMethods.h"

#include <unicode/uregex.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <list>
#include <unordered_map>

#include "measurement/script/APMPArrayValue.h"
#include "measurement/script/APMPError.h"
#include "measurement/script/APMPEvaluator.h"
#include "measurement/script/APMPFunctionValue.h"
#include "measurement/script/APMPObjectManager.h"
#include "measurement/script/APMPRuntimeLimits.h"
#include "measurement/script/APMPRuntimeValue.h"
#include "measurement/script/APMPScope.h"
#include "platform/foundation/locale.h"

namespace {

using Kind = APMPRuntimeValue::Kind;

// A missing argument reads as undefined.
APMPRuntimeValue arg(const APMPRuntimeValueList& args, size_t i) {
  return i < args.size() ? args[i] : APMPRuntimeValue();
}

// ToInteger(Number(v)) as a saturated 64-bit integer.
int64_t integerArgument(const APMPRuntimeValue& v, APMPError& error) {
  double d = APMPDoubleValueOrError(v, error);
  return APMPToInt64Saturating(APMPToInteger(d));
}

APMPRuntimeValue makeString(APMPScope* scope, std::u16string text, APMPError& error) {
  return scope->objectManager()->makeString(std::move(text), error);
}

}  // namespace

// Knuth–Morris–Pratt search for n in h from index from. It returns the first match index or npos
// in O(|h| + |n|), so callers can charge work linearly. An empty needle matches at from itself
// when from ≤ |h|: ("abc", "", 3) gives 3.
size_t APMPFindText(std::u16string_view h, std::u16string_view n, size_t from) {
  if (n.empty()) return from <= h.size() ? from : std::u16string_view::npos;
  // The rest of h is shorter than n, so no match is possible.
  if (from >= h.size() || h.size() - from < n.size()) return std::u16string_view::npos;
  // fail[i] is the length of the longest proper prefix of n[0..i] that is also its suffix: "abab"
  // gives 0, 0, 1, 2.
  std::vector<size_t> fail(n.size(), 0);
  for (size_t i = 1, k = 0; i < n.size(); ++i) {
    while (k > 0 && n[i] != n[k]) k = fail[k - 1];
    if (n[i] == n[k]) ++k;
    fail[i] = k;
  }
  // k counts the needle units currently matched; after a mismatch, k falls back through fail
  // instead of rescanning h.
  for (size_t i = from, k = 0; i < h.size(); ++i) {
    while (k > 0 && h[i] != n[k]) k = fail[k - 1];
    if (h[i] == n[k]) ++k;
    // The match ends at i, so it starts |n| − 1 units earlier.
    if (k == n.size()) return i + 1 - n.size();
  }
  return std::u16string_view::npos;
}

// Last match of n starting at or before from, or npos.
size_t APMPFindLastText(std::u16string_view h, std::u16string_view n, size_t from) {
  // Search the reversed texts forwards.
  if (n.size() > h.size()) return std::u16string_view::npos;
  // The clamp keeps the reversed start index non-negative: no match can start after |h| − |n|.
  from = std::min(from, h.size() - n.size());
  std::u16string rh(h.rbegin(), h.rend());
  std::u16string rn(n.rbegin(), n.rend());
  // A match starting at p in h ends at p + |n| - 1, i.e. starts at |h| - p - |n| in the reversed text.
  size_t r = APMPFindText(rh, rn, h.size() - from - n.size());
  if (r == std::u16string_view::npos) return r;
  return h.size() - r - n.size();
}

// ---------------------------------------------------------------------------------------------
// Regular expressions.

namespace {

// Compiled patterns of this thread, at most kCapacity, least recently used first out.
class RegexCache {
 public:
  static constexpr size_t kCapacity = 16;
  ~RegexCache() {
    for (auto& e : entries_) uregex_close(e.second);
  }
  // A hit moves the entry to the front. A miss compiles the pattern with no flags, applies both
  // limits, inserts it at the front and closes the least recently used entry once there are more
  // than 16.
  URegularExpression* get(const std::u16string& pattern, UErrorCode* status) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->first == pattern) {
        // splice relinks the node in place, so it stays valid and is returned directly.
        entries_.splice(entries_.begin(), entries_, it);
        return it->second;
      }
    }
    UParseError parseError;
    URegularExpression* re = uregex_open(reinterpret_cast<const UChar*>(pattern.data()),
                                         static_cast<int32_t>(pattern.size()), 0, &parseError, status);
    // A failed compile adds no entry, so the same bad pattern is compiled again on each use.
    if (U_FAILURE(*status)) return nullptr;
    // The limits are set once, at compile time, and stay on the cached object for every later
    // match.
    uregex_setTimeLimit(re, kTimeLimit, status);
    uregex_setStackLimit(re, kStackLimitBytes, status);
    if (U_FAILURE(*status)) {
      uregex_close(re);
      return nullptr;
    }
    entries_.emplace_front(pattern, re);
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
  std::list<std::pair<std::u16string, URegularExpression*>> entries_;
};

// One cache per thread, because a compiled ICU regex holds matching state and must not be used by
// two threads at once.
thread_local RegexCache tRegexCache;

// Time-outs and backtracking overflow end the run like an exhausted instruction budget. Other ICU
// failures become regular-expression errors carrying ICU's error name.
void setRegexError(UErrorCode status, APMPError& error) {
  if (status == U_REGEX_TIME_OUT || status == U_REGEX_STACK_OVERFLOW) {
    error.set(APMPErrorCodeInstructionLimit);
  } else {
    error.set(kAPMPRegularExpressionErrorDomain, status, u_errorName(status));
  }
}

// The first match of pattern in text: its start and end, or false. Errors set `error`.
bool regexFind(const std::u16string& pattern, const std::u16string& text, APMPScope* scope, int32_t* start,
               int32_t* end, APMPError& error) {
  // Text and pattern lengths are charged before compiling or matching.
  if (!scope->objectManager()->countWork(static_cast<int64_t>(text.size() + pattern.size()), error)) return false;
  UErrorCode status = U_ZERO_ERROR;
  URegularExpression* re = tRegexCache.get(pattern, &status);
  if (!re) {
    setRegexError(status, error);
    return false;
  }
  uregex_setText(re, reinterpret_cast<const UChar*>(text.data()), static_cast<int32_t>(text.size()), &status);
  // Searches from index 0; start and end come back as UTF-16 indices into text.
  bool found = uregex_find(re, 0, &status);
  if (U_SUCCESS(status) && found) {
    *start = uregex_start(re, 0, &status);
    *end = uregex_end(re, 0, &status);
  }
  // Detach the text: the cache outlives it.
  UErrorCode ignored = U_ZERO_ERROR;
  uregex_setText(re, u"", 0, &ignored);
  if (U_FAILURE(status)) {
    setRegexError(status, error);
    return false;
  }
  return found;
}

// Case mapping through ICU. If the buffer is too small, ICU still returns the length it needs, so
// the buffer is resized to exactly that and the call is made once more.
std::u16string caseMapped(const std::u16string& s, bool upper, const char* locale, APMPError& error) {
  if (s.empty()) return s;
  // Eight units of headroom cover mappings that lengthen text, such as ß becoming SS, without a
  // second call.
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
    if (U_FAILURE(status)) {
      setRegexError(status, error);
      return u"";
    }
    out.resize(static_cast<size_t>(n));
    return out;
  }
  return out;
}

enum class StringMethod {
  kCharAt,
  kConcat,
  kHasOwnProperty,
  kIndexOf,
  kLastIndexOf,
  kMatch,
  kReplace,
  kSearch,
  kSlice,
  kSplit,
  kSubstring,
  kToLowerCase,
  kToLocaleLowerCase,
  kToUpperCase,
  kToLocaleUpperCase,
  kToString,
  kTrim,
};

// Built once and never freed, so the literal-backed string_view keys outlive every lookup.
const std::unordered_map<std::u16string_view, StringMethod>& stringMethods() {
  static const auto* table = new std::unordered_map<std::u16string_view, StringMethod>{
      {u"charAt", StringMethod::kCharAt},
      {u"concat", StringMethod::kConcat},
      {u"hasOwnProperty", StringMethod::kHasOwnProperty},
      {u"indexOf", StringMethod::kIndexOf},
      {u"lastIndexOf", StringMethod::kLastIndexOf},
      {u"match", StringMethod::kMatch},
      {u"replace", StringMethod::kReplace},
      {u"search", StringMethod::kSearch},
      {u"slice", StringMethod::kSlice},
      {u"split", StringMethod::kSplit},
      {u"substring", StringMethod::kSubstring},
      {u"toLowerCase", StringMethod::kToLowerCase},
      {u"toLocaleLowerCase", StringMethod::kToLocaleLowerCase},
      {u"toUpperCase", StringMethod::kToUpperCase},
      {u"toLocaleUpperCase", StringMethod::kToLocaleUpperCase},
      {u"toString", StringMethod::kToString},
      {u"trim", StringMethod::kTrim},
  };
  return *table;
}

APMPRuntimeValue stringMethod(StringMethod method, const std::u16string& s, const APMPRuntimeValueList& a,
                              APMPScope* scope, APMPError& error) {
  APMPObjectManager* m = scope->objectManager();
  // Lengths and indices here count UTF-16 code units, not characters.
  const int64_t n = static_cast<int64_t>(s.size());
  switch (method) {
    case StringMethod::kCharAt: {
      if (!APMPCheckMaximumArgumentCount(a, 1, error)) return {};
      // Without an argument the position is 0. Out of range gives "": "abc".charAt(5) is "".
      int64_t p = a.empty() ? 0 : integerArgument(a[0], error);
      if (error) return {};
      if (p < 0 || p >= n) return makeString(scope, u"", error);
      return makeString(scope, std::u16string(1, s[static_cast<size_t>(p)]), error);
    }
    case StringMethod::kConcat: {
      // Each argument is appended as text. The length limit is checked after every append, so an
      // oversized result fails before more is added.
      std::u16string out = s;
      for (const APMPRuntimeValue& v : a) {
        out += APMPStringValueOrError(v, error);
        if (error) return {};
        if (out.size() > kAPMPMaxStringLength) {
          error.set(APMPErrorCodeInstructionLimit);
          return {};
        }
      }
      if (!m->countWork(static_cast<int64_t>(out.size()), error)) return {};
      return makeString(scope, std::move(out), error);
    }
    case StringMethod::kHasOwnProperty: {
      if (!APMPCheckArgumentCount(a, 1, error)) return {};
      std::u16string key = APMPStringValueOrError(a[0], error);
      if (error) return {};
      // "length" is always an own property. Otherwise the key's number must be a whole index in
      // [0, n): for "abc", 2 is true, 3 and 1.5 are false.
      if (key == u"length") return APMPRuntimeValue::boolean(true);
      double d = APMPDoubleValueOrError(a[0], error);
      if (error) return {};
      return APMPRuntimeValue::boolean(d >= 0 && d == std::floor(d) && d < static_cast<double>(n));
    }
    case StringMethod::kIndexOf:
    case StringMethod::kLastIndexOf: {
      if (!APMPCheckMaximumArgumentCount(a, 2, error)) return {};
      std::u16string t = APMPStringValueOrError(arg(a, 0), error);
      if (error) return {};
      if (!m->countWork(n + static_cast<int64_t>(t.size()), error)) return {};
      if (method == StringMethod::kIndexOf) {
        // from is clamped to [0, n], so negative values search from the start.
        int64_t f = a.size() > 1 ? integerArgument(a[1], error) : 0;
        if (error) return {};
        f = std::clamp<int64_t>(f, 0, n);
        if (t.empty()) return APMPRuntimeValue::number(-1);
        size_t r = APMPFindText(s, t, static_cast<size_t>(f));
        return APMPRuntimeValue::number(r == std::u16string::npos ? -1 : static_cast<double>(r));
      }
      // A missing from means infinity and NaN means the largest integer; both clamp to n, so the
      // whole string is searched.
      double from = a.size() > 1 ? APMPDoubleValueOrError(a[1], error) : std::numeric_limits<double>::infinity();
      if (error) return {};
      int64_t f = std::isnan(from) ? std::numeric_limits<int64_t>::max() : APMPToInt64Saturating(APMPToInteger(from));
      f = std::clamp<int64_t>(f, 0, n);
      if (t.empty()) return APMPRuntimeValue::number(-1);
      size_t r = APMPFindLastText(s, t, static_cast<size_t>(f));
      return APMPRuntimeValue::number(r == std::u16string::npos ? -1 : static_cast<double>(r));
    }
    case StringMethod::kMatch: {
      if (!APMPCheckMaximumArgumentCount(a, 1, error)) return {};
      std::u16string pattern = a.empty() ? u"" : APMPStringValueOrError(a[0], error);
      if (error) return {};
      // An empty or missing pattern gives [""] without compiling anything.
      if (pattern.empty()) return m->makeArray({APMPMakeString(u"")}, error);
      int32_t start = 0, end = 0;
      bool found = regexFind(pattern, s, scope, &start, &end, error);
      if (error) return {};
      if (!found) return APMPRuntimeValue::null();
      // Only the whole match is returned, as a one-element array; no capture groups are added.
      APMPRuntimeValue matched =
          makeString(scope, s.substr(static_cast<size_t>(start), static_cast<size_t>(end - start)), error);
      if (error) return {};
      return m->makeArray({matched}, error);
    }
    case StringMethod::kReplace: {
      if (!APMPCheckMaximumArgumentCount(a, 2, error)) return {};
      // Plain text, first occurrence only, no regex. Without arguments the text "undefined" is
      // searched for.
      std::u16string t = a.empty() ? u"undefined" : APMPStringValueOrError(a[0], error);
      if (error) return {};
      if (!m->countWork(n + static_cast<int64_t>(t.size()), error)) return {};
      size_t pos = APMPFindText(s, t, 0);
      // No match returns a new string with the same text.
      if (pos == std::u16string::npos) return makeString(scope, s, error);
      std::u16string replacement = u"undefined";
      if (a.size() > 1) {
        // A function replacer is called with (matched text, position, whole string), and its
        // result is turned into text.
        if (APMPFunctionValue* f = a[1].asFunction()) {
          // Retains the replacer so it survives its own call even if the call drops every other
          // reference.
          APMPRuntimeValue keep = a[1];
          APMPRuntimeValue tValue = makeString(scope, t, error);
          APMPRuntimeValue sValue = makeString(scope, s, error);
          if (error) return {};
          APMPRuntimeValue r = f->invokeWithArguments(
              {tValue, APMPRuntimeValue::number(static_cast<double>(pos)), sValue}, scope, error);
          if (error) return {};
          replacement = APMPStringValueOrError(r, error);
        } else {
          replacement = APMPStringValueOrError(a[1], error);
        }
        if (error) return {};
      }
      // Length is checked before the result is built. Example: s of 10 units, t of 2 and
      // replacement of 5 give 13.
      if (s.size() - t.size() + replacement.size() > kAPMPMaxStringLength) {
        error.set(APMPErrorCodeInstructionLimit);
        return {};
      }
      std::u16string out = s.substr(0, pos) + replacement + s.substr(pos + t.size());
      return makeString(scope, std::move(out), error);
    }
    case StringMethod::kSearch: {
      if (!APMPCheckMaximumArgumentCount(a, 1, error)) return {};
      std::u16string pattern = a.empty() ? u"undefined" : APMPStringValueOrError(a[0], error);
      if (error) return {};
      // An empty pattern matches at 0 without compiling. A missing one is searched for as
      // "undefined".
      if (pattern.empty()) return APMPRuntimeValue::number(0);
      int32_t start = 0, end = 0;
      bool found = regexFind(pattern, s, scope, &start, &end, error);
      if (error) return {};
      return APMPRuntimeValue::number(found ? start : -1);
    }
    case StringMethod::kSlice: {
      if (!APMPCheckMaximumArgumentCount(a, 2, error)) return {};
      int64_t start = a.size() > 0 ? integerArgument(a[0], error) : 0;
      if (error) return {};
      int64_t end = a.size() > 1 ? integerArgument(a[1], error) : n;
      if (error) return {};
      // Negative positions count from the end and are then clamped: "hello".slice(-3) gives start
      // 2 and end 5, "llo".
      auto fix = [n](int64_t v) { return v < 0 ? std::max<int64_t>(n + v, 0) : std::min(v, n); };
      start = fix(start);
      end = fix(end);
      if (end <= start) return makeString(scope, u"", error);
      if (!m->countWork(end - start, error)) return {};
      return makeString(scope, s.substr(static_cast<size_t>(start), static_cast<size_t>(end - start)), error);
    }
    case StringMethod::kSplit: {
      if (!APMPCheckMaximumArgumentCount(a, 2, error)) return {};
      // An empty receiver or a missing separator gives a one-element array holding the whole
      // string.
      if (s.empty() || a.empty()) return m->makeArray({makeString(scope, s, error)}, error);
      std::u16string t = APMPStringValueOrError(a[0], error);
      if (error) return {};
      uint64_t limit = std::numeric_limits<uint64_t>::max();
      if (a.size() > 1 && !a[1].isUndefined()) {
        double d = APMPDoubleValueOrError(a[1], error);
        if (error) return {};
        // The limit passes through ToUint32. A missing or undefined limit means no limit, and 0
        // yields an empty array.
        limit = APMPToUint32(d);
      }
      if (!m->countWork(n + static_cast<int64_t>(t.size()), error)) return {};
      APMPRuntimeValueList pieces;
      // Each piece becomes a string value; past kAPMPMaxArrayLength pieces the split fails.
      auto add = [&](std::u16string piece) {
        if (pieces.size() >= kAPMPMaxArrayLength) {
          error.set(APMPErrorCodeInvalidArrayLength);
          return false;
        }
        pieces.push_back(makeString(scope, std::move(piece), error));
        return !error;
      };
      // An empty separator splits into single code units: "abc" gives "a", "b", "c".
      if (t.empty()) {
        for (size_t i = 0; i < s.size() && pieces.size() < limit; ++i) {
          if (!add(std::u16string(1, s[i]))) return {};
        }
      } else {
        size_t from = 0;
        // Separators next to each other give empty pieces: "a,,b" split on "," gives "a", "", "b".
        // The text after the last separator is always added.
        while (pieces.size() < limit) {
          size_t p = APMPFindText(s, t, from);
          if (p == std::u16string::npos) {
            if (!add(s.substr(from))) return {};
            break;
          }
          if (!add(s.substr(from, p - from))) return {};
          from = p + t.size();
        }
      }
      // Charged again per piece produced, on top of the scan.
      if (!m->countWork(static_cast<int64_t>(pieces.size()), error)) return {};
      return m->makeArray(std::move(pieces), error);
    }
    case StringMethod::kSubstring: {
      if (!APMPCheckMaximumArgumentCount(a, 2, error)) return {};
      int64_t start = a.size() > 0 ? integerArgument(a[0], error) : 0;
      if (error) return {};
      int64_t end = a.size() > 1 ? integerArgument(a[1], error) : n;
      if (error) return {};
      start = std::clamp<int64_t>(start, 0, n);
      end = std::clamp<int64_t>(end, 0, n);
      // Bounds are clamped, then swapped if reversed: "hello".substring(4, 1) becomes 1..4, "ell".
      if (start > end) std::swap(start, end);
      if (!m->countWork(end - start, error)) return {};
      return makeString(scope, s.substr(static_cast<size_t>(start), static_cast<size_t>(end - start)), error);
    }
    case StringMethod::kToLowerCase:
    case StringMethod::kToUpperCase:
    case StringMethod::kToLocaleLowerCase:
    case StringMethod::kToLocaleUpperCase: {
      if (!APMPCheckArgumentCount(a, 0, error)) return {};
      if (!m->countWork(n, error)) return {};
      bool upper = method == StringMethod::kToUpperCase || method == StringMethod::kToLocaleUpperCase;
      bool localised = method == StringMethod::kToLocaleLowerCase || method == StringMethod::kToLocaleUpperCase;
      // The locale variants use the platform's current locale; the plain ones pass an empty locale
      // name.
      std::string locale = localised ? platform::Locale::current().identifier() : std::string();
      std::u16string out = caseMapped(s, upper, locale.c_str(), error);
      if (error) return {};
      return makeString(scope, std::move(out), error);
    }
    case StringMethod::kToString:
      if (!APMPCheckArgumentCount(a, 0, error)) return {};
      return makeString(scope, s, error);
    case StringMethod::kTrim: {
      if (!APMPCheckArgumentCount(a, 0, error)) return {};
      // Strips APMPIsWhiteSpace code units from both ends; the second loop stops at b, so an
      // all-space string becomes "".
      size_t b = 0, e = s.size();
      while (b < e && APMPIsWhiteSpace(s[b])) ++b;
      while (e > b && APMPIsWhiteSpace(s[e - 1])) --e;
      if (!m->countWork(n, error)) return {};
      return makeString(scope, s.substr(b, e - b), error);
    }
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// Array methods.

enum class ArrayMethod {
  kConcat,
  kEvery,
  kFilter,
  kForEach,
  kHasOwnProperty,
  kIndexOf,
  kJoin,
  kLastIndexOf,
  kMap,
  kPop,
  kPush,
  kReduce,
  kReduceRight,
  kReverse,
  kShift,
  kSlice,
  kSome,
  kSort,
  kSplice,
  kToString,
  kUnshift,
};

const std::unordered_map<std::u16string_view, ArrayMethod>& arrayMethods() {
  static const auto* table = new std::unordered_map<std::u16string_view, ArrayMethod>{
      {u"concat", ArrayMethod::kConcat},
      {u"every", ArrayMethod::kEvery},
      {u"filter", ArrayMethod::kFilter},
      {u"forEach", ArrayMethod::kForEach},
      {u"hasOwnProperty", ArrayMethod::kHasOwnProperty},
      {u"indexOf", ArrayMethod::kIndexOf},
      {u"join", ArrayMethod::kJoin},
      {u"lastIndexOf", ArrayMethod::kLastIndexOf},
      {u"map", ArrayMethod::kMap},
      {u"pop", ArrayMethod::kPop},
      {u"push", ArrayMethod::kPush},
      {u"reduce", ArrayMethod::kReduce},
      {u"reduceRight", ArrayMethod::kReduceRight},
      {u"reverse", ArrayMethod::kReverse},
      {u"shift", ArrayMethod::kShift},
      {u"slice", ArrayMethod::kSlice},
      {u"some", ArrayMethod::kSome},
      {u"sort", ArrayMethod::kSort},
      {u"splice", ArrayMethod::kSplice},
      {u"toString", ArrayMethod::kToString},
      {u"unshift", ArrayMethod::kUnshift},
  };
  return *table;
}

// every, filter, forEach, map, some.
APMPRuntimeValue iteration(ArrayMethod method, const APMPRuntimeValue& receiver, const APMPRuntimeValueList& a,
                           APMPScope* scope, APMPError& error) {
  // Needs exactly one argument, and it must be a function.
  if (!APMPCheckArgumentCount(a, 1, error)) return {};
  APMPFunctionValue* f = a[0].asFunction();
  if (!f) {
    error.set(APMPErrorCodeArgumentType);
    return {};
  }
  // Retains the callback for the whole loop, in case a call drops every other reference.
  APMPRuntimeValue keep = a[0];
  APMPArrayValue* array = receiver.asArray();
  APMPObjectManager* m = scope->objectManager();
  // The count is read once: elements appended during the loop are not visited, and removed ones
  // are skipped by the bound check.
  const size_t c = array->count();
  APMPRuntimeValue out;
  if (method == ArrayMethod::kFilter || method == ArrayMethod::kMap) out = m->makeArray();
  for (size_t i = 0; i < c; ++i) {
    if (!m->countWork(1, error)) return {};
    if (i >= array->count() || array->slot(i).isHole()) continue;
    APMPRuntimeValue element = array->slot(i);
    APMPRuntimeValue r =
        f->invokeWithArguments({element, APMPRuntimeValue::number(static_cast<double>(i)), receiver}, scope, error);
    if (error) return {};
    switch (method) {
      case ArrayMethod::kEvery: {
        bool b = APMPBooleanValueOrError(r, error);
        if (error) return {};
        // every stops at the first false result and some at the first true one; neither calls the
        // callback for the remaining elements.
        if (!b) return APMPRuntimeValue::boolean(false);
        break;
      }
      case ArrayMethod::kSome: {
        bool b = APMPBooleanValueOrError(r, error);
        if (error) return {};
        if (b) return APMPRuntimeValue::boolean(true);
        break;
      }
      case ArrayMethod::kFilter: {
        bool b = APMPBooleanValueOrError(r, error);
        if (error) return {};
        if (b && !out.asArray()->appendElements({element}, error)) return {};
        break;
      }
      case ArrayMethod::kMap:
        // Written at index i rather than appended, so results keep their source positions when
        // holes were skipped.
        if (!out.asArray()->setValueForProperty(r, APMPRuntimeValue::number(static_cast<double>(i)), error)) return {};
        break;
      default:
        break;
    }
  }
  switch (method) {
    case ArrayMethod::kEvery:
      return APMPRuntimeValue::boolean(true);
    case ArrayMethod::kSome:
      return APMPRuntimeValue::boolean(false);
    case ArrayMethod::kForEach:
      return {};
    default:
      return out;
  }
}

APMPRuntimeValue reduction(bool right, const APMPRuntimeValue& receiver, const APMPRuntimeValueList& a,
                           APMPScope* scope, APMPError& error) {
  // One or two arguments; a control marker is refused as an initial value.
  if (a.empty() || a.size() > 2) {
    error.set(APMPErrorCodeArgumentCount);
    return {};
  }
  APMPFunctionValue* f = a[0].asFunction();
  if (!f || (a.size() > 1 && a[1].isControl())) {
    error.set(APMPErrorCodeArgumentType);
    return {};
  }
  APMPRuntimeValue keep = a[0];
  APMPArrayValue* array = receiver.asArray();
  APMPObjectManager* m = scope->objectManager();
  const int64_t c = static_cast<int64_t>(array->count());
  int64_t i = right ? c - 1 : 0;
  const int64_t step = right ? -1 : 1;
  auto present = [&](int64_t k) {
    return k < static_cast<int64_t>(array->count()) && !array->slot(static_cast<size_t>(k)).isHole();
  };
  APMPRuntimeValue accumulator;
  if (a.size() > 1) {
    accumulator = a[1];
  } else {
    while (i >= 0 && i < c && !present(i)) i += step;
    if (i < 0 || i >= c) {
      // No present element and no initial value is an error rather than undefined.
      error.set(APMPErrorCodeReduceOfEmptyArray);
      return {};
    }
    accumulator = array->slot(static_cast<size_t>(i));
    i += step;
  }
  // Bounded by the starting count c; present() also checks the current count in case callbacks
  // shrank the array.
  for (; i >= 0 && i < c; i += step) {
    if (!m->countWork(1, error)) return {};
    if (!present(i)) continue;
    APMPRuntimeValue element = array->slot(static_cast<size_t>(i));
    accumulator = f->invokeWithArguments(
        {accumulator, element, APMPRuntimeValue::number(static_cast<double>(i)), receiver}, scope, error);
    if (error) return {};
  }
  return accumulator;
}

APMPRuntimeValue arrayMethod(ArrayMethod method, const APMPRuntimeValue& receiver, const APMPRuntimeValueList& a,
                             APMPScope* scope, APMPError& error) {
  APMPArrayValue* array = receiver.asArray();
  APMPObjectManager* m = scope->objectManager();
  const int64_t c = static_cast<int64_t>(array->count());
  switch (method) {
    case ArrayMethod::kConcat: {
      APMPRuntimeValue out = m->makeArray();
      // The receiver is concatenated first, then each argument in order; work is charged on the
      // final length.
      if (!out.asArray()->concat(receiver, error)) return {};
      for (const APMPRuntimeValue& v : a) {
        if (!out.asArray()->concat(v, error)) return {};
      }
      if (!m->countWork(static_cast<int64_t>(out.asArray()->count()), error)) return {};
      return out;
    }
    case ArrayMethod::kEvery:
    case ArrayMethod::kFilter:
    case ArrayMethod::kForEach:
    case ArrayMethod::kMap:
    case ArrayMethod::kSome:
      return iteration(method, receiver, a, scope, error);
    case ArrayMethod::kHasOwnProperty: {
      if (!APMPCheckArgumentCount(a, 1, error)) return {};
      std::u16string key = APMPStringValueOrError(a[0], error);
      if (error) return {};
      if (key == u"length") return APMPRuntimeValue::boolean(true);
      bool has = array->hasProperty(a[0], error);
      if (error) return {};
      return APMPRuntimeValue::boolean(has);
    }
    case ArrayMethod::kIndexOf: {
      if (!APMPCheckMaximumArgumentCount(a, 2, error)) return {};
      int64_t f = a.size() > 1 ? integerArgument(a[1], error) : 0;
      if (error) return {};
      // A start at or past the end gives -1 without scanning. A negative start counts from the
      // end: count 5 and start -2 give 3.
      if (f >= c) return APMPRuntimeValue::number(-1);
      if (f < 0) f = std::max<int64_t>(c + f, 0);
      int64_t r = array->indexOfValue(arg(a, 0), f, error);
      if (error) return {};
      return APMPRuntimeValue::number(static_cast<double>(r));
    }
    case ArrayMethod::kLastIndexOf: {
      if (!APMPCheckMaximumArgumentCount(a, 2, error)) return {};
      int64_t f = c - 1;
      if (a.size() > 1) {
        double d = APMPDoubleValueOrError(a[1], error);
        if (error) return {};
        if (!std::isnan(d)) f = APMPToInt64Saturating(APMPToInteger(d));
      }
      // A negative start counts from the end. The comparison avoids overflow near the int64
      // minimum: count 5 and -2 give 3, while -9 gives -4 and so the result -1.
      if (f < 0) f = f < std::numeric_limits<int64_t>::min() + c ? -1 : f + c;
      if (f < 0) return APMPRuntimeValue::number(-1);
      f = std::min(f, c - 1);
      int64_t r = array->lastIndexOfValue(arg(a, 0), f, error);
      if (error) return {};
      return APMPRuntimeValue::number(static_cast<double>(r));
    }
    case ArrayMethod::kJoin: {
      if (!APMPCheckMaximumArgumentCount(a, 1, error)) return {};
      std::u16string separator = u",";
      if (!a.empty()) {
        // No argument joins with ","; a null or undefined separator joins with "".
        separator = a[0].isNullOrUndefined() ? u"" : APMPStringValueOrError(a[0], error);
        if (error) return {};
      }
      std::u16string out = array->stringValueWithSeparator(separator, error);
      if (error) return {};
      return makeString(scope, std::move(out), error);
    }
    case ArrayMethod::kPop:
      if (!APMPCheckArgumentCount(a, 0, error)) return {};
      return array->removeLastElement();
    case ArrayMethod::kShift:
      if (!APMPCheckArgumentCount(a, 0, error)) return {};
      // Shift and unshift charge the whole length, since every element moves.
      if (!m->countWork(c, error)) return {};
      return array->removeFirstElement();
    case ArrayMethod::kPush:
      if (!array->appendElements(a, error)) return {};
      // push and unshift return the new count.
      return APMPRuntimeValue::number(static_cast<double>(array->count()));
    case ArrayMethod::kUnshift:
      if (!m->countWork(c + static_cast<int64_t>(a.size()), error)) return {};
      if (!array->prependElements(a, error)) return {};
      return APMPRuntimeValue::number(static_cast<double>(array->count()));
    case ArrayMethod::kReduce:
    case ArrayMethod::kReduceRight:
      return reduction(method == ArrayMethod::kReduceRight, receiver, a, scope, error);
    case ArrayMethod::kReverse:
      if (!APMPCheckArgumentCount(a, 0, error)) return {};
      if (!m->countWork(c, error)) return {};
      array->reverse();
      // Reversed in place; the same array is returned.
      return receiver;
    case ArrayMethod::kSlice: {
      if (!APMPCheckMaximumArgumentCount(a, 2, error)) return {};
      int64_t start = a.size() > 0 ? integerArgument(a[0], error) : 0;
      if (error) return {};
      int64_t end = a.size() > 1 ? integerArgument(a[1], error) : c;
      if (error) return {};
      // Negative bounds count from the end, with the same overflow guard as lastIndexOf.
      if (start < 0) start = start < std::numeric_limits<int64_t>::min() + c ? 0 : start + c;
      if (end < 0) end = end < std::numeric_limits<int64_t>::min() + c ? 0 : end + c;
      start = std::clamp<int64_t>(start, 0, c);
      // end is clamped to at least start, so a reversed range gives an empty array.
      end = std::clamp<int64_t>(end, start, c);
      if (!m->countWork(end - start, error)) return {};
      // Slots are copied as they are, holes included.
      APMPRuntimeValueList slots(array->elements().begin() + start, array->elements().begin() + end);
      return m->makeArray(std::move(slots), error);
    }
    case ArrayMethod::kSort: {
      if (!APMPCheckMaximumArgumentCount(a, 1, error)) return {};
      // Fewer than two elements return at once and never call the comparator.
      if (c < 2) return receiver;
      APMPFunctionValue* compare = nullptr;
      if (!a.empty()) {
        compare = a[0].asFunction();
        if (!compare) {
          error.set(APMPErrorCodeArgumentType);
          return receiver;
        }
      }
      APMPRuntimeValue keep = a.empty() ? APMPRuntimeValue() : a[0];
      array->sortUsingFunctionValue(compare, scope, error);
      if (error) return {};
      return receiver;
    }
    case ArrayMethod::kSplice: {
      // Without arguments nothing is removed and an empty array is returned.
      if (a.empty()) return m->makeArray();
      int64_t start = integerArgument(a[0], error);
      if (error) return {};
      if (start < 0) start = start < std::numeric_limits<int64_t>::min() + c ? 0 : start + c;
      start = std::clamp<int64_t>(start, 0, c);
      // Without a count, everything from start to the end is removed.
      int64_t count = c - start;
      if (a.size() > 1) {
        count = integerArgument(a[1], error);
        if (error) return {};
        count = std::clamp<int64_t>(count, 0, c - start);
      }
      // Items to insert are the arguments from the third one on.
      APMPRuntimeValueList items(a.size() > 2 ? a.begin() + 2 : a.end(), a.end());
      if (!m->countWork(c + static_cast<int64_t>(items.size()), error)) return {};
      APMPRuntimeValueList removed = array->spliceFrom(start, count, items, error);
      if (error) return {};
      return m->makeArray(std::move(removed), error);
    }
    case ArrayMethod::kToString: {
      if (!APMPCheckArgumentCount(a, 0, error)) return {};
      std::u16string out = array->stringValueWithSeparator(u",", error);
      if (error) return {};
      return makeString(scope, std::move(out), error);
    }
  }
  return {};
}

}  // namespace

APMPRuntimeValue APMPStringMethod(std::u16string_view name, const APMPRuntimeValue& receiver,
                                  const APMPRuntimeValueList& arguments, APMPScope* scope, APMPError& error) {
  auto it = stringMethods().find(name);
  if (it == stringMethods().end()) {
    error.set(APMPErrorCodeUnknownMethod);
    return {};
  }
  APMPRuntimeValueList values = APMPEvaluateArguments(arguments, scope, error);
  if (error) return {};
  // Retains the receiver so a callback that drops every other reference cannot free it mid-method.
  APMPRuntimeValue keep = receiver;
  return stringMethod(it->second, receiver.asString()->text(), values, scope, error);
}

APMPRuntimeValue APMPArrayMethod(std::u16string_view name, const APMPRuntimeValue& receiver,
                                 const APMPRuntimeValueList& arguments, APMPScope* scope, APMPError& error) {
  auto it = arrayMethods().find(name);
  if (it == arrayMethods().end()) {
    error.set(APMPErrorCodeUnknownMethod);
    return {};
  }
  APMPRuntimeValueList values = APMPEvaluateArguments(arguments, scope, error);
  if (error) return {};
  APMPRuntimeValue keep = receiver;
  return arrayMethod(it->second, receiver, values, scope, error);
}

// ---------------------------------------------------------------------------------------------
// Sorting: a stable merge sort of a copy, so a comparator that answers inconsistently can never
// drive the sort out of bounds; the sorted copy replaces the elements at the end.

void APMPArrayValue::sortUsingFunctionValue(APMPFunctionValue* compare, APMPScope* scope, APMPError& error) {
  // Sorts a copy, so callbacks that change the array cannot disturb the merge.
  APMPRuntimeValueList items = elements_;
  APMPObjectManager* m = scope->objectManager();
  // Comparison errors go here. Once one is recorded, every later comparison returns 0 at once, so
  // the merge finishes without calling the comparator again.
  APMPError recorded;
  // Negative: a first; positive: b first; 0: the same.
  auto cmp = [&](const APMPRuntimeValue& x, const APMPRuntimeValue& y) -> int {
    if (recorded) return 0;
    if (!m->countWork(1, recorded)) return 0;
    // Holes go after everything and undefined goes after all other values; the comparator never
    // sees either.
    if (x.isHole() || y.isHole()) return x.isHole() == y.isHole() ? 0 : (x.isHole() ? 1 : -1);
    if (x.isUndefined() || y.isUndefined()) return x.isUndefined() == y.isUndefined() ? 0 : (x.isUndefined() ? 1 : -1);
    if (compare) {
      APMPRuntimeValue r = compare->invokeWithArguments({x, y}, scope, recorded);
      if (recorded) return 0;
      double d = APMPDoubleValueOrError(r, recorded);
      // A NaN result counts as equal.
      if (recorded || std::isnan(d)) return 0;
      return d < 0 ? -1 : (d > 0 ? 1 : 0);
    }
    std::u16string sx = APMPStringValueOrError(x, recorded);
    if (recorded) return 0;
    std::u16string sy = APMPStringValueOrError(y, recorded);
    if (recorded) return 0;
    // Without a comparator, elements are ordered by their text.
    return APMPCompareStrings(sx, sy);
  };
  APMPRuntimeValueList buffer(items.size());
  // Bottom-up passes over widths 1, 2, 4 and so on. For 5 items, width 1 merges [0,1] and [2,3]
  // and copies [4]; width 2 merges [0..3] and copies [4]; width 4 merges [0..3] with [4].
  for (size_t width = 1; width < items.size(); width *= 2) {
    for (size_t lo = 0; lo < items.size(); lo += 2 * width) {
      size_t mid = std::min(lo + width, items.size());
      size_t hi = std::min(lo + 2 * width, items.size());
      // The right run wins only when strictly smaller, so equal elements keep their order and the
      // sort is stable.
      size_t i = lo, j = mid, k = lo;
      while (i < mid && j < hi) buffer[k++] = cmp(items[j], items[i]) < 0 ? items[j++] : items[i++];
      while (i < mid) buffer[k++] = items[i++];
      while (j < hi) buffer[k++] = items[j++];
    }
    // Each pass writes every index of buffer, so after the swap the old array serves as scratch
    // with no stale entries.
    items.swap(buffer);
  }
  // If the array was swept during a comparator call, the sorted copy is dropped.
  if (!swept_) {
    elements_ = std::move(items);
    // Re-accounts the heap bytes for the new slot list.
    accountSlots();
  }
  // The recorded error is reported after the elements have been replaced.
  if (recorded) error.set(recorded.domain.c_str(), recorded.code, recorded.message);
}
