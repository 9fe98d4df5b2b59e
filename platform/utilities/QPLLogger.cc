/*
 * Implements the logger with a level gate held in an atomic, a process-wide registry of capture
 * states, and stderr output serialised by a mutex. Each call decides whether to print and
 * snapshots the live captures. It formats the message only when it will be printed or captured.
 * The one formatted string then goes to stderr and to every capture, each under that capture's own
 * lock.
 */
#include "platform/utilities/QPLLogger.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "platform/foundation/format.h"

// Shared between a capture and the registry, so a call that already snapshotted it can still
// append after the capture is destroyed.
struct QPLLogCapture::State {
  mutable std::mutex mutex;
  std::vector<QPLLogEntry> entries;
};

namespace {

std::atomic<int> gLoggerLevel{kQPLLoggerLevelNotice};

// The live captures. Leaked on purpose: logging may happen during static destruction.
struct Captures {
  std::mutex mutex;
  std::vector<std::shared_ptr<QPLLogCapture::State>> live;
};

Captures& captures() {
  static Captures* c = new Captures();
  return *c;
}

// Copies the shared pointers under the registry lock, so entries are appended without holding it
// and a capture destroyed meanwhile cannot free a state still in use.
std::vector<std::shared_ptr<QPLLogCapture::State>> liveCaptures() {
  Captures& c = captures();
  std::lock_guard<std::mutex> lock(c.mutex);
  return c.live;
}

// Serialises the writes to stderr so that lines of different threads never interleave.
std::mutex& stderrMutex() {
  static std::mutex* m = new std::mutex();
  return *m;
}

const char* levelName(int level) {
  switch (level) {
    case kQPLLoggerLevelError: return "error";
    case kQPLLoggerLevelWarning: return "warning";
    case kQPLLoggerLevelNotice: return "notice";
    case kQPLLoggerLevelInfo: return "info";
    case kQPLLoggerLevelDebug: return "debug";
    // Levels below error are named error and those above debug are named debug, e.g. 9 prints as
    // debug.
    default: return level < kQPLLoggerLevelError ? "error" : "debug";
  }
}

void writeLine(int level, std::string_view subsystem, std::string_view category, std::string_view code,
               std::string_view message) {
  std::string line;
  // The extra room covers the brackets, spaces, newline and the level name.
  line.reserve(subsystem.size() + category.size() + code.size() + message.size() + 24);
  line += '[';
  line += subsystem;
  line += "] ";
  line += levelName(level);
  line += ' ';
  line += category;
  line += '[';
  line += code;
  line += "] ";
  platform::appendOnOneLine(message, &line);
  line += '\n';
  // The line is complete before the lock is taken, so only the write is serialised and no other
  // thread's line can land inside it.
  std::lock_guard<std::mutex> lock(stderrMutex());
  const char* p = line.data();
  size_t left = line.size();
  // write may accept fewer bytes than asked; the loop resumes with the rest and gives up on an
  // error or zero, dropping what is left.
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

void QPLSetLoggerLevel(int level) {
  gLoggerLevel.store(std::clamp(level, static_cast<int>(kQPLLoggerLevelError), static_cast<int>(kQPLLoggerLevelDebug)));
}

int QPLLoggerLevel() { return gLoggerLevel.load(); }

bool QPLIsLoggableLevel(int level) { return level <= gLoggerLevel.load(); }

void QPLOSLogBasicArgs(int level, std::string_view subsystem, std::string_view category, bool force,
                       std::string_view code, std::string_view format,
                       std::initializer_list<platform::FormatArg> args) {
  const bool print = force || QPLIsLoggableLevel(level);
  const auto sinks = liveCaptures();
  // With nothing to print and no capture, the call returns before any formatting.
  if (!print && sinks.empty()) return;
  const std::string message = platform::formatArgs(format, args);
  if (print) writeLine(level, subsystem, category, code, message);
  for (const auto& sink : sinks) {
    std::lock_guard<std::mutex> lock(sink->mutex);
    // printed records whether this call wrote to stderr, either forced or by level.
    sink->entries.push_back(QPLLogEntry{level, std::string(subsystem), std::string(category), std::string(code),
                                        message, print});
  }
}

QPLLogCapture::QPLLogCapture() : state_(std::make_shared<State>()) {
  Captures& c = captures();
  std::lock_guard<std::mutex> lock(c.mutex);
  c.live.push_back(state_);
}

QPLLogCapture::~QPLLogCapture() {
  Captures& c = captures();
  std::lock_guard<std::mutex> lock(c.mutex);
  // Removes this capture's state by pointer equality; later calls no longer snapshot it.
  std::erase(c.live, state_);
}

std::vector<QPLLogEntry> QPLLogCapture::entries() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->entries;
}

// Matches the code exactly, with case.
std::vector<QPLLogEntry> QPLLogCapture::entriesWithCode(std::string_view code) const {
  std::vector<QPLLogEntry> out;
  std::lock_guard<std::mutex> lock(state_->mutex);
  for (const QPLLogEntry& entry : state_->entries) {
    if (entry.code == code) out.push_back(entry);
  }
  return out;
}

void QPLLogCapture::clear() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->entries.clear();
}
