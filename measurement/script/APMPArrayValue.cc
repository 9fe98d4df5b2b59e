/*
 * Implements the script engine's array object: a vector of slots in which a hole marks an absent
 * element, with named properties kept in properties_. Every change in slot count is reported to
 * the heap budget through accountSlots, which charges only the difference since its last report.
 * Property access is routed by numeric index, by the "length" key, or by name. Joins, searches and
 * sorts charge work to the object manager as they go and report failures through the shared
 * APMPError. Sorting merge-sorts positions over a copy of the slots and writes the result back at
 * the end.
 */
#include "measurement/script/APMPArrayValue.h"

#include <algorithm>
#include <cmath>

#include "measurement/script/APMPError.h"
#include "measurement/script/APMPFunctionValue.h"
#include "measurement/script/APMPHeapObject.h"
#include "measurement/script/APMPObjectManager.h"
#include "measurement/script/APMPObjectValue.h"
#include "measurement/script/APMPRuntimeLimits.h"
#include "measurement/script/APMPRuntimeValue.h"
#include "measurement/script/APMPScope.h"
#include "measurement/script/APMPStringValue.h"

namespace {

// Rough bytes held per array slot, for the heap budget.
constexpr int64_t kSlotBytes = sizeof(APMPRuntimeValue);

}  // namespace

APMPArrayValue::~APMPArrayValue() = default;

// Charges or refunds only the change since the last call. Example: 4 slots accounted and now 10
// charges 6 * kSlotBytes; shrinking later to 3 refunds 7 * kSlotBytes. Every change to
// elements_.size() must be followed by this call, or the budget drifts.
void APMPArrayValue::accountSlots() {
  size_t now = elements_.size();
  account((static_cast<int64_t>(now) - static_cast<int64_t>(accountedSlots_)) * kSlotBytes);
  accountedSlots_ = now;
}

// The length limit is checked before the move, so on failure the old elements stay in place.
bool APMPArrayValue::setElements(APMPRuntimeValueList elements, APMPError& error) {
  if (elements.size() > kAPMPMaxArrayLength) {
    error.set(APMPErrorCodeInvalidArrayLength);
    return false;
  }
  elements_ = std::move(elements);
  accountSlots();
  return true;
}

// Returns a copy in which holes become default values, so callers never see a hole.
APMPRuntimeValueList APMPArrayValue::allElements() const {
  APMPRuntimeValueList out(elements_);
  for (APMPRuntimeValue& v : out) {
    if (v.isHole()) v = APMPRuntimeValue();
  }
  return out;
}

namespace {

// Caps how many joins may nest on one thread.
constexpr int kMaxJoinDepth = 256;
// The arrays this thread is joining right now, innermost last.
thread_local std::vector<const APMPArrayValue*> tJoining;

}  // namespace

std::u16string APMPArrayValue::stringValueWithSeparator(std::u16string_view separator, APMPObjectManager& m,
                                                        APMPError& error) const {
  // An empty array joins to an empty string without touching the stack or the budget.
  if (elements_.empty()) return u"";
  // An array met again while it is being joined contributes nothing (as the language does).
  if (std::find(tJoining.begin(), tJoining.end(), this) != tJoining.end()) return u"";
  if (tJoining.size() >= static_cast<size_t>(kMaxJoinDepth)) {
    error.set(APMPErrorCodeInstructionLimit);
    return u"";
  }
  tJoining.push_back(this);
  // Pops this array on every return path, error returns included.
  struct Pop {
    ~Pop() { tJoining.pop_back(); }
  } pop;
  std::u16string out;
  for (size_t i = 0; i < elements_.size(); ++i) {
    // Each slot costs element work plus the separator length, holes included.
    if (!m.countWork(kAPMPElementWork + static_cast<int64_t>(separator.size()), error)) return u"";
    if (i > 0) out.append(separator);
    const APMPRuntimeValue& v = elements_[i];
    // Holes, null and undefined add no text, but their separators still appear. Example: [1, null,
    // 3] with "," gives "1,,3".
    if (!v.isHole() && !v.isNullOrUndefined()) {
      APMPRuntimeValue text = APMPToStringValue(v, m, error);
      if (error) return u"";
      std::u16string_view t = APMPTextOf(text);
      // Checked before appending, so the string never grows past kAPMPMaxStringLength.
      if (out.size() + t.size() > kAPMPMaxStringLength) {
        error.set(APMPErrorCodeInstructionLimit);
        return u"";
      }
      if (!m.countWork(static_cast<int64_t>(t.size()), error)) return u"";
      out += t;
    }
    // Separators can also push the length past the limit, so the length is checked again after
    // every slot.
    if (out.size() > kAPMPMaxStringLength) {
      error.set(APMPErrorCodeInstructionLimit);
      return u"";
    }
  }
  return out;
}

