// The event-editing script runtime beside Duktape, a general-purpose embeddable ECMAScript
// interpreter, running the same programs in the same process:
//  (1) one handled event with a program of 10 edit callbacks that read and set parameters;
//  (2) loops written the same way in both engines, each ending with the same break test
//      (`if (i >= n) { break; }`, n and i local to the function in both) after the same number of
//      iterations: a counting loop, a loop that calls a script function, a loop that reads and
//      writes an object property, and a loop that builds a string;
//  (3) hostile programs (work on strings of 2 Mi UTF-16 units and arrays of 256 Ki elements:
//      copies, comparisons, joins, splits, sorts, searches, iteration, string building, an array
//      concatenated with itself) at the shipped budgets, each of which must end with the budget
//      error (or, growing an array, with the array length error).
// Prints each ratio ours / Duktape from the fastest of five repetitions of each side (targets: loops
// at most 1.5x, the edit callbacks at most 0.5x) and the longest hostile run in CPU time (target: at
// most 100 ms).
#include <benchmark/benchmark.h>
#include <duktape.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "measurement/messages/APMPBProgram.h"
#include "measurement/messages/APMPBRuntimeEntity.h"
#include "nano/NANOAccessors.h"
#include "measurement/script/APMPEvaluator.h"
#include "measurement/script/APMPError.h"
#include "measurement/script/APMPEventEditing.h"
#include "measurement/script/APMPObjectManager.h"
#include "measurement/script/APMPRuntime.h"
#include "measurement/script/APMPRuntimeEntityConverter.h"
#include "measurement/script/APMPRuntimeLimits.h"
#include "measurement/script/APMPScope.h"

