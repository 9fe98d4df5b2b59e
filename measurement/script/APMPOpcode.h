// The statement opcodes of the script language: the number a statement's name spells ("0" ...
// "66"). A statement whose name is not one of these (the texts "11", "14", "31", "48", "49",
// "05", or any function name) has no opcode and calls the function a variable of that name holds.
#ifndef MEASUREMENT_SCRIPT_APMPOPCODE_H_
#define MEASUREMENT_SCRIPT_APMPOPCODE_H_

#include <string_view>

enum class APMPOpcode : int {
  kNone = -1,
  kAdd = 0,
  kLogicalAnd = 1,
  kMethodCall = 2,
  kAssign = 3,
  kBreak = 4,
  kRunStatementArray = 5,
  kContinue = 6,
  kArrayLiteral = 7,
  kMapLiteral = 8,
  kRunStatementArrayToo = 9,
  kDivide = 10,
  kLooseEqual = 12,
  kSequence = 13,
  kReadVariable = 15,
  kGetProperty = 16,
  kGetPropertyToo = 17,
  kGreater = 18,
  kGreaterOrEqual = 19,
  kStrictEqual = 20,
  kStrictNotEqual = 21,
  kIf = 22,
  kLess = 23,
  kLessOrEqual = 24,
  kRemainder = 25,
  kMultiply = 26,
  kNegate = 27,
  kNot = 28,
  kLooseNotEqual = 29,
  kLogicalOr = 30,
  kFirstOfTwo = 32,
  kFirstOfTwoToo = 33,
  kIdentity = 34,
  kIdentityToo = 35,
  kReturn = 36,
  kSubtract = 37,
  kSwitch = 38,
  kConditional = 39,
  kTypeOf = 40,
  kDeclare = 41,
  kLoop = 42,
  kSetProperty = 43,
  kUndefined = 44,
  kNull = 45,
  kStatementArray = 46,
  kForInAssign = 47,
  kFunctionDeclaration = 50,
  kFunctionExpression = 51,
  kDeclareConstants = 52,
  kBlock = 53,
  kForInConstant = 54,
  kForInVariable = 55,
  kBitwiseAnd = 56,
  kShiftLeft = 57,
  kBitwiseNot = 58,
  kBitwiseOr = 59,
  kShiftRight = 60,
  kShiftRightUnsigned = 61,
  kBitwiseXor = 62,
  kPerIterationLoop = 63,
  kForOfAssign = 64,
  kForOfConstant = 65,
  kForOfVariable = 66,
};

// One past the largest opcode: the size of tables indexed by opcode.
inline constexpr int kAPMPOpcodeCount = 67;

// The opcode a statement name spells, else kNone.
APMPOpcode APMPOpcodeForName(std::u16string_view name);

#endif  // MEASUREMENT_SCRIPT_APMPOPCODE_H_
