// The process's notification center: named notifications posted by any thread to the observers
// registered for them.
//
// An observer registers a block for a name (empty: every name) and a sender (null: any sender),
// optionally with an identity pointer (so all its registrations can be removed at once) and a
// queue. post() calls the matching blocks in registration order: synchronously on the posting
// thread, or, for an observer that gave a queue, asynchronously on that queue. Blocks may add and
// remove observers and post from inside a delivery. An observer removed before its turn in a
// delivery (or before its queued delivery runs) is not called; a call that has already started
// runs to its end. No lock is held while a block runs.
#ifndef PLATFORM_FOUNDATION_NOTIFICATION_CENTER_H_
#define PLATFORM_FOUNDATION_NOTIFICATION_CENTER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/foundation/dispatch.h"
#include "platform/foundation/object.h"

namespace platform {

struct Notification {
  std::string name;
  // Who posted it; observers may filter on it. Never dereferenced by the center.
  const void* sender = nullptr;
  Dictionary userInfo;
  // An optional payload (null when none).
  Object object;
};

class NotificationCenter {
 public:
  using Token = uint64_t;
  using ObserverBlock = std::function<void(const Notification&)>;

  NotificationCenter();
  ~NotificationCenter();
  NotificationCenter(const NotificationCenter&) = delete;
  NotificationCenter& operator=(const NotificationCenter&) = delete;

  // The process-wide center (never destroyed).
  static NotificationCenter& defaultCenter();

  // Registers `block` for notifications named `name` (empty: all) from `sender` (null: any).
  // `observer` identifies the registering object for removeObserver(observer); `queue`, when
  // given, is where the block runs. Returns the token for removeObserver(token); an empty block
  // registers nothing and returns 0.
  Token addObserver(const std::string& name, const void* sender, ObserverBlock block,
                    const void* observer = nullptr, std::shared_ptr<DispatchQueue> queue = nullptr);
  // Removes one registration; false when the token is unknown.
  bool removeObserver(Token token);
  // Removes every registration made with this observer identity (null removes nothing).
  void removeObserver(const void* observer);

  void post(const std::string& name, const void* sender = nullptr, Dictionary userInfo = {});
  void post(const Notification& notification);

 private:
  struct Entry;
  std::mutex mu_;
  std::vector<std::shared_ptr<Entry>> entries_;
  Token nextToken_ = 1;
};

}  // namespace platform

#endif  // PLATFORM_FOUNDATION_NOTIFICATION_CENTER_H_
