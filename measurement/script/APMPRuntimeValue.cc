/*
 * Implements the value handle's typed accessors and identity check, and the conversions, equality
 * tests and ordering the interpreter applies to values. Any conversion that reads, copies or
 * compares text first charges the object manager's work budget through countWork. Failures are
 * reported through the APMPError slot while a neutral result is returned, so callers must test the
 * slot. The fixed texts for undefined, null, the booleans and maps are immortal strings built
 * once, so converting those values allocates nothing. Structural equality is a separate, host-side
 * path: an in-progress pair list lets it end on cycles, and a depth bound caps how far it
 * recurses.
 */
#include "measurement/script/APMPRuntimeValue.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_set>

#include "measurement/script/APMPArrayValue.h"
#include "measurement/script/APMPControlValue.h"
#include "measurement/script/APMPError.h"
#include "measurement/script/APMPFunctionValue.h"
#include "measurement/script/APMPHeapBudget.h"
#include "measurement/script/APMPHeapObject.h"
#include "measurement/script/APMPMapValue.h"
#include "measurement/script/APMPObjectManager.h"
#include "measurement/script/APMPPropertyMap.h"
#include "measurement/script/APMPStatementValue.h"
#include "measurement/script/APMPStringValue.h"
#include "platform/foundation/utf8.h"

// ---------------------------------------------------------------------------------------------
// Values and reference counting.

APMPRuntimeValue::APMPRuntimeValue(APMPHeapObject* object) : kind_(object ? object->kind() : Kind::kUndefined) {
  // A null object yields an undefined value whose payload is still a null pointer. A non-null
  // object gets one retain, which the destructor's release balances.
  u_.object = object;
  if (object) object->retain();
}

APMPArrayValue* APMPRuntimeValue::asArray() const {
  // Only the kind tag vouches for the dynamic type, so a value of another kind yields nullptr
  // rather than a wrong cast.
  return kind_ == Kind::kArray ? static_cast<APMPArrayValue*>(u_.object) : nullptr;
}
APMPMapValue* APMPRuntimeValue::asMap() const {
  return kind_ == Kind::kMap ? static_cast<APMPMapValue*>(u_.object) : nullptr;
}
APMPFunctionValue* APMPRuntimeValue::asFunction() const {
  return kind_ == Kind::kFunction ? static_cast<APMPFunctionValue*>(u_.object) : nullptr;
}

bool APMPRuntimeValue::isSame(const APMPRuntimeValue& o) const {
  if (kind_ != o.kind_) return false;
  switch (kind_) {
    case Kind::kUndefined:
    case Kind::kNull:
    case Kind::kHole:
      return true;
    case Kind::kBoolean:
      return u_.boolean == o.u_.boolean;
    case Kind::kNumber:
      // Numbers are compared by their bits, so NaNs with identical bits count as the same, while 0
      // and -0 do not.
      return std::memcmp(&u_.number, &o.u_.number, sizeof(double)) == 0;
    default:
      // Heap kinds compare by pointer: two string objects holding equal text are not the same.
      return u_.object == o.u_.object;
  }
}

// Allocates directly, so nothing is charged to any manager's heap budget.
APMPRuntimeValue APMPMakeString(std::u16string text) { return APMPRuntimeValue(new APMPStringValue(std::move(text))); }
APMPRuntimeValue APMPMakeString(std::string_view utf8) { return APMPMakeString(platform::utf8ToUTF16(utf8)); }

// ---------------------------------------------------------------------------------------------
// Number and text.

