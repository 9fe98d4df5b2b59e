#include "measurement/script/APMPObjectManager.h"

#include <algorithm>
#include <cmath>
#include <random>

// ---------------------------------------------------------------------------------------------
// Property maps.

namespace {

uint64_t processHashSeed() {
  static const uint64_t seed = [] {
    std::random_device device;
    return (static_cast<uint64_t>(device()) << 32) ^ device() ^ 0x9E3779B97F4A7C15ull;
  }();
  return seed;
}

// Rough bytes held per property entry and per array slot, for the heap budget.
constexpr int64_t kEntryBytes = 64;
constexpr int64_t kSlotBytes = sizeof(APMPRuntimeValue);

}  // namespace

size_t APMPPropertyMap::SeededHash::operator()(std::u16string_view s) const {
  // FNV-1a over the code units, keyed by a per-process seed and finished with a multiply-xorshift.
  uint64_t h = 0xcbf29ce484222325ull ^ processHashSeed();
  for (char16_t c : s) {
    h ^= static_cast<uint64_t>(c);
    h *= 0x100000001b3ull;
  }
  h ^= h >> 29;
  h *= 0xbf58476d1ce4e5b9ull;
  h ^= h >> 32;
  return static_cast<size_t>(h);
}

int APMPPropertyMap::indexOf(std::u16string_view name) const {
  if (entries_.size() <= kIndexThreshold) {
    for (size_t i = 0; i < entries_.size(); ++i) {
      if (entries_[i].name == name) return static_cast<int>(i);
    }
    return -1;
  }
  auto it = index_.find(name);
  return it == index_.end() ? -1 : it->second;
}

void APMPPropertyMap::reindex() {
  index_.clear();
  if (entries_.size() <= kIndexThreshold) return;
  for (size_t i = 0; i < entries_.size(); ++i) index_.emplace(entries_[i].name, static_cast<int>(i));
}

void APMPPropertyMap::setValue(APMPRuntimeValue value, std::u16string_view name) {
  if (immutable_) return;
  int i = indexOf(name);
  if (i >= 0) {
    if (!entries_[i].constant) entries_[i].value = std::move(value);
    return;
  }
  entries_.push_back(Entry{std::u16string(name), std::move(value), false});
  if (entries_.size() == kIndexThreshold + 1) {
    reindex();
  } else if (entries_.size() > kIndexThreshold + 1) {
    index_.emplace(entries_.back().name, static_cast<int>(entries_.size() - 1));
  }
}

void APMPPropertyMap::setImmutableValue(APMPRuntimeValue value, std::u16string_view name) {
  if (immutable_) return;
  int i = indexOf(name);
  if (i >= 0) {
    if (entries_[i].constant) return;
    entries_[i].value = std::move(value);
    entries_[i].constant = true;
    return;
  }
  setValue(std::move(value), name);
  entries_.back().constant = true;
}

void APMPPropertyMap::removeValueForName(std::u16string_view name) {
  if (immutable_) return;
  int i = indexOf(name);
  if (i < 0 || entries_[i].constant) return;
  entries_.erase(entries_.begin() + i);
  reindex();
}

std::vector<std::u16string> APMPPropertyMap::allNames() const {
  std::vector<std::u16string> names;
  names.reserve(entries_.size());
  for (const Entry& e : entries_) names.push_back(e.name);
  return names;
}

void APMPPropertyMap::clear() {
  std::vector<Entry> old;
  old.swap(entries_);
  index_.clear();
}

// ---------------------------------------------------------------------------------------------
// Objects.

void APMPPushForMarking(const APMPRuntimeValue& v, std::vector<APMPHeapObject*>& worklist) {
  switch (v.kind()) {
    case APMPRuntimeValue::Kind::kArray:
    case APMPRuntimeValue::Kind::kMap:
    case APMPRuntimeValue::Kind::kFunction:
      worklist.push_back(v.object());
      break;
    case APMPRuntimeValue::Kind::kControl:
      if (!v.object()->isImmortal()) worklist.push_back(v.object());
      break;
    default:
      break;  // strings, statements and inline values hold no containers
  }
}

void APMPControlValue::markChildren(std::vector<APMPHeapObject*>& worklist) { APMPPushForMarking(data_, worklist); }

void APMPObjectValue::setProperty(APMPRuntimeValue value, std::u16string_view name) {
  size_t before = properties_.size();
  properties_.setValue(std::move(value), name);
  if (properties_.size() != before) account(kEntryBytes + 2 * static_cast<int64_t>(name.size()));
}

