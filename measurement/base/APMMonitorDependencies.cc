/*
 * Parses the numeric library version once and keeps the App Store install check as a replaceable
 * hook in a table guarded by a mutex; isFAS answers false until a hook is set.
 */
#include "measurement/base/APMMonitorDependencies.h"

#include <memory>
#include <mutex>
#include <utility>


namespace {

struct Hooks {
  std::mutex mutex;
  std::function<bool()> isFAS;
};

// Leaked on purpose: log calls may run during static destruction.
Hooks& hooks() {
  static Hooks* h = new Hooks();
  return *h;
}

}  // namespace

int64_t APMMonitorDependencies::varErivuzororuLibraryVersion() {
  static const int64_t version = [] {
    const std::string text = kAPMLibraryVersionString;
    if (text.size() < 4) return int64_t{0};
    int64_t value = 0;
    // For "111500000" the last three digits are dropped and "111500" is folded digit by digit into
    // 111500; a string shorter than four characters gives 0.
    for (char c : text.substr(0, text.size() - 3)) value = value * 10 + (c - '0');
    return value;
  }();
  return version;
}

bool APMMonitorDependencies::isFAS() {
  std::function<bool()> hook;
  {
    std::lock_guard<std::mutex> lock(hooks().mutex);
    // The hook is copied under the lock and called outside it, so a hook that itself calls
    // setIsFASHook does not wait on the same mutex.
    hook = hooks().isFAS;
  }
  return hook ? hook() : false;
}

void APMMonitorDependencies::setIsFASHook(std::function<bool()> hook) {
  std::lock_guard<std::mutex> lock(hooks().mutex);
  hooks().isFAS = std::move(hook);
}
