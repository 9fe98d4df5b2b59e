// The operators: arithmetic, bitwise, comparison and logical opcodes, and "+".
//
// Each opcode has its reference handler (arguments evaluated as the opcode table says, then the
// operation). Binary arithmetic and comparisons are also bound to handlers specialised by
// operator; when both operands are leaves (a literal, or a read of a variable by a literal name)
// the statement has a fixed cost and its fixed handler reads the operands in place.
#include <cmath>

#include "measurement/script/APMPError.h"
#include "measurement/script/APMPEvaluator.h"
#include "measurement/script/APMPEvaluatorCore.h"
#include "measurement/script/APMPObjectManager.h"
#include "measurement/script/APMPRuntimeLimits.h"
#include "measurement/script/APMPRuntimeValue.h"
#include "measurement/script/APMPScope.h"
#include "measurement/script/APMPStatementValue.h"

namespace apmp_eval {
namespace {

APMPRuntimeValue number(double d) { return APMPRuntimeValue::number(d); }

// Numbers are returned as they are; any other value goes through APMPDoubleValueOrError, so the
// caller must check `error` before using the result.
double toDouble(const APMPRuntimeValue& v, APMPObjectManager& m, APMPError& error) {
  return v.isNumber() ? v.numberPayload() : APMPDoubleValueOrError(v, m, error);
}

// ----- the operations on evaluated operands

template <APMPOpcode kOp>
double compute(double x, double y) {
  // Exactly one branch survives for each operator. The final `x - y` is the result for kSubtract
  // and for any other opcode this template is given.
  if constexpr (kOp == APMPOpcode::kAdd) return x + y;
  if constexpr (kOp == APMPOpcode::kDivide) return x / y;
  // std::fmod keeps the sign of the dividend: fmod(-7, 3) is -1, and fmod(7, -3) is 1.
  if constexpr (kOp == APMPOpcode::kRemainder) return std::fmod(x, y);
  if constexpr (kOp == APMPOpcode::kMultiply) return x * y;
  return x - y;
}

// Arithmetic on operands that are not both numbers: they convert (or, for "+", take APMPAdd).
template <APMPOpcode kOp>
[[gnu::noinline]] bool arithmeticOnAny(const APMPRuntimeValue& a, const APMPRuntimeValue& b, APMPObjectManager& m,
                                       APMPError& error, APMPRuntimeValue& out) {
  // For "+", mixed operands may mean joining text rather than converting to numbers, so the whole
  // case goes to APMPAdd and success is read back from the error slot.
  if constexpr (kOp == APMPOpcode::kAdd) {
    out = APMPAdd(a, b, m, error);
    return !error;
  }
  // Each operand is converted in turn, and the run stops at the first conversion that sets an
  // error, so the second operand is not converted after the first one fails.
  double x = APMPDoubleValueOrError(a, m, error);
  if (error) return false;
  double y = APMPDoubleValueOrError(b, m, error);
  if (error) return false;
  out = number(compute<kOp>(x, y));
  return true;
}

// Arithmetic: two numbers compute in place.
template <APMPOpcode kOp>
[[gnu::always_inline]] inline bool arithmeticOn(const APMPRuntimeValue& a, const APMPRuntimeValue& b,
                                                APMPObjectManager& m, APMPError& error, APMPRuntimeValue& out) {
  // This is the only test on the fast path. Anything that is not two numbers leaves for the
  // non-inlined arithmeticOnAny, which keeps the conversion code out of every inlined caller.
  if (!a.isNumber() || !b.isNumber()) [[unlikely]] return arithmeticOnAny<kOp>(a, b, m, error, out);
  out = number(compute<kOp>(a.numberPayload(), b.numberPayload()));
  return true;
}

// The comparisons on operands of any class.
[[gnu::noinline]] bool compareAny(APMPOpcode op, const APMPRuntimeValue& a, const APMPRuntimeValue& b,
                                  APMPObjectManager& m, APMPError& error) {
  // Greater-than swaps the operands of APMPCompareValues: a > b is asked as b < a (result -1), and
  // a >= b as b <= a (result -1 or 0). Only -1 and 0 count as true, so any other result of
  // APMPCompareValues makes every ordering comparison false. Opcodes other than these eight give
  // false without setting an error.
  switch (op) {
    case APMPOpcode::kLooseEqual:
      return APMPLooseEquals(a, b, m, error);
    case APMPOpcode::kLooseNotEqual:
      return !APMPLooseEquals(a, b, m, error);
    case APMPOpcode::kGreater:
      return APMPCompareValues(b, a, m, error) == -1;
    case APMPOpcode::kGreaterOrEqual: {
      int c = APMPCompareValues(b, a, m, error);
      return c == -1 || c == 0;
    }
    case APMPOpcode::kStrictEqual:
      return APMPStrictEquals(a, b, m, error);
    case APMPOpcode::kStrictNotEqual:
      return !APMPStrictEquals(a, b, m, error);
    case APMPOpcode::kLess:
      return APMPCompareValues(a, b, m, error) == -1;
    case APMPOpcode::kLessOrEqual: {
      int c = APMPCompareValues(a, b, m, error);
      return c == -1 || c == 0;
    }
    default:
      return false;
  }
}

// Relational and strict-equality comparisons: two numbers compare in place.
template <APMPOpcode kOp>
[[gnu::always_inline]] inline bool comparisonOn(const APMPRuntimeValue& a, const APMPRuntimeValue& b,
                                                APMPObjectManager& m, APMPError& error, APMPRuntimeValue& out) {
  // On the number path, exactly one of the six `if constexpr` lines assigns `r`. The template is
  // instantiated only for the six operators in comparisonHandlers, and loose equality is never
  // among them.
  bool r;
  if (!a.isNumber() || !b.isNumber()) [[unlikely]] {
    r = compareAny(kOp, a, b, m, error);
    if (error) return false;
  } else {
    double x = a.numberPayload();
    double y = b.numberPayload();
    if constexpr (kOp == APMPOpcode::kGreater) r = x > y;
    if constexpr (kOp == APMPOpcode::kGreaterOrEqual) r = x >= y;
    if constexpr (kOp == APMPOpcode::kStrictEqual) r = x == y;
    if constexpr (kOp == APMPOpcode::kStrictNotEqual) r = !(x == y);
    if constexpr (kOp == APMPOpcode::kLess) r = x < y;
    if constexpr (kOp == APMPOpcode::kLessOrEqual) r = x <= y;
  }
  out = APMPRuntimeValue::boolean(r);
  return true;
}

// ----- reference handlers

bool arithmetic(const APMPStatementValue& st, APMPScope* scope, APMPObjectManager& m, APMPError& error,
                APMPRuntimeValue& out) {
  const APMPOpcode op = st.opcode();
  // Negate and the two identity opcodes take one argument. Every other opcode here takes two, and
  // evalExactly sets the argument-count error after evaluating all of them when the count differs.
  const bool unary = op == APMPOpcode::kNegate || op == APMPOpcode::kIdentity || op == APMPOpcode::kIdentityToo;
  APMPRuntimeValue v[2];
  if (!evalExactly(st.arguments(), unary ? 1 : 2, scope, m, error, v)) return false;
  switch (op) {
    // These opcodes pass on the first evaluated argument. For the two-operand forms, the second
    // argument is still evaluated and counted.
    case APMPOpcode::kFirstOfTwo:
    case APMPOpcode::kFirstOfTwoToo:
    case APMPOpcode::kIdentity:
    case APMPOpcode::kIdentityToo:
      out = v[0];
      return true;
    case APMPOpcode::kNegate: {
      double a = toDouble(v[0], m, error);
      if (error) return false;
      out = number(-a);
      return true;
    }
    case APMPOpcode::kAdd:
      return arithmeticOn<APMPOpcode::kAdd>(v[0], v[1], m, error, out);
    case APMPOpcode::kDivide:
      return arithmeticOn<APMPOpcode::kDivide>(v[0], v[1], m, error, out);
    case APMPOpcode::kRemainder:
      return arithmeticOn<APMPOpcode::kRemainder>(v[0], v[1], m, error, out);
    case APMPOpcode::kMultiply:
      return arithmeticOn<APMPOpcode::kMultiply>(v[0], v[1], m, error, out);
    default:
      // The default arm serves kSubtract, the only remaining opcode that referenceOperator sends
      // to this handler.
      return arithmeticOn<APMPOpcode::kSubtract>(v[0], v[1], m, error, out);
  }
}

// Both operands are converted to doubles before any integer conversion, so a failing conversion of
// either one ends the statement with no result.
bool bitwise(const APMPStatementValue& st, APMPScope* scope, APMPObjectManager& m, APMPError& error,
             APMPRuntimeValue& out) {
  const APMPOpcode op = st.opcode();
  APMPRuntimeValue v[2];
  if (!evalExactly(st.arguments(), op == APMPOpcode::kBitwiseNot ? 1 : 2, scope, m, error, v)) return false;
  double a = APMPDoubleValueOrError(v[0], m, error);
  if (error) return false;
  if (op == APMPOpcode::kBitwiseNot) {
    out = number(~APMPToInt32(a));
    return true;
  }
  double b = APMPDoubleValueOrError(v[1], m, error);
  if (error) return false;
  // Only the low five bits of the right operand give the shift count: 33 shifts by 1, and 32
  // shifts by 0.
  const uint32_t shift = APMPToUint32(b) & 31;
  switch (op) {
    case APMPOpcode::kBitwiseAnd:
      out = number(APMPToInt32(a) & APMPToInt32(b));
      break;
    case APMPOpcode::kShiftLeft:
      // The shift is done on the unsigned form and then cast back, so 1 << 31 gives -2147483648
      // without a signed overflow.
      out = number(static_cast<int32_t>(static_cast<uint32_t>(APMPToInt32(a)) << shift));
      break;
    case APMPOpcode::kBitwiseOr:
      out = number(APMPToInt32(a) | APMPToInt32(b));
      break;
    case APMPOpcode::kShiftRight:
      // The signed shift copies the sign bit and the unsigned shift fills with zeros: -8 >> 1 is
      // -4, while -8 >>> 1 is 2147483644.
      out = number(APMPToInt32(a) >> shift);
      break;
    case APMPOpcode::kShiftRightUnsigned:
      out = number(APMPToUint32(a) >> shift);
      break;
    default:
      // The default arm serves kBitwiseXor, the last bitwise opcode that referenceOperator sends
      // here.
      out = number(APMPToInt32(a) ^ APMPToInt32(b));
      break;
  }
  return true;
}

// Comparisons take exactly two raw arguments before evaluating them.
bool comparison(const APMPStatementValue& st, APMPScope* scope, APMPObjectManager& m, APMPError& error,
                APMPRuntimeValue& out) {
  const APMPRuntimeValueList& args = st.arguments();
  // Unlike evalExactly, the count is checked first, so a comparison with the wrong number of
  // arguments fails without evaluating any of them.
  if (!requireCount(args, 2, error)) return false;
  APMPRuntimeValue a;
  APMPRuntimeValue b;
  if (!evalInto(args[0], scope, m, error, a) || !evalInto(args[1], scope, m, error, b)) return false;
  bool r = compareAny(st.opcode(), a, b, m, error);
  if (error) return false;
  out = APMPRuntimeValue::boolean(r);
  return true;
}

// "1" and "30" evaluate their second operand only when the first decides nothing; "28" negates.
bool logical(const APMPStatementValue& st, APMPScope* scope, APMPObjectManager& m, APMPError& error,
             APMPRuntimeValue& out) {
  const APMPOpcode op = st.opcode();
  const APMPRuntimeValueList& args = st.arguments();
  // Not takes one argument; And and Or take two. The count is checked before the first operand is
  // evaluated.
  if (!requireCount(args, op == APMPOpcode::kNot ? 1 : 2, error)) return false;
  APMPRuntimeValue a;
  if (!evalInto(args[0], scope, m, error, a)) return false;
  bool truth = APMPBooleanValueOrError(a, error);
  if (error) return false;
  if (op == APMPOpcode::kNot) {
    out = APMPRuntimeValue::boolean(!truth);
    return true;
  }
  // The second operand runs only when the first one does not decide the result. For And that is a
  // true first operand, and for Or a false one. Otherwise the first operand itself, not its
  // boolean, is the result: a false `0 && f()` yields 0 and never calls f.
  if ((op == APMPOpcode::kLogicalAnd) == truth) return evalInto(args[1], scope, m, error, out);
  out = std::move(a);
  return true;
}

// ----- bound handlers

// Binary operators on general operands: the operands one by one, then the operation.
template <APMPOpcode kOp>
bool binaryArithmetic(const APMPStatementValue& st, APMPScope* scope, APMPObjectManager& m, APMPError& error,
                      APMPRuntimeValue& out) {
  // No count check is made here, because bindOperator binds these handlers only to statements with
  // exactly two arguments.
  const APMPRuntimeValueList& args = st.arguments();
  APMPRuntimeValue a;
  APMPRuntimeValue b;
  return evalInto(args[0], scope, m, error, a) && evalInto(args[1], scope, m, error, b) &&
         arithmeticOn<kOp>(a, b, m, error, out);
}

template <APMPOpcode kOp>
bool binaryComparison(const APMPStatementValue& st, APMPScope* scope, APMPObjectManager& m, APMPError& error,
                      APMPRuntimeValue& out) {
  const APMPRuntimeValueList& args = st.arguments();
  APMPRuntimeValue a;
  APMPRuntimeValue b;
  return evalInto(args[0], scope, m, error, a) && evalInto(args[1], scope, m, error, b) &&
         comparisonOn<kOp>(a, b, m, error, out);
}

// This is the shared undefined value that leafValue returns by reference when a name resolves to
// no variable.
const APMPRuntimeValue kUndefined;

// Leaf operand n of a statement of fixed cost, read in place: a literal is itself, a read by a
// literal name resolves through that read's lookup cache.
[[gnu::always_inline]] inline const APMPRuntimeValue& leafValue(const APMPStatementBinding& binding, int n,
                                                                APMPScope* scope) {
  // A null read marks a literal operand; its value is then the argument stored in operandLiterals.
  // A name the cache cannot resolve reads as undefined and sets no error, unlike storeNamed, which
  // reports an undeclared variable.
  const APMPStatementValue* read = binding.operandReads[n];
  if (!read) return *binding.operandLiterals[n];
  const APMPRuntimeValue* slot = scope->cachedRead(LiteralName{*read}, read->lookupCache());
  return slot ? *slot : kUndefined;
}

// A fixed-cost handler does no counting and no depth change of its own. runStatement has already
// charged the whole statement's precomputed cost before calling it.
template <APMPOpcode kOp>
bool leafArithmetic(const APMPStatementValue& st, APMPScope* scope, APMPObjectManager& m, APMPError& error,
                    APMPRuntimeValue& out) {
  const APMPStatementBinding& b = st.binding();
  return arithmeticOn<kOp>(leafValue(b, 0, scope), leafValue(b, 1, scope), m, error, out);
}

template <APMPOpcode kOp>
bool leafComparison(const APMPStatementValue& st, APMPScope* scope, APMPObjectManager& m, APMPError& error,
                    APMPRuntimeValue& out) {
  const APMPStatementBinding& b = st.binding();
  return comparisonOn<kOp>(leafValue(b, 0, scope), leafValue(b, 1, scope), m, error, out);
}

// "3" with a literal name assigning arithmetic on two leaves (i = i + 1).
template <APMPOpcode kOp>
bool assignLeafArithmetic(const APMPStatementValue& st, APMPScope* scope, APMPObjectManager& m, APMPError& error,
                          APMPRuntimeValue& out) {
  // Both operands are read before the store, so `i = i + 1` reads the old value of i. The result
  // goes to `out` even when storeNamed leaves a constant unchanged.
  const APMPStatementBinding& binding = st.binding();
  const APMPRuntimeValue& a = leafValue(binding, 0, scope);
  const APMPRuntimeValue& b = leafValue(binding, 1, scope);
  if (!a.isNumber() || !b.isNumber()) [[unlikely]] {
    // The slow path stores only when the operation succeeded, using the result it left in `out`.
    return arithmeticOnAny<kOp>(a, b, m, error, out) && storeNamed(st, scope, error, out);
  }
  const APMPRuntimeValue result = number(compute<kOp>(a.numberPayload(), b.numberPayload()));
  out = result;
  return storeNamed(st, scope, error, result);
}

// The handlers of one binary operator.
struct OperatorHandlers {
  APMPStatementHandler general;
  APMPStatementHandler leaves;
  // Comparisons yield booleans, and no assignment of a comparison on leaves is bound, so
  // bindAssignmentOfOperator gives up when this is null.
  APMPStatementHandler assignLeaves;  // null for comparisons
};

template <APMPOpcode kOp>
constexpr OperatorHandlers arithmeticHandlers() {
  return {binaryArithmetic<kOp>, leafArithmetic<kOp>, assignLeafArithmetic<kOp>};
}

template <APMPOpcode kOp>
constexpr OperatorHandlers comparisonHandlers() {
  return {binaryComparison<kOp>, leafComparison<kOp>, nullptr};
}

const OperatorHandlers* operatorHandlers(APMPOpcode opcode) {
  // These are static tables, one per bound operator. The five arithmetic and six comparison
  // opcodes are the only ones specialised. Loose equality, bitwise and logical opcodes get null
  // and keep their reference handlers.
  static constexpr OperatorHandlers kAdd = arithmeticHandlers<APMPOpcode::kAdd>(),
                                    kDivide = arithmeticHandlers<APMPOpcode::kDivide>(),
                                    kRemainder = arithmeticHandlers<APMPOpcode::kRemainder>(),
                                    kMultiply = arithmeticHandlers<APMPOpcode::kMultiply>(),
                                    kSubtract = arithmeticHandlers<APMPOpcode::kSubtract>(),
                                    kGreater = comparisonHandlers<APMPOpcode::kGreater>(),
                                    kGreaterOrEqual = comparisonHandlers<APMPOpcode::kGreaterOrEqual>(),
                                    kStrictEqual = comparisonHandlers<APMPOpcode::kStrictEqual>(),
                                    kStrictNotEqual = comparisonHandlers<APMPOpcode::kStrictNotEqual>(),
                                    kLess = comparisonHandlers<APMPOpcode::kLess>(),
                                    kLessOrEqual = comparisonHandlers<APMPOpcode::kLessOrEqual>();
  switch (opcode) {
    case APMPOpcode::kAdd:
      return &kAdd;
    case APMPOpcode::kDivide:
      return &kDivide;
    case APMPOpcode::kRemainder:
      return &kRemainder;
    case APMPOpcode::kMultiply:
      return &kMultiply;
    case APMPOpcode::kSubtract:
      return &kSubtract;
    case APMPOpcode::kGreater:
      return &kGreater;
    case APMPOpcode::kGreaterOrEqual:
      return &kGreaterOrEqual;
    case APMPOpcode::kStrictEqual:
      return &kStrictEqual;
    case APMPOpcode::kStrictNotEqual:
      return &kStrictNotEqual;
    case APMPOpcode::kLess:
      return &kLess;
    case APMPOpcode::kLessOrEqual:
      return &kLessOrEqual;
    default:
      return nullptr;
  }
}

// The evaluations and statement levels of a binary operator on two leaves, with the leaves in the
// binding; false when an operand is not a leaf.
bool leafOperands(const APMPStatementValue& op, APMPStatementBinding& binding, int* cost, int* depth) {
  // The operator statement counts 1 evaluation and 1 level. A literal adds 1. A named read adds 2
  // and raises the depth to 2. For example, `i + 1` costs 1 + 2 + 1 = 4 at depth 2, and `2 * 3`
  // costs 3 at depth 1.
  const APMPRuntimeValueList& args = op.arguments();
  if (args.size() != 2) return false;
  *cost = 1;
  *depth = 1;
  for (int n = 0; n < 2; ++n) {
    int c = leafCost(args[n]);
    // A non-leaf operand stops the scan. Operand fields for earlier arguments may already be
    // written, but callers set no fixed handler in that case.
    if (!c) return false;
    *cost += c;
    if (c == 2) *depth = 2;
    // For a literal, asStatement is null, and leafValue then reads operandLiterals. For a named
    // read, the statement pointer is kept and the literal pointer is ignored.
    binding.operandReads[n] = args[n].asStatement();
    binding.operandLiterals[n] = &args[n];
  }
  return true;
}

}  // namespace

// Null tells referenceHandler that the opcode belongs to another part of the evaluator.
APMPStatementHandler referenceOperator(APMPOpcode opcode) {
  switch (opcode) {
    case APMPOpcode::kAdd:
    case APMPOpcode::kDivide:
    case APMPOpcode::kRemainder:
    case APMPOpcode::kMultiply:
    case APMPOpcode::kSubtract:
    case APMPOpcode::kNegate:
    case APMPOpcode::kFirstOfTwo:
    case APMPOpcode::kFirstOfTwoToo:
    case APMPOpcode::kIdentity:
    case APMPOpcode::kIdentityToo:
      return arithmetic;
    case APMPOpcode::kBitwiseAnd:
    case APMPOpcode::kShiftLeft:
    case APMPOpcode::kBitwiseNot:
    case APMPOpcode::kBitwiseOr:
    case APMPOpcode::kShiftRight:
    case APMPOpcode::kShiftRightUnsigned:
    case APMPOpcode::kBitwiseXor:
      return bitwise;
    case APMPOpcode::kLooseEqual:
    case APMPOpcode::kLooseNotEqual:
    case APMPOpcode::kGreater:
    case APMPOpcode::kGreaterOrEqual:
    case APMPOpcode::kStrictEqual:
    case APMPOpcode::kStrictNotEqual:
    case APMPOpcode::kLess:
    case APMPOpcode::kLessOrEqual:
      return comparison;
    case APMPOpcode::kLogicalAnd:
    case APMPOpcode::kNot:
    case APMPOpcode::kLogicalOr:
      return logical;
    default:
      return nullptr;
  }
}

APMPStatementBinding bindOperator(const APMPStatementValue& st) {
  const OperatorHandlers* handlers = operatorHandlers(st.opcode());
  // An unspecialised opcode or any argument count other than two gets the empty binding, so such
  // statements run their reference handler.
  if (!handlers || st.arguments().size() != 2) return {};
  APMPStatementBinding binding{handlers->general};
  int cost;
  int depth;
  // Only when both operands are leaves do the fixed handler and its precomputed cost and depth
  // apply. Otherwise the general handler alone evaluates each operand as a full statement.
  if (leafOperands(st, binding, &cost, &depth)) {
    binding.fixed = handlers->leaves;
    binding.fixedCost = cost;
    binding.fixedDepth = depth;
  }
  return binding;
}

// The second argument is read without a size check, so `st` must have at least two. The binding
// carries only the fixed handler and cost. For `i = i + 1`, the cost is 2 (the assignment and its
// name) + 4 = 6, and the depth is 1 + 2 = 3.
APMPStatementBinding bindAssignmentOfOperator(const APMPStatementValue& st) {
  // "3" with a literal name and an arithmetic operator on leaves: the statement, its name, and
  // the operator with its operands.
  const APMPStatementValue* op = st.arguments()[1].asStatement();
  const OperatorHandlers* handlers = op ? operatorHandlers(op->opcode()) : nullptr;
  APMPStatementBinding binding;
  int cost;
  int depth;
  if (!handlers || !handlers->assignLeaves || !leafOperands(*op, binding, &cost, &depth)) return {};
  binding.fixed = handlers->assignLeaves;
  binding.fixedCost = 2 + cost;
  binding.fixedDepth = 1 + depth;
  return binding;
}

}  // namespace apmp_eval

