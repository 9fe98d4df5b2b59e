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
#include <unordered_map>
#include <vector>

inline constexpr const char* kAPMPErrorDomain = "com.vorlix.kvq.measurement.pixie.ErrorDomain";
inline constexpr const char* kAPMPEventEditingErrorDomain = "com.vorlix.kvq.measurement.pixie.editing.ErrorDomain";
// Errors of the regular-expression engine carry their ICU status code in this domain.
inline constexpr const char* kAPMPRegularExpressionErrorDomain = "ICU.UErrorCode";

enum APMPErrorCode : int {
  APMPErrorCodeUndeclaredVariable = 2,
  APMPErrorCodeNotBoolean = 3,
  APMPErrorCodeNotNumber = 4,
  APMPErrorCodeNotString = 5,
  APMPErrorCodePropertyOfNullOrUndefined = 6,
  APMPErrorCodeMethodOfNullOrUndefined = 7,
  APMPErrorCodeReduceOfEmptyArray = 8,
  APMPErrorCodeArgumentCount = 9,
  APMPErrorCodeArgumentType = 10,
  APMPErrorCodeInvalidArrayLength = 11,
  APMPErrorCodeUnknownEntityType = 12,
  APMPErrorCodeUnsupportedHostObject = 13,
  APMPErrorCodeMissingStatementName = 14,
  APMPErrorCodeModuleCreationFailed = 15,
  APMPErrorCodeNotIterable = 16,
  APMPErrorCodeUnknownMethod = 17,
  APMPErrorCodeInstructionLimit = 18,
};

// The first error of an evaluation. Empty (code 0, no domain) until set; later errors never
// replace it.
struct APMPError {
  std::string domain;
  int64_t code = 0;
  std::string message;

  bool isSet() const { return !domain.empty(); }
  explicit operator bool() const { return isSet(); }
  void set(const char* errorDomain, int64_t errorCode, std::string text = {}) {
    if (isSet()) return;
    domain = errorDomain;
    code = errorCode;
    message = std::move(text);
  }
  void set(int scriptCode) { set(kAPMPErrorDomain, scriptCode); }
  void clear() {
    domain.clear();
    code = 0;
    message.clear();
  }
};

class APMPHeapObject;
class APMPStringValue;
class APMPArrayValue;
class APMPMapValue;
class APMPFunctionValue;
class APMPControlValue;
class APMPStatementValue;
class APMPScope;
class APMPObjectManager;

// The live-byte account of one runtime's heap. Objects that count against it hold a reference, so
// it outlives the manager when a host still holds some of them.
struct APMPHeapBudget {
  uint32_t refs = 0;
  int64_t liveBytes = 0;
  int64_t limitBytes = 0;
  bool exceeded() const { return liveBytes > limitBytes; }
};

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
    v.u_.boolean = b;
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
  APMPRuntimeValue& operator=(const APMPRuntimeValue& o) {
    if (this != &o) {
      APMPRuntimeValue copy(o);
      swap(copy);
    }
    return *this;
  }
  APMPRuntimeValue& operator=(APMPRuntimeValue&& o) noexcept {
    APMPRuntimeValue moved(std::move(o));
    swap(moved);
    return *this;
  }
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
  bool isHeap() const { return kind_ >= Kind::kString && kind_ <= Kind::kStatement; }
  // Arrays, functions, maps and strings: the operands that select text semantics.
  bool isObjectOrString() const { return kind_ >= Kind::kString && kind_ <= Kind::kFunction; }

  bool booleanPayload() const { return u_.boolean; }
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
    bool boolean;
    double number;
    APMPHeapObject* object;
  } u_;
};

using APMPRuntimeValueList = std::vector<APMPRuntimeValue>;

// Base of every heap-allocated value and of scopes.
class APMPHeapObject {
 public:
  explicit APMPHeapObject(APMPRuntimeValue::Kind kind) : kind_(kind) {}
  virtual ~APMPHeapObject();
  APMPHeapObject(const APMPHeapObject&) = delete;
  APMPHeapObject& operator=(const APMPHeapObject&) = delete;

