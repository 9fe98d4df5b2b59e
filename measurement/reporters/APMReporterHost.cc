#include "measurement/reporters/APMReporterHost.h"

#include <mutex>

namespace {

struct Slot {
  std::mutex mutex;
  std::shared_ptr<APMReporterHost> host;
};

Slot& slot() {
  static Slot* s = new Slot();
  return *s;
}

}  // namespace

std::shared_ptr<APMReporterHost> APMReporterHost::current() {
  Slot& s = slot();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (!s.host) s.host = std::make_shared<APMReporterHost>();
  return s.host;
}

void APMReporterHost::set(std::shared_ptr<APMReporterHost> host) {
  Slot& s = slot();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.host = std::move(host);
}
