// The platform's system log: one line per message on stderr.
//
// SystemLogCapture collects, while it lives, every line written through systemLog() by any
// thread; the lines still go to stderr as well, so a failing test shows them. Captures may be
// nested or live side by side: each gets every line.
#ifndef PLATFORM_FOUNDATION_SYSTEM_LOG_H_
#define PLATFORM_FOUNDATION_SYSTEM_LOG_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Writes `line` and a newline to stderr in one write.
void systemLog(std::string_view line);

class SystemLogCapture {
 public:
  SystemLogCapture();
  ~SystemLogCapture();
  SystemLogCapture(const SystemLogCapture&) = delete;
  SystemLogCapture& operator=(const SystemLogCapture&) = delete;

  // The lines captured so far, in the order they were written.
  std::vector<std::string> lines() const;

  struct Sink;  // shared with the writers

 private:
  std::shared_ptr<Sink> sink_;
};

}  // namespace platform

#endif  // PLATFORM_FOUNDATION_SYSTEM_LOG_H_