  APMPRuntimeValue::Kind kind() const { return kind_; }
  void retain() {
    if (!immortal_) ++refs_;
  }
  void release() {
    if (!immortal_ && --refs_ == 0) destroy(this);
  }
  // Shared values live for the process and are never counted.
  void makeImmortal() { immortal_ = true; }

  bool isImmortal() const { return immortal_; }

  // Garbage collection (tracked objects only, see APMPObjectManager).
  APMPObjectManager* manager() const { return manager_; }
  uint64_t markEpoch() const { return mark_; }

  // Heap accounting: adds (or with a negative delta removes) bytes this object holds.
  void attachBudget(APMPHeapBudget* budget);
  APMPHeapBudget* budget() const { return budget_; }
  void account(int64_t bytes) {
    if (budget_) {
      budget_->liveBytes += bytes;
      accounted_ += bytes;
    }
  }

 protected:
  friend class APMPObjectManager;
  // Pushes every value this object holds onto the marking worklist.
  virtual void markChildren(std::vector<APMPHeapObject*>& /*worklist*/) {}
  // Drops every value this object holds (an unreachable object, or the whole heap at teardown).
  virtual void clearContents() {}
  // Scopes and native functions are marked but never swept by a collection.
  virtual bool isSweepable() const { return true; }

 private:
  static void destroy(APMPHeapObject* object);

  APMPRuntimeValue::Kind kind_;
  bool immortal_ = false;

 protected:
  bool swept_ = false;  // emptied by a collection: behaves as empty from then on
 private:
  uint32_t refs_ = 0;
  uint64_t mark_ = 0;
  APMPObjectManager* manager_ = nullptr;
  APMPHeapBudget* budget_ = nullptr;
  int64_t accounted_ = 0;
  APMPHeapObject* prev_ = nullptr;
  APMPHeapObject* next_ = nullptr;
};

// An immutable UTF-16 string.
class APMPStringValue final : public APMPHeapObject {
 public:
  explicit APMPStringValue(std::u16string text)
      : APMPHeapObject(APMPRuntimeValue::Kind::kString), text_(std::move(text)) {}
  const std::u16string& text() const { return text_; }

 private:
  std::u16string text_;
};

inline void APMPRuntimeValue::retain() const {
  if (isHeap()) u_.object->retain();
}

inline void APMPRuntimeValue::release() {
  if (isHeap()) {
    APMPHeapObject* o = u_.object;
    kind_ = Kind::kUndefined;
    o->release();
  }
}

// A new string value (no heap accounting; see APMPObjectManager::makeString for script results).
APMPRuntimeValue APMPMakeString(std::u16string text);
APMPRuntimeValue APMPMakeString(std::string_view utf8);

// break, continue or return with its data.
class APMPControlValue final : public APMPHeapObject {
 public:
  enum class Type : uint8_t { kBreak, kContinue, kReturn };
  APMPControlValue(Type type, APMPRuntimeValue data)
      : APMPHeapObject(APMPRuntimeValue::Kind::kControl), type_(type), data_(std::move(data)) {}
  static APMPRuntimeValue breakValue();
  static APMPRuntimeValue continueValue();
  static APMPRuntimeValue returnValueWithData(APMPRuntimeValue data);
  Type type() const { return type_; }
  const char* typeName() const;
  const APMPRuntimeValue& data() const { return data_; }

 protected:
  // A return marker a script stored somewhere keeps its data reachable.
  void markChildren(std::vector<APMPHeapObject*>& worklist) override;

 private:
  Type type_;
  APMPRuntimeValue data_;
};

// A statement still to be evaluated: an opcode or function name and its argument values.
class APMPStatementValue final : public APMPHeapObject {
 public:
  APMPStatementValue(std::u16string functionName, APMPRuntimeValueList arguments);
  const std::u16string& functionName() const { return functionName_; }
  const APMPRuntimeValueList& arguments() const { return arguments_; }
  // The opcode number when the name is one of the registered opcodes, else -1.
  int opcode() const { return opcode_; }