namespace {

using Entity = std::shared_ptr<APMPBRuntimeEntity>;

Entity Str(const std::string& s) {
  auto e = std::make_shared<APMPBRuntimeEntity>();
  NANOSetInt32(e, APMPBRuntimeEntity::kType, APMPBRuntimeEntity::kEntityString);
  NANOSetString(e, APMPBRuntimeEntity::kStringValue, s);
  return e;
}
Entity Num(double d) {
  auto e = std::make_shared<APMPBRuntimeEntity>();
  NANOSetInt32(e, APMPBRuntimeEntity::kType, APMPBRuntimeEntity::kEntityNumber);
  NANOSetDouble(e, APMPBRuntimeEntity::kNumberValue, d);
  return e;
}
Entity Bool(bool b) {
  auto e = std::make_shared<APMPBRuntimeEntity>();
  NANOSetInt32(e, APMPBRuntimeEntity::kType, APMPBRuntimeEntity::kEntityBoolean);
  NANOSetBool(e, APMPBRuntimeEntity::kBooleanValue, b);
  return e;
}
Entity S(const std::string& name, const std::vector<Entity>& args = {}) {
  auto e = std::make_shared<APMPBRuntimeEntity>();
  NANOSetInt32(e, APMPBRuntimeEntity::kType, APMPBRuntimeEntity::kEntityStatement);
  NANOSetString(e, APMPBRuntimeEntity::kFunctionName, name);
  NANOSetArray(e, APMPBRuntimeEntity::kValue, args);
  return e;
}
Entity Var(const std::string& n) { return S("15", {Str(n)}); }
Entity Call(Entity target, const std::string& method, const std::vector<Entity>& args) {
  return S("2", {target, Str(method), S("7", args)});
}

std::shared_ptr<APMPBProgram> Program(const std::vector<Entity>& instructions) {
  auto p = std::make_shared<APMPBProgram>();
  NANOSetArray(p, APMPBProgram::kInstructions, instructions);
  return p;
}

// const reg = require("internal.registerCallback");
// for k in 0..9: reg(0, function(e) { e.setParamValue("pk", e.getParamValue("pk") + 1); return 0; },
//                    {type: "edit", priority: k});
std::shared_ptr<APMPBProgram> TenCallbacksProgram() {
  std::vector<Entity> top = {S("52", {Str("reg"), S("require", {Str("internal.registerCallback")})})};
  for (int k = 0; k < 10; ++k) {
    std::string p = "p" + std::to_string(k);
    Entity body =
        Call(Var("e"), "setParamValue", {Str(p), S("0", {Call(Var("e"), "getParamValue", {Str(p)}), Num(1)})});
    Entity fn = S("51", {Str(""), S("7", {Str("e")}), body, S("36", {Num(0)})});
    top.push_back(S("reg", {Num(0), fn, S("8", {Str("type"), Str("edit"), Str("priority"), Num(k)})}));
  }
  return Program(top);
}

APMPEvent BenchEvent() {
  platform::Object::Dictionary params;
  for (int k = 0; k < 10; ++k) params["p" + std::to_string(k)] = platform::Object::integer(k);
  params["name"] = platform::Object("value");
  return APMPEvent("purchase", 1700000000, params);
}

void BM_TenEditCallbacks_Ours(benchmark::State& state) {
  APMPEventEditing editing;
  platform::Error error;
  if (!editing.loadProgram(*TenCallbacksProgram(), &error)) state.SkipWithError("load failed");
  APMPEvent event = BenchEvent();
  for (auto _ : state) {
    bool edited = editing.handleEvent(event, &error);
    benchmark::DoNotOptimize(edited);
  }
}

const char* kDuktapeTenCallbacks = R"JS(
var callbacks = [];
function reg(priority, f) { callbacks.push(f); }
for (var k = 0; k < 10; k++) {
  (function (p) {
    reg(k, function (e) { e.setParamValue(p, e.getParamValue(p) + 1); return 0; });
  })('p' + k);
}
function makeEvent(params) {
  return {
    params: params,
    getParamValue: function (n) { var v = this.params[n]; return v === undefined ? null : v; },
    setParamValue: function (n, v) { this.params[n] = v; return v; }
  };
}
function handle(params) {
  var e = makeEvent(params);
  for (var i = 0; i < callbacks.length; i++) {
    var before = {};
    for (var key in e.params) before[key] = e.params[key];
    var answer = callbacks[i](e);
    if (answer === 2 || answer === -1 || typeof answer !== 'number') e.params = before;
  }
  return e.params;
}
)JS";

void BM_TenEditCallbacks_Duktape(benchmark::State& state) {
  duk_context* ctx = duk_create_heap_default();
  if (duk_peval_string(ctx, kDuktapeTenCallbacks) != 0) state.SkipWithError(duk_safe_to_string(ctx, -1));
  duk_pop(ctx);
  for (auto _ : state) {
    // The host hands in the event's parameters and reads the edited ones back.
    duk_get_global_string(ctx, "handle");
    duk_push_object(ctx);
    for (int k = 0; k < 10; ++k) {
      duk_push_int(ctx, k);
      duk_put_prop_string(ctx, -2, ("p" + std::to_string(k)).c_str());
    }
    duk_push_string(ctx, "value");
    duk_put_prop_string(ctx, -2, "name");
    duk_pcall(ctx, 1);
    duk_enum(ctx, -1, 0);
    double sum = 0;
    while (duk_next(ctx, -1, 1)) {
      sum += duk_to_number(ctx, -1);
      duk_pop_2(ctx);
    }
    duk_pop_2(ctx);
    benchmark::DoNotOptimize(sum);
  }
  duk_destroy_heap(ctx);
}

// ----- loops

Entity If(Entity condition, std::vector<Entity> then) { return S("22", {condition, S("46", then)}); }
Entity Assign(const std::string& name, Entity value) { return S("3", {Str(name), value}); }
Entity Add(Entity a, Entity b) { return S("0", {a, b}); }

// One loop shape, as our program's statements and as the same statements in Duktape's source.
struct LoopShape {
  const char* name;
  int iterations;
  // Declarations before the loop (ours) and the loop body without the break test.
  std::vector<Entity> setup;
  std::vector<Entity> body;
  // The same in Duktape: declarations and body.
  const char* duktapeSetup;
  const char* duktapeBody;
};