// Shrinking drops the slots past the new length; growing pads with holes. Example: length 2 on
// [a,b,c,d] leaves [a,b], and length 4 on [a,b] gives [a,b,hole,hole].
bool APMPArrayValue::setLength(uint64_t length, APMPError& error) {
  if (length > kAPMPMaxArrayLength) {
    error.set(APMPErrorCodeInvalidArrayLength);
    return false;
  }
  if (length < elements_.size()) {
    APMPRuntimeValueList removed(std::make_move_iterator(elements_.begin() + static_cast<ptrdiff_t>(length)),
                                 std::make_move_iterator(elements_.end()));
    elements_.resize(length);
  } else {
    elements_.resize(length, APMPRuntimeValue::hole());
  }
  accountSlots();
  return true;
}

namespace {

// Only a string value matches, so a numeric key never counts as "length".
bool isLengthKey(const APMPRuntimeValue& property) {
  return property.isString() && property.asString()->text() == u"length";
}

// The slot a number key names: a finite, non-negative integer.
bool numberIndex(const APMPRuntimeValue& property, double* index) {
  double d = property.numberPayload();
  // NaN, infinities, negatives and fractions are rejected; negative zero passes as index 0.
  if (!(d >= 0 && d == std::floor(d) && std::isfinite(d))) return false;
  *index = d;
  return true;
}

}  // namespace

bool APMPArrayValue::setValueForProperty(APMPRuntimeValue value, const APMPRuntimeValue& property,
                                         APMPObjectManager& m, APMPError& error) {
  // The key is converted first, so a conversion error surfaces before anything changes.
  APMPRuntimeValue key = APMPToStringValue(property, m, error);
  if (error) return false;
  // Assigning "length" requires a value that is an array index and no larger than the maximum
  // length, then resizes through setLength.
  if (isLengthKey(property)) {
    if (!APMPIsArrayIndex(value, m, error)) {
      error.set(APMPErrorCodeInvalidArrayLength);
      return false;
    }
    double d = APMPDoubleValueOrError(value, m, error);
    if (d > static_cast<double>(kAPMPMaxArrayLength)) {
      error.set(APMPErrorCodeInvalidArrayLength);
      return false;
    }
    return setLength(static_cast<uint64_t>(d), error);
  }
  if (APMPIsArrayIndex(property, m, error)) {
    double d = APMPDoubleValueOrError(property, m, error);
    // Indices at or above the maximum length are refused, so the resize to i + 1 stays within the
    // limit.
    if (d >= static_cast<double>(kAPMPMaxArrayLength)) {
      error.set(APMPErrorCodeInvalidArrayLength);
      return false;
    }
    size_t i = static_cast<size_t>(d);
    // Writing past the end fills the gap with holes. Example: setting index 3 on [a] gives [a,
    // hole, hole, value].
    if (i >= elements_.size()) {
      elements_.resize(i + 1, APMPRuntimeValue::hole());
      accountSlots();
    }
    elements_[i] = std::move(value);
    return true;
  }
  // APMPIsArrayIndex may have set an error itself, which must stop the key from being used as a
  // name.
  if (error) return false;
  std::u16string_view name = APMPTextOf(key);
  // A named property costs its name length in work.
  if (!m.countWork(static_cast<int64_t>(name.size()), error)) return false;
  setProperty(std::move(value), name);
  return true;
}