void APMPObjectValue::markChildren(std::vector<APMPHeapObject*>& worklist) {
  properties_.forEach([&](const std::u16string&, const APMPRuntimeValue& v) { APMPPushForMarking(v, worklist); });
}

void APMPObjectValue::clearContents() {
  swept_ = true;
  properties_.clear();
}

// ----- arrays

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

// ----- functions

APMPFunctionValue::APMPFunctionValue(std::u16string functionName, std::vector<std::u16string> parameterNames,
                                     APMPRuntimeValueList statements, APMPScope* definingScope)
    : APMPObjectValue(APMPRuntimeValue::Kind::kFunction),
      functionName_(std::move(functionName)),
      parameters_(std::move(parameterNames)),
      statements_(std::move(statements)),
      definingScope_(definingScope) {}

APMPFunctionValue::~APMPFunctionValue() = default;

void APMPFunctionValue::markChildren(std::vector<APMPHeapObject*>& worklist) {
  APMPObjectValue::markChildren(worklist);
  if (definingScope_) worklist.push_back(definingScope_.get());
}

void APMPFunctionValue::clearContents() {
  APMPObjectValue::clearContents();
  APMPRuntimeValueList body;
  body.swap(statements_);
  definingScope_ = APMPRef<APMPScope>();
}

APMPNativeFunctionValue::APMPNativeFunctionValue(std::u16string functionName)
    : APMPFunctionValue(std::move(functionName), {}, {}, nullptr) {}

APMPRuntimeValue APMPNativeFunctionValue::invokeWithArguments(const APMPRuntimeValueList&, APMPScope*, APMPError&) {
  return APMPRuntimeValue();
}

// ----- scopes

APMPScope::APMPScope(APMPScope* parent) : APMPHeapObject(APMPRuntimeValue::Kind::kScope), parent_(parent) {
  if (parent) {
    objectManager_ = parent->objectManager_;
    if (objectManager_) objectManager_->addObject(this);
  }
}

APMPScope::~APMPScope() = default;

APMPRef<APMPScope> APMPScope::createChildScope() { return APMPRef<APMPScope>(new APMPScope(this)); }

void APMPScope::setObjectManager(APMPObjectManager* manager) {
  if (objectManager_ == manager) return;
  objectManager_ = manager;
  if (manager && !this->manager()) manager->addObject(this);
}

bool APMPScope::hasName(std::u16string_view name) const {
  for (const APMPScope* s = this; s; s = s->parent_.get()) {
    if (s->contents_.hasName(name)) return true;
  }
  return false;
}

void APMPScope::addImmutableValue(APMPRuntimeValue value, std::u16string_view name) {
  if (contents_.isConstant(name)) return;
  contents_.setImmutableValue(std::move(value), name);
}

void APMPScope::setValue(APMPRuntimeValue value, std::u16string_view name) {
  for (APMPScope* s = this; s; s = s->parent_.get()) {
    if (s->contents_.replaceExisting(value, name)) return;
  }
  contents_.setValue(std::move(value), name);
}

bool APMPScope::assignDeclared(APMPRuntimeValue value, std::u16string_view name) {
  for (APMPScope* s = this; s; s = s->parent_.get()) {
    if (s->contents_.replaceExisting(value, name)) return true;
  }
  return false;
}

APMPRuntimeValue APMPScope::valueForName(std::u16string_view name) const {
  for (const APMPScope* s = this; s; s = s->parent_.get()) {
    if (const APMPRuntimeValue* v = s->contents_.find(name)) return *v;
  }
  return APMPRuntimeValue();
}

APMPRuntimeValue* APMPScope::lookup(std::u16string_view name) {
  for (APMPScope* s = this; s; s = s->parent_.get()) {
    if (APMPRuntimeValue* v = s->contents_.findMutable(name)) return v;
  }
  return nullptr;
}

void APMPScope::markChildren(std::vector<APMPHeapObject*>& worklist) {
  contents_.forEach([&](const std::u16string&, const APMPRuntimeValue& v) { APMPPushForMarking(v, worklist); });
  // The ancestors hold the variables a closure defined in this scope can still reach.
  if (parent_) worklist.push_back(parent_.get());
}

void APMPScope::clearContents() {
  contents_.clear();
  parent_ = APMPRef<APMPScope>();
}

// ---------------------------------------------------------------------------------------------
// The object manager.

