// A dictionary of string keys to platform values behind a lock, safe to share between queues.
#ifndef PLATFORM_UTILITIES_QPLMUTABLEDICTIONARY_H_
#define PLATFORM_UTILITIES_QPLMUTABLEDICTIONARY_H_

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>

#include "platform/foundation/object.h"

class QPLMutableDictionary {
 public:
  QPLMutableDictionary() = default;
  explicit QPLMutableDictionary(platform::Dictionary contents) : contents_(std::move(contents)) {}

  // The value under the key, or nullopt when there is none.
  std::optional<platform::Object> objectForKey(const std::string& key) const;
  void setObject(const platform::Object& object, const std::string& forKey);
  void removeObjectForKey(const std::string& key);
  void removeAllObjects();
  size_t count() const;
  // A copy of the contents.
  platform::Dictionary dictionary() const;

 private:
  mutable std::mutex mutex_;
  platform::Dictionary contents_;
};

#endif  // PLATFORM_UTILITIES_QPLMUTABLEDICTIONARY_H_
