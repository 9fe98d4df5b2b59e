// The mutable values of the script runtime (maps, arrays, functions), the property map that holds
// named properties and variables, lexical scopes, and the object manager that tracks the heap,
// keeps the run's limits and collects garbage.
//
// Property maps list their names in insertion order; large maps index them with a hash seeded
// once per process, so that no chosen set of names degrades lookups.
//
// Collection marks from a worklist (never recursively): roots are the runtime's scopes and the
// marker functions registered by the owners of other roots (callback tables, the module cache).
// Marking a scope marks its ancestors too, so a closure defined in a nested block keeps the
// enclosing rule's variables alive. Marks carry the collection's epoch, so an object never keeps
// a stale mark. Unmarked arrays, maps and functions are emptied (sweep); scopes and native
// functions are never swept. Destroying the manager empties everything it tracks.
//
// Limits (all per run, reset by resetRun): the evaluation budget (a native counter that scripts
// cannot read or write), the nesting depth of evaluations and of calls, and a work budget for
// native methods (elements or code units touched). Live heap bytes are checked against the
// budget's limit at every evaluation. Arrays hold at most kAPMPMaxArrayLength slots and strings at
// most kAPMPMaxStringLength UTF-16 units.
#ifndef MEASUREMENT_SCRIPT_APMPOBJECTMANAGER_H_
#define MEASUREMENT_SCRIPT_APMPOBJECTMANAGER_H_

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "measurement/script/APMPRuntimeValue.h"

inline constexpr uint64_t kAPMPMaxArrayLength = uint64_t{1} << 20;
inline constexpr size_t kAPMPMaxStringLength = size_t{4} << 20;

// The limits of one runtime. Defaults are the shipped values; the owner may lower them.
struct APMPRuntimeLimits {
  int64_t instructionLimit = 1000000;
  int callDepthLimit = 512;
  int evaluationDepthLimit = 1536;
  int64_t workLimit = 32 * 1000 * 1000;
  int64_t heapLimitBytes = int64_t{64} << 20;
};

