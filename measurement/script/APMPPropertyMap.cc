/*
 * Keeps entries in a vector in insertion order. A hash index mirrors their positions only once the
 * map holds more than kIndexThreshold entries. indexOf scans small maps linearly and asks the
 * index otherwise, and every change that shifts positions rebuilds it. Writes are dropped on a
 * read-only map, and constant entries are neither overwritten nor removed.
 */
#include "measurement/script/APMPPropertyMap.h"

#include <random>

#include "measurement/script/APMPRuntimeValue.h"

// Property maps hash their names with a seed chosen once per process.

namespace {


uint64_t processHashSeed() {
  static const uint64_t seed = [] {
    std::random_device device;
    // Computed once, on the first call, from two random_device draws mixed with a fixed constant.
    return (static_cast<uint64_t>(device()) << 32) ^ device() ^ 0x9E3779B97F4A7C15ull;
  }();
  return seed;
}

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
  // Up to kIndexThreshold (8) entries index_ stays empty, so the linear scan is the only lookup.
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
  // Small maps keep index_ empty, matching the linear path in indexOf.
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
  // The ninth entry crosses the threshold, so the whole index is built at once. Later additions
  // add only their own position.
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
    // An existing constant is left as it is. An existing non-constant name takes the new value and
    // becomes constant.
    if (entries_[i].constant) return;
    entries_[i].value = std::move(value);
    entries_[i].constant = true;
    return;
  }
  // The name is absent and the map writable, so setValue appends, and back() is the new entry.
  setValue(std::move(value), name);
  entries_.back().constant = true;
}

void APMPPropertyMap::removeValueForName(std::u16string_view name) {
  if (immutable_) return;
  int i = indexOf(name);
  if (i < 0 || entries_[i].constant) return;
  // Erasing shifts every later entry down by one, so all stored positions must be rebuilt.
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
  // The entries are swapped into a local, so the map is already empty while their values are
  // destroyed at return.
  std::vector<Entry> old;
  old.swap(entries_);
  index_.clear();
}
