/*
 * Keeps a list of observers and calls the block of each one whose name and sender match a posted
 * notification; an empty name or a null sender in an entry matches any. post copies the matching
 * entries under the lock and calls them after releasing it, so a block may add or remove
 * observers. A block runs on the posting thread, or, for an entry with a queue, asynchronously on
 * that queue. Removal sets an atomic flag that is checked again just before each call, so an entry
 * removed after the copy, or before its queued call runs, is skipped.
 */
#include "platform/foundation/notification_center.h"

#include <algorithm>
#include <atomic>
#include <utility>

namespace platform {

// Held through shared_ptr, so the copy in post and the queued calls keep an entry alive after it
// is erased from entries_.
struct NotificationCenter::Entry {
  Token token = 0;
  std::string name;
  const void* sender = nullptr;
  const void* observer = nullptr;
  ObserverBlock block;
  std::shared_ptr<DispatchQueue> queue;
  // Set under the center's lock on removal; checked just before each call.
  std::atomic<bool> removed{false};

  bool matches(const Notification& n) const {
    return (name.empty() || name == n.name) && (sender == nullptr || sender == n.sender);
  }
};

NotificationCenter::NotificationCenter() = default;
NotificationCenter::~NotificationCenter() = default;

NotificationCenter& NotificationCenter::defaultCenter() {
  // Allocated once and never deleted, so the center is never destroyed during static destruction.
  static NotificationCenter* const center = new NotificationCenter();
  return *center;
}

NotificationCenter::Token NotificationCenter::addObserver(const std::string& name, const void* sender,
                                                          ObserverBlock block, const void* observer,
                                                          std::shared_ptr<DispatchQueue> queue) {
  // A null block registers nothing and returns token 0.
  if (!block) return 0;
  auto entry = std::make_shared<Entry>();
  entry->name = name;
  entry->sender = sender;
  entry->observer = observer;
  entry->block = std::move(block);
  entry->queue = std::move(queue);
  std::lock_guard<std::mutex> lock(mu_);
  entry->token = nextToken_++;
  entries_.push_back(entry);
  return entry->token;
}

bool NotificationCenter::removeObserver(Token token) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e->token == token; });
  if (it == entries_.end()) return false;
  (*it)->removed = true;
  entries_.erase(it);
  return true;
}

void NotificationCenter::removeObserver(const void* observer) {
  if (observer == nullptr) return;
  std::lock_guard<std::mutex> lock(mu_);
  std::erase_if(entries_, [&](const auto& e) {
    if (e->observer != observer) return false;
    e->removed = true;
    return true;
  });
}

void NotificationCenter::post(const std::string& name, const void* sender, Dictionary userInfo) {
  post(Notification{name, sender, std::move(userInfo), Object()});
}

void NotificationCenter::post(const Notification& notification) {
  std::vector<std::shared_ptr<Entry>> targets;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& entry : entries_) {
      if (entry->matches(notification)) targets.push_back(entry);
    }
  }
  std::shared_ptr<const Notification> shared;
  for (const auto& entry : targets) {
    if (entry->removed) continue;
    if (entry->queue) {
      // The copy is made at most once per post, and only if some matching entry has a queue.
      if (!shared) shared = std::make_shared<const Notification>(notification);
      entry->queue->async([entry, shared] {
        if (!entry->removed) entry->block(*shared);
      });
    } else {
      entry->block(notification);
    }
  }
}

}  // namespace platform