std::vector<LoopShape> LoopShapes() {
  return {
      {"counting", 50000, {}, {Assign("i", Add(Var("i"), Num(1)))}, "", "i = i + 1;"},
      {"function call",
       50000,
       {},
       {Assign("i", S("inc", {Var("i")}))},
       "",
       "i = inc(i);"},
      {"object property",
       30000,
       {S("41", {Str("o")}), Assign("o", S("8", {Str("n"), Num(0)}))},
       {S("43", {Var("o"), Str("n"), Add(S("16", {Var("o"), Str("n")}), Num(1))}), Assign("i", Add(Var("i"), Num(1)))},
       "var o = {n: 0};",
       "o['n'] = o['n'] + 1; i = i + 1;"},
      {"string building",
       3000,
       {S("41", {Str("s")}), Assign("s", Str(""))},
       {Assign("s", Add(Var("s"), Str("x"))), Assign("i", Add(Var("i"), Num(1)))},
       "var s = '';",
       "s = s + 'x'; i = i + 1;"},
  };
}

// function inc(x) { return x + 1; }
// callback(e): const n = <iterations>; let i = 0; <setup>; while (true) { <body>; if (i >= n) { break; } }
//              return 0;
// registered as the one edit callback.
std::shared_ptr<APMPBProgram> LoopProgram(const LoopShape& shape) {
  std::vector<Entity> body = shape.body;
  body.push_back(If(S("19", {Var("i"), Var("n")}), {S("4")}));
  Entity loop = S("42", {Bool(true), S("44"), Bool(false), S("46", body)});
  std::vector<Entity> fn = {Str(""), S("7", {Str("e")}), S("52", {Str("n"), Num(shape.iterations)}),
                            S("41", {Str("i")}), Assign("i", Num(0))};
  for (const Entity& e : shape.setup) fn.push_back(e);
  fn.push_back(loop);
  fn.push_back(S("36", {Num(0)}));
  return Program({S("50", {Str("inc"), S("7", {Str("x")}), S("36", {Add(Var("x"), Num(1))})}),
                  S("52", {Str("reg"), S("require", {Str("internal.registerCallback")})}),
                  S("reg", {Num(0), S("51", fn), S("8", {Str("type"), Str("edit")})})});
}

void BM_Loop_Ours(benchmark::State& state, const LoopShape& shape) {
  APMPEventEditing editing;
  platform::Error error;
  if (!editing.loadProgram(*LoopProgram(shape), &error)) state.SkipWithError("load failed");
  APMPEvent event = BenchEvent();
  for (auto _ : state) {
    editing.handleEvent(event, &error);
    if (error.code() != 0) state.SkipWithError("the loop failed");
  }
  state.counters["evaluations"] = static_cast<double>(editing.runtime().getInstructionCount());
}

void BM_Loop_Duktape(benchmark::State& state, const LoopShape& shape) {
  duk_context* ctx = duk_create_heap_default();
  // The same declarations as our program: inc global; n, i and the setup local to the function.
  std::string source = "function inc(x) { return x + 1; }\n" + std::string("function spin() { var n = ") +
                       std::to_string(shape.iterations) + "; var i = 0; " + shape.duktapeSetup +
                       " while (true) { " + shape.duktapeBody + " if (i >= n) { break; } } return 0; }";
  if (duk_peval_string(ctx, source.c_str()) != 0) state.SkipWithError(duk_safe_to_string(ctx, -1));
  duk_pop(ctx);
  for (auto _ : state) {
    duk_get_global_string(ctx, "spin");
    duk_pcall(ctx, 0);
    benchmark::DoNotOptimize(duk_get_number(ctx, -1));
    duk_pop(ctx);
  }
  duk_destroy_heap(ctx);
}

