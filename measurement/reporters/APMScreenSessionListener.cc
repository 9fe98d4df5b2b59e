/*
 * Keeps one process-wide resolver behind a mutex. setResolver replaces it. forHost copies it under
 * the lock and calls it after the lock is released, so a resolver may call setResolver without
 * deadlocking.
 */
#include "measurement/reporters/APMScreenSessionListener.h"

#include <mutex>
#include <utility>

namespace {

struct Slot {
  std::mutex mutex;
  APMScreenSessionListener::Resolver resolver;
};

Slot& slot() {
  static Slot* s = new Slot();
  return *s;
}

}  // namespace

void APMScreenSessionListener::setResolver(Resolver resolver) {
  Slot& s = slot();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.resolver = std::move(resolver);
}

std::shared_ptr<APMScreenSessionListener> APMScreenSessionListener::forHost(APMReporterHost& host) {
  Resolver resolver;
  {
    Slot& s = slot();
    std::lock_guard<std::mutex> lock(s.mutex);
    resolver = s.resolver;
  }
  return resolver ? resolver(host) : nullptr;
}
