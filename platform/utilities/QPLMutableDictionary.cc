#include "platform/utilities/QPLMutableDictionary.h"

// Each method holds mutex_ for its whole access to contents_. Lookups return a copy of the value,
// so the result stays valid after unlocking and later changes do not reach it.
std::optional<platform::Object> QPLMutableDictionary::objectForKey(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = contents_.find(key);
  if (it == contents_.end()) return std::nullopt;
  return it->second;
}

void QPLMutableDictionary::setObject(const platform::Object& object, const std::string& forKey) {
  std::lock_guard<std::mutex> lock(mutex_);
  // operator[] inserts or replaces, so setting an existing key leaves the count unchanged.
  contents_[forKey] = object;
}

void QPLMutableDictionary::removeObjectForKey(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  contents_.erase(key);
}

void QPLMutableDictionary::removeAllObjects() {
  std::lock_guard<std::mutex> lock(mutex_);
  contents_.clear();
}

size_t QPLMutableDictionary::count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return contents_.size();
}

platform::Dictionary QPLMutableDictionary::dictionary() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return contents_;
}