// ----- hostile programs at the shipped budgets

// Long strings in the global scope: s, t (equal to s, another string), u (differs from s in its
// last unit), many (1024 of s and t), wrapped (1024 arrays holding s or t), o (a map); long arrays:
// big (a quarter of the array length limit of one-unit strings), nums (as many numbers,
// descending).
class HostileRuntime {
 public:
  static constexpr size_t kLength = size_t{2} << 20;
  static constexpr size_t kElements = kAPMPMaxArrayLength / 4;
  HostileRuntime() {
    APMPObjectManager& m = runtime_.objectManager();
    APMPError error;
    std::u16string text(kLength, u'a');
    APMPRuntimeValue s = m.makeString(text, error);
    APMPRuntimeValue t = m.makeString(text, error);
    text.back() = u'b';
    APMPRuntimeValue u = m.makeString(text, error);
    APMPRuntimeValueList many, wrapped;
    for (int i = 0; i < 1024; ++i) {
      many.push_back(i % 2 ? s : t);
      wrapped.push_back(m.makeArray({i % 2 ? s : t}, error));
    }
    APMPScope* global = runtime_.globalScope();
    global->addValue(s, u"s");
    global->addValue(t, u"t");
    global->addValue(u, u"u");
    global->addValue(m.makeArray(std::move(many), error), u"many");
    global->addValue(m.makeArray(std::move(wrapped), error), u"wrapped");
    global->addValue(m.makeMap(), u"o");
    global->addValue(APMPRuntimeValue(), u"x");
    APMPRuntimeValue a = m.makeString(u"a", error);
    APMPRuntimeValueList big(kElements, a), nums;
    for (size_t i = 0; i < kElements; ++i) nums.push_back(APMPRuntimeValue::number(static_cast<double>(kElements - i)));
    global->addValue(m.makeArray(std::move(big), error), u"big");
    global->addValue(m.makeArray(std::move(nums), error), u"nums");
    global->addValue(APMPRuntimeValue(), u"c");
    global->addValue(APMPRuntimeValue(), u"grown");
  }
  // Runs the program with fresh budgets, then collects its garbage, as the event-editing runtime
  // does for each event; the error it ended with.
  APMPError run(const Entity& program) {
    APMPError error;
    {
      APMPRuntimeValue statement = APMPRuntimeEntityConverter::runtimeValueFromRuntimeEntity(*program, error);
      runtime_.resetInstructionCount();
      APMPRef<APMPScope> scope = runtime_.getRunScope();
      APMPEvaluator::evaluateStatement(statement, scope.get(), error);
    }
    runtime_.collectGarbage();
    return error;
  }

 private:
  APMPRuntime runtime_;
};

Entity Forever(Entity statement) { return S("42", {Bool(true), S("44"), Bool(false), S("46", {Assign("x", statement)})}); }
Entity Method(Entity target, const std::string& method, std::vector<Entity> args = {}) {
  return Call(target, method, args);
}

Entity Loop(Entity statement) { return S("42", {Bool(true), S("44"), Bool(false), S("46", {statement})}); }
// function (e) { <body> }
Entity Function(std::vector<Entity> body) {
  std::vector<Entity> args = {Str(""), S("7", {Str("e")})};
  args.insert(args.end(), body.begin(), body.end());
  return S("51", args);
}

// A hostile program: it must end with the budget error (18).
struct HostileShape {
  const char* name;
  Entity program;
};

