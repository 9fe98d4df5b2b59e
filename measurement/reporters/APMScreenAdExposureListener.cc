/*
 * Holds the single installed ad-exposure listener in a process-wide slot guarded by a mutex, so
 * set() and current() can be called from any thread.
 */
#include "measurement/reporters/APMScreenAdExposureListener.h"

#include <mutex>
#include <utility>

namespace {

struct Slot {
  std::mutex mutex;
  std::shared_ptr<APMScreenAdExposureListener> listener;
};

Slot& slot() {
  // Allocated once and never freed, so the slot outlives static destruction at exit.
  static Slot* s = new Slot();
  return *s;
}

}  // namespace

void APMScreenAdExposureListener::set(std::shared_ptr<APMScreenAdExposureListener> listener) {
  Slot& s = slot();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.listener = std::move(listener);
}

std::shared_ptr<APMScreenAdExposureListener> APMScreenAdExposureListener::current() {
  Slot& s = slot();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.listener;
}
