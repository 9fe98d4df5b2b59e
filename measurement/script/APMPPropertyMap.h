// An ordered map of names to values: named properties of maps, arrays and functions, and the
// variables of a scope.
//
// Property maps list their names in insertion order; large maps index them with a hash seeded
// once per process, so that no chosen set of names degrades lookups.
#ifndef MEASUREMENT_SCRIPT_APMPPROPERTYMAP_H_
#define MEASUREMENT_SCRIPT_APMPPROPERTYMAP_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "measurement/script/APMPRuntimeValue.h"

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
  // The stored value, or null when absent; *writable tells whether replaceExisting would write it.
  APMPRuntimeValue* findSlot(std::u16string_view name, bool* writable) {
    int i = indexOf(name);
    if (i < 0) return nullptr;
    *writable = !immutable_ && !entries_[i].constant;
    return &entries_[i].value;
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

#endif  // MEASUREMENT_SCRIPT_APMPPROPERTYMAP_H_
