#include "measurement/script/APMPArrayValue.h"

#include <algorithm>
#include <cmath>

#include "measurement/script/APMPError.h"
#include "measurement/script/APMPHeapObject.h"
#include "measurement/script/APMPObjectManager.h"
#include "measurement/script/APMPObjectValue.h"
#include "measurement/script/APMPRuntimeLimits.h"
#include "measurement/script/APMPRuntimeValue.h"
#include "measurement/script/APMPStringValue.h"

namespace {

// Rough bytes held per array slot, for the heap budget.
constexpr int64_t kSlotBytes = sizeof(APMPRuntimeValue);

}  // namespace

APMPArrayValue::~APMPArrayValue() = default;

void APMPArrayValue::accountSlots() {
  size_t now = elements_.size();
  account((static_cast<int64_t>(now) - static_cast<int64_t>(accountedSlots_)) * kSlotBytes);
  accountedSlots_ = now;
}

bool APMPArrayValue::setElements(APMPRuntimeValueList elements, APMPError& error) {
  if (elements.size() > kAPMPMaxArrayLength) {
    error.set(APMPErrorCodeInvalidArrayLength);
    return false;
  }
  elements_ = std::move(elements);
  accountSlots();
  return true;
}

APMPRuntimeValueList APMPArrayValue::allElements() const {
  APMPRuntimeValueList out(elements_);
  for (APMPRuntimeValue& v : out) {
    if (v.isHole()) v = APMPRuntimeValue();
  }
  return out;
}

namespace {

constexpr int kMaxJoinDepth = 256;
thread_local std::vector<const APMPArrayValue*> tJoining;

}  // namespace

std::u16string APMPArrayValue::stringValueWithSeparator(std::u16string_view separator, APMPError& error) const {
  if (elements_.empty()) return u"";
  // An array met again while it is being joined contributes nothing (as the language does).
  if (std::find(tJoining.begin(), tJoining.end(), this) != tJoining.end()) return u"";
  if (tJoining.size() >= static_cast<size_t>(kMaxJoinDepth)) {
    error.set(APMPErrorCodeInstructionLimit);
    return u"";
  }
  tJoining.push_back(this);
  struct Pop {
    ~Pop() { tJoining.pop_back(); }
  } pop;
  APMPObjectManager* m = manager();
  std::u16string out;
  for (size_t i = 0; i < elements_.size(); ++i) {
    if (i > 0) out.append(separator);
    const APMPRuntimeValue& v = elements_[i];
    if (!v.isHole() && !v.isNullOrUndefined()) {
      out += APMPStringValueOrError(v, error);
      if (error) return u"";
    }
    if (out.size() > kAPMPMaxStringLength) {
      error.set(APMPErrorCodeInstructionLimit);
      return u"";
    }
    if (m && !m->countWork(1, error)) return u"";
  }
  return out;
}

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

bool isLengthKey(const APMPRuntimeValue& property) {
  return property.isString() && property.asString()->text() == u"length";
}

}  // namespace

bool APMPArrayValue::setValueForProperty(APMPRuntimeValue value, const APMPRuntimeValue& property, APMPError& error) {
  std::u16string key = APMPStringValueOrError(property, error);
  if (error) return false;
  if (isLengthKey(property)) {
    if (!APMPIsArrayIndex(value, error)) {
      error.set(APMPErrorCodeInvalidArrayLength);
      return false;
    }
    double d = APMPDoubleValueOrError(value, error);
    if (d > static_cast<double>(kAPMPMaxArrayLength)) {
      error.set(APMPErrorCodeInvalidArrayLength);
      return false;
    }
    return setLength(static_cast<uint64_t>(d), error);
  }
  if (APMPIsArrayIndex(property, error)) {
    double d = APMPDoubleValueOrError(property, error);
    if (d >= static_cast<double>(kAPMPMaxArrayLength)) {
      error.set(APMPErrorCodeInvalidArrayLength);
      return false;
    }
    size_t i = static_cast<size_t>(d);
    if (i >= elements_.size()) {
      elements_.resize(i + 1, APMPRuntimeValue::hole());
      accountSlots();
    }
    elements_[i] = std::move(value);
    return true;
  }
  setProperty(std::move(value), key);
  return true;
}