std::string APMPNumberToUTF8(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
  // Both zeros stop here, because scientific formatting would print them as 0e+00 or -0e+00.
  if (d == 0) return "0";
  char buf[64];
  // Scientific formatting without a precision gives the shortest digits that read back as d. The
  // code below re-lays out those digits and the exponent.
  auto r = std::to_chars(buf, buf + sizeof(buf), d, std::chars_format::scientific);
  std::string_view sci(buf, r.ptr - buf);
  std::string out;
  if (sci[0] == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  // For example, "1.2345e+02" gives digits "12345" and exponent 2.
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  // A leading '+' is skipped because from_chars rejects it, while a '-' is parsed as part of the
  // exponent.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);
  int k = static_cast<int>(digits.size());
  // The number equals 0.digits × 10^n. For "1.2345e+02", k is 5 and n is 3.
  int n = exponent + 1;
  // Whole numbers pad with zeros: "1.5e+03" gives digits "15", k=2 and n=4, so the result is
  // "1500".
  if (k <= n && n <= 21) {
    out += digits;
    out.append(n - k, '0');
  } else if (0 < n && n <= 21) {
    out += digits.substr(0, n);
    out.push_back('.');
    out += digits.substr(n);
  } else if (-6 < n && n <= 0) {
    out += "0.";
    out.append(-n, '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (k > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    out.push_back('e');
    out.push_back(n - 1 >= 0 ? '+' : '-');
    out += std::to_string(std::abs(n - 1));
  }
  return out;
}

std::u16string APMPNumberToString(double d) {
  std::string s = APMPNumberToUTF8(d);
  // The text is pure ASCII, so widening each byte yields the same text in UTF-16.
  return std::u16string(s.begin(), s.end());
}

bool APMPIsWhiteSpace(char16_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
    case 0xFEFF:
    case 0x85:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

double APMPStringToNumber(std::u16string_view text) {
  size_t b = 0, e = text.size();
  while (b < e && APMPIsWhiteSpace(text[b])) ++b;
  while (e > b && APMPIsWhiteSpace(text[e - 1])) --e;
  std::u16string_view s = text.substr(b, e - b);
  // Empty text, or text that is only white space, reads as 0.
  if (s.empty()) return 0;
  if (s == u"NaN") return std::numeric_limits<double>::quiet_NaN();
  if (s == u"Infinity" || s == u"+Infinity") return std::numeric_limits<double>::infinity();
  if (s == u"-Infinity") return -std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  size_t i = 0;
  bool negative = false;
  if (s[i] == u'+' || s[i] == u'-') {
    negative = s[i] == u'-';
    ++i;
  }
  std::string intPart, fracPart;
  while (i < s.size() && s[i] >= u'0' && s[i] <= u'9') intPart.push_back(static_cast<char>(s[i++]));
  if (i < s.size() && s[i] == u'.') {
    ++i;
    while (i < s.size() && s[i] >= u'0' && s[i] <= u'9') fracPart.push_back(static_cast<char>(s[i++]));
  }
  // A literal needs at least one digit on either side of the point: "5." and ".5" parse, but "."
  // and "+" are NaN.
  if (intPart.empty() && fracPart.empty()) return nan;
  int64_t exponent = 0;
  if (i < s.size() && (s[i] == u'e' || s[i] == u'E')) {
    ++i;
    bool expNegative = false;
    if (i < s.size() && (s[i] == u'+' || s[i] == u'-')) {
      expNegative = s[i] == u'-';
      ++i;
    }
    size_t start = i;
    while (i < s.size() && s[i] >= u'0' && s[i] <= u'9') {
      // Growth stops near 1e8, so a long run of exponent digits cannot overflow; the remaining
      // digits are still consumed.
      if (exponent < 100000000) exponent = exponent * 10 + (s[i] - u'0');
      ++i;
    }
    // An exponent marker with no digits, as in "1e" or "1e+", makes the whole text NaN.
    if (i == start) return nan;
    if (expNegative) exponent = -exponent;
  }
  // Any leftover character, as in "12px" or "0x1A", makes the text NaN.
  if (i != s.size()) return nan;
  // Large digit strings: drop leading zeros so the exponent clamp below stays meaningful.
  size_t nz = intPart.find_first_not_of('0');
  intPart = nz == std::string::npos ? std::string() : intPart.substr(nz);
  // Rebuilds the text as a canonical literal for from_chars. For example, "007.5e2" becomes
  // "7.5e2", and "-.5" becomes "0.5e0" before the sign is applied.
  std::string normal = (intPart.empty() ? "0" : intPart) + "." + (fracPart.empty() ? "0" : fracPart);
  // Clamps the exponent to ±100000, far beyond the range of a double, so the rebuilt text stays
  // short and extreme values still end up out of range.
  if (exponent > 100000) exponent = 100000;
  if (exponent < -100000) exponent = -100000;
  normal += "e" + std::to_string(exponent);
  double value = 0;
  auto r = std::from_chars(normal.data(), normal.data() + normal.size(), value, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    // Too large or too small for a double: decide by the magnitude of the decimal exponent.
    bool allZero = intPart.empty() && fracPart.find_first_not_of('0') == std::string::npos;
    // Estimates the decimal magnitude. For "1e400" this is 400 + 1 = 401, which gives infinity.
    // For ".001e-400" it is -400 - 2 = -402, which gives 0.
    int64_t magnitude = intPart.empty() ? exponent - static_cast<int64_t>(fracPart.find_first_not_of('0'))
                                        : exponent + static_cast<int64_t>(intPart.size());
    value = (allZero || magnitude < 0) ? 0.0 : std::numeric_limits<double>::infinity();
  } else if (r.ec != std::errc()) {
    return nan;
  }
  // The sign is applied last, so "-0" yields -0.0.
  return negative ? -value : value;
}

// ---------------------------------------------------------------------------------------------
// Conversions of every class.

std::u16string_view APMPTextOf(const APMPRuntimeValue& v) {
  const APMPStringValue* s = v.asString();
  // The view borrows the string object's text and stays valid only while that object is held.
  return s ? std::u16string_view(s->text()) : std::u16string_view();
}

namespace {

// The fixed texts of conversions, shared so that converting null or a map makes nothing.
APMPRuntimeValue sharedText(const char16_t* text) {
  // Made immortal so that reference counting never frees it and several runtimes may share it.
  APMPStringValue* s = new APMPStringValue(text);
  s->makeImmortal();
  return APMPRuntimeValue(s);
}

}  // namespace

APMPRuntimeValue APMPToStringValue(const APMPRuntimeValue& v, APMPObjectManager& m, APMPError& error) {
  // Function-local statics, built on the first call and kept for the life of the process.
  static const APMPRuntimeValue kUndefinedText = sharedText(u"undefined"), kNullText = sharedText(u"null"),
                                kTrueText = sharedText(u"true"), kFalseText = sharedText(u"false"),
                                kObjectText = sharedText(u"[object Object]");
  switch (v.kind()) {
    case APMPRuntimeValue::Kind::kUndefined:
      return kUndefinedText;
    case APMPRuntimeValue::Kind::kNull:
      return kNullText;
    case APMPRuntimeValue::Kind::kBoolean:
      return v.booleanPayload() ? kTrueText : kFalseText;
    case APMPRuntimeValue::Kind::kNumber:
      // Number text is allocated through the manager, so it counts against the script heap.
      return m.makeString(APMPNumberToString(v.numberPayload()), error);
    case APMPRuntimeValue::Kind::kString:
      // A string is returned as is, with no copy and no work spent.
      return v;
    case APMPRuntimeValue::Kind::kArray: {
      std::u16string text = v.asArray()->stringValueWithSeparator(u",", m, error);
      // A failure while joining the array stops here, before anything is allocated.
      if (error) return {};
      return m.makeString(std::move(text), error);
    }
    case APMPRuntimeValue::Kind::kMap:
      return kObjectText;
    case APMPRuntimeValue::Kind::kFunction:
      return m.makeString(v.asFunction()->functionName(), error);
    default:
      // Control, statement, hole and scope values have no text.
      error.set(APMPErrorCodeNotString);
      return {};
  }
}

std::u16string APMPStringValueOrError(const APMPRuntimeValue& v, APMPObjectManager& m, APMPError& error) {
  APMPRuntimeValue s = APMPToStringValue(v, m, error);
  if (error) return u"";
  std::u16string_view text = APMPTextOf(s);
  // The owned copy is charged its length in code units; if the budget is spent, the result is
  // empty.
  if (!m.countWork(static_cast<int64_t>(text.size()), error)) return u"";
  return std::u16string(text);
}

double APMPDoubleValueOrError(const APMPRuntimeValue& v, APMPObjectManager& m, APMPError& error) {
  switch (v.kind()) {
    case APMPRuntimeValue::Kind::kUndefined:
      return std::numeric_limits<double>::quiet_NaN();
    case APMPRuntimeValue::Kind::kNull:
      return 0;
    case APMPRuntimeValue::Kind::kBoolean:
      return v.booleanPayload() ? 1 : 0;
    case APMPRuntimeValue::Kind::kNumber:
      return v.numberPayload();
    case APMPRuntimeValue::Kind::kString: {
      const std::u16string& text = v.asString()->text();
      // The text's length is charged before parsing, since parsing is linear in the text.
      if (!m.countWork(static_cast<int64_t>(text.size()), error)) return std::numeric_limits<double>::quiet_NaN();
      return APMPStringToNumber(text);
    }
    case APMPRuntimeValue::Kind::kArray: {
      // Arrays convert through their joined text: [5] gives "5", which is 5; [] gives "", which is
      // 0; [1,2] gives "1,2", which is NaN.
      std::u16string text = v.asArray()->stringValueWithSeparator(u",", m, error);
      if (error || !m.countWork(static_cast<int64_t>(text.size()), error)) {
        return std::numeric_limits<double>::quiet_NaN();
      }
      return APMPStringToNumber(text);
    }
    case APMPRuntimeValue::Kind::kMap:
    case APMPRuntimeValue::Kind::kFunction:
      // Maps and functions become NaN without an error.
      return std::numeric_limits<double>::quiet_NaN();
    default:
      error.set(APMPErrorCodeNotNumber);
      return std::numeric_limits<double>::quiet_NaN();
  }
}

bool APMPBooleanValueOrError(const APMPRuntimeValue& v, APMPError& error) {
  switch (v.kind()) {
    case APMPRuntimeValue::Kind::kUndefined:
    case APMPRuntimeValue::Kind::kNull:
      return false;
    case APMPRuntimeValue::Kind::kBoolean:
      return v.booleanPayload();
    case APMPRuntimeValue::Kind::kNumber:
      // Both comparisons are false for NaN and for either zero, so those three values are false.
      return v.numberPayload() > 0 || v.numberPayload() < 0;
    case APMPRuntimeValue::Kind::kString:
      // Any non-empty text is true, including "0" and "false".
      return !v.asString()->text().empty();
    case APMPRuntimeValue::Kind::kArray:
    case APMPRuntimeValue::Kind::kMap:
    case APMPRuntimeValue::Kind::kFunction:
      return true;
    default:
      error.set(APMPErrorCodeNotBoolean);
      return false;
  }
}

// ---------------------------------------------------------------------------------------------
// Integer conversions.

namespace {

double truncatedModulo32(double d) {
  double t = std::trunc(d);
  // fmod keeps the sign of its first operand, so negative remainders are shifted up by 2^32. For
  // example, -1 becomes 4294967295.
  double m = std::fmod(t, 4294967296.0);
  if (m < 0) m += 4294967296.0;
  return m;
}

}  // namespace

int32_t APMPToInt32(double d) {
  if (!std::isfinite(d)) return 0;
  double m = truncatedModulo32(d);
  // The upper half of the range wraps to negative: 3e9 becomes 3000000000 - 4294967296 =
  // -1294967296.
  if (m >= 2147483648.0) m -= 4294967296.0;
  return static_cast<int32_t>(m);
}

uint32_t APMPToUint32(double d) {
  if (!std::isfinite(d)) return 0;
  return static_cast<uint32_t>(truncatedModulo32(d));
}

double APMPToInteger(double d) {
  if (std::isnan(d)) return 0;
  // Both zeros and both infinities are returned unchanged; everything else is truncated toward
  // zero, so -2.7 becomes -2.
  if (d == 0 || std::isinf(d)) return d;
  return std::trunc(d);
}

int64_t APMPToInt64Saturating(double d) {
  if (std::isnan(d)) return 0;
  // The bound rounds to exactly 2^63 as a double, so any value at or beyond it saturates instead
  // of reaching an out-of-range cast.
  if (d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

bool APMPIsArrayIndex(const APMPRuntimeValue& v, APMPObjectManager& m, APMPError& error) {
  if (!v.isNumber() && !v.isString()) return false;
  // Strings are parsed as numbers, so "3", " 3 " and "1e3" all count as indices. There is no upper
  // bound, and -0 passes the test.
  double d = APMPDoubleValueOrError(v, m, error);
  return !error && std::isfinite(d) && d >= 0 && d == std::floor(d);
}

bool APMPIsObjectOrString(const APMPRuntimeValue& v) { return v.isObjectOrString(); }

// ---------------------------------------------------------------------------------------------
// Equality and comparison.

bool APMPStringValuesEqual(const APMPRuntimeValue& a, const APMPRuntimeValue& b, APMPObjectManager& m,
                           APMPError& error) {
  APMPRuntimeValue x = APMPToStringValue(a, m, error);
  if (error) return false;
  APMPRuntimeValue y = APMPToStringValue(b, m, error);
  if (error) return false;
  // Identical objects, such as the shared text of two nulls, are equal without spending any work.
  if (x.isSame(y)) return true;
  std::u16string_view tx = APMPTextOf(x);
  std::u16string_view ty = APMPTextOf(y);
  if (tx.size() != ty.size()) return false;
  // Only texts of equal length get this far, and only they are charged.
  if (!m.countWork(static_cast<int64_t>(tx.size()), error)) return false;
  return tx == ty;
}

bool APMPNumberValuesEqual(const APMPRuntimeValue& a, const APMPRuntimeValue& b, APMPObjectManager& m,
                           APMPError& error) {
  double x = APMPDoubleValueOrError(a, m, error);
  if (error) return false;
  double y = APMPDoubleValueOrError(b, m, error);
  if (error) return false;
  // NaN is never equal to anything, and 0 equals -0.
  return x == y;
}

bool APMPStrictEquals(const APMPRuntimeValue& a, const APMPRuntimeValue& b, APMPObjectManager& m, APMPError& error) {
  // Different kinds are never strictly equal, so 1 and "1" differ.
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case APMPRuntimeValue::Kind::kNumber:
      // This uses numeric ==, unlike isSame: NaN differs from itself, and 0 equals -0.
      return a.numberPayload() == b.numberPayload();
    case APMPRuntimeValue::Kind::kBoolean:
      return a.booleanPayload() == b.booleanPayload();
    case APMPRuntimeValue::Kind::kString:
      return APMPStringValuesEqual(a, b, m, error);
    default:
      return a.isSame(b);
  }
}

namespace {

constexpr int kMaxEqualityDepth = 256;

bool structurallyEqual(const APMPRuntimeValue& a, const APMPRuntimeValue& b, int depth,
                       std::vector<std::pair<const void*, const void*>>& inProgress) {
  // Identity is checked first, which covers the same object and NaNs with identical bits.
  if (a.isSame(b)) return true;
  if (a.kind() != b.kind()) return false;
  // Beyond the bound, values compare unequal even if they would match.
  if (depth > kMaxEqualityDepth) return false;
  switch (a.kind()) {
    case APMPRuntimeValue::Kind::kNumber:
      return a.numberPayload() == b.numberPayload() || (std::isnan(a.numberPayload()) && std::isnan(b.numberPayload()));
    case APMPRuntimeValue::Kind::kBoolean:
      return a.booleanPayload() == b.booleanPayload();
    case APMPRuntimeValue::Kind::kString:
      return a.asString()->text() == b.asString()->text();
    case APMPRuntimeValue::Kind::kControl:
      return a.asControl()->type() == b.asControl()->type() &&
             structurallyEqual(a.asControl()->data(), b.asControl()->data(), depth + 1, inProgress);
    case APMPRuntimeValue::Kind::kFunction:
      // Functions are equal only by a non-empty name; anonymous functions match only through the
      // identity check above.
      return !a.asFunction()->functionName().empty() &&
             a.asFunction()->functionName() == b.asFunction()->functionName();
    default:
      break;
  }
  // Containers: a pair already being compared is assumed equal (coinductive), so cycles end.
  std::pair<const void*, const void*> key{a.object(), b.object()};
  for (const auto& p : inProgress) {
    if (p == key) return true;
  }
  // The pair is pushed before recursing and popped afterwards, so it counts only while it is on
  // the current path.
  inProgress.push_back(key);
  bool equal = true;
  switch (a.kind()) {
    case APMPRuntimeValue::Kind::kStatement: {
      const APMPStatementValue* x = a.asStatement();
      const APMPStatementValue* y = b.asStatement();
      equal = x->functionName() == y->functionName() && x->arguments().size() == y->arguments().size();
      for (size_t i = 0; equal && i < x->arguments().size(); ++i) {
        equal = structurallyEqual(x->arguments()[i], y->arguments()[i], depth + 1, inProgress);
      }
      break;
    }
    case APMPRuntimeValue::Kind::kArray: {
      const APMPArrayValue* x = a.asArray();
      const APMPArrayValue* y = b.asArray();
      equal = x->count() == y->count();
      for (size_t i = 0; equal && i < x->count(); ++i) {
        equal = structurallyEqual(x->slot(i), y->slot(i), depth + 1, inProgress);
      }
      break;
    }
    case APMPRuntimeValue::Kind::kMap: {
      const APMPPropertyMap& x = a.asMap()->properties();
      const APMPPropertyMap& y = b.asMap()->properties();
      equal = x.size() == y.size();
      if (equal) {
        // Maps of equal size compare by looking up each name in the other map, so insertion order
        // does not matter.
        x.forEach([&](const std::u16string& name, const APMPRuntimeValue& value) {
          if (!equal) return;
          const APMPRuntimeValue* other = y.find(name);
          equal = other && structurallyEqual(value, *other, depth + 1, inProgress);
        });
      }
      break;
    }
    default:
      // Any remaining kind, such as scopes, is unequal unless the identity check already matched.
      equal = false;
  }
  inProgress.pop_back();
  return equal;
}

}  // namespace

bool APMPIsEqualToRuntimeValue(const APMPRuntimeValue& a, const APMPRuntimeValue& b) {
  std::vector<std::pair<const void*, const void*>> inProgress;
  return structurallyEqual(a, b, 0, inProgress);
}

int APMPEqualityKind(const APMPRuntimeValue& v) {
  switch (v.kind()) {
    case APMPRuntimeValue::Kind::kUndefined:
    case APMPRuntimeValue::Kind::kNull:
      return 0;
    case APMPRuntimeValue::Kind::kNumber:
    case APMPRuntimeValue::Kind::kBoolean:
      return 1;
    case APMPRuntimeValue::Kind::kString:
      return 2;
    default:
      return 3;
  }
}

bool APMPLooseEquals(const APMPRuntimeValue& a, const APMPRuntimeValue& b, APMPObjectManager& m, APMPError& error) {
  int ka = APMPEqualityKind(a);
  int kb = APMPEqualityKind(b);
  // lo holds the operand of the lower equality kind, so each case below only needs one order.
  const APMPRuntimeValue& lo = ka <= kb ? a : b;
  const APMPRuntimeValue& hi = ka <= kb ? b : a;
  switch (std::min(ka, kb)) {
    case 0:
      // undefined and null equal each other and nothing else.
      return APMPEqualityKind(hi) == 0;
    case 1:
      // The lower operand is a number or boolean, so both sides compare numerically: 1 == "1",
      // true == "1" and 5 == [5] all hold.
      return APMPNumberValuesEqual(lo, hi, m, error);
    case 2:
      // A string against an object compares text, so a map equals the string "[object Object]".
      return APMPStringValuesEqual(lo, hi, m, error);
    default:
      // Two objects are loosely equal only when they are one object.
      return a.isSame(b);
  }
}

int APMPCompareStrings(std::u16string_view a, std::u16string_view b, APMPObjectManager& m, APMPError& error) {
  // Charges the shorter length. If the budget is spent, the result is 1 with the error set.
  if (!m.countWork(static_cast<int64_t>(std::min(a.size(), b.size())), error)) return 1;
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int APMPCompareValues(const APMPRuntimeValue& a, const APMPRuntimeValue& b, APMPObjectManager& m, APMPError& error) {
  // When both operands are strings or objects, they compare as text, so "10" sorts before "9".
  if (a.isObjectOrString() && b.isObjectOrString()) {
    APMPRuntimeValue x = APMPToStringValue(a, m, error);
    if (error) return 1;
    APMPRuntimeValue y = APMPToStringValue(b, m, error);
    if (error) return 1;
    if (x.isSame(y)) return 0;
    return APMPCompareStrings(APMPTextOf(x), APMPTextOf(y), m, error);
  }
  double x = APMPDoubleValueOrError(a, m, error);
  if (error) return 1;
  double y = APMPDoubleValueOrError(b, m, error);
  if (error) return 1;
  if (x < y) return -1;
  if (x > y) return 1;
  if (x == y) return 0;
  // Reached only when an operand is NaN, since every ordered case has already returned.
  return 1;
}

const char* APMPTypeOf(const APMPRuntimeValue& v) {
  switch (v.kind()) {
    case APMPRuntimeValue::Kind::kBoolean:
      return "boolean";
    case APMPRuntimeValue::Kind::kFunction:
      return "function";
    case APMPRuntimeValue::Kind::kNumber:
      return "number";
    case APMPRuntimeValue::Kind::kString:
      return "string";
    case APMPRuntimeValue::Kind::kUndefined:
      return "undefined";
    default:
      // null, arrays, maps, control markers and statements all report "object".
      return "object";
  }
}
