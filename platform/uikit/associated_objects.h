// Objects attached to a UI object by key, the way the platform's runtime attaches associated
// objects: a library keeps its own state on a view controller or a window without subclassing it.
//
// A value is any instance held strongly (retained) until it is replaced, removed or the owner goes.
// Readers check the class of what they find, since another library may have put something else
// under the same key. Thread-safe.
#ifndef PLATFORM_UIKIT_ASSOCIATED_OBJECTS_H_
#define PLATFORM_UIKIT_ASSOCIATED_OBJECTS_H_

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/foundation/object.h"

namespace platform {

class AssociatedObjects {
 public:
  // The object under `key`, or null.
  std::shared_ptr<Instance> associatedObject(const std::string& key) const {
    std::lock_guard<std::mutex> lock(associatedMutex_);
    auto it = associated_.find(key);
    return it == associated_.end() ? nullptr : it->second;
  }
  // Attaches `value` under `key`; null removes the entry.
  void setAssociatedObject(const std::string& key, std::shared_ptr<Instance> value) {
    std::shared_ptr<Instance> old;  // released outside the lock
    std::lock_guard<std::mutex> lock(associatedMutex_);
    auto it = associated_.find(key);
    if (it != associated_.end()) old = std::move(it->second);
    if (value) {
      associated_[key] = std::move(value);
    } else if (it != associated_.end()) {
      associated_.erase(it);
    }
  }

 private:
  mutable std::mutex associatedMutex_;
  std::map<std::string, std::shared_ptr<Instance>> associated_;
};

}  // namespace platform

#endif  // PLATFORM_UIKIT_ASSOCIATED_OBJECTS_H_
