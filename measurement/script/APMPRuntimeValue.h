// The values of the event-editing script runtime, their conversions and the heap they live in.
//
// A runtime value (APMPRuntimeValue) is a small tagged handle: undefined, null, booleans and numbers are
// held inline; strings, arrays, maps, functions, control markers and statements point to a
// reference-counted heap object. Scopes are heap objects too. Reference counting frees acyclic
// garbage at once; the object manager's mark-and-sweep collection (run between evaluations)
// empties unreachable arrays, maps, functions and scopes, which breaks the cycles that closures
// and self-referencing containers make. Destroying the manager empties every object it tracks, so
// a runtime's whole heap goes with it.
//
// Releasing an object never recurses: objects whose count drops to zero are queued and destroyed
// one after another, so a long chain of nested containers cannot overflow the native stack.
//
// Every operation that can fail takes an APMPError out-slot, stores the first error there and
// returns a neutral result (undefined, "", NaN, false); callers test the slot, not the result.
//
// Strings are UTF-16; every index and length counts UTF-16 units. The runtime is used from one
// queue at a time; the shared immortal values (undefined, null, booleans, break and continue
// markers, the hole marker) are never counted, so several runtimes may share them.
#ifndef MEASUREMENT_SCRIPT_APMPRUNTIMEVALUE_H_
#define MEASUREMENT_SCRIPT_APMPRUNTIMEVALUE_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "measurement/script/APMPError.h"

class APMPHeapObject;
class APMPStringValue;
class APMPArrayValue;
class APMPMapValue;
class APMPFunctionValue;
class APMPControlValue;
class APMPStatementValue;
class APMPScope;
class APMPObjectManager;

// A runtime value. Copying retains, destroying releases.
class APMPRuntimeValue {
 public:
  enum class Kind : uint8_t {
    kUndefined,
    kNull,
    kBoolean,
    kNumber,
    kString,
    kArray,
    kMap,
    kFunction,
    kControl,
    kStatement,
    kHole,   // the empty slot of an array; never visible to scripts
    kScope,  // scopes are heap objects but never values
  };

  APMPRuntimeValue() : kind_(Kind::kUndefined) { u_.object = nullptr; }
  static APMPRuntimeValue undefined() { return APMPRuntimeValue(); }
  static APMPRuntimeValue null() { return APMPRuntimeValue(Kind::kNull); }
  static APMPRuntimeValue hole() { return APMPRuntimeValue(Kind::kHole); }
  static APMPRuntimeValue boolean(bool b) {
    APMPRuntimeValue v(Kind::kBoolean);
    v.u_.boolean = b ? 1 : 0;
    return v;
  }
  static APMPRuntimeValue number(double d) {
    APMPRuntimeValue v(Kind::kNumber);
    v.u_.number = d;
    return v;
  }
  // Takes a reference to the object (retains it).
  explicit APMPRuntimeValue(APMPHeapObject* object);

  APMPRuntimeValue(const APMPRuntimeValue& o) : kind_(o.kind_), u_(o.u_) { retain(); }
  APMPRuntimeValue(APMPRuntimeValue&& o) noexcept : kind_(o.kind_), u_(o.u_) { o.kind_ = Kind::kUndefined; }
  // Both store the new value before letting go of the old one, so that whatever releasing the old
  // object frees never meets a half-assigned value (and self-assignment is harmless).
  inline APMPRuntimeValue& operator=(const APMPRuntimeValue& o);
  inline APMPRuntimeValue& operator=(APMPRuntimeValue&& o) noexcept;
  ~APMPRuntimeValue() { release(); }
  void swap(APMPRuntimeValue& o) noexcept {
    std::swap(kind_, o.kind_);
    std::swap(u_, o.u_);
  }

  Kind kind() const { return kind_; }
  bool isUndefined() const { return kind_ == Kind::kUndefined; }
  bool isNull() const { return kind_ == Kind::kNull; }
  bool isNullOrUndefined() const { return kind_ <= Kind::kNull; }
  bool isBoolean() const { return kind_ == Kind::kBoolean; }
  bool isNumber() const { return kind_ == Kind::kNumber; }
  bool isString() const { return kind_ == Kind::kString; }
  bool isArray() const { return kind_ == Kind::kArray; }
  bool isMap() const { return kind_ == Kind::kMap; }
  bool isFunction() const { return kind_ == Kind::kFunction; }
  bool isControl() const { return kind_ == Kind::kControl; }
  bool isStatement() const { return kind_ == Kind::kStatement; }
  bool isHole() const { return kind_ == Kind::kHole; }
  bool isHeap() const { return isHeapKind(kind_); }
  static bool isHeapKind(Kind k) { return k >= Kind::kString && k <= Kind::kStatement; }
  // Arrays, functions, maps and strings: the operands that select text semantics.
  bool isObjectOrString() const { return kind_ >= Kind::kString && kind_ <= Kind::kFunction; }

  bool booleanPayload() const { return u_.boolean != 0; }
  double numberPayload() const { return u_.number; }
  APMPHeapObject* object() const { return isHeap() ? u_.object : nullptr; }
  inline APMPStringValue* asString() const;
  APMPArrayValue* asArray() const;
  APMPMapValue* asMap() const;
  APMPFunctionValue* asFunction() const;
  inline APMPControlValue* asControl() const;
  inline APMPStatementValue* asStatement() const;

