// The array methods: a table from method name to handler. Every handler counts the elements it
// visits, copies or moves (and the code units its conversions and comparisons touch) against the
// run's work budget before it does that work; the callbacks of every, filter, forEach, map, some, reduce and sort count their own
// evaluations.
#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "measurement/script/APMPArrayValue.h"
#include "measurement/script/APMPError.h"
#include "measurement/script/APMPEvaluator.h"
#include "measurement/script/APMPFunctionValue.h"
#include "measurement/script/APMPMethods.h"
#include "measurement/script/APMPObjectManager.h"
#include "measurement/script/APMPRuntimeValue.h"
#include "measurement/script/APMPScope.h"

namespace {

// One call: the receiver, the evaluated arguments, the scope.
struct ArrayCall {
  // The value the method was called on. It is bound to the local copy `keep` in APMPArrayMethod,
  // which outlives the handler call.
  const APMPRuntimeValue& receiver;
  // The array behind `receiver`; handlers read and change its slots through this pointer.
  APMPArrayValue* array;
  // Arguments already evaluated by APMPEvaluateArguments, not the raw argument expressions.
  const APMPRuntimeValueList& a;
  APMPScope* scope;
  // Supplies the work budget and allocates result arrays and strings. Handlers return an empty
  // value as soon as `error` is set.
  APMPObjectManager& m;
  APMPError& error;

