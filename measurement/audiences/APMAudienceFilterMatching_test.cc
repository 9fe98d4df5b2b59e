/*
 * Checks audience number and string filters against expected answers and against the codes they
 * log. Number filters are evaluated over an exact decimal, an int64 and a double, and each invalid
 * filter must answer none and log its validation codes. String filters cover every match type,
 * Unicode case folding, and regular expressions that run under time and stack limits and are
 * shared through a cache. The compiled filter classes must give the same answers and log the same
 * codes as the message-based functions for every filter and input shown. The helpers build filter
 * messages field by field, so a test can leave out any field it wants to see refused.
 */
#include "measurement/audiences/APMAudienceFilterMatching.h"

#include <gtest/gtest.h>

#include <unicode/unistr.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "measurement/audiences/APMAudienceRegex.h"
#include "measurement/base/APMMonitor.h"
#include "measurement/messages/APMPBNumberFilter.h"
#include "measurement/messages/APMPBStringFilter.h"
#include "nano/NANOAccessors.h"

namespace {

using NF = APMPBNumberFilter;
using SF = APMPBStringFilter;
using platform::Decimal;

// The answer a filter gives when it is refused or cannot be read; it is compared against the
// optional results so that none is told apart from false.
constexpr std::optional<bool> kNone = std::nullopt;

// Sets only the fields that are given. An absent optional leaves its field unset, so
// `numberFilter({}, "5")` has no comparison type at all and `numberFilter(4, "5")` has a value but
// neither bound.
std::shared_ptr<NF> numberFilter(std::optional<int32_t> type, std::optional<std::string> value,
                                 std::optional<std::string> min = std::nullopt,
                                 std::optional<std::string> max = std::nullopt) {
  auto filter = std::make_shared<NF>();
  if (type) NANOSetInt32(filter, NF::kComparisonType, *type);
  if (value) NANOSetString(filter, NF::kComparisonValue, *value);
  if (min) NANOSetString(filter, NF::kMinComparisonValue, *min);
  if (max) NANOSetString(filter, NF::kMaxComparisonValue, *max);
  return filter;
}

// Builds a string filter the same way, with only the given fields set. An empty list leaves the
// expression list unset, so no case here can make a filter whose list field is set but empty.
std::shared_ptr<SF> stringFilter(std::optional<int32_t> type, std::optional<std::string> expression,
                                 std::optional<bool> caseSensitive = std::nullopt,
                                 std::vector<std::string> list = {}) {
  auto filter = std::make_shared<SF>();
  if (type) NANOSetInt32(filter, SF::kMatchType, *type);
  if (expression) NANOSetString(filter, SF::kExpression, *expression);
  if (caseSensitive) NANOSetBool(filter, SF::kCaseSensitive, *caseSensitive);
  if (!list.empty()) NANOSetArray(filter, SF::kExpressionList, list);
  return filter;
}

// Collects, in logged order, the codes of captured entries inside the inclusive range [from, to],
// and expects each one at level 1. Entries outside the range are skipped, so other logging cannot
// disturb a test's expected list.
std::vector<int64_t> codes(const APMMonitorCapture& capture, int64_t from, int64_t to) {
  std::vector<int64_t> result;
  for (const auto& entry : capture.entries()) {
    if (entry.messageCode >= from && entry.messageCode <= to) {
      EXPECT_EQ(entry.level, 1) << entry.messageCode;
      result.push_back(entry.messageCode);
    }
  }
  return result;
}

// Turns an optional answer into text so that a failed EXPECT_EQ prints "none", "true" or "false"
// readably and never mistakes none for false.
std::string show(std::optional<bool> value) { return value ? (*value ? "true" : "false") : "none"; }

// ---- number filters ----

struct NumberCase {
  int32_t type;
  std::optional<std::string> value, min, max;
  double x;  // compared as an exact decimal (from its shortest text), as an int64 when integral, as a double
  // `decimal` is the expected answer on both the decimal and the int64 paths, and `dbl` is the
  // expected answer on the double path. In every case listed the two are equal.
  std::optional<bool> decimal, dbl;
};

// The cases show type 1 matching below the value, type 2 above it, type 3 on equality, and type 4
// inside the inclusive range [min, max]. The value text may have leading zeros, a sign, or a point
// with no digits on one side.
TEST(NumberFilterTest, EveryComparisonOnTheDecimalIntegerAndDoublePaths) {
  const NumberCase cases[] = {
      {1, "5", {}, {}, 4, true, true},
      {1, "5", {}, {}, 5, false, false},
      {1, "-2.5", {}, {}, -3, true, true},
      {2, "5", {}, {}, 6, true, true},
      {2, "5", {}, {}, 5, false, false},
      {2, "+.5", {}, {}, 1, true, true},
      {2, "7.", {}, {}, 7, false, false},
      {3, "10", {}, {}, 10, true, true},
      {3, "0010.000", {}, {}, 10, true, true},
      {3, "10", {}, {}, 11, false, false},
      {3, "-0", {}, {}, 0, true, true},
      {4, {}, "5", "10", 5, true, true},
      {4, {}, "5", "10", 10, true, true},
      {4, {}, "5", "10", 7, true, true},
      {4, {}, "5", "10", 4, false, false},
      {4, {}, "5", "10", 11, false, false},
      {4, {}, "10", "5", 7, false, false},  // an empty range
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("type " + std::to_string(c.type) + " x " + std::to_string(c.x));
    const auto filter = numberFilter(c.type, c.value, c.min, c.max);
    EXPECT_EQ(show(APMEvaluateNumberFilterWithDecimal(filter, Decimal::fromDouble(c.x))), show(c.decimal));
    // Only whole values are also cast to int64. For example, x = 4 goes through the int64 path as
    // 4. Every x listed is whole, so all three paths run for each case.
    if (c.x == std::floor(c.x)) {
      EXPECT_EQ(show(APMEvaluateNumberFilterWithInt64(filter, static_cast<int64_t>(c.x))), show(c.decimal));
    }
    EXPECT_EQ(show(APMEvaluateNumberFilterWithDouble(filter, c.x)), show(c.dbl));
  }
}

TEST(NumberFilterTest, DecimalsCompareExactlyWhileDoublesMatchWithinOneRepresentableStep) {
  const auto equal = numberFilter(3, "0.3");
  // 0.1 + 0.2 is one step above the double nearest 0.3.
  EXPECT_EQ(APMEvaluateNumberFilterWithDouble(equal, 0.1 + 0.2), true);
  // Decimal addition of 0.1 and 0.2 is exactly 0.3, so the exact path finds them equal where a sum
  // of doubles would not be exact.
  EXPECT_EQ(APMEvaluateNumberFilterWithDecimal(equal, Decimal::fromString("0.1").add(Decimal::fromString("0.2"))),
            true);
  // The decimal path applies no tolerance, so the text of the double sum differs from 0.3 and does
  // not match.
  EXPECT_EQ(APMEvaluateNumberFilterWithDecimal(equal, Decimal::fromString("0.30000000000000004")), false);
  const double v = 0.3;
  const double up = std::nextafter(v, 1.0), up2 = std::nextafter(up, 1.0);
  const double down = std::nextafter(v, 0.0), down2 = std::nextafter(down, 0.0);
  // The double path tolerates one representable step to either side of the double nearest 0.3, but
  // not two steps.
  EXPECT_EQ(APMEvaluateNumberFilterWithDouble(equal, up), true);
  EXPECT_EQ(APMEvaluateNumberFilterWithDouble(equal, down), true);
  EXPECT_EQ(APMEvaluateNumberFilterWithDouble(equal, up2), false);
  EXPECT_EQ(APMEvaluateNumberFilterWithDouble(equal, down2), false);

  // Large integers: the decimal path tells 2^53 + 1 from 2^53, the double path cannot.
  const auto big = numberFilter(3, "9007199254740993");
  EXPECT_EQ(APMEvaluateNumberFilterWithInt64(big, 9007199254740993LL), true);
  EXPECT_EQ(APMEvaluateNumberFilterWithInt64(big, 9007199254740992LL), false);
  // Both ends of the int64 range compare exactly. int64 max is one above 9223372036854775806 (type
  // 2 matches), and int64 min is one below -9223372036854775807 (type 1 matches).
  EXPECT_EQ(APMEvaluateNumberFilterWithInt64(numberFilter(2, "9223372036854775806"),
                                             std::numeric_limits<int64_t>::max()),
            true);
  EXPECT_EQ(APMEvaluateNumberFilterWithInt64(numberFilter(1, "-9223372036854775807"),
                                             std::numeric_limits<int64_t>::min()),
            true);
  // Infinities compare as doubles do; the double path reads 0.1 as the nearest double.
  EXPECT_EQ(APMEvaluateNumberFilterWithDouble(numberFilter(2, "1"), HUGE_VAL), true);
  // Both sides come from the same text read as the nearest double, so they compare equal with no
  // tolerance needed.
  EXPECT_EQ(APMEvaluateNumberFilterWithDouble(numberFilter(3, ".1"), 0.1), true);
}

struct InvalidNumberCase {
  std::shared_ptr<NF> filter;
  std::vector<int64_t> validationCodes;
};

TEST(NumberFilterTest, InvalidFiltersAreNotEvaluatedAndLogTheirCodes) {
  // Each filter is paired with the codes its validation logs, in order. A range filter with both
  // bounds bad logs two codes, and a range filter given only `value` logs the same two codes.
  const InvalidNumberCase cases[] = {
      {numberFilter({}, "5"), {8006}},
      {numberFilter(0, "5"), {8007}},
      {numberFilter(5, "5"), {8011}},
      {numberFilter(-1, "5"), {8011}},
      {numberFilter(1, {}), {8008}},
      {numberFilter(2, "abc"), {8008}},
      {numberFilter(3, "1e5"), {8008}},
      {numberFilter(3, " 5"), {8008}},
      {numberFilter(3, "5\n"), {8008}},
      {numberFilter(3, ""), {8008}},
      {numberFilter(4, {}, {}, "10"), {8009}},
      {numberFilter(4, {}, "1", "x"), {8010}},
      {numberFilter(4, {}, "a", "b"), {8009, 8010}},
      {numberFilter(4, "5"), {8009, 8010}},
  };
  for (const auto& c : cases) {
    APMMonitorCapture capture;
    EXPECT_FALSE(APMIsNumberFilterValid(c.filter));
    EXPECT_EQ(codes(capture, 8000, 8015), c.validationCodes);
    // Cleared so that the check below counts only the codes logged by the three evaluations.
    capture.clear();
    EXPECT_EQ(APMEvaluateNumberFilterWithDecimal(c.filter, Decimal::fromInt64(5)), kNone);
    EXPECT_EQ(APMEvaluateNumberFilterWithInt64(c.filter, 5), kNone);
    EXPECT_EQ(APMEvaluateNumberFilterWithDouble(c.filter, 5), kNone);
    // The evaluations log only the validation's codes.
    std::vector<int64_t> thrice;
    // Each of the three evaluations repeats the validation codes, so the expected list is those
    // codes three times over. For example, {8009, 8010} becomes six entries.
    for (int i = 0; i < 3; ++i) thrice.insert(thrice.end(), c.validationCodes.begin(), c.validationCodes.end());
    EXPECT_EQ(codes(capture, 8000, 8015), thrice);
  }
  // A null filter is refused as well.
  EXPECT_FALSE(APMIsNumberFilterValid(nullptr));
}

// These values pass validation's text pattern, yet one path or another cannot read them, so that
// evaluation answers none and logs codes of its own.
TEST(NumberFilterTest, ValuesThatPassThePatternButCannotBeReadAreNotEvaluated) {
  // 39 significant digits: valid text, but no exact decimal (8002, then 8015) ...
  const std::string tooPrecise = "123456789012345678901234567890123456789";
  {
    APMMonitorCapture capture;
    const auto filter = numberFilter(3, tooPrecise);
    EXPECT_TRUE(APMIsNumberFilterValid(filter));
    EXPECT_EQ(APMEvaluateNumberFilterWithInt64(filter, 1), kNone);
    // The int64 evaluation logs two codes, in this order, when the 39-digit value cannot become an
    // exact decimal.
    EXPECT_EQ(codes(capture, 8000, 8015), (std::vector<int64_t>{8002, 8015}));
    // ... while the double path reads it (as the nearest double).
    EXPECT_EQ(APMEvaluateNumberFilterWithDouble(filter, 1.2345678901234568e38), true);
  }
  {
    APMMonitorCapture capture;
    // Both bounds are too precise: the minimum has 39 digits and the maximum 40. Each bound logs
    // its own code before the shared final code.
    const auto filter = numberFilter(4, {}, tooPrecise, tooPrecise + "0");
    EXPECT_EQ(APMEvaluateNumberFilterWithDecimal(filter, Decimal::fromInt64(1)), kNone);
    EXPECT_EQ(codes(capture, 8000, 8015), (std::vector<int64_t>{8004, 8005, 8015}));
  }
  {
    // Beyond the double range: the double path cannot read it (8012).
    APMMonitorCapture capture;
    // Four hundred nines lie beyond the largest finite double, about 1.8e308. The text is still a
    // valid number string, so only the double read fails.
    const auto filter = numberFilter(1, std::string(400, '9'));
    EXPECT_EQ(APMEvaluateNumberFilterWithDouble(filter, 1), kNone);
    EXPECT_EQ(codes(capture, 8000, 8015), (std::vector<int64_t>{8012}));
  }
}

// The accepted texts are an optional sign followed by digits with at most one point, with at least
// one digit somewhere. Empty text, a lone sign or point, exponents, hex, commas, names, doubled
// signs, a second point and non-ASCII digits all read as none.
TEST(NumberFilterTest, TheDoublePathReadsExactlyTheDecimalNumberTexts) {
  const std::pair<std::string, std::optional<double>> cases[] = {
      {"5", 5}, {"+5", 5}, {"-5", -5}, {"5.", 5}, {".5", 0.5}, {"-.5", -0.5}, {"007.50", 7.5},
      {"0.1", 0.1}, {"", std::nullopt}, {"+", std::nullopt}, {".", std::nullopt}, {"1e3", std::nullopt},
      {"0x10", std::nullopt}, {"1,5", std::nullopt}, {"inf", std::nullopt}, {"nan", std::nullopt},
      {"--1", std::nullopt}, {"1.2.3", std::nullopt}, {"\xd9\xa3", std::nullopt},  // an Arabic-Indic digit
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(APMAudienceDoubleFromComparisonString(text), expected) << text;
  }
}

// ---- string filters ----

struct StringCase {
  int32_t type;
  std::string expression;
  std::optional<bool> caseSensitive;
  std::string value;
  std::optional<bool> expected;
  // Only read for type 6, where the value must equal one of the entries.
  std::vector<std::string> list = {};
};

// The cases show that an unset case flag matches case-insensitively. An empty expression never
// matches begins-with, ends-with or contains. An empty exact match succeeds only when it is
// case-sensitive.
TEST(StringFilterTest, EveryMatchType) {
  const StringCase cases[] = {
      // begins with
      {2, "Abc", {}, "aBCdef", true},
      {2, "Abc", false, "xaBC", false},
      {2, "Abc", true, "aBCdef", false},
      {2, "Abc", true, "Abcdef", true},
      {2, "", {}, "abc", false},
      {2, "abcd", {}, "abc", false},
      // ends with
      {3, "DEF", {}, "abcdef", true},
      {3, "DEF", true, "abcdef", false},
      {3, "def", true, "abcdef", true},
      {3, "def", {}, "defx", false},
      {3, "", true, "abc", false},
      // contains
      {4, "CD", {}, "abcdef", true},
      {4, "CD", true, "abcdef", false},
      {4, "cd", true, "abcdef", true},
      {4, "xy", {}, "abcdef", false},
      {4, "", {}, "abc", false},
      // exact
      {5, "Abc", {}, "aBC", true},
      {5, "Abc", {}, "aBCd", false},
      {5, "Abc", true, "aBC", false},
      {5, "Abc", true, "Abc", true},
      {5, "", true, "", true},
      {5, "", {}, "", false},
      // case folding beyond ASCII: Greek sigma forms, the Kelvin sign, German sharp s
      {5, "ΣΊΣΥΦΟΣ", {}, "σίσυφος", true},
      {5, "\u212a", {}, "k", true},
      {4, "STRASSE", {}, "die straße", true},  // full folding: ß is ss
      {5, "STRASSE", {}, "straße", false},     // ... but an exact match keeps equal UTF-16 lengths
      {5, "ÄÖÜ", {}, "äöü", true},
      {2, "ÉCOLE", {}, "école primaire", true},
      // in list: exact match against any entry
      {6, "", {}, "Gold", true, {"silver", "GOLD"}},
      {6, "", true, "Gold", false, {"silver", "GOLD"}},
      {6, "", {}, "Golden", false, {"silver", "gold"}},
      // a type above 6 with an expression is valid and matches nothing
      {7, "abc", {}, "abc", false},
      {-3, "abc", {}, "abc", false},
      // regular expressions: unanchored search, case-insensitive unless said otherwise
      {1, "b+c", {}, "aaBBCdd", true},
      {1, "b+c", true, "aaBBCdd", false},
      {1, "^abc$", {}, "xabc", false},
      {1, "(?<=a)b", {}, "ab", true},
      {1, "(?<=a)b", {}, "cb", false},
      {1, "^\\p{L}+$", {}, "Ωmega", true},
      {1, "^\\p{L}+$", {}, "omega1", false},
      {1, "\\p{Lu}", true, "abc", false},
      {1, "\\bword\\b", {}, "a WORD here", true},
      {1, "", {}, "anything", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("type " + std::to_string(c.type) + " expression " + c.expression + " value " + c.value);
    const auto filter = stringFilter(c.type, c.expression, c.caseSensitive, c.list);
    // Every case here passes validation, so only the evaluation's answer varies from case to case.
    EXPECT_TRUE(APMIsStringFilterValid(filter));
    EXPECT_EQ(show(APMEvaluateStringFilter(filter, &c.value)), show(c.expected));
  }
}

TEST(StringFilterTest, InvalidFiltersAndMissingValuesAreNotEvaluatedAndLogTheirCodes) {
  // A type-6 filter with an expression but no list is refused, as are regular expressions that
  // fail to compile.
  const std::pair<std::shared_ptr<SF>, std::vector<int64_t>> cases[] = {
      {stringFilter({}, "abc"), {9000}},
      {stringFilter(0, "abc"), {9001}},
      {stringFilter(6, "abc"), {9003}},
      {stringFilter(2, {}), {9002}},
      {stringFilter(1, {}), {9002}},
      {stringFilter(1, "(unclosed"), {9004}},
      {stringFilter(1, "a{2,1}"), {9004}},
      {stringFilter(1, "\\p{NoSuchProperty}"), {9004}},
  };
  const std::string value = "abc";
  for (const auto& [filter, expected] : cases) {
    APMMonitorCapture capture;
    EXPECT_FALSE(APMIsStringFilterValid(filter));
    EXPECT_EQ(codes(capture, 9000, 9007), expected);
    capture.clear();
    EXPECT_EQ(APMEvaluateStringFilter(filter, &value), kNone);
    // Evaluating a refused filter logs the validation codes first and then one further code, 9006.
    std::vector<int64_t> withInvalid = expected;
    withInvalid.push_back(9006);
    EXPECT_EQ(codes(capture, 9000, 9007), withInvalid);
  }
  APMMonitorCapture capture;
  // The filter is valid, so a null value logs only its own code and no validation code.
  EXPECT_EQ(APMEvaluateStringFilter(stringFilter(5, "abc"), nullptr), kNone);
  EXPECT_EQ(codes(capture, 9000, 9007), (std::vector<int64_t>{9005}));
}

TEST(StringFilterTest, ACatastrophicPatternTimesOutQuicklyAndIsNotEvaluated) {
  const auto filter = stringFilter(1, "^(a+)+$");
  // The nested quantifier combined with a final "!" that can never match makes backtracking over
  // 40 letters grow without bound, which is what the time limit must stop.
  const std::string hostile = std::string(40, 'a') + "!";
  APMMonitorCapture capture;
  EXPECT_TRUE(APMIsStringFilterValid(filter));
  EXPECT_EQ(APMEvaluateStringFilter(filter, &hostile), kNone);
  EXPECT_EQ(codes(capture, 9000, 9007), (std::vector<int64_t>{9007}));
  // The same pattern still answers on harmless input.
  const std::string harmless = "aaa";
  // Timing out leaves the compiled pattern usable: a short input still gets a real answer.
  EXPECT_EQ(APMEvaluateStringFilter(filter, &harmless), true);
  // The limit holds for every search of the compiled pattern, not only its first.
  EXPECT_EQ(APMEvaluateStringFilter(filter, &hostile), kNone);
  // The second search of the hostile input times out again, so the capture holds two timeout
  // codes.
  EXPECT_EQ(codes(capture, 9000, 9007), (std::vector<int64_t>{9007, 9007}));

  // Deep nesting that would exhaust the backtracking stack ends with the stack limit instead.
  const auto deep = stringFilter(1, "(a|b)*c");
  // A search over 200000 letters through a repeated group ends with none from the stack limit,
  // rather than failing in some other way.
  const std::string longInput(200000, 'a');
  EXPECT_EQ(APMEvaluateStringFilter(deep, &longInput), kNone);
}

TEST(StringFilterTest, CompiledPatternsComeFromTheCacheUntilEvicted) {
  // Cleared so that the compile count below measures only this test's compilations.
  APMAudienceRegex::clearCacheForTesting();
  const size_t before = APMAudienceRegex::compileCountForTesting();
  const std::string value = "abc";
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(APMEvaluateStringFilter(stringFilter(1, "b"), &value), true);
    // The same letter with the other case flag is a separate cache key, because entries are keyed
    // by both expression and flag.
    EXPECT_EQ(APMEvaluateStringFilter(stringFilter(1, "B", true), &value), false);  // its own entry
    EXPECT_EQ(APMEvaluateStringFilter(stringFilter(1, "(bad"), &value), kNone);   // failures are cached too
  }
  // Fifteen evaluations across five rounds compile only the three distinct keys, once each. Every
  // later round is served from the cache.
  EXPECT_EQ(APMAudienceRegex::compileCountForTesting() - before, 3u);
  // Filling the cache with other patterns evicts the least recently used.
  for (size_t i = 0; i < APMAudienceRegex::kCacheCapacity; ++i) {
    // Adding kCacheCapacity new keys, each moved to the front as it enters, pushes every earlier
    // entry out of the cache, "b" included.
    APMAudienceRegex::compile("x" + std::to_string(i), false, nullptr);
  }
  const size_t filled = APMAudienceRegex::compileCountForTesting();
  EXPECT_EQ(APMEvaluateStringFilter(stringFilter(1, "b"), &value), true);
  // "b" is no longer cached, so evaluating it compiles exactly once more.
  EXPECT_EQ(APMAudienceRegex::compileCountForTesting(), filled + 1);
  std::string error;
  EXPECT_FALSE(APMAudienceRegex::compile("(bad", false, &error));
  // A failed compile reports ICU's error name through the `error` pointer.
  EXPECT_EQ(error, "U_REGEX_MISMATCHED_PAREN");
}

TEST(StringFilterTest, OnePatternSearchedFromManyThreadsAnswersEachSearchOnItsOwnInput) {
  const auto regex = APMAudienceRegex::compile("^(?:value|wert) \\p{L}+ (\\d+)$", false, nullptr);
  ASSERT_TRUE(regex);
  struct Input {
    std::string text;
    std::optional<bool> expected;
  };
  const std::vector<Input> inputs = {
      {"VALUE of 12", true}, {"Wert ÄÖÜ 7", true}, {"value of twelve", false}, {"value  12", false}};
  constexpr int kThreads = 4;
  constexpr int kRounds = 300;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        // Offsetting by the thread number has the threads searching different inputs at the same
        // moment, so a matcher shared between searches would produce wrong answers.
        const Input& input = inputs[static_cast<size_t>(t + round) % inputs.size()];
        // A fresh UTF-16 copy each time, gone before the next search: the matcher must not keep
        // reading an input after its search.
        const auto text = std::make_unique<icu::UnicodeString>(icu::UnicodeString::fromUTF8(input.text));
        // Mismatches from all threads are counted in one atomic, so the check after joining sees
        // every one.
        if (regex->search(*text) != input.expected) wrong.fetch_add(1);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  // A search that times out leaves the pattern's matcher usable for the next one.
  const auto hostile = APMAudienceRegex::compile("^(a+)+$", false, nullptr);
  ASSERT_TRUE(hostile);
  // A timed-out search answers none, and the next search of the same compiled pattern still finds
  // its match.
  EXPECT_EQ(hostile->search(std::string(40, 'a') + "!"), std::nullopt);
  EXPECT_EQ(hostile->search(std::string("aaa")), true);
}

}  // namespace