std::vector<HostileShape> HostileShapes() {
  const Entity empty = S("46");
  return {
      {"x = s + \"\" in a loop", Forever(Add(Var("s"), Str("")))},
      {"x = s.toString() in a loop", Forever(Method(Var("s"), "toString"))},
      {"s === t in a loop", Forever(S("20", {Var("s"), Var("t")}))},
      {"s == t in a loop", Forever(S("12", {Var("s"), Var("t")}))},
      {"s < t in a loop", Forever(S("23", {Var("s"), Var("t")}))},
      {"switch (s) { case t: } in a loop", Forever(S("38", {Var("s"), S("7", {Var("t")}), S("7", {Num(0)})}))},
      {"[s].join() in a loop", Forever(Method(S("7", {Var("s")}), "join"))},
      {"[s] - 1 in a loop", Forever(S("37", {S("7", {Var("s")}), Num(1)}))},
      {"one sort() of 1024 long strings", Method(Var("many"), "sort")},
      {"one sort() of 1024 arrays of long strings", Method(Var("wrapped"), "sort")},
      {"one indexOf(u) over 1024 long strings", Method(Var("many"), "indexOf", {Var("u")})},
      {"one lastIndexOf(u) over 1024 long strings", Method(Var("many"), "lastIndexOf", {Var("u")})},
      {"s.indexOf(u) in a loop", Forever(Method(Var("s"), "indexOf", {Var("u")}))},
      {"s.lastIndexOf(u) in a loop", Forever(Method(Var("s"), "lastIndexOf", {Var("u")}))},
      {"s.indexOf(\"b\") in a loop", Forever(Method(Var("s"), "indexOf", {Str("b")}))},
      {"s.lastIndexOf(\"b\") in a loop", Forever(Method(Var("s"), "lastIndexOf", {Str("b")}))},
      {"s.replace(\"b\", \"c\") in a loop", Forever(Method(Var("s"), "replace", {Str("b"), Str("c")}))},
      {"s.toUpperCase() in a loop", Forever(Method(Var("s"), "toUpperCase"))},
      {"o[s] in a loop", Forever(S("16", {Var("o"), Var("s")}))},
      {"s.concat(\"x\") in a loop", Forever(Method(Var("s"), "concat", {Str("x")}))},
      // Iteration: a loop item per unit, key or element.
      {"for (c of s) {} over the 2 Mi string", S("64", {Str("c"), Var("s"), empty})},
      {"for (const c of s) {} over the 2 Mi string", S("65", {Str("c"), Var("s"), empty})},
      {"for (c in s) {} over the 2 Mi string", S("47", {Str("c"), Var("s"), empty})},
      {"for (c of big) {} in a loop", Forever(S("64", {Str("c"), Var("big"), empty}))},
      {"for (let c in big) {}", S("55", {Str("c"), Var("big"), empty})},
      {"big.forEach(function (e) {}) in a loop", Forever(Method(Var("big"), "forEach", {Function({})}))},
      {"big.map(function (e) { return e; }) in a loop",
       Forever(Method(Var("big"), "map", {Function({S("36", {Var("e")})})}))},
      // Copies of arrays.
      {"grown = [s]; grown = grown.concat(grown) in a loop",
       S("53", {Assign("grown", S("7", {Var("s")})),
                Loop(Assign("grown", Method(Var("grown"), "concat", {Var("grown")})))})},
      {"big.concat(big) in a loop", Forever(Method(Var("big"), "concat", {Var("big")}))},
      {"big.slice() in a loop", Forever(Method(Var("big"), "slice"))},
      {"big.reverse() in a loop", Forever(Method(Var("big"), "reverse"))},
      {"big.indexOf(s) in a loop", Forever(Method(Var("big"), "indexOf", {Var("s")}))},
      {"big.splice(0, 0) in a loop", Forever(Method(Var("big"), "splice", {Num(0), Num(0)}))},
      // Joins, splits and string building.
      {"big.join() in a loop", Forever(Method(Var("big"), "join"))},
      {"nums.join() in a loop", Forever(Method(Var("nums"), "join"))},
      {"s.split(\"\") in a loop", Forever(Method(Var("s"), "split", {Str("")}))},
      {"s.split(\"a\") in a loop", Forever(Method(Var("s"), "split", {Str("a")}))},
      {"s.replace(\"a\", \"bb\") in a loop", Forever(Method(Var("s"), "replace", {Str("a"), Str("bb")}))},
      {"x = \"\"; x = x + \"a\" in a loop", S("53", {Assign("x", Str("")), Loop(Assign("x", Add(Var("x"), Str("a"))))})},
      {"x = \"\"; x = x + s in a loop", S("53", {Assign("x", Str("")), Loop(Assign("x", Add(Var("x"), Var("s"))))})},
      {"s.search(\"b\") in a loop", Forever(Method(Var("s"), "search", {Str("b")}))},
      // Sorts of long arrays.
      {"one nums.sort()", Method(Var("nums"), "sort")},
      {"one big.sort(function (e) { return -1; })", Method(Var("big"), "sort", {Function({S("36", {Num(-1)})})})},
  };
}