  int64_t count() const { return static_cast<int64_t>(array->count()); }
  // A missing argument reads as a default-constructed runtime value.
  APMPRuntimeValue argument(size_t i) const { return i < a.size() ? a[i] : APMPRuntimeValue(); }
  // ToInteger(Number(v)) as a saturated 64-bit integer.
  int64_t integer(const APMPRuntimeValue& v) {
    // When the number conversion fails, `error` is set and the result must be ignored, so every
    // caller checks c.error right after.
    return APMPToInt64Saturating(APMPToInteger(APMPDoubleValueOrError(v, m, error)));
  }
  // A relative position (negative counts from the end), clamped into [0, count].
  int64_t position(int64_t p) const {
    const int64_t c = count();
    // Adding c to a very negative p would overflow int64, so any p below min + c maps straight to
    // 0. Example with count 5: p = -2 gives 3, and p = -9 gives -4, which the clamp turns into 0.
    if (p < 0) p = p < std::numeric_limits<int64_t>::min() + c ? 0 : p + c;
    return std::clamp<int64_t>(p, 0, c);
  }
};

using ArrayHandler = APMPRuntimeValue (*)(ArrayCall& c);

// Picks which of the five callback methods iterate<> builds; the branches are chosen at compile
// time with if constexpr.
enum class Iteration { kEvery, kFilter, kForEach, kMap, kSome };

// every, filter, forEach, map, some: the callback with (element, index, array) for each element
// present when the call began.
template <Iteration kKind>
APMPRuntimeValue iterate(ArrayCall& c) {
  if (!APMPCheckArgumentCount(c.a, 1, c.error)) return {};
  APMPFunctionValue* f = c.a[0].asFunction();
  if (!f) {
    c.error.set(APMPErrorCodeArgumentType);
    return {};
  }
  // Holds a copy of the callback value across the loop while f, a raw pointer taken from it, is in
  // use.
  APMPRuntimeValue keep = c.a[0];
  // n is fixed when the call begins, so elements the callback appends are never visited. Slots
  // removed by the callback make i reach past count and are skipped.
  const size_t n = c.array->count();
  APMPRuntimeValue out;
  // Only filter and map build a result array; every and some return booleans, and forEach returns
  // the default value.
  if (kKind == Iteration::kFilter || kKind == Iteration::kMap) out = c.m.makeArray();
  for (size_t i = 0; i < n; ++i) {
    // Work is charged for each index, holes included, before the callback runs.
    if (!c.m.countWork(kAPMPElementWork, c.error)) return {};
    if (i >= c.array->count() || c.array->slot(i).isHole()) continue;
    APMPRuntimeValue element = c.array->slot(i);
    APMPRuntimeValue r = f->invokeWithArguments({element, APMPRuntimeValue::number(static_cast<double>(i)), c.receiver},
                                                c.scope, c.error);
    if (c.error) return {};
    if constexpr (kKind == Iteration::kMap) {
      // map writes each result at its source index, so holes stay holes. Example: [a, hole, c]
      // gives a result with slots 0 and 2 set and slot 1 a hole. A trailing hole leaves the result
      // shorter, since nothing is written there.
      if (!out.asArray()->setValueForProperty(r, APMPRuntimeValue::number(static_cast<double>(i)), c.m, c.error)) {
        return {};
      }
    } else if constexpr (kKind != Iteration::kForEach) {
      // The callback's result is converted to a boolean; a failed conversion ends the call.
      bool b = APMPBooleanValueOrError(r, c.error);
      if (c.error) return {};
      if (kKind == Iteration::kEvery && !b) return APMPRuntimeValue::boolean(false);
      if (kKind == Iteration::kSome && b) return APMPRuntimeValue::boolean(true);
      // filter keeps the original element, not the callback's result.
      if (kKind == Iteration::kFilter && b && !out.asArray()->appendElements({element}, c.error)) return {};
    }
  }
  // every on an array with no present elements is true, and some is false.
  if (kKind == Iteration::kEvery) return APMPRuntimeValue::boolean(true);
  if (kKind == Iteration::kSome) return APMPRuntimeValue::boolean(false);
  return out;
}

// reduce and reduceRight.
template <bool kRight>
APMPRuntimeValue reduce(ArrayCall& c) {
  // Only one or two arguments are accepted: the callback and an optional initial accumulator.
  if (c.a.empty() || c.a.size() > 2) {
    c.error.set(APMPErrorCodeArgumentCount);
    return {};
  }
  APMPFunctionValue* f = c.a[0].asFunction();
  if (!f || (c.a.size() > 1 && c.a[1].isControl())) {
    c.error.set(APMPErrorCodeArgumentType);
    return {};
  }
  APMPRuntimeValue keep = c.a[0];
  const int64_t n = c.count();
  int64_t i = kRight ? n - 1 : 0;
  const int64_t step = kRight ? -1 : 1;
  auto present = [&](int64_t k) {
    return k < static_cast<int64_t>(c.array->count()) && !c.array->slot(static_cast<size_t>(k)).isHole();
  };
  APMPRuntimeValue accumulator;
  // With an initial value, the walk starts at the first index (or the last, for reduceRight).
  // Otherwise the first present element becomes the accumulator and the walk starts just after it.
  if (c.a.size() > 1) {
    accumulator = c.a[1];
  } else {
    // Leading holes are skipped, and each one costs element work.
    while (i >= 0 && i < n && !present(i)) {
      if (!c.m.countWork(kAPMPElementWork, c.error)) return {};
      i += step;
    }
    // No present element and no initial value is an error. Example: [hole, hole].reduce(f) fails
    // here.
    if (i < 0 || i >= n) {
      c.error.set(APMPErrorCodeReduceOfEmptyArray);
      return {};
    }
    accumulator = c.array->slot(static_cast<size_t>(i));
    i += step;
  }
  // The callback receives (accumulator, element, index, array). reduceRight walks from n - 1 down
  // to 0.
  for (; i >= 0 && i < n; i += step) {
    if (!c.m.countWork(kAPMPElementWork, c.error)) return {};
    // present() compares against the live count, because the callback may shrink the array
    // mid-walk.
    if (!present(i)) continue;
    APMPRuntimeValue element = c.array->slot(static_cast<size_t>(i));
    accumulator = f->invokeWithArguments(
        {accumulator, element, APMPRuntimeValue::number(static_cast<double>(i)), c.receiver}, c.scope, c.error);
    if (c.error) return {};
  }
  return accumulator;
}

APMPRuntimeValue concat(ArrayCall& c) {
  // The size of the result, checked and paid for before anything is copied.
  uint64_t total = c.array->count();
  for (const APMPRuntimeValue& v : c.a) {
    if (v.isControl()) {
      c.error.set(APMPErrorCodeArgumentType);
      return {};
    }
    total += v.isArray() ? v.asArray()->count() : 1;
  }
  if (total > kAPMPMaxArrayLength) {
    c.error.set(APMPErrorCodeInvalidArrayLength);
    return {};
  }
  // The whole copy is charged at once, before the result array exists.
  if (!c.m.countWork(static_cast<int64_t>(total) * kAPMPElementWork, c.error)) return {};
  APMPRuntimeValue out = c.m.makeArray();
  out.asArray()->reserveSlots(static_cast<size_t>(total));
  // The receiver is copied first, then each argument in order; APMPArrayValue::concat spreads
  // array arguments one level deep.
  if (!out.asArray()->concat(c.receiver, c.error)) return {};
  for (const APMPRuntimeValue& v : c.a) {
    if (!out.asArray()->concat(v, c.error)) return {};
  }
  return out;
}

APMPRuntimeValue hasOwnProperty(ArrayCall& c) {
  if (!APMPCheckArgumentCount(c.a, 1, c.error)) return {};
  APMPRuntimeValue key = APMPToStringValue(c.a[0], c.m, c.error);
  if (c.error) return {};
  // "length" is always reported as an own property.
  if (APMPTextOf(key) == u"length") return APMPRuntimeValue::boolean(true);
  // hasProperty receives the original argument, not the converted string key.
  bool has = c.array->hasProperty(c.a[0], c.m, c.error);
  if (c.error) return {};
  return APMPRuntimeValue::boolean(has);
}

APMPRuntimeValue indexOf(ArrayCall& c) {
  if (!APMPCheckMaximumArgumentCount(c.a, 2, c.error)) return {};
  const int64_t n = c.count();
  // Example with count 5: fromIndex 7 returns -1 at once, -2 starts the search at 3, and -9 starts
  // it at 0.
  int64_t f = c.a.size() > 1 ? c.integer(c.a[1]) : 0;
  if (c.error) return {};
  if (f >= n) return APMPRuntimeValue::number(-1);
  if (f < 0) f = std::max<int64_t>(n + f, 0);
  int64_t r = c.array->indexOfValue(c.argument(0), f, c.m, c.error);
  if (c.error) return {};
  return APMPRuntimeValue::number(static_cast<double>(r));
}

APMPRuntimeValue lastIndexOf(ArrayCall& c) {
  if (!APMPCheckMaximumArgumentCount(c.a, 2, c.error)) return {};
  const int64_t n = c.count();
  int64_t f = n - 1;
  if (c.a.size() > 1) {
    double d = APMPDoubleValueOrError(c.a[1], c.m, c.error);
    if (c.error) return {};
    // A NaN fromIndex keeps the default start at the last index instead of going through the
    // integer conversion.
    if (!std::isnan(d)) f = APMPToInt64Saturating(APMPToInteger(d));
  }
  // Negative values count back from the end, with the same overflow guard as position(). Example
  // with n = 5: -2 gives 3, and -6 gives -1, so the result is -1.
  if (f < 0) f = f < std::numeric_limits<int64_t>::min() + n ? -1 : f + n;
  if (f < 0) return APMPRuntimeValue::number(-1);
  // A start past the end is pulled back to the last index.
  f = std::min(f, n - 1);
  int64_t r = c.array->lastIndexOfValue(c.argument(0), f, c.m, c.error);
  if (c.error) return {};
  return APMPRuntimeValue::number(static_cast<double>(r));
}

// Shared by join and toString. The final string is created through the object manager, which can
// fail and set `error`.
APMPRuntimeValue joinWith(ArrayCall& c, std::u16string_view separator) {
  std::u16string out = c.array->stringValueWithSeparator(separator, c.m, c.error);
  if (c.error) return {};
  return c.m.makeString(std::move(out), c.error);
}

APMPRuntimeValue join(ArrayCall& c) {
  if (!APMPCheckMaximumArgumentCount(c.a, 1, c.error)) return {};
  if (c.a.empty()) return joinWith(c, u",");
  if (c.a[0].isNullOrUndefined()) return joinWith(c, u"");
  APMPRuntimeValue separator = APMPToStringValue(c.a[0], c.m, c.error);
  if (c.error) return {};
  return joinWith(c, APMPTextOf(separator));
}

APMPRuntimeValue toString(ArrayCall& c) {
  if (!APMPCheckArgumentCount(c.a, 0, c.error)) return {};
  return joinWith(c, u",");
}

APMPRuntimeValue pop(ArrayCall& c) {
  if (!APMPCheckArgumentCount(c.a, 0, c.error)) return {};
  return c.array->removeLastElement();
}

APMPRuntimeValue shift(ArrayCall& c) {
  if (!APMPCheckArgumentCount(c.a, 0, c.error)) return {};
  // Removing the front moves every remaining slot, so the whole count is charged.
  if (!c.m.countWork(c.count() * kAPMPElementWork, c.error)) return {};
  return c.array->removeFirstElement();
}

APMPRuntimeValue push(ArrayCall& c) {
  // push accepts any number of arguments and returns the new length.
  if (!c.m.countWork(static_cast<int64_t>(c.a.size()) * kAPMPElementWork, c.error)) return {};
  if (!c.array->appendElements(c.a, c.error)) return {};
  return APMPRuntimeValue::number(static_cast<double>(c.array->count()));
}

APMPRuntimeValue unshift(ArrayCall& c) {
  // Every existing slot moves to make room, so existing and new elements are charged together.
  if (!c.m.countWork((c.count() + static_cast<int64_t>(c.a.size())) * kAPMPElementWork, c.error)) return {};
  if (!c.array->prependElements(c.a, c.error)) return {};
  return APMPRuntimeValue::number(static_cast<double>(c.array->count()));
}

APMPRuntimeValue reverse(ArrayCall& c) {
  if (!APMPCheckArgumentCount(c.a, 0, c.error)) return {};
  if (!c.m.countWork(c.count() * kAPMPElementWork, c.error)) return {};
  // Works in place and returns the receiver itself.
  c.array->reverse();
  return c.receiver;
}

APMPRuntimeValue slice(ArrayCall& c) {
  if (!APMPCheckMaximumArgumentCount(c.a, 2, c.error)) return {};
  int64_t start = c.a.size() > 0 ? c.integer(c.a[0]) : 0;
  if (c.error) return {};
  int64_t end = c.a.size() > 1 ? c.integer(c.a[1]) : c.count();
  if (c.error) return {};
  start = c.position(start);
  // end is never placed before start, so an inverted range yields an empty array. Example with
  // count 5: slice(3, 1) gives start 3 and end 3.
  end = std::max(c.position(end), start);
  if (!c.m.countWork((end - start) * kAPMPElementWork, c.error)) return {};
  // Slots are copied as stored, holes included.
  APMPRuntimeValueList slots(c.array->elements().begin() + start, c.array->elements().begin() + end);
  return c.m.makeArray(std::move(slots), c.error);
}

APMPRuntimeValue sort(ArrayCall& c) {
  if (!APMPCheckMaximumArgumentCount(c.a, 1, c.error)) return {};
  // With fewer than two elements the receiver comes back without the argument being inspected.
  if (c.count() < 2) return c.receiver;
  APMPFunctionValue* compare = nullptr;
  if (!c.a.empty()) {
    compare = c.a[0].asFunction();
    if (!compare) {
      c.error.set(APMPErrorCodeArgumentType);
      return c.receiver;
    }
  }
  APMPRuntimeValue keep = c.argument(0);
  c.array->sortUsingFunctionValue(compare, c.scope, c.error);
  if (c.error) return {};
  return c.receiver;
}

APMPRuntimeValue splice(ArrayCall& c) {
  // With no arguments nothing is removed, and a new empty array is returned.
  if (c.a.empty()) return c.m.makeArray();
  int64_t start = c.integer(c.a[0]);
  if (c.error) return {};
  start = c.position(start);
  // Without a delete count, everything from start to the end is removed. Example with count 5:
  // splice(-2) gives start 3 and count 2.
  int64_t count = c.count() - start;
  if (c.a.size() > 1) {
    count = c.integer(c.a[1]);
    if (c.error) return {};
    count = std::clamp<int64_t>(count, 0, c.count() - start);
  }
  // Arguments after the second are the items inserted at start.
  APMPRuntimeValueList items(c.a.size() > 2 ? c.a.begin() + 2 : c.a.end(), c.a.end());
  if (!c.m.countWork((c.count() + static_cast<int64_t>(items.size())) * kAPMPElementWork, c.error)) return {};
  APMPRuntimeValueList removed = c.array->spliceFrom(start, count, items, c.error);
  if (c.error) return {};
  return c.m.makeArray(std::move(removed), c.error);
}

const std::unordered_map<std::u16string_view, ArrayHandler>& arrayMethods() {
  // The table is built on first use and never freed, so the reference returned stays valid for the
  // rest of the program.
  static const auto* table = new std::unordered_map<std::u16string_view, ArrayHandler>{
      {u"concat", concat},
      {u"every", iterate<Iteration::kEvery>},
      {u"filter", iterate<Iteration::kFilter>},
      {u"forEach", iterate<Iteration::kForEach>},
      {u"hasOwnProperty", hasOwnProperty},
      {u"indexOf", indexOf},
      {u"join", join},
      {u"lastIndexOf", lastIndexOf},
      {u"map", iterate<Iteration::kMap>},
      {u"pop", pop},
      {u"push", push},
      {u"reduce", reduce<false>},
      {u"reduceRight", reduce<true>},
      {u"reverse", reverse},
      {u"shift", shift},
      {u"slice", slice},
      {u"some", iterate<Iteration::kSome>},
      {u"sort", sort},
      {u"splice", splice},
      {u"toString", toString},
      {u"unshift", unshift},
  };
  return *table;
}

}  // namespace

// The name is looked up before the arguments are evaluated, so an unknown method evaluates none of
// them. scope must be non-null, because its object manager is dereferenced.
APMPRuntimeValue APMPArrayMethod(std::u16string_view name, const APMPRuntimeValue& receiver,
                                 const APMPRuntimeValueList& arguments, APMPScope* scope, APMPError& error) {
  auto it = arrayMethods().find(name);
  if (it == arrayMethods().end()) {
    error.set(APMPErrorCodeUnknownMethod);
    return {};
  }
  APMPRuntimeValueList values = APMPEvaluateArguments(arguments, scope, error);
  if (error) return {};
  APMPRuntimeValue keep = receiver;
  // The receiver reference in ArrayCall binds to `keep`, a local that lives until the handler
  // returns.
  ArrayCall call{keep, keep.asArray(), values, scope, *scope->objectManager(), error};
  return it->second(call);
}