// ---- filters read once ----

// Every logged code, in order, while `work` runs.
template <typename Work>
std::vector<int64_t> loggedCodes(const Work& work) {
  APMMonitorCapture capture;
  work();
  std::vector<int64_t> result;
  // Unlike `codes`, this keeps every code regardless of range or level, so any extra or missing
  // log shows up.
  for (const auto& entry : capture.entries()) result.push_back(entry.messageCode);
  return result;
}

TEST(CompiledFilterTest, NumberFiltersReadOnceAnswerAndLogAsTheirMessages) {
  const std::string digits40(40, '7');
  // Valid filters are mixed with refused ones. The refused ones include 40-digit values that pass
  // the text pattern but cannot be read exactly.
  const std::shared_ptr<NF> filters[] = {
      numberFilter(1, "5"),         numberFilter(2, "-2.5"),          numberFilter(3, "10"),
      numberFilter(3, "0.3"),       numberFilter(3, "9007199254740993"), numberFilter(2, "9223372036854775807"),
      numberFilter(3, "99999999999999999999"),                          numberFilter(4, {}, "5", "10"),
      numberFilter(4, {}, "-1.5", "2"), numberFilter(4, {}, "10", "5"),
      // Refused, each evaluation logging its codes.
      numberFilter({}, "5"),        numberFilter(0, "5"),             numberFilter(7, "5"),
      numberFilter(1, {}),          numberFilter(1, "abc"),           numberFilter(4, {}, "5", {}),
      numberFilter(3, digits40),    numberFilter(4, {}, digits40, "1"),
  };
  // The inputs include 0.1 + 0.2, to test the double tolerance, and 1e300, far beyond any filter
  // value. The integers include both int64 extremes and the values on either side of 2^53.
  const double doubles[] = {-3, -2.5, 0, 0.1 + 0.2, 4, 5, 7.25, 10, 11, 9007199254740992.0, 1e300};
  const int64_t integers[] = {std::numeric_limits<int64_t>::min(), -3, 0, 5, 10, 11, 9007199254740992LL,
                              9007199254740993LL, std::numeric_limits<int64_t>::max()};
  for (const auto& filter : filters) {
    // Traces the filter's serialized bytes, or empty data when it has none, so a failure names its
    // filter.
    SCOPED_TRACE(testing::PrintToString(filter->protoBuffer().value_or(platform::Data())));
    // The filter is compiled once and then evaluated against every input, so any state kept
    // between evaluations must not change an answer.
    const APMCompiledNumberFilter compiled(filter);
    for (double x : doubles) {
      SCOPED_TRACE(x);
      std::optional<bool> expected, actual;
      const auto expectedLogs = loggedCodes([&] { expected = APMEvaluateNumberFilterWithDouble(filter, x); });
      // The compiled evaluation must log exactly the same codes as the message path, in the same
      // order, including the repeated codes of refused filters.
      EXPECT_EQ(loggedCodes([&] { actual = compiled.evaluateDouble(x); }), expectedLogs);
      EXPECT_EQ(show(actual), show(expected));
      const Decimal decimal = Decimal::fromDouble(x);
      const auto expectedDecimalLogs =
          loggedCodes([&] { expected = APMEvaluateNumberFilterWithDecimal(filter, decimal); });
      EXPECT_EQ(loggedCodes([&] { actual = compiled.evaluateDecimal(decimal); }), expectedDecimalLogs);
      EXPECT_EQ(show(actual), show(expected));
    }
    for (int64_t n : integers) {
      SCOPED_TRACE(n);
      std::optional<bool> expected, actual;
      const auto expectedLogs = loggedCodes([&] { expected = APMEvaluateNumberFilterWithInt64(filter, n); });
      EXPECT_EQ(loggedCodes([&] { actual = compiled.evaluateInt64(n); }), expectedLogs);
      EXPECT_EQ(show(actual), show(expected));
    }
  }
}