APMPRuntimeValue APMPArrayValue::valueForProperty(const APMPRuntimeValue& property, APMPObjectManager& m,
                                                  APMPError& error) const {
  double d;
  // A fast path for number keys that skips string conversion; an out-of-range index or a hole
  // reads as a default value. Negative and fractional numbers fall through to the string path.
  if (property.isNumber() && numberIndex(property, &d)) {
    if (d < static_cast<double>(elements_.size())) {
      const APMPRuntimeValue& v = elements_[static_cast<size_t>(d)];
      return v.isHole() ? APMPRuntimeValue() : v;
    }
    return APMPRuntimeValue();
  }
  APMPRuntimeValue key = APMPToStringValue(property, m, error);
  if (error) return APMPRuntimeValue();
  if (isLengthKey(property)) return APMPRuntimeValue::number(static_cast<double>(elements_.size()));
  if (APMPIsArrayIndex(property, m, error)) {
    d = APMPDoubleValueOrError(property, m, error);
    if (d < static_cast<double>(elements_.size())) {
      const APMPRuntimeValue& v = elements_[static_cast<size_t>(d)];
      return v.isHole() ? APMPRuntimeValue() : v;
    }
    return APMPRuntimeValue();
  }
  if (error) return APMPRuntimeValue();
  std::u16string_view name = APMPTextOf(key);
  if (!m.countWork(static_cast<int64_t>(name.size()), error)) return APMPRuntimeValue();
  return properties_.valueForName(name);
}

// Deleting an index turns its slot into a hole and leaves the length unchanged; an index past the
// end is ignored.
void APMPArrayValue::removeValueForProperty(const APMPRuntimeValue& property, APMPObjectManager& m,
                                            APMPError& error) {
  APMPRuntimeValue key = APMPToStringValue(property, m, error);
  if (error) return;
  if (APMPIsArrayIndex(property, m, error)) {
    double d = APMPDoubleValueOrError(property, m, error);
    if (d < static_cast<double>(elements_.size())) elements_[static_cast<size_t>(d)] = APMPRuntimeValue::hole();
    return;
  }
  if (error) return;
  std::u16string_view name = APMPTextOf(key);
  if (!m.countWork(static_cast<int64_t>(name.size()), error)) return;
  properties_.removeValueForName(name);
}

bool APMPArrayValue::hasProperty(const APMPRuntimeValue& property, APMPObjectManager& m, APMPError& error) const {
  if (APMPIsArrayIndex(property, m, error)) {
    double d = APMPDoubleValueOrError(property, m, error);
    // An index exists only when it is inside the vector and its slot is not a hole.
    return d < static_cast<double>(elements_.size()) && !elements_[static_cast<size_t>(d)].isHole();
  }
  if (error) return false;
  APMPRuntimeValue key = APMPToStringValue(property, m, error);
  if (error) return false;
  std::u16string_view name = APMPTextOf(key);
  if (!m.countWork(static_cast<int64_t>(name.size()), error)) return false;
  return properties_.hasName(name);
}

// Named properties come first, then the indices of non-hole slots in ascending order.
std::vector<std::u16string> APMPArrayValue::allPropertyNames() const {
  std::vector<std::u16string> names = properties_.allNames();
  for (size_t i = 0; i < elements_.size(); ++i) {
    if (!elements_[i].isHole()) names.push_back(APMPNumberToString(static_cast<double>(i)));
  }
  return names;
}

// Example: [a,b,c,d,e] with start 1, deleteCount 2 and values [x] returns [b,c] and leaves
// [a,x,d,e].
APMPRuntimeValueList APMPArrayValue::spliceFrom(int64_t start, int64_t deleteCount, const APMPRuntimeValueList& values,
                                                APMPError& error) {
  int64_t count = static_cast<int64_t>(elements_.size());
  start = std::clamp<int64_t>(start, 0, count);
  deleteCount = std::clamp<int64_t>(deleteCount, 0, count - start);
  // After the clamps, count - deleteCount cannot be negative, and the limit is checked before
  // anything changes.
  if (static_cast<uint64_t>(count - deleteCount) + values.size() > kAPMPMaxArrayLength) {
    error.set(APMPErrorCodeInvalidArrayLength);
    return {};
  }
  auto first = elements_.begin() + start;
  APMPRuntimeValueList removed(first, first + deleteCount);
  elements_.erase(first, first + deleteCount);
  elements_.insert(elements_.begin() + start, values.begin(), values.end());
  accountSlots();
  return removed;
}

