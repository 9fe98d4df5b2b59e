/*
 * Decimal arithmetic unpacks each stored value into a Digits form (sign, decimal digit string,
 * exponent) and computes the exact result with schoolbook string arithmetic. fromDigits then packs
 * it back. It is the one place that normalises: it strips zeros, rounds to 38 digits or to the
 * smallest exponent by the requested mode, pads or rejects exponents above the largest, and stores
 * the mantissa in two 64-bit halves. Errors travel through an optional out pointer, and raise
 * keeps the most severe one an operation meets.
 */
#include "platform/foundation/decimal.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include "platform/foundation/object.h"

namespace platform {

using u128 = unsigned __int128;

// Working form of a value: sign, decimal digits ('0'..'9', any length, leading zeros allowed) and
// the exponent of the last digit. Every operation computes exactly in this form and fromDigits
// rounds the result into the 38-digit range.
struct Decimal::Digits {
  bool negative = false;
  std::string digits;
  int64_t exponent = 0;
};

namespace {

using CalculationError = Decimal::CalculationError;
using RoundingMode = Decimal::RoundingMode;

// Relies on the enumerators being declared in rising severity, kNone through kOverflow, so a
// milder later error never replaces a worse earlier one.
void raise(CalculationError* current, CalculationError e) {
  if (static_cast<int>(e) > static_cast<int>(*current)) *current = e;
}

// An all-zero string becomes empty, which is how the digit form spells zero.
void stripLeadingZeros(std::string& s) {
  size_t first = s.find_first_not_of('0');
  s.erase(0, first == std::string::npos ? s.size() : first);
}

bool anyNonZero(std::string_view s) { return s.find_first_not_of('0') != std::string_view::npos; }

// Adds one to a decimal digit string.
void increment(std::string& s) {
  // Turns trailing 9s into 0s until one digit takes the carry: "199" becomes "200", and "999"
  // gains a leading 1 as "1000". An empty string becomes "1", which roundOff needs when every
  // digit was dropped and rounding goes up.
  for (size_t i = s.size(); i-- > 0;) {
    if (s[i] != '9') {
      ++s[i];
      return;
    }
    s[i] = '0';
  }
  s.insert(s.begin(), '1');
}

// Drops the last `drop` digits of `digits` (of a number with the given sign), rounding the rest by
// `mode`. Returns whether a non-zero digit was dropped.
bool roundOff(std::string& digits, uint64_t drop, bool negative, RoundingMode mode) {
  if (drop == 0) return false;
  const size_t n = digits.size();
  std::string kept;
  int first = 0;           // the first dropped digit
  bool restNonZero;        // any non-zero digit after it
  // When every digit is dropped, first stays 0 as if a zero led the dropped part. Plain and
  // bankers rounding then give empty (zero), while kDown and kUp give "1" if anything non-zero was
  // lost.
  if (drop > n) {
    restNonZero = anyNonZero(digits);
  } else {
    kept = digits.substr(0, n - drop);
    first = digits[n - drop] - '0';
    restNonZero = anyNonZero(std::string_view(digits).substr(n - drop + 1));
  }
  const bool lost = first != 0 || restNonZero;
  bool up = false;
  // Example: "12345" dropping 2 keeps "123" with first 4, so plain stays 123. Bankers differs only
  // on an exact half: "125" dropping 1 keeps 12 (even), "135" becomes 14. The directed modes act
  // on the magnitude, so kDown enlarges only a negative value's magnitude.
  switch (mode) {
    case RoundingMode::kPlain: up = first >= 5; break;
    case RoundingMode::kBankers: {
      bool lastOdd = !kept.empty() && (kept.back() - '0') % 2 == 1;
      up = first > 5 || (first == 5 && (restNonZero || lastOdd));
      break;
    }
    case RoundingMode::kDown: up = negative && lost; break;
    case RoundingMode::kUp: up = !negative && lost; break;
  }
  if (up) increment(kept);
  digits = std::move(kept);
  return lost;
}

// Builds the least significant digit first, then reverses; the result has no leading zeros, as
// compareDigitStrings requires.
std::string u128ToDigits(u128 v) {
  if (v == 0) return "0";
  std::string s;
  while (v != 0) {
    s += static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  }
  std::reverse(s.begin(), s.end());
  return s;
}

// Compares two digit strings without leading zeros as integers.
int compareDigitStrings(const std::string& a, const std::string& b) {
  // Without leading zeros the longer string is the larger number, and equal lengths compare
  // correctly character by character.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

std::string addDigitStrings(const std::string& a, const std::string& b) {
  std::string out;
  int carry = 0;
  // Adds from the right and keeps going while a carry remains, so "95" + "7" gives "102".
  for (size_t i = 0; i < std::max(a.size(), b.size()) || carry; ++i) {
    int s = carry;
    if (i < a.size()) s += a[a.size() - 1 - i] - '0';
    if (i < b.size()) s += b[b.size() - 1 - i] - '0';
    out += static_cast<char>('0' + s % 10);
    carry = s / 10;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

// a - b for a >= b.
std::string subtractDigitStrings(const std::string& a, const std::string& b) {
  std::string out;
  int borrow = 0;
  // Each column subtracts the borrow and b's digit, adding 10 back when the result is negative. a
  // >= b means no borrow is left after the leftmost digit, and equal inputs give an empty string.
  for (size_t i = 0; i < a.size(); ++i) {
    int s = (a[a.size() - 1 - i] - '0') - borrow - (i < b.size() ? b[b.size() - 1 - i] - '0' : 0);
    borrow = s < 0 ? 1 : 0;
    out += static_cast<char>('0' + s + (borrow ? 10 : 0));
  }
  std::reverse(out.begin(), out.end());
  stripLeadingZeros(out);
  return out;
}

}  // namespace

Decimal Decimal::notANumber() {
  Decimal d;
  d.nan_ = true;
  return d;
}

Decimal::Digits Decimal::digits() const {
  Digits d;
  d.negative = negative_;
  d.exponent = exponent_;
  // Zero gives an empty digit string, which is what fromDigits treats as zero.
  d.digits = isZero() ? std::string() : u128ToDigits((static_cast<u128>(hi_) << 64) | lo_);
  return d;
}

Decimal Decimal::fromDigits(Digits d, RoundingMode mode, CalculationError* error) {
  CalculationError status = CalculationError::kNone;
  auto finish = [&](Decimal result) {
    if (error) *error = status;
    return result;
  };
  // Moves trailing zeros into the exponent, so "1500" at exponent -3 becomes "15" at -1, the value
  // 1.5.
  auto stripTrailing = [&d] {
    size_t last = d.digits.find_last_not_of('0');
    if (last == std::string::npos) {
      d.digits.clear();
      return;
    }
    d.exponent += static_cast<int64_t>(d.digits.size() - 1 - last);
    d.digits.erase(last + 1);
  };
  stripLeadingZeros(d.digits);
  stripTrailing();
  // Rounding to 38 digits can carry into a new digit. Forty nines dropping 2 round up to "1"
  // followed by 38 zeros, which the second stripTrailing turns into "1" with 38 more added to the
  // exponent.
  if (d.digits.size() > static_cast<size_t>(kMaxDigits)) {
    uint64_t drop = d.digits.size() - kMaxDigits;
    if (roundOff(d.digits, drop, d.negative, mode)) raise(&status, CalculationError::kLossOfPrecision);
    d.exponent += static_cast<int64_t>(drop);
    stripTrailing();
  }
  // Digits below 10^-128 are rounded away: "123" at exponent -130 drops 2 and, in plain mode,
  // leaves "1" at -128. If every digit goes, the result is zero and kUnderflow is still reported.
  if (!d.digits.empty() && d.exponent < kMinExponent) {
    uint64_t drop = static_cast<uint64_t>(kMinExponent - d.exponent);
    drop = std::min<uint64_t>(drop, d.digits.size() + 1);  // past that every digit is gone alike
    if (roundOff(d.digits, drop, d.negative, mode)) raise(&status, CalculationError::kUnderflow);
    d.exponent = kMinExponent;
    stripLeadingZeros(d.digits);
    stripTrailing();
  }
  // Zero is returned as the default Decimal, dropping the sign, so "-0" or a cancelled sum is
  // plain zero.
  if (d.digits.empty()) return finish(Decimal());
  // An exponent above 127 fits while trailing zeros can absorb it: "5" at exponent 130 becomes
  // "5000" at 127. Only on reaching 38 digits first is the value out of range.
  while (d.exponent > kMaxExponent && d.digits.size() < static_cast<size_t>(kMaxDigits)) {
    d.digits += '0';
    --d.exponent;
  }
  if (d.exponent > kMaxExponent) {
    raise(&status, CalculationError::kOverflow);
    return finish(notANumber());
  }
  // At most 38 digits means m < 10^38, which fits in 128 bits.
  u128 m = 0;
  for (char c : d.digits) m = m * 10 + static_cast<unsigned>(c - '0');
  Decimal r;
  r.hi_ = static_cast<uint64_t>(m >> 64);
  r.lo_ = static_cast<uint64_t>(m);
  r.exponent_ = static_cast<int>(d.exponent);
  r.negative_ = d.negative;
  return finish(r);
}

// Each digit after the point lowers the exponent by one. Leading zeros are not stored but still
// counted there, so "0.05" becomes "5" at exponent -2. Failed parses return NaN with the error
// left at kNone.
Decimal Decimal::fromString(std::string_view text, CalculationError* error) {
  if (error) *error = CalculationError::kNone;
  Digits d;
  size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) d.negative = text[i++] == '-';
  bool anyDigit = false, point = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c >= '0' && c <= '9') {
      anyDigit = true;
      if (point) --d.exponent;
      if (!d.digits.empty() || c != '0') d.digits += c;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  if (!anyDigit) return notANumber();
  // "1e" and "1e+" fail as soon as the text ends; "1ex" reads no exponent digit and fails at the
  // final check.
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool negativeExponent = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negativeExponent = text[i++] == '-';
    if (i == text.size()) return notANumber();
    int64_t e = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      e = std::min<int64_t>(e * 10 + (text[i] - '0'), 1000000000);  // far beyond any range
    }
    // The capped exponent cannot overflow int64 yet lies far outside the range, so fromDigits
    // turns it into kOverflow or kUnderflow.
    d.exponent += negativeExponent ? -e : e;
  }
  if (i != text.size()) return notANumber();
  return fromDigits(std::move(d), RoundingMode::kPlain, error);
}

Decimal Decimal::fromUInt64(uint64_t value) {
  Digits d;
  // to_string gives at most 20 digits, within 38, so no rounding occurs.
  d.digits = std::to_string(value);
  return fromDigits(std::move(d), RoundingMode::kPlain, nullptr);
}

Decimal Decimal::fromInt64(int64_t value) {
  Digits d;
  d.negative = value < 0;
  // The magnitude in unsigned arithmetic, so that INT64_MIN does not overflow.
  uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  d.digits = std::to_string(magnitude);
  return fromDigits(std::move(d), RoundingMode::kPlain, nullptr);
}

Decimal Decimal::fromDouble(double value) {
  // Finite values are turned into text by numberToText and parsed like any other decimal text.
  if (!std::isfinite(value)) return notANumber();
  return fromString(numberToText(value));
}

std::string Decimal::stringValue() const {
  if (nan_) return "NaN";
  if (isZero()) return "0";
  Digits d = digits();
  std::string out = negative_ ? "-" : "";
  // "15" at exponent -1 gives "1.5"; "5" at -3 gives "0.005"; "1" at 2 gives "100".
  if (d.exponent >= 0) {
    out += d.digits;
    out.append(static_cast<size_t>(d.exponent), '0');
  } else {
    size_t fraction = static_cast<size_t>(-d.exponent);
    if (fraction >= d.digits.size()) {
      out += "0.";
      out.append(fraction - d.digits.size(), '0');
      out += d.digits;
    } else {
      out += d.digits.substr(0, d.digits.size() - fraction);
      out += '.';
      out += d.digits.substr(d.digits.size() - fraction);
    }
  }
  return out;
}

double Decimal::doubleValue() const {
  if (nan_) return std::numeric_limits<double>::quiet_NaN();
  if (isZero()) return 0;
  Digits d = digits();
  // Builds text such as "15e-1" for 1.5 and lets from_chars choose the nearest double; the sign is
  // applied afterwards.
  std::string text = d.digits + "e" + std::to_string(d.exponent);
  double v = 0;
  // 38 digits with an exponent in [-128, 127] is always within the range of a double.
  std::from_chars(text.data(), text.data() + text.size(), v);
  return negative_ ? -v : v;
}

int64_t Decimal::int64Value() const {
  if (nan_ || isZero()) return 0;
  Digits d = digits();
  std::string whole;
  // Keeping only the integer digits truncates toward zero; if every digit lies after the point,
  // whole stays empty and the result is 0.
  if (d.exponent >= 0) {
    whole = d.digits + std::string(static_cast<size_t>(d.exponent), '0');
  } else if (static_cast<size_t>(-d.exponent) < d.digits.size()) {
    whole = d.digits.substr(0, d.digits.size() - static_cast<size_t>(-d.exponent));
  }
  // Twenty or more digits is at least 10^19, beyond int64 either way; 19 digits can still exceed
  // the bounds and are checked below.
  if (whole.size() > 19) return negative_ ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  uint64_t magnitude = 0;
  for (char c : whole) magnitude = magnitude * 10 + static_cast<uint64_t>(c - '0');
  if (negative_) {
    // A negative magnitude of exactly 2^63 is INT64_MIN itself; anything larger saturates to it.
    if (magnitude >= (uint64_t{1} << 63)) return std::numeric_limits<int64_t>::min();
    return -static_cast<int64_t>(magnitude);
  }
  if (magnitude > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(magnitude);
}

int Decimal::compare(const Decimal& other) const {
  if (nan_ || other.nan_) {
    if (nan_ && other.nan_) return 0;
    return nan_ ? -1 : 1;
  }
  auto sign = [](const Decimal& x) { return x.isZero() ? 0 : (x.negative_ ? -1 : 1); };
  int sa = sign(*this), sb = sign(other);
  if (sa != sb) return sa < sb ? -1 : 1;
  if (sa == 0) return 0;
  Digits a = digits(), b = other.digits();
  // Compare magnitudes: first by the position of the leading digit, then digit by digit.
  int64_t leadA = static_cast<int64_t>(a.digits.size()) + a.exponent;
  int64_t leadB = static_cast<int64_t>(b.digits.size()) + b.exponent;
  int magnitude;
  if (leadA != leadB) {
    magnitude = leadA < leadB ? -1 : 1;
  } else {
    // At the same leading position, padding the shorter string with trailing zeros lines the
    // digits up: 1.5 against 1.23 compares "150" with "123".
    size_t n = std::max(a.digits.size(), b.digits.size());
    a.digits.resize(n, '0');
    b.digits.resize(n, '0');
    int c = a.digits.compare(b.digits);
    magnitude = c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  // For negatives, the larger magnitude is the smaller value.
  return sa > 0 ? magnitude : -magnitude;
}

Decimal Decimal::add(const Decimal& other, CalculationError* error, RoundingMode mode) const {
  if (error) *error = CalculationError::kNone;
  if (nan_ || other.nan_) return notANumber();
  // Adding zero returns the other operand unchanged, with no rounding.
  if (other.isZero()) return *this;
  if (isZero()) return other;
  Digits a = digits(), b = other.digits();
  // Align both to the smaller exponent; the exact sum is then a plain integer sum.
  int64_t e = std::min(a.exponent, b.exponent);
  a.digits.append(static_cast<size_t>(a.exponent - e), '0');
  b.digits.append(static_cast<size_t>(b.exponent - e), '0');
  // Example: 1.5 + 0.25 aligns to exponent -2 as "150" + "25", giving "175" at -2, which is 1.75.
  Digits r;
  r.exponent = e;
  if (a.negative == b.negative) {
    r.negative = a.negative;
    r.digits = addDigitStrings(a.digits, b.digits);
  } else {
    int c = compareDigitStrings(a.digits, b.digits);
    // Equal magnitudes with opposite signs cancel exactly to zero.
    if (c == 0) return Decimal();
    const Digits& larger = c > 0 ? a : b;
    const Digits& smaller = c > 0 ? b : a;
    r.negative = larger.negative;
    r.digits = subtractDigitStrings(larger.digits, smaller.digits);
  }
  return fromDigits(std::move(r), mode, error);
}

Decimal Decimal::subtract(const Decimal& other, CalculationError* error, RoundingMode mode) const {
  if (other.nan_) {
    if (error) *error = CalculationError::kNone;
    return notANumber();
  }
  Decimal negated = other;
  if (!negated.isZero()) negated.negative_ = !negated.negative_;
  return add(negated, error, mode);
}

Decimal Decimal::multiply(const Decimal& other, CalculationError* error, RoundingMode mode) const {
  if (error) *error = CalculationError::kNone;
  if (nan_ || other.nan_) return notANumber();
  if (isZero() || other.isZero()) return Decimal();
  Digits a = digits(), b = other.digits();
  // A product of m- and n-digit numbers has at most m+n digits. Digit i times digit j lands at
  // i+j+1, leaving index 0 for the final carry.
  std::vector<int> product(a.digits.size() + b.digits.size(), 0);
  for (size_t i = a.digits.size(); i-- > 0;) {
    for (size_t j = b.digits.size(); j-- > 0;) {
      product[i + j + 1] += (a.digits[i] - '0') * (b.digits[j] - '0');
    }
  }
  // Carries move right to left after all partial sums are in. product[0] stays below 10 by the
  // digit bound, and a leading zero there is stripped by fromDigits.
  for (size_t k = product.size(); k-- > 1;) {
    product[k - 1] += product[k] / 10;
    product[k] %= 10;
  }
  Digits r;
  r.negative = a.negative != b.negative;
  r.exponent = a.exponent + b.exponent;
  for (int digit : product) r.digits += static_cast<char>('0' + digit);
  return fromDigits(std::move(r), mode, error);
}

Decimal Decimal::multiplyByPowerOf10(int power, CalculationError* error, RoundingMode mode) const {
  if (error) *error = CalculationError::kNone;
  if (nan_) return notANumber();
  if (isZero()) return Decimal();
  Digits d = digits();
  // Only the exponent moves, and fromDigits pads or rejects it if it leaves the range: 5 times
  // 10^130 becomes "5000" at 127.
  d.exponent += power;
  return fromDigits(std::move(d), mode, error);
}

Decimal Decimal::round(int scale, RoundingMode mode, CalculationError* error) const {
  if (error) *error = CalculationError::kNone;
  if (nan_) return notANumber();
  // A value already showing at most scale decimals comes back unchanged, such as 1.5 (exponent -1)
  // with scale 2.
  if (isZero() || -static_cast<int64_t>(exponent_) <= scale) return *this;
  Digits d = digits();
  // Example: 1.255 is "1255" at -3, and scale 2 drops one digit, giving 1.26 in plain mode. A
  // negative scale drops integer digits: 1234 with scale -2 leaves "12" at exponent 2, which is
  // 1200.
  uint64_t drop = static_cast<uint64_t>(-d.exponent - scale);
  roundOff(d.digits, std::min<uint64_t>(drop, d.digits.size() + 1), d.negative, mode);
  d.exponent = -static_cast<int64_t>(scale);
  return fromDigits(std::move(d), mode, error);
}

}  // namespace platform
