// platform::format: C conversions with flags, width and precision, "%@" of every kind, and what
// happens with missing, mismatched and unknown arguments.
#include "platform/foundation/format.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
#include <limits>
#include <string>

#include "platform/foundation/error.h"

namespace platform {
namespace {

// One check: the text a format call produced and the text it must equal. Got is computed while the
// list is built, so every call runs before any comparison is made.
struct Case {
  std::string got;
  std::string want;
};

// Compares every case and tags a failure with its index, so a failing entry is found by counting
// from zero in the list; an empty list checks nothing.
void expectAll(const std::vector<Case>& cases) {
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;
}

// Integer conversions: flags, width from the format or from "*", precision, and the cut the length
// modifier applies. For example, 3000000000 under %d keeps its low 32 bits, which read as signed
// give 3000000000 - 4294967296 = -1294967296.
TEST(FormatTest, IntegerConversions) {
  // The extremes of both 64-bit types show that %ld, %lld and %llu pass all 64 bits through
  // unchanged.
  const int64_t i64min = std::numeric_limits<int64_t>::min();
  const int64_t i64max = std::numeric_limits<int64_t>::max();
  const uint64_t u64max = std::numeric_limits<uint64_t>::max();
  // The argument -1 is stored as a 64-bit bit pattern, and %u keeps its low 32 bits as unsigned,
  // 4294967295. %lu keeps all 64 bits, and %hhu keeps 8, giving 255.
  expectAll({
      {format("%d", 42), "42"},
      {format("%i|%d", -7, 0), "-7|0"},
      {format("%5d|", 42), "   42|"},
      {format("%-5d|", 42), "42   |"},
      {format("%05d", -42), "-0042"},
      {format("%+d % d", 5, 5), "+5  5"},
      {format("%.3d", 7), "007"},
      {format("%ld", i64min), "-9223372036854775808"},
      {format("%lld", i64max), "9223372036854775807"},
      {format("%qd", i64max), "9223372036854775807"},
      {format("%llu", u64max), "18446744073709551615"},
      {format("%zu", size_t{7}), "7"},
      // The length modifier decides the width, as in C: %d shows the low 32 bits.
      {format("%d", (int64_t{1} << 32) + 5), "5"},
      {format("%d", int64_t{3000000000}), "-1294967296"},
      {format("%u", -1), "4294967295"},
      {format("%lu", -1), "18446744073709551615"},
      {format("%hd", 70000), "4464"},
      {format("%hhd", 300), "44"},
      {format("%hhu", -1), "255"},
      {format("%x %X %#x %o", 255, 255, 255, 8), "ff FF 0xff 10"},
      {format("%llx", u64max), "ffffffffffffffff"},
      {format("%D %U", int64_t{-1} << 40, uint64_t{1} << 40), "-1099511627776 1099511627776"},
      {format("%*d|", 6, 42), "    42|"},
      {format("%*d|", -6, 42), "42    |"},
      {format("%-*d|%d", 4, 1, 2), "1   |2"},
      {format("%'d", 1234567), "1234567"},
  });
}

// Floating conversions must print "." even when the process numeric locale uses a comma, because
// the formatter runs snprintf under its own C locale.
TEST(FormatTest, FloatingConversionsUseThePoint) {
  // A process locale with a comma decimal mark must not leak into messages.
  const char* previous = std::setlocale(LC_NUMERIC, nullptr);
  // Copied, because the pointer setlocale returns may be overwritten by the next setlocale call.
  std::string saved = previous ? previous : "C";
  // When that locale is not installed, setlocale returns null and the cases still run under the
  // current locale. The test then passes without exercising the comma.
  bool haveComma = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
  // NaN and negative infinity come out of %f as "nan" and "-inf".
  const double nan = std::numeric_limits<double>::quiet_NaN();
  expectAll({
      {format("%f", 1.5), "1.500000"},
      {format("%.2f", 2.5), "2.50"},
      {format("%.0f", 2.5), "2"},
      {format("%8.3f|", 3.14159), "   3.142|"},
      {format("%-8.1f|", -3.14159), "-3.1    |"},
      {format("%+.1f", 1.0), "+1.0"},
      {format("%08.2f", -1.5), "-0001.50"},
      {format("%e", 12345.678), "1.234568e+04"},
      {format("%.2E", 0.000123), "1.23E-04"},
      {format("%g %g", 0.0001, 1e20), "0.0001 1e+20"},
      {format("%.*f", 2, 3.14159), "3.14"},
      {format("%.*f", -1, 1.5), "1.500000"},
      {format("%lf", 0.25), "0.250000"},
      {format("%f %f", nan, -std::numeric_limits<double>::infinity()), "nan -inf"},
      {format("%f", 2), "2.000000"},
      {format("%f", 0.1f), "0.100000"},
  });
  // Restores the saved locale only when it was changed, so later tests run with the numeric locale
  // they started with.
  if (haveComma) std::setlocale(LC_NUMERIC, saved.c_str());
}

// A minimal Instance with a fixed description(). It shows that %@ prints description() both for an
// instance passed by value and for one held in a shared_ptr or an Object.
class Widget : public Instance {
 public:
  std::string className() const override { return "Widget"; }
  std::string description() const override { return "<Widget: blue>"; }
};

// %@ for each kind an argument may have: text, the Object kinds, instances, errors, plain numbers
// and bools. A missing argument prints "(null)" whatever its conversion.
TEST(FormatTest, ObjectConversionOfEveryKind) {
  Error error("com.example", 2, {{kLocalizedDescriptionKey, Object("Store not open")}});
  const std::string errorText =
      "Error Domain=com.example Code=2 \"Store not open\" UserInfo={NSLocalizedDescription=Store not open}";
  // An empty shared_ptr builds a FormatArg with no value, so it prints "(null)" rather than the
  // null Object's "<null>".
  std::shared_ptr<const Error> noError;
  std::shared_ptr<Error> someError = std::make_shared<Error>(error);
  expectAll({
      {format("Block ID=%@.", Object("APMMeasurement:619")), "Block ID=APMMeasurement:619."},
      {format("%@", std::string("text")), "text"},
      {format("%@", "literal"), "literal"},
      {format("%@", std::string_view("view")), "view"},
      {format("%@", Object::null()), "<null>"},
      {format("%@", Object::boolean(true)), "1"},
      {format("%@", Object::integer(-5)), "-5"},
      {format("%@", Object::unsignedInteger(std::numeric_limits<uint64_t>::max())), "18446744073709551615"},
      {format("%@", Object::number(0.1)), "0.1"},
      {format("%@", Object::number(3.0)), "3"},
      {format("%@", Object::data(Data{0xde, 0xad})), "{length = 2, bytes = 0xdead}"},
      {format("%@", Object::date(1767225600)), "2026-01-01 00:00:00 +0000"},
      {format("%@", Object(Array{Object("a b")})), "(\n    \"a b\"\n)"},
      {format("%@", Object(Dictionary{{"k", Object::integer(1)}})), "{\n    k = 1;\n}"},
      {format("%@", Object(std::make_shared<const Widget>())), "<Widget: blue>"},
      {format("%@", Widget()), "<Widget: blue>"},
      {format("Transaction failed. %@", error), "Transaction failed. " + errorText},
      {format("%@", error.toObject()), errorText},
      {format("%@", someError), errorText},
      {format("%@", noError), "(null)"},
      {format("%@", Exception(kInvalidArgumentException, "bad input")), "bad input"},
      {format("%@ %@", 7, 2.5), "7 2.5"},
      {format("%@", true), "1"},
      // Missing arguments.
      {format("%@"), "(null)"},
      {format("%@ and %@", Object("one")), "one and (null)"},
      {format("%d|%s|%f|%c", 1), "1|(null)|(null)|(null)"},
  });
}

// %s counts width and precision in bytes, %@ in UTF-16 units. In both, a precision too small for a
// whole character drops that character instead of splitting it.
TEST(FormatTest, TextWidthAndPrecision) {
  // A null const char* is turned into the text "(null)" when its FormatArg is built.
  const char* nullText = nullptr;
  // %c with 0 appends nothing and counts as zero columns, so the three-character format yields
  // only two characters.
  expectAll({
      {format("%s", "abc"), "abc"},
      {format("%s", nullText), "(null)"},
      {format("%5s|", "ab"), "   ab|"},
      {format("%-5s|", "ab"), "ab   |"},
      {format("%.2s", "abcdef"), "ab"},
      {format("%.*s", 3, "abcdef"), "abc"},
      // %s counts bytes but never cuts a character in two.
      {format("%.1s|", "\xc3\xa9" "a"), "|"},
      {format("%.2s|", "\xc3\xa9" "a"), "\xc3\xa9|"},
      {format("%s", Object::integer(12)), "12"},
      {format("%s", Object("obj")), "obj"},
      // %@ counts UTF-16 units.
      {format("%5@|", std::string("ab")), "   ab|"},
      {format("%-5@|", std::string("ab")), "ab   |"},
      {format("%3@|", std::string("\xf0\x9f\x98\x80")), " \xf0\x9f\x98\x80|"},
      {format("%.1@|", std::string("\xf0\x9f\x98\x80x")), "|"},
      {format("%.2@|", std::string("\xf0\x9f\x98\x80x")), "\xf0\x9f\x98\x80|"},
      {format("%c%c%c", 'A', 0xE9, 0), "A\xc3\xa9"},
      {format("%3c|", 'z'), "  z|"},
      {format("%C", 0x263A), "\xe2\x98\xba"},
      {format("%lc", 0x263A), "\xe2\x98\xba"},
      {format("%p", static_cast<const void*>(nullptr)), "0x0"},
      {format("%p", reinterpret_cast<const void*>(uintptr_t{0x1234})), "0x1234"},
  });
}

// Mismatched argument kinds, unknown and cut-off directives, and literal percent signs.
TEST(FormatTest, MismatchedUnknownAndLiteralText) {
  // Unknown conversions take no argument, so the next known one still gets the first argument: "%y
  // %d" with 5 prints "%y 5". A double for %d is truncated toward zero, and 1e300 saturates at the
  // int64 maximum.
  expectAll({
      {format(""), ""},
      {format("no conversions"), "no conversions"},
      {format("100%%"), "100%"},
      {format("%5%"), "%"},
      {format("%d", "text"), "0"},
      {format("%d", 3.9), "3"},
      {format("%d", -3.9), "-3"},
      {format("%lld", 1e300), "9223372036854775807"},
      {format("%d", Object::integer(7)), "7"},
      {format("%d", Object("7")), "0"},
      {format("%f", Object::number(0.5)), "0.500000"},
      {format("%d", true), "1"},
      // Unknown conversions are copied and take no argument; %n never writes anything.
      {format("%y %d", 5), "%y 5"},
      {format("%n%d", 5), "%n5"},
      {format("%1$@", Object("x")), "%1$@"},
      {format("%-08k", 1), "%-08k"},
      {format("%\xc3\xa9", 1), "%\xc3\xa9"},
      // A directive cut off by the end of the format stays as text.
      {format("50%"), "50%"},
      {format("%5"), "%5"},
      {format("%l", 1), "%l"},
      {format("%.", 1), "%."},
      // Extra arguments are ignored; "%" inside arguments is not interpreted.
      {format("%d", 1, 2, 3), "1"},
      {format("%@ %d", std::string("%d %s %@"), 4), "%d %s %@ 4"},
  });
}

// Width and precision are clamped to 100000, so a huge number in the format yields a bounded
// string instead of a huge allocation.
TEST(FormatTest, HugeWidthIsBounded) {
  std::string s = format("%999999999d", 1);
  // Clamped width pads "1" to 100000 characters; the bound leaves one character of slack.
  EXPECT_LE(s.size(), 100001u);
  EXPECT_EQ(s.back(), '1');
  // "1." plus at most 100000 digits of precision gives no more than 100002 characters.
  EXPECT_LE(format("%.999999999f", 1.0).size(), 100002u);
}

}  // namespace
}  // namespace platform
