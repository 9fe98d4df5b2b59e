// The app's printed lines: what the app and its plugins write to standard output, one line per
// call, whole lines even when several threads print at once (the language's own print).
//
// Tests install a capture: while a PrintCapture lives, lines go to it instead of standard output.
#ifndef PLATFORM_CAPACITOR_CONSOLE_PRINT_H_
#define PLATFORM_CAPACITOR_CONSOLE_PRINT_H_

#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Writes `line` and a newline to standard output (or the live capture) and flushes.
void printLine(std::string_view line);

// Collects printed lines while it lives. One capture at a time.
class PrintCapture {
 public:
  PrintCapture();
  ~PrintCapture();
  PrintCapture(const PrintCapture&) = delete;
  PrintCapture& operator=(const PrintCapture&) = delete;

  std::vector<std::string> lines() const;
  bool contains(std::string_view line) const;
};

}  // namespace platform

#endif  // PLATFORM_CAPACITOR_CONSOLE_PRINT_H_