APMPRuntimeValue APMPArrayValue::valueForProperty(const APMPRuntimeValue& property, APMPError& error) const {
  if (property.isNumber()) {
    double d = property.numberPayload();
    if (d >= 0 && d == std::floor(d) && std::isfinite(d)) {
      if (d < static_cast<double>(elements_.size())) {
        const APMPRuntimeValue& v = elements_[static_cast<size_t>(d)];
        return v.isHole() ? APMPRuntimeValue() : v;
      }
      return APMPRuntimeValue();
    }
  }
  std::u16string key = APMPStringValueOrError(property, error);
  if (error) return APMPRuntimeValue();
  if (isLengthKey(property)) return APMPRuntimeValue::number(static_cast<double>(elements_.size()));
  if (APMPIsArrayIndex(property, error)) {
    double d = APMPDoubleValueOrError(property, error);
    if (d < static_cast<double>(elements_.size())) {
      const APMPRuntimeValue& v = elements_[static_cast<size_t>(d)];
      return v.isHole() ? APMPRuntimeValue() : v;
    }
    return APMPRuntimeValue();
  }
  return properties_.valueForName(key);
}

void APMPArrayValue::removeValueForProperty(const APMPRuntimeValue& property, APMPError& error) {
  std::u16string key = APMPStringValueOrError(property, error);
  if (error) return;
  if (APMPIsArrayIndex(property, error)) {
    double d = APMPDoubleValueOrError(property, error);
    if (d < static_cast<double>(elements_.size())) elements_[static_cast<size_t>(d)] = APMPRuntimeValue::hole();
    return;
  }
  properties_.removeValueForName(key);
}

bool APMPArrayValue::hasProperty(const APMPRuntimeValue& property, APMPError& error) const {
  if (APMPIsArrayIndex(property, error)) {
    double d = APMPDoubleValueOrError(property, error);
    return d < static_cast<double>(elements_.size()) && !elements_[static_cast<size_t>(d)].isHole();
  }
  std::u16string key = APMPStringValueOrError(property, error);
  if (error) return false;
  return properties_.hasName(key);
}

std::vector<std::u16string> APMPArrayValue::allPropertyNames() const {
  std::vector<std::u16string> names = properties_.allNames();
  for (size_t i = 0; i < elements_.size(); ++i) {
    if (!elements_[i].isHole()) names.push_back(APMPNumberToString(static_cast<double>(i)));
  }
  return names;
}

APMPRuntimeValueList APMPArrayValue::spliceFrom(int64_t start, int64_t deleteCount, const APMPRuntimeValueList& values,
                                                APMPError& error) {
  int64_t count = static_cast<int64_t>(elements_.size());
  start = std::clamp<int64_t>(start, 0, count);
  deleteCount = std::clamp<int64_t>(deleteCount, 0, count - start);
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
  if (const APMPArrayValue* other = value.asArray()) {
    if (elements_.size() + other->elements_.size() > kAPMPMaxArrayLength) {
      error.set(APMPErrorCodeInvalidArrayLength);
      return false;
    }
    APMPRuntimeValueList copy(other->elements_);  // the array may be appended to itself
    elements_.insert(elements_.end(), copy.begin(), copy.end());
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

void APMPArrayValue::reverse() { std::reverse(elements_.begin(), elements_.end()); }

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

int64_t APMPArrayValue::indexOfValue(const APMPRuntimeValue& value, int64_t fromIndex, APMPError& error) const {
  APMPObjectManager* m = manager();
  for (int64_t i = std::max<int64_t>(fromIndex, 0); i < static_cast<int64_t>(elements_.size()); ++i) {
    if (m && !m->countWork(1, error)) return -1;
    bool equal = APMPStrictEquals(elements_[static_cast<size_t>(i)], value, error);
    if (error) return -1;
    if (equal) return i;
  }
  return -1;
}

int64_t APMPArrayValue::lastIndexOfValue(const APMPRuntimeValue& value, int64_t fromIndex, APMPError& error) const {
  APMPObjectManager* m = manager();
  int64_t last = std::min<int64_t>(fromIndex, static_cast<int64_t>(elements_.size()) - 1);
  for (int64_t i = last; i >= 0; --i) {
    if (m && !m->countWork(1, error)) return -1;
    bool equal = APMPStrictEquals(elements_[static_cast<size_t>(i)], value, error);
    if (error) return -1;
    if (equal) return i;
  }
  return -1;
}

void APMPArrayValue::markChildren(std::vector<APMPHeapObject*>& worklist) {
  APMPObjectValue::markChildren(worklist);
  for (const APMPRuntimeValue& v : elements_) APMPPushForMarking(v, worklist);
}

void APMPArrayValue::clearContents() {
  APMPObjectValue::clearContents();
  APMPRuntimeValueList old;
  old.swap(elements_);
  accountSlots();
}
