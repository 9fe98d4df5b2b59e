/*
 * Writes each log line to stderr and hands a copy to every live SystemLogCapture. Each capture
 * registers a shared sink in a process-wide registry when it is built and removes it when
 * destroyed. systemLog copies the sink list under the registry lock, then appends to each sink
 * under that sink's own lock, and only then writes to stderr.
 */
#include "platform/foundation/system_log.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace platform {

struct SystemLogCapture::Sink {
  std::mutex mu;
  std::vector<std::string> lines;
};

namespace {

struct Registry {
  std::mutex mu;
  std::vector<std::shared_ptr<SystemLogCapture::Sink>> sinks;
};

Registry& registry() {
  // Never freed, so logging stays usable during static destruction.
  static Registry* const instance = new Registry();
  return *instance;
}

void writeAll(const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    // An interrupted write is retried. Any other error, or a zero-byte write, stops without
    // reporting.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    // A partial write moves the offset forward and the loop writes the rest.
    done += static_cast<size_t>(n);
  }
}

}  // namespace

void systemLog(std::string_view line) {
  std::vector<std::shared_ptr<SystemLogCapture::Sink>> sinks;
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mu);
    // Copying the shared pointers lets the registry lock be released early. A capture destroyed
    // meanwhile leaves its sink alive until this call ends, and that sink's line is then never
    // read.
    sinks = r.sinks;
  }
  for (const auto& sink : sinks) {
    std::lock_guard<std::mutex> lock(sink->mu);
    sink->lines.emplace_back(line);
  }
  std::string text(line);
  text.push_back('\n');
  writeAll(text);
}

SystemLogCapture::SystemLogCapture() : sink_(std::make_shared<Sink>()) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  r.sinks.push_back(sink_);
}

SystemLogCapture::~SystemLogCapture() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  // Removes the entry by pointer equality, so only this capture's sink leaves the registry.
  std::erase(r.sinks, sink_);
}

std::vector<std::string> SystemLogCapture::lines() const {
  std::lock_guard<std::mutex> lock(sink_->mu);
  return sink_->lines;
}

}  // namespace platform