TEST(CompiledFilterTest, StringFiltersReadOnceAnswerAndLogAsTheirMessagesOverOneValueTheyShare) {
  const std::shared_ptr<SF> filters[] = {
      stringFilter(1, "^ab+c"),  stringFilter(1, "STRASSE$"), stringFilter(1, "straße", true),
      stringFilter(2, "AB"),     stringFilter(2, "ab", true), stringFilter(2, ""),
      stringFilter(3, "SSE"),    stringFilter(3, "e", true), stringFilter(3, "Straße"),
      stringFilter(4, "BC"),     stringFilter(4, "bc", true), stringFilter(4, "ß"),
      stringFilter(5, "ABC"),    stringFilter(5, "abc", true), stringFilter(5, ""), stringFilter(5, "", true),
      stringFilter(5, "strasse"), stringFilter(6, {}, false, {"x", "ABC", "y"}),
      stringFilter(6, {}, true, {"ABC"}), stringFilter(7, "abc"), stringFilter(-1, "abc"),
      // Refused, each evaluation logging its codes.
      stringFilter({}, "abc"),   stringFilter(0, "abc"),     stringFilter(6, "abc"),
      stringFilter(2, {}),       stringFilter(1, "(unclosed"),
  };
  // The values include an empty string, forms with ß and with SS that fold to each other, and a
  // value beginning with a titlecase digraph.
  const std::string values[] = {"abc", "ABBC", "", "Straße", "STRASSE", "xabcx", "ǅungla"};
  for (const std::string& value : values) {
    SCOPED_TRACE(value);
    // One value object serves every filter, as one event parameter does.
    const APMAudienceText text(&value);
    for (const auto& filter : filters) {
      SCOPED_TRACE(testing::PrintToString(filter->protoBuffer().value_or(platform::Data())));
      const APMCompiledStringFilter compiled(filter);
      std::optional<bool> expected, actual;
      const auto expectedLogs = loggedCodes([&] { expected = APMEvaluateStringFilter(filter, &value); });
      EXPECT_EQ(loggedCodes([&] { actual = compiled.evaluate(text); }), expectedLogs);
      EXPECT_EQ(show(actual), show(expected));
    }
  }
  // No value: 9005, as the message path.
  EXPECT_EQ(loggedCodes([] { APMCompiledStringFilter(stringFilter(5, "abc")).evaluate(APMAudienceText()); }),
            (std::vector<int64_t>{9005}));
}

TEST(CompiledFilterTest, ATextPointedElsewhereForgetsTheFormsOfTheLast) {
  const std::string first = "ABC", second = "xyz";
  APMAudienceText text(&first);
  const APMCompiledStringFilter exact(stringFilter(5, "abc"));
  // "ABC" matches "abc" because an exact match with an unset case flag is case-insensitive.
  EXPECT_EQ(exact.evaluate(text), true);
  text.reset(&second);
  // After the reset, the answer comes from "xyz", so no form prepared for "ABC" is reused.
  EXPECT_EQ(exact.evaluate(text), false);
  EXPECT_EQ(text.utf16Length(), 3u);
  // The pattern is case-insensitive, so "^X" matches the reset text "xyz".
  EXPECT_EQ(APMCompiledStringFilter(stringFilter(1, "^X")).evaluate(text), true);
}