APMPObjectManager::APMPObjectManager(APMPRuntimeLimits limits) : limits_(limits), budget_(new APMPHeapBudget) {
  budget_->refs = 1;
  budget_->limitBytes = limits_.heapLimitBytes;
}

void APMPObjectManager::setLimits(const APMPRuntimeLimits& limits) {
  limits_ = limits;
  budget_->limitBytes = limits.heapLimitBytes;
}

APMPObjectManager::~APMPObjectManager() {
  // Empty every tracked object (breaking every cycle), holding them while it happens, then let go.
  std::vector<APMPRuntimeValue> held;
  std::vector<APMPRef<APMPScope>> scopes;
  for (APMPHeapObject* o = head_; o; o = o->next_) {
    if (o->kind() == APMPRuntimeValue::Kind::kScope) {
      scopes.emplace_back(static_cast<APMPScope*>(o));
    } else {
      held.emplace_back(o);
    }
  }
  for (APMPRuntimeValue& v : held) v.object()->clearContents();
  for (auto& s : scopes) static_cast<APMPHeapObject*>(s.get())->clearContents();
  // Objects that hosts still hold outlive the manager: detach them.
  while (head_) unlink(head_);
  held.clear();
  scopes.clear();
  if (--budget_->refs == 0) delete budget_;
}

void APMPObjectManager::unlink(APMPHeapObject* o) {
  if (o->manager_ != this) return;
  if (o->prev_) o->prev_->next_ = o->next_;
  if (o->next_) o->next_->prev_ = o->prev_;
  if (head_ == o) head_ = o->next_;
  o->prev_ = o->next_ = nullptr;
  o->manager_ = nullptr;
  --trackedCount_;
}

void APMPObjectManager::addRoot(APMPHeapObject* root) {
  if (root) roots_.push_back(root);
}

void APMPObjectManager::addRootMarker(RootMarker marker) {
  if (marker) markers_.push_back(std::move(marker));
}

void APMPObjectManager::addObject(APMPHeapObject* object) {
  if (!object || object->manager_ || object->isImmortal()) return;
  object->manager_ = this;
  object->next_ = head_;
  if (head_) head_->prev_ = object;
  head_ = object;
  ++trackedCount_;
  object->attachBudget(budget_);
}

void APMPObjectManager::collectGarbage() {
  ++epoch_;
  std::vector<APMPHeapObject*> worklist(roots_.begin(), roots_.end());
  for (auto& marker : markers_) marker(worklist);
  while (!worklist.empty()) {
    APMPHeapObject* o = worklist.back();
    worklist.pop_back();
    if (o->mark_ == epoch_ || o->isImmortal()) continue;
    o->mark_ = epoch_;
    o->markChildren(worklist);
  }
  std::vector<APMPRuntimeValue> unreachable;
  for (APMPHeapObject* o = head_; o; o = o->next_) {
    if (o->mark_ != epoch_ && o->isSweepable()) unreachable.emplace_back(o);
  }
  for (APMPRuntimeValue& v : unreachable) v.object()->clearContents();
}

APMPRuntimeValue APMPObjectManager::makeMap() {
  auto* map = new APMPMapValue();
  addObject(map);
  return APMPRuntimeValue(map);
}

APMPRuntimeValue APMPObjectManager::makeArray() {
  auto* array = new APMPArrayValue();
  addObject(array);
  return APMPRuntimeValue(array);
}

APMPRuntimeValue APMPObjectManager::makeArray(APMPRuntimeValueList elements, APMPError& error) {
  APMPRuntimeValue v = makeArray();
  if (!v.asArray()->setElements(std::move(elements), error)) return APMPRuntimeValue();
  return v;
}

APMPRuntimeValue APMPObjectManager::makeFunction(std::u16string name, std::vector<std::u16string> parameters,
                                                 APMPRuntimeValueList statements, APMPScope* definingScope) {
  auto* f = new APMPFunctionValue(std::move(name), std::move(parameters), std::move(statements), definingScope);
  addObject(f);
  return APMPRuntimeValue(f);
}

APMPRuntimeValue APMPObjectManager::makeString(std::u16string text, APMPError& error) {
  if (text.size() > kAPMPMaxStringLength) {
    error.set(APMPErrorCodeInstructionLimit);
    return APMPRuntimeValue();
  }
  auto* s = new APMPStringValue(std::move(text));
  s->attachBudget(budget_);
  s->account(static_cast<int64_t>(s->text().size()) * 2 + 48);
  return APMPRuntimeValue(s);
}