 private:
  std::u16string functionName_;
  APMPRuntimeValueList arguments_;
  int opcode_;
};

inline APMPStringValue* APMPRuntimeValue::asString() const {
  return kind_ == Kind::kString ? static_cast<APMPStringValue*>(u_.object) : nullptr;
}
inline APMPControlValue* APMPRuntimeValue::asControl() const {
  return kind_ == Kind::kControl ? static_cast<APMPControlValue*>(u_.object) : nullptr;
}
inline APMPStatementValue* APMPRuntimeValue::asStatement() const {
  return kind_ == Kind::kStatement ? static_cast<APMPStatementValue*>(u_.object) : nullptr;
}

// The opcode number of a statement name ("0" ... "66" that are registered), else -1.
int APMPOpcodeForName(std::u16string_view name);

// Conversions. These never allocate values; the caller makes the value it needs.
std::u16string APMPStringValueOrError(const APMPRuntimeValue& v, APMPError& error);
double APMPDoubleValueOrError(const APMPRuntimeValue& v, APMPError& error);
bool APMPBooleanValueOrError(const APMPRuntimeValue& v, APMPError& error);

// Number to text: NaN, Infinity, -Infinity, "0" for both zeros, else the shortest digits that
// read back as the number, in decimal form for 1e-6 <= |x| < 1e21, else as d.ddde+N / d.ddde-N.
std::u16string APMPNumberToString(double d);
std::string APMPNumberToUTF8(double d);
// Text to number: trims white space and line breaks; empty is 0; exactly "NaN", "Infinity",
// "+Infinity", "-Infinity"; otherwise a whole decimal literal (sign, digits, fraction, exponent) or
// NaN. Never fails.
double APMPStringToNumber(std::u16string_view text);
// True for the white-space and line-break characters that trimming removes.
bool APMPIsWhiteSpace(char16_t c);

// Integer conversions; every cast saturates and NaN gives 0.
int32_t APMPToInt32(double d);
uint32_t APMPToUint32(double d);
double APMPToInteger(double d);
int64_t APMPToInt64Saturating(double d);

bool APMPIsArrayIndex(const APMPRuntimeValue& v, APMPError& error);
bool APMPIsObjectOrString(const APMPRuntimeValue& v);

bool APMPStringValuesEqual(const APMPRuntimeValue& a, const APMPRuntimeValue& b, APMPError& error);
bool APMPNumberValuesEqual(const APMPRuntimeValue& a, const APMPRuntimeValue& b, APMPError& error);
bool APMPStrictEquals(const APMPRuntimeValue& a, const APMPRuntimeValue& b, APMPError& error);
// Structural equality (two NaN numbers are equal here). Cycle-safe; containers nested deeper than
// a fixed bound compare unequal.
bool APMPIsEqualToRuntimeValue(const APMPRuntimeValue& a, const APMPRuntimeValue& b);

// Loose equality kind: 0 undefined/null, 1 number/boolean, 2 string, 3 everything else.
int APMPEqualityKind(const APMPRuntimeValue& v);
bool APMPLooseEquals(const APMPRuntimeValue& a, const APMPRuntimeValue& b, APMPError& error);
// -1, 0 or 1 (1 also when either operand is NaN, or on a conversion failure).
int APMPCompareValues(const APMPRuntimeValue& a, const APMPRuntimeValue& b, APMPError& error);
// Code-unit order of two texts: -1, 0 or 1.
int APMPCompareStrings(std::u16string_view a, std::u16string_view b);

// "boolean", "function", "number", "string", "undefined" or "object".
const char* APMPTypeOf(const APMPRuntimeValue& v);

#endif  // MEASUREMENT_SCRIPT_APMPRUNTIMEVALUE_H_