void BM_Hostile(benchmark::State& state, const HostileShape* shape) {
  static HostileRuntime* runtime = new HostileRuntime();
  for (auto _ : state) {
    APMPError error = runtime->run(shape->program);
    if (error.code != APMPErrorCodeInstructionLimit) {
      state.SkipWithError(("ended with error " + std::to_string(error.code) + ", not the budget error").c_str());
    }
  }
}

}  // namespace

namespace {

BENCHMARK(BM_TenEditCallbacks_Ours)->Repetitions(5);
BENCHMARK(BM_TenEditCallbacks_Duktape)->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
  static const std::vector<LoopShape> loops = LoopShapes();
  for (const LoopShape& shape : loops) {
    // Interleaved: ours, then Duktape, for each shape.
    benchmark::RegisterBenchmark((std::string("BM_Loop_Ours/") + shape.name).c_str(), BM_Loop_Ours, shape)
        ->Unit(benchmark::kMillisecond)
        ->Repetitions(5);
    benchmark::RegisterBenchmark((std::string("BM_Loop_Duktape/") + shape.name).c_str(), BM_Loop_Duktape, shape)
        ->Unit(benchmark::kMillisecond)
        ->Repetitions(5);
  }
  static const auto hostile = HostileShapes();
  for (const HostileShape& shape : hostile) {
    benchmark::RegisterBenchmark((std::string("BM_Hostile/") + shape.name).c_str(), BM_Hostile, &shape)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(2);
  }
  // Repetitions of the two engines run interleaved in random order, so that a change in the load of
  // a shared machine falls on both sides alike.
  std::vector<char*> args(argv, argv + argc);
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  vlx::bench::RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // The fastest CPU time of each side over its repetitions (the machine may be shared).
  auto summary = [&](const std::string& what, const std::string& ours, const std::string& theirs, double target) {
    const auto& times = reporter.fastestCpuNanoseconds;
    auto o = times.find(ours);
    auto t = times.find(theirs);
    if (o == times.end() || t == times.end() || t->second <= 0) return;
    std::printf("%s: ours %.1f us, Duktape %.1f us, ratio ours/Duktape %.2fx (target <= %.2fx)\n", what.c_str(),
                o->second / 1000, t->second / 1000, o->second / t->second, target);
  };
  summary("one event, 10 edit callbacks", "BM_TenEditCallbacks_Ours", "BM_TenEditCallbacks_Duktape", 0.5);
  for (const LoopShape& shape : loops) {
    summary(std::string("loop, ") + shape.name + " (" + std::to_string(shape.iterations) + " iterations)",
            std::string("BM_Loop_Ours/") + shape.name, std::string("BM_Loop_Duktape/") + shape.name, 1.5);
  }
  double longest = 0;
  std::string longestName;
  for (const auto& [name, ns] : reporter.cpuNanoseconds) {
    if (name.rfind("BM_Hostile/", 0) == 0 && ns > longest) {
      longest = ns;
      longestName = name.substr(11);
    }
  }
  if (!longestName.empty()) {
    std::printf("longest hostile program at the shipped budgets: %.1f ms (%s) (target <= 100 ms)\n", longest / 1e6,
                longestName.c_str());
  }
  benchmark::Shutdown();
  return 0;
}