APMPRuntimeValue APMPAdd(const APMPRuntimeValue& a, const APMPRuntimeValue& b, APMPObjectManager& m,
                         APMPError& error) {
  // Text joining applies when either side is an object or a string; only then are both sides
  // converted to strings. Otherwise both sides convert to numbers and are added.
  if (a.isObjectOrString() || b.isObjectOrString()) {
    APMPRuntimeValue x = APMPToStringValue(a, m, error);
    if (error) return {};
    APMPRuntimeValue y = APMPToStringValue(b, m, error);
    if (error) return {};
    std::u16string_view tx = APMPTextOf(x);
    std::u16string_view ty = APMPTextOf(y);
    // Strings are immutable, so appending nothing shares the other text instead of copying it.
    if (ty.empty()) return x;
    if (tx.empty()) return y;
    // The joined length is charged before anything is allocated, so a join over the budget fails
    // with the error set and builds no string.
    if (!m.countStringWork(tx.size() + ty.size(), error)) return {};
    std::u16string joined;
    joined.reserve(tx.size() + ty.size());
    joined.append(tx).append(ty);
    return m.makeCountedString(std::move(joined));
  }
  double x = APMPDoubleValueOrError(a, m, error);
  if (error) return {};
  double y = APMPDoubleValueOrError(b, m, error);
  if (error) return {};
  return APMPRuntimeValue::number(x + y);
}