// An intrusive strong reference to a heap object (scopes, functions held natively).
template <class T>
class APMPRef {
 public:
  APMPRef() = default;
  APMPRef(T* p) : p_(p) {  // NOLINT(google-explicit-constructor)
    if (p_) p_->retain();
  }
  APMPRef(const APMPRef& o) : APMPRef(o.p_) {}
  APMPRef(APMPRef&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  APMPRef& operator=(APMPRef o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~APMPRef() {
    if (p_) p_->release();
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

class APMPPropertyMap {
 public:
  bool hasName(std::u16string_view name) const { return indexOf(name) >= 0; }
  // Creates or replaces; ignored when the map is read-only or the name is a constant.
  void setValue(APMPRuntimeValue value, std::u16string_view name);
  // As setValue, then the name is a constant.
  void setImmutableValue(APMPRuntimeValue value, std::u16string_view name);
  // The stored value, or null when absent.
  const APMPRuntimeValue* find(std::u16string_view name) const {
    int i = indexOf(name);
    return i < 0 ? nullptr : &entries_[i].value;
  }
  APMPRuntimeValue* findMutable(std::u16string_view name) {
    int i = indexOf(name);
    return i < 0 ? nullptr : &entries_[i].value;
  }
  bool isConstant(std::u16string_view name) const {
    int i = indexOf(name);
    return i >= 0 && entries_[i].constant;
  }
  APMPRuntimeValue valueForName(std::u16string_view name) const {
    const APMPRuntimeValue* v = find(name);
    return v ? *v : APMPRuntimeValue();
  }
  // Replaces the value of a name that exists (unless it is a constant or the map is read-only);
  // false when the name is absent.
  bool replaceExisting(APMPRuntimeValue& value, std::u16string_view name) {
    int i = indexOf(name);
    if (i < 0) return false;
    if (!immutable_ && !entries_[i].constant) entries_[i].value = std::move(value);
    return true;
  }
  void removeValueForName(std::u16string_view name);
  void makeImmutable() { immutable_ = true; }
  bool isImmutable() const { return immutable_; }
  std::vector<std::u16string> allNames() const;
  size_t size() const { return entries_.size(); }
  void clear();

  template <class F>
  void forEach(F&& f) const {
    for (const Entry& e : entries_) f(e.name, e.value);
  }

 private:
  struct Entry {
    std::u16string name;
    APMPRuntimeValue value;
    bool constant = false;
  };
  struct SeededHash {
    using is_transparent = void;
    size_t operator()(std::u16string_view s) const;
  };
  static constexpr size_t kIndexThreshold = 8;

  int indexOf(std::u16string_view name) const;
  void reindex();

  std::vector<Entry> entries_;
  std::unordered_map<std::u16string, int, SeededHash, std::equal_to<>> index_;
  bool immutable_ = false;
};

// Base of maps, arrays and functions: named properties and the sweep state.
class APMPObjectValue : public APMPHeapObject {
 public:
  using APMPHeapObject::APMPHeapObject;
  APMPPropertyMap& properties() { return properties_; }
  const APMPPropertyMap& properties() const { return properties_; }
  // Sets a named property, with heap accounting.
  void setProperty(APMPRuntimeValue value, std::u16string_view name);
  bool isSwept() const { return swept_; }

 protected:
  void markChildren(std::vector<APMPHeapObject*>& worklist) override;
  void clearContents() override;

  APMPPropertyMap properties_;
};

class APMPMapValue : public APMPObjectValue {
 public:
  APMPMapValue() : APMPObjectValue(APMPRuntimeValue::Kind::kMap) {}
  bool hasProperty(std::u16string_view name) const { return properties_.hasName(name); }
  void setValue(APMPRuntimeValue value, std::u16string_view name) { setProperty(std::move(value), name); }
  APMPRuntimeValue valueForProperty(std::u16string_view name) const { return properties_.valueForName(name); }
  void removeValueForProperty(std::u16string_view name) { properties_.removeValueForName(name); }
  std::vector<std::u16string> allPropertyNames() const { return properties_.allNames(); }

  // A method call on the map. Subclasses (the event object) add their own methods first.
  virtual APMPRuntimeValue applyWithName(std::u16string_view name, const APMPRuntimeValueList& arguments,
                                         APMPScope* scope, APMPError& error);
};

class APMPArrayValue : public APMPObjectValue {
 public:
  APMPArrayValue() : APMPObjectValue(APMPRuntimeValue::Kind::kArray) {}
  ~APMPArrayValue() override;

  const APMPRuntimeValueList& elements() const { return elements_; }
  size_t count() const { return elements_.size(); }
  // Replaces the slots (holes stay holes). Fails with error 11 beyond the length limit.
  bool setElements(APMPRuntimeValueList elements, APMPError& error);
  // The elements with holes as undefined.
  APMPRuntimeValueList allElements() const;
  const APMPRuntimeValue& slot(size_t i) const { return elements_[i]; }

  // Joins the string conversions (holes, undefined and null give nothing). A cyclic array gives
  // "" where it meets itself; nesting beyond a fixed depth fails with error 18.
  std::u16string stringValueWithSeparator(std::u16string_view separator, APMPError& error) const;
  // Fails with error 11 beyond the length limit.
  bool setLength(uint64_t length, APMPError& error);
  bool setValueForProperty(APMPRuntimeValue value, const APMPRuntimeValue& property, APMPError& error);
  APMPRuntimeValue valueForProperty(const APMPRuntimeValue& property, APMPError& error) const;
  void removeValueForProperty(const APMPRuntimeValue& property, APMPError& error);
  bool hasProperty(const APMPRuntimeValue& property, APMPError& error) const;
  // Named properties first, then the indices of non-hole slots as decimal text.
  std::vector<std::u16string> allPropertyNames() const;

  // Sorts in place (merge sort of a copy, so any comparator is safe). Holes last, then undefined.
  void sortUsingFunctionValue(APMPFunctionValue* compare, APMPScope* scope, APMPError& error);
  APMPRuntimeValueList spliceFrom(int64_t start, int64_t deleteCount, const APMPRuntimeValueList& values,
                                  APMPError& error);
  bool concat(const APMPRuntimeValue& value, APMPError& error);
  void reverse();
  APMPRuntimeValue removeFirstElement();
  APMPRuntimeValue removeLastElement();
  bool appendElements(const APMPRuntimeValueList& values, APMPError& error);
  bool prependElements(const APMPRuntimeValueList& values, APMPError& error);
  int64_t indexOfValue(const APMPRuntimeValue& value, int64_t fromIndex, APMPError& error) const;
  int64_t lastIndexOfValue(const APMPRuntimeValue& value, int64_t fromIndex, APMPError& error) const;

 protected:
  void markChildren(std::vector<APMPHeapObject*>& worklist) override;
  void clearContents() override;

 private:
  void accountSlots();
  APMPRuntimeValueList elements_;
  size_t accountedSlots_ = 0;
};

class APMPFunctionValue : public APMPObjectValue {
 public:
  APMPFunctionValue(std::u16string functionName, std::vector<std::u16string> parameterNames,
                    APMPRuntimeValueList statements, APMPScope* definingScope);
  ~APMPFunctionValue() override;

  const std::u16string& functionName() const { return functionName_; }
  const std::vector<std::u16string>& parameterNames() const { return parameters_; }
  const APMPRuntimeValueList& statements() const { return statements_; }
  APMPScope* definingScope() const { return definingScope_.get(); }

  bool hasProperty(std::u16string_view name) const { return properties_.hasName(name); }
  void setValue(APMPRuntimeValue value, std::u16string_view name) { setProperty(std::move(value), name); }
  APMPRuntimeValue valueForProperty(std::u16string_view name) const { return properties_.valueForName(name); }
  std::vector<std::u16string> allPropertyNames() const { return properties_.allNames(); }

  APMPRuntimeValue applyWithName(std::u16string_view name, const APMPRuntimeValueList& arguments, APMPScope* scope,
                                 APMPError& error);
  // Evaluates the arguments in the caller's scope, then calls. Natives replace this.
  virtual APMPRuntimeValue invokeWithArguments(const APMPRuntimeValueList& arguments, APMPScope* scope,
                                               APMPError& error);
  // Calls with values: a call scope under the defining scope, parameters declared, body run.
  APMPRuntimeValue invokeWithEvaluatedArguments(const APMPRuntimeValueList& values, APMPError& error);

 protected:
  void markChildren(std::vector<APMPHeapObject*>& worklist) override;
  void clearContents() override;

 private:
  std::u16string functionName_;
  std::vector<std::u16string> parameters_;
  APMPRuntimeValueList statements_;
  APMPRef<APMPScope> definingScope_;
};

// A host function or module object: no parameters, no body, a private parentless scope. Never
// swept by a collection (its properties are marked through it).
class APMPNativeFunctionValue : public APMPFunctionValue {
 public:
  explicit APMPNativeFunctionValue(std::u16string functionName);
  APMPRuntimeValue invokeWithArguments(const APMPRuntimeValueList& arguments, APMPScope* scope,
                                       APMPError& error) override;

 protected:
  bool isSweepable() const override { return false; }
};

class APMPScope final : public APMPHeapObject {
 public:
  explicit APMPScope(APMPScope* parent);
  ~APMPScope() override;
  // A new child of this scope, tracked by the same manager.
  APMPRef<APMPScope> createChildScope();

  APMPScope* parentScope() const { return parent_.get(); }
  bool hasName(std::u16string_view name) const;
  void addValue(APMPRuntimeValue value, std::u16string_view name) { contents_.setValue(std::move(value), name); }
  void addImmutableValue(APMPRuntimeValue value, std::u16string_view name);
  void setValue(APMPRuntimeValue value, std::u16string_view name);
  // Assignment to a declared name only: false (nothing written) when no scope declares it.
  bool assignDeclared(APMPRuntimeValue value, std::u16string_view name);
  APMPRuntimeValue valueForName(std::u16string_view name) const;
  // The nearest declaration's slot, or null.
  APMPRuntimeValue* lookup(std::u16string_view name);
  void makeImmutable() { contents_.makeImmutable(); }
  const APMPPropertyMap& contents() const { return contents_; }

  // The own manager, else the nearest ancestor's (copied in at creation).
  APMPObjectManager* objectManager() const { return objectManager_; }
  void setObjectManager(APMPObjectManager* manager);

 protected:
  void markChildren(std::vector<APMPHeapObject*>& worklist) override;
  void clearContents() override;
  bool isSweepable() const override { return false; }

 private:
  APMPRef<APMPScope> parent_;
  APMPPropertyMap contents_;
  APMPObjectManager* objectManager_ = nullptr;
};

class APMPObjectManager {
 public:
  explicit APMPObjectManager(APMPRuntimeLimits limits = {});
  ~APMPObjectManager();
  APMPObjectManager(const APMPObjectManager&) = delete;
  APMPObjectManager& operator=(const APMPObjectManager&) = delete;

  // Roots: scopes held by the owner, and marker functions that push further roots.
  void addRoot(APMPHeapObject* root);
  using RootMarker = std::function<void(std::vector<APMPHeapObject*>& worklist)>;
  void addRootMarker(RootMarker marker);
  // Tracks an object: it is swept when unreachable and emptied when the manager goes.
  void addObject(APMPHeapObject* object);
  void collectGarbage();
  size_t trackedObjectCount() const { return trackedCount_; }

  // Factories: tracked objects, accounted against the heap budget.
  APMPRuntimeValue makeMap();
  APMPRuntimeValue makeArray();
  APMPRuntimeValue makeArray(APMPRuntimeValueList elements, APMPError& error);
  APMPRuntimeValue makeFunction(std::u16string name, std::vector<std::u16string> parameters,
                                APMPRuntimeValueList statements, APMPScope* definingScope);
  // Fails with error 18 beyond the string length limit.
  APMPRuntimeValue makeString(std::u16string text, APMPError& error);
  // Adopts a native made elsewhere (tracked for teardown, never swept).
  template <class T>
  T* adopt(T* native) {
    addObject(native);
    return native;
  }

  // Per-run limits.
  const APMPRuntimeLimits& limits() const { return limits_; }
  void setLimits(const APMPRuntimeLimits& limits);
  int64_t instructionCount() const { return instructions_; }
  void resetInstructionCount() { instructions_ = 0; }
  // Counts one evaluation; false (error 18 set) when the budget or the heap is spent.
  bool countInstruction(APMPError& error) {
    if (instructions_ >= limits_.instructionLimit || budget_->exceeded()) {
      error.set(APMPErrorCodeInstructionLimit);
      return false;
    }
    ++instructions_;
    return true;
  }
  // Counts native work (elements or units touched); false (error 18) past the work budget.
  bool countWork(int64_t units, APMPError& error) {
    work_ += units;
    if (work_ > limits_.workLimit) {
      error.set(APMPErrorCodeInstructionLimit);
      return false;
    }
    return true;
  }
  void resetWork() { work_ = 0; }
  int evaluationDepth = 0;
  int callDepth = 0;
  APMPHeapBudget* budget() const { return budget_; }
  int64_t liveBytes() const { return budget_->liveBytes; }

 private:
  friend class APMPHeapObject;
  void unlink(APMPHeapObject* object);

  APMPRuntimeLimits limits_;
  APMPHeapBudget* budget_;
  int64_t instructions_ = 0;
  int64_t work_ = 0;
  uint64_t epoch_ = 0;
  std::vector<APMPHeapObject*> roots_;
  std::vector<RootMarker> markers_;
  APMPHeapObject* head_ = nullptr;
  size_t trackedCount_ = 0;
};

// Pushes a value's object onto a marking worklist when it can hold other values.
void APMPPushForMarking(const APMPRuntimeValue& v, std::vector<APMPHeapObject*>& worklist);

// Guards one level of native recursion (evaluation or call); fails with error 18 past the limit.
class APMPDepthGuard {
 public:
  APMPDepthGuard(int& depth, int limit, APMPError& error) : depth_(depth) {
    ok_ = ++depth_ <= limit;
    if (!ok_) error.set(APMPErrorCodeInstructionLimit);
  }
  ~APMPDepthGuard() { --depth_; }
  bool ok() const { return ok_; }

 private:
  int& depth_;
  bool ok_;
};

#endif  // MEASUREMENT_SCRIPT_APMPOBJECTMANAGER_H_