  // Identity: same kind and same payload (numbers by bits are not compared here; see
  // APMPStrictEquals for the language's equality).
  bool isSame(const APMPRuntimeValue& o) const;

 private:
  explicit APMPRuntimeValue(Kind k) : kind_(k) { u_.object = nullptr; }
  inline void retain() const;
  inline void release();

  Kind kind_;
  union {
    // A whole word, so that making a boolean writes the payload in one store (a byte written into
    // a word that is then copied whole would stall the copy).
    uint64_t boolean;
    double number;
    APMPHeapObject* object;
  } u_;
};

using APMPRuntimeValueList = std::vector<APMPRuntimeValue>;

// A new string value (no heap accounting; see APMPObjectManager::makeString for script results).
APMPRuntimeValue APMPMakeString(std::u16string text);
APMPRuntimeValue APMPMakeString(std::string_view utf8);
// The text of a string value; empty for any other value.
std::u16string_view APMPTextOf(const APMPRuntimeValue& v);

// Conversions. Every conversion that reads, copies or compares text spends the manager's work
// budget in proportion to the code units it touches and fails with error 18 once that is spent
// (APMPObjectManager::countWork). A string is never copied to be read: its conversion to a string
// value is the value itself.
APMPRuntimeValue APMPToStringValue(const APMPRuntimeValue& v, APMPObjectManager& m, APMPError& error);
// An owned copy of the text, for callers that keep it (spends its length).
std::u16string APMPStringValueOrError(const APMPRuntimeValue& v, APMPObjectManager& m, APMPError& error);
double APMPDoubleValueOrError(const APMPRuntimeValue& v, APMPObjectManager& m, APMPError& error);
bool APMPBooleanValueOrError(const APMPRuntimeValue& v, APMPError& error);

// Number to text: NaN, Infinity, -Infinity, "0" for both zeros, else the shortest digits that
// read back as the number, in decimal form for 1e-6 <= |x| < 1e21, else as d.ddde+N / d.ddde-N.
std::u16string APMPNumberToString(double d);
std::string APMPNumberToUTF8(double d);
// Text to number: trims white space and line breaks; empty is 0; exactly "NaN", "Infinity",
// "+Infinity", "-Infinity"; otherwise a whole decimal literal (sign, digits, fraction, exponent) or
// NaN. Never fails; takes time linear in the text (callers count it).
double APMPStringToNumber(std::u16string_view text);
// True for the white-space and line-break characters that trimming removes.
bool APMPIsWhiteSpace(char16_t c);

// Integer conversions; every cast saturates and NaN gives 0.
int32_t APMPToInt32(double d);
uint32_t APMPToUint32(double d);
double APMPToInteger(double d);
int64_t APMPToInt64Saturating(double d);

bool APMPIsArrayIndex(const APMPRuntimeValue& v, APMPObjectManager& m, APMPError& error);
bool APMPIsObjectOrString(const APMPRuntimeValue& v);

// Two strings that are one object are equal at once; texts of different lengths are unequal at
// once; otherwise the comparison spends the length it compares.
bool APMPStringValuesEqual(const APMPRuntimeValue& a, const APMPRuntimeValue& b, APMPObjectManager& m,
                           APMPError& error);
bool APMPNumberValuesEqual(const APMPRuntimeValue& a, const APMPRuntimeValue& b, APMPObjectManager& m,
                           APMPError& error);
bool APMPStrictEquals(const APMPRuntimeValue& a, const APMPRuntimeValue& b, APMPObjectManager& m, APMPError& error);
// Structural equality (two NaN numbers are equal here). Cycle-safe; containers nested deeper than
// a fixed bound compare unequal. Host-side only: it is never reached from a script.
bool APMPIsEqualToRuntimeValue(const APMPRuntimeValue& a, const APMPRuntimeValue& b);

// Loose equality kind: 0 undefined/null, 1 number/boolean, 2 string, 3 everything else.
int APMPEqualityKind(const APMPRuntimeValue& v);
bool APMPLooseEquals(const APMPRuntimeValue& a, const APMPRuntimeValue& b, APMPObjectManager& m, APMPError& error);
// -1, 0 or 1 (1 also when either operand is NaN, or on a conversion failure).
int APMPCompareValues(const APMPRuntimeValue& a, const APMPRuntimeValue& b, APMPObjectManager& m, APMPError& error);
// Code-unit order of two texts: -1, 0 or 1; spends the length of the shorter.
int APMPCompareStrings(std::u16string_view a, std::u16string_view b, APMPObjectManager& m, APMPError& error);

// "boolean", "function", "number", "string", "undefined" or "object".
const char* APMPTypeOf(const APMPRuntimeValue& v);

// The heap objects a value points to: their headers define the inline retain, release and typed
// accessors declared above.
#include "measurement/script/APMPHeapObject.h"

#endif  // MEASUREMENT_SCRIPT_APMPRUNTIMEVALUE_H_
