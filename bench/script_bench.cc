// The event-editing script runtime beside Duktape, a general-purpose embeddable ECMAScript
// interpreter, running the same programs in the same process:
//  (1) one handled event with a program of 10 edit callbacks that read and set parameters;
//  (2) a loop that spends the whole evaluation budget of 10^6 evaluations (the longest a program
//      can make the worker queue wait), against the same loop, for the same number of iterations,
//      in Duktape: once with a body that only does arithmetic on a variable, once with that
//      arithmetic under a conditional.
// Prints both figures and the ratio ours / Duktape (target: at most 1.0).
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
#include "measurement/script/APMPEventEditing.h"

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

// let i = 0; callback: while (true) { i = i + 1; }  -- stops on the evaluation budget.
// With `conditional`: while (true) { if (i >= 0) { i = i + 1; } }
std::shared_ptr<APMPBProgram> BudgetLoopProgram(bool conditional) {
  Entity step = S("3", {Str("i"), S("0", {Var("i"), Num(1)})});
  if (conditional) step = S("22", {S("19", {Var("i"), Num(0)}), S("46", {step})});
  Entity loop = S("42", {Bool(true), S("44"), Bool(false), S("46", {step})});
  Entity fn = S("51", {Str(""), S("7", {Str("e")}), S("3", {Str("i"), Num(0)}), loop});
  return Program({S("41", {Str("i")}), S("52", {Str("reg"), S("require", {Str("internal.registerCallback")})}),
                  S("reg", {Num(0), fn, S("8", {Str("type"), Str("edit")})})});
}

// Iterations our loop made before the budget ran out, by body shape; Duktape runs as many.
std::map<bool, double> gLoopIterations;

void BM_BudgetLoop_Ours(benchmark::State& state, bool conditional) {
  APMPEventEditing editing;
  platform::Error error;
  if (!editing.loadProgram(*BudgetLoopProgram(conditional), &error)) state.SkipWithError("load failed");
  APMPEvent event = BenchEvent();
  for (auto _ : state) {
    bool edited = editing.handleEvent(event, &error);  // fails with error 18 at the budget
    benchmark::DoNotOptimize(edited);
  }
  APMPError e;
  gLoopIterations[conditional] =
      APMPDoubleValueOrError(editing.runtime().globalScope()->valueForName(u"i"), editing.runtime().objectManager(), e);
  state.counters["iterations"] = gLoopIterations[conditional];
}

void BM_BudgetLoop_Duktape(benchmark::State& state, bool conditional) {
  duk_context* ctx = duk_create_heap_default();
  std::string step = conditional ? "if (i >= 0) { i = i + 1; }" : "i = i + 1;";
  std::string source = "function spin(n) { var i = 0; while (true) { " + step + " if (i >= n) break; } return i; }";
  if (duk_peval_string(ctx, source.c_str()) != 0) state.SkipWithError(duk_safe_to_string(ctx, -1));
  duk_pop(ctx);
  double n = gLoopIterations[conditional] > 0 ? gLoopIterations[conditional] : 125000;
  for (auto _ : state) {
    duk_get_global_string(ctx, "spin");
    duk_push_number(ctx, n);
    duk_pcall(ctx, 1);
    benchmark::DoNotOptimize(duk_get_number(ctx, -1));
    duk_pop(ctx);
  }
  state.counters["iterations"] = n;
  duk_destroy_heap(ctx);
}

BENCHMARK(BM_TenEditCallbacks_Ours);
BENCHMARK(BM_TenEditCallbacks_Duktape);
BENCHMARK_CAPTURE(BM_BudgetLoop_Ours, fixed, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BudgetLoop_Duktape, fixed, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BudgetLoop_Ours, conditional, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BudgetLoop_Duktape, conditional, true)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  vlx::bench::RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto summary = [&](const char* what, const std::string& ours, const std::string& theirs) {
    auto o = reporter.nanoseconds.find(ours);
    auto t = reporter.nanoseconds.find(theirs);
    if (o == reporter.nanoseconds.end() || t == reporter.nanoseconds.end() || t->second <= 0) return;
    std::printf("%s: ours %.1f us, Duktape %.1f us, ratio ours/Duktape %.2fx (target <= 1.00x)\n", what,
                o->second / 1000, t->second / 1000, o->second / t->second);
  };
  summary("one event, 10 edit callbacks", "BM_TenEditCallbacks_Ours", "BM_TenEditCallbacks_Duktape");
  summary("budget loop (10^6 evaluations)", "BM_BudgetLoop_Ours/fixed", "BM_BudgetLoop_Duktape/fixed");
  summary("budget loop, conditional body", "BM_BudgetLoop_Ours/conditional", "BM_BudgetLoop_Duktape/conditional");
  benchmark::Shutdown();
  return 0;
}