bool APMPArrayValue::concat(const APMPRuntimeValue& value, APMPError& error) {
  if (value.isControl()) {
    error.set(APMPErrorCodeArgumentType);
    return false;
  }
  // An array argument is spread one level; any other value is appended as a single element.
  if (const APMPArrayValue* other = value.asArray()) {
    if (elements_.size() + other->elements_.size() > kAPMPMaxArrayLength) {
      error.set(APMPErrorCodeInvalidArrayLength);
      return false;
    }
    // std::vector::insert may not take its source range from the vector being grown, so
    // self-concat copies first.
    if (other == this) {
      APMPRuntimeValueList copy(other->elements_);  // appended to itself: read from a copy
      elements_.insert(elements_.end(), copy.begin(), copy.end());
    } else {
      elements_.insert(elements_.end(), other->elements_.begin(), other->elements_.end());
    }
  } else {
    if (elements_.size() + 1 > kAPMPMaxArrayLength) {
      error.set(APMPErrorCodeInvalidArrayLength);
      return false;
    }
    elements_.push_back(value);
  }
  accountSlots();
  return true;
}

// The size is unchanged, so no accounting is needed.
void APMPArrayValue::reverse() { std::reverse(elements_.begin(), elements_.end()); }

// Erasing at the front moves every later slot. A removed hole comes back as a default value.
APMPRuntimeValue APMPArrayValue::removeFirstElement() {
  if (elements_.empty()) return APMPRuntimeValue();
  APMPRuntimeValue v = std::move(elements_.front());
  elements_.erase(elements_.begin());
  accountSlots();
  return v.isHole() ? APMPRuntimeValue() : v;
}

APMPRuntimeValue APMPArrayValue::removeLastElement() {
  if (elements_.empty()) return APMPRuntimeValue();
  APMPRuntimeValue v = std::move(elements_.back());
  elements_.pop_back();
  accountSlots();
  return v.isHole() ? APMPRuntimeValue() : v;
}

bool APMPArrayValue::appendElements(const APMPRuntimeValueList& values, APMPError& error) {
  if (elements_.size() + values.size() > kAPMPMaxArrayLength) {
    error.set(APMPErrorCodeInvalidArrayLength);
    return false;
  }
  elements_.insert(elements_.end(), values.begin(), values.end());
  accountSlots();
  return true;
}

bool APMPArrayValue::prependElements(const APMPRuntimeValueList& values, APMPError& error) {
  if (elements_.size() + values.size() > kAPMPMaxArrayLength) {
    error.set(APMPErrorCodeInvalidArrayLength);
    return false;
  }
  elements_.insert(elements_.begin(), values.begin(), values.end());
  accountSlots();
  return true;
}

// Uses strict equality; a negative fromIndex starts the search at 0.
int64_t APMPArrayValue::indexOfValue(const APMPRuntimeValue& value, int64_t fromIndex, APMPObjectManager& m,
                                     APMPError& error) const {
  for (int64_t i = std::max<int64_t>(fromIndex, 0); i < static_cast<int64_t>(elements_.size()); ++i) {
    if (!m.countWork(kAPMPElementWork, error)) return -1;
    bool equal = APMPStrictEquals(elements_[static_cast<size_t>(i)], value, m, error);
    if (error) return -1;
    if (equal) return i;
  }
  return -1;
}

int64_t APMPArrayValue::lastIndexOfValue(const APMPRuntimeValue& value, int64_t fromIndex, APMPObjectManager& m,
                                         APMPError& error) const {
  // A fromIndex past the end is pulled back to the last slot; a negative one runs no iterations
  // and returns -1.
  int64_t last = std::min<int64_t>(fromIndex, static_cast<int64_t>(elements_.size()) - 1);
  for (int64_t i = last; i >= 0; --i) {
    if (!m.countWork(kAPMPElementWork, error)) return -1;
    bool equal = APMPStrictEquals(elements_[static_cast<size_t>(i)], value, m, error);
    if (error) return -1;
    if (equal) return i;
  }
  return -1;
}

void APMPArrayValue::markChildren(std::vector<APMPHeapObject*>& worklist) {
  APMPObjectValue::markChildren(worklist);
  // Every slot is pushed for marking after the base object's children.
  for (const APMPRuntimeValue& v : elements_) APMPPushForMarking(v, worklist);
}

void APMPArrayValue::clearContents() {
  APMPObjectValue::clearContents();
  // Swapping into a local empties elements_ before accountSlots refunds it; the old values are
  // destroyed when the function returns.
  APMPRuntimeValueList old;
  old.swap(elements_);
  accountSlots();
}

