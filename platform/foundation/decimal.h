// platform::Decimal: the platform's decimal numbers, for code that parses, compares and computes
// with decimal text (prices, audience number filters, decimal strings from configuration).
//
// A value is NaN or sign x mantissa x 10^exponent with a mantissa of at most 38 significant decimal
// digits and an exponent from -128 to 127. Values are kept normalised (no trailing zeros in the
// mantissa where the exponent range allows), so equal numbers have equal representations and the
// text form is canonical: "1.5" for 1.50, "7" for 007, "0.5" for .5, "100" for 1e2.
//
// Arithmetic is exact when the exact result fits; otherwise the result is rounded to 38 digits
// (plain rounding, half away from zero, unless a mode is given) and the calculation error says
// what happened. Nothing here is undefined behaviour or throws: a result beyond the exponent range
// is NaN with kOverflow; one below it rounds toward zero with kUnderflow. NaN in gives NaN out.
//
// Comparison is exact and total: NaN equals NaN and orders below every number (operator==
// nevertheless answers false when either side is NaN, as for platform numbers).
#ifndef PLATFORM_FOUNDATION_DECIMAL_H_
#define PLATFORM_FOUNDATION_DECIMAL_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

class Decimal {
 public:
  static constexpr int kMaxDigits = 38;
  static constexpr int kMinExponent = -128;
  static constexpr int kMaxExponent = 127;

  enum class RoundingMode {
    kPlain,    // to nearest, a tie away from zero
    kDown,     // toward negative infinity
    kUp,       // toward positive infinity
    kBankers,  // to nearest, a tie to the even digit
  };

  // What an operation lost, the most severe first: kOverflow (the result is NaN), kUnderflow
  // (the result went toward zero, possibly to 0), kLossOfPrecision (rounded to 38 digits).
  enum class CalculationError { kNone, kLossOfPrecision, kUnderflow, kOverflow };

  // Zero.
  Decimal() = default;
  static Decimal notANumber();

  // Decimal text: an optional sign, digits with at most one "." (at least one digit in all), and
  // an optional exponent "e"/"E" with an optional sign and at least one digit. Nothing else, not
  // even white space, is accepted: such text gives NaN. More than 38 significant digits are
  // rounded (kLossOfPrecision); "-0" is zero.
  static Decimal fromString(std::string_view text, CalculationError* error = nullptr);
  static Decimal fromInt64(int64_t value);
  static Decimal fromUInt64(uint64_t value);
  // The shortest decimal text that reads back as the double (so 0.1 is exactly 0.1); NaN and the
  // infinities give NaN, magnitudes beyond the exponent range NaN or zero.
  static Decimal fromDouble(double value);

  bool isNaN() const { return nan_; }
  bool isZero() const { return !nan_ && lo_ == 0 && hi_ == 0; }
  bool isNegative() const { return negative_; }
  int exponent() const { return exponent_; }

  // Plain notation, never an exponent: "1.99", "-0.5", "100", "0"; "NaN" for NaN.
  std::string stringValue() const;
  // The nearest double (NaN for NaN).
  double doubleValue() const;
  // Truncated toward zero, saturating at the int64 bounds; 0 for NaN.
  int64_t int64Value() const;

  // -1, 0 or 1; exact. NaN compares equal to NaN and below every number.
  int compare(const Decimal& other) const;
  bool operator==(const Decimal& other) const { return !nan_ && !other.nan_ && compare(other) == 0; }
  bool operator!=(const Decimal& other) const { return !(*this == other); }
  bool operator<(const Decimal& other) const { return compare(other) < 0; }

  Decimal add(const Decimal& other, CalculationError* error = nullptr,
              RoundingMode mode = RoundingMode::kPlain) const;
  Decimal subtract(const Decimal& other, CalculationError* error = nullptr,
                   RoundingMode mode = RoundingMode::kPlain) const;
  Decimal multiply(const Decimal& other, CalculationError* error = nullptr,
                   RoundingMode mode = RoundingMode::kPlain) const;
  // The value times 10^power.
  Decimal multiplyByPowerOf10(int power, CalculationError* error = nullptr,
                              RoundingMode mode = RoundingMode::kPlain) const;
  // Rounded to `scale` digits after the point (a negative scale rounds to tens, hundreds...).
  Decimal round(int scale, RoundingMode mode, CalculationError* error = nullptr) const;

 private:
  struct Digits;
  static Decimal fromDigits(Digits d, RoundingMode mode, CalculationError* error);
  Digits digits() const;

  // The mantissa as two 64-bit halves (below 10^38).
  uint64_t hi_ = 0;
  uint64_t lo_ = 0;
  int exponent_ = 0;
  bool negative_ = false;
  bool nan_ = false;
};

}  // namespace platform

#endif  // PLATFORM_FOUNDATION_DECIMAL_H_
