// Test-only helpers: a small tree of program entities written in C++ that becomes either runtime
// values directly or libprotobuf messages (encoded as the server would send them), and a fixture
// that evaluates such trees in a fresh runtime.
#ifndef MEASUREMENT_SCRIPT_APMPSCRIPTTESTSUPPORT_H_
#define MEASUREMENT_SCRIPT_APMPSCRIPTTESTSUPPORT_H_

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "measurement/messages/APMPBProgram.h"
#include "measurement/messages/APMPBRuntimeEntity.h"
#include "measurement/script/APMPError.h"
#include "measurement/script/APMPEvaluator.h"
#include "measurement/script/APMPObjectManager.h"
#include "measurement/script/APMPRuntime.h"
#include "measurement/script/APMPRuntimeValue.h"
#include "measurement/script/APMPStatementValue.h"
#include "platform/foundation/utf8.h"
#include "program.pb.h"

namespace script_test {

// An entity: 1 string, 2 number, 3 boolean, 4 statement (or any other type for error cases).
struct E {
  int type = 4;
  std::string name;
  std::string text;
  double number = 0;
  bool boolean = false;
  bool hasName = true;
  std::vector<E> args;
};

inline E S(std::string name, std::vector<E> args = {}) {
  E e;
  e.name = std::move(name);
  e.args = std::move(args);
  return e;
}
inline E Str(std::string s) {
  E e;
  e.type = 1;
  e.text = std::move(s);
  return e;
}
inline E N(double d) {
  E e;
  e.type = 2;
  e.number = d;
  return e;
}
inline E B(bool b) {
  E e;
  e.type = 3;
  e.boolean = b;
  return e;
}
inline E Undef() { return S("44"); }
inline E Null() { return S("45"); }
inline E Var(const std::string& name) { return S("15", {Str(name)}); }
inline E Assign(const std::string& name, E v) { return S("3", {Str(name), std::move(v)}); }
inline E Let(const std::string& name) { return S("41", {Str(name)}); }
inline E LetInit(const std::string& name, E v) {
  // Declared, then assigned, as the server's compiler emits "let x = v".
  return S("13", {Let(name), Assign(name, std::move(v))});
}
inline E Const(const std::string& name, E v) { return S("52", {Str(name), std::move(v)}); }
inline E Arr(std::vector<E> items) { return S("7", std::move(items)); }
inline E Block(std::vector<E> statements) { return S("46", std::move(statements)); }
inline E Call(E target, const std::string& method, std::vector<E> args = {}) {
  return S("2", {std::move(target), Str(method), Arr(std::move(args))});
}
inline E Params(const std::vector<std::string>& names) {
  std::vector<E> items;
  for (const auto& n : names) items.push_back(Str(n));
  return Arr(std::move(items));
}
inline E Fn(const std::string& name, const std::vector<std::string>& params, std::vector<E> body) {
  std::vector<E> args{Str(name), Params(params)};
  for (auto& b : body) args.push_back(std::move(b));
  return S("51", std::move(args));
}
inline E Decl(const std::string& name, const std::vector<std::string>& params, std::vector<E> body) {
  E f = Fn(name, params, std::move(body));
  f.name = "50";
  return f;
}
inline E Ret(E v) { return S("36", {std::move(v)}); }
inline E MapOf(std::vector<std::pair<std::string, E>> entries) {
  std::vector<E> args;
  for (auto& [k, v] : entries) {
    args.push_back(Str(k));
    args.push_back(std::move(v));
  }
  return S("8", std::move(args));
}
inline E Get(E object, E key) { return S("16", {std::move(object), std::move(key)}); }
inline E Put(E object, E key, E value) { return S("43", {std::move(object), std::move(key), std::move(value)}); }
inline E Op(const std::string& code, E a, E b) { return S(code, {std::move(a), std::move(b)}); }
inline E While(E cond, std::vector<E> body) {
  return S("42", {std::move(cond), Undef(), B(false), Block(std::move(body))});
}
inline E If(E cond, std::vector<E> then) { return S("22", {std::move(cond), Block(std::move(then))}); }
inline E Require(const std::string& module) { return S("require", {Str(module)}); }

inline APMPRuntimeValue toValue(const E& e) {
  switch (e.type) {
    case 1:
      return APMPMakeString(e.text);
    case 2:
      return APMPRuntimeValue::number(e.number);
    case 3:
      return APMPRuntimeValue::boolean(e.boolean);
    default: {
      APMPRuntimeValueList args;
      for (const E& a : e.args) args.push_back(toValue(a));
      return APMPRuntimeValue(new APMPStatementValue(platform::utf8ToUTF16(e.name), std::move(args)));
    }
  }
}

inline void toProto(const E& e, apmpb::RuntimeEntity* out) {
  out->set_type(static_cast<apmpb::RuntimeEntityType>(e.type));
  switch (e.type) {
    case 1:
      out->set_string_value(e.text);
      break;
    case 2:
      out->set_number_value(e.number);
      break;
    case 3:
      out->set_boolean_value(e.boolean);
      break;
    default:
      if (e.hasName) out->set_function_name(e.name);
      for (const E& a : e.args) toProto(a, out->add_value());
  }
}

// A program as the server sends it: top-level statements and activities (rule name, data).
inline apmpb::Program ProgramOf(const std::vector<E>& instructions,
                                const std::vector<std::pair<std::string, std::vector<E>>>& activities = {}) {
  apmpb::Program program;
  for (const E& e : instructions) toProto(e, program.add_instructions());
  if (!activities.empty()) {
    auto* list = program.mutable_vek_activities();
    for (const auto& [name, data] : activities) {
      auto* activity = list->add_activities();
      activity->set_name(name);
      for (const E& d : data) toProto(d, activity->add_data());
    }
  }
  return program;
}

// Encoded by libprotobuf and decoded by our message class.
inline std::shared_ptr<APMPBProgram> Decode(const apmpb::Program& program) {
  std::string bytes;
  EXPECT_TRUE(program.SerializeToString(&bytes));
  auto decoded = APMPBProgram::initWithBuffer(platform::Object::Data(bytes.begin(), bytes.end()));
  EXPECT_NE(decoded, nullptr);
  return decoded;
}

// The string conversion of a value, made with a manager of its own (so that a test's own work
// budget is not touched).
inline std::string Text(const APMPRuntimeValue& v) {
  APMPObjectManager m;
  APMPError e;
  return platform::utf16ToUTF8(APMPStringValueOrError(v, m, e));
}

// Evaluates trees in a fresh runtime's global scope.
class ScriptTest : public ::testing::Test {
 protected:
  APMPRuntimeValue Run(const E& e, APMPError& error) {
    return APMPEvaluator::evaluateStatement(toValue(e), runtime_->globalScope(), error);
  }
  APMPRuntimeValue Run(const std::vector<E>& list, APMPError& error) {
    APMPRuntimeValueList values;
    for (const E& e : list) values.push_back(toValue(e));
    return APMPEvaluator::executeStatements(values, runtime_->globalScope(), error);
  }
  // The result's string conversion; fails the test on an error.
  std::string Eval(const E& e) {
    APMPError error;
    APMPRuntimeValue v = Run(e, error);
    EXPECT_FALSE(error) << error.domain << " " << error.code;
    return Text(v);
  }
  std::string Eval(const std::vector<E>& list) {
    APMPError error;
    APMPRuntimeValue v = Run(list, error);
    EXPECT_FALSE(error) << error.domain << " " << error.code;
    return Text(v);
  }
  // The script error code of a failing evaluation (0 when it succeeded).
  int64_t ErrorOf(const E& e) {
    APMPError error;
    Run(e, error);
    return error.code;
  }
  int64_t ErrorOf(const std::vector<E>& list) {
    APMPError error;
    Run(list, error);
    return error.code;
  }

  std::unique_ptr<APMPRuntime> runtime_ = std::make_unique<APMPRuntime>();
};

}  // namespace script_test

#endif  // MEASUREMENT_SCRIPT_APMPSCRIPTTESTSUPPORT_H_