// Sorting: a stable merge sort of the slots' positions, so a comparator that answers
// inconsistently can never drive the sort out of bounds; the sorted slots replace the elements at
// the end. Without a comparator each slot's string conversion is made once, when first compared,
// and every comparison spends an element's work plus the length it compares; a sort whose budget
// ends stops after the pass under way.
void APMPArrayValue::sortUsingFunctionValue(APMPFunctionValue* compare, APMPScope* scope, APMPError& error) {
  APMPObjectManager& m = *scope->objectManager();
  // The copy of the slots and the order, paid for before they are made.
  if (!m.countWork(2 * static_cast<int64_t>(elements_.size()) * kAPMPElementWork, error)) return;
  // The sort reads a const copy, so a comparator that changes the array cannot disturb the merge.
  // Those changes are replaced by the sorted result at the end.
  const APMPRuntimeValueList items = elements_;
  // Errors from comparisons land here. Once one is set, cmp answers 0 for the rest of the sort,
  // and the error is copied into `error` at the end.
  APMPError recorded;
  // Sized only when there is no comparator, which is the only case in which textOf runs.
  std::vector<APMPRuntimeValue> texts(compare ? 0 : items.size());
  auto textOf = [&](size_t i) -> std::u16string_view {
    if (!texts[i].isString()) texts[i] = APMPToStringValue(items[i], m, recorded);
    return APMPTextOf(texts[i]);
  };
  // Negative: slot i first; positive: slot j first; 0: the same.
  auto cmp = [&](size_t i, size_t j) -> int {
    if (recorded) return 0;
    if (!m.countWork(kAPMPElementWork, recorded)) return 0;
    const APMPRuntimeValue& x = items[i];
    const APMPRuntimeValue& y = items[j];
    // Holes sort last and undefined just before them. Example without a comparator: [undefined,
    // hole, 2, 1] becomes [1, 2, undefined, hole].
    if (x.isHole() || y.isHole()) return x.isHole() == y.isHole() ? 0 : (x.isHole() ? 1 : -1);
    if (x.isUndefined() || y.isUndefined()) return x.isUndefined() == y.isUndefined() ? 0 : (x.isUndefined() ? 1 : -1);
    if (compare) {
      APMPRuntimeValue r = compare->invokeWithArguments({x, y}, scope, recorded);
      if (recorded) return 0;
      double d = APMPDoubleValueOrError(r, m, recorded);
      if (recorded || std::isnan(d)) return 0;
      // Only the sign of the comparator's result is used; NaN counts as equal.
      return d < 0 ? -1 : (d > 0 ? 1 : 0);
    }
    std::u16string_view sx = textOf(i);
    if (recorded) return 0;
    std::u16string_view sy = textOf(j);
    if (recorded) return 0;
    // Two slots whose converted strings are the same object compare equal without a character
    // comparison.
    if (texts[i].isSame(texts[j])) return 0;
    return APMPCompareStrings(sx, sy, m, recorded);
  };
  std::vector<size_t> order(items.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::vector<size_t> buffer(order.size());
  // Bottom-up passes over runs of width 1, 2, 4 and so on. Example: 5 slots take three passes, at
  // widths 1, 2 and 4.
  for (size_t width = 1; width < order.size() && !recorded; width *= 2) {
    for (size_t lo = 0; lo < order.size(); lo += 2 * width) {
      size_t mid = std::min(lo + width, order.size());
      size_t hi = std::min(lo + 2 * width, order.size());
      // A slot from the right run is taken only when it compares strictly first, so equal slots
      // keep their order. Indices stay in range whatever cmp answers.
      size_t i = lo, j = mid, k = lo;
      while (i < mid && j < hi) buffer[k++] = cmp(order[j], order[i]) < 0 ? order[j++] : order[i++];
      while (i < mid) buffer[k++] = order[i++];
      while (j < hi) buffer[k++] = order[j++];
    }
    // The merged order becomes the input of the next pass.
    order.swap(buffer);
  }
  // When swept_ is set, elements_ is left as it was and the result is discarded.
  if (!swept_) {
    APMPRuntimeValueList sorted;
    sorted.reserve(order.size());
    for (size_t i : order) sorted.push_back(items[i]);
    elements_ = std::move(sorted);
    accountSlots();
  }
  // The recorded error is passed on with its domain, code and message.
  if (recorded) error.set(recorded.domain.c_str(), recorded.code, recorded.message);
}
