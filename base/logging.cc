/*
 * Implements the message objects behind LOG and CHECK: a message collects streamed text, and
 * Flush, run from the destructor, puts the prefix in front, ends the text with a newline and
 * writes it to standard error as one buffer. A fatal message then also hands the line to the
 * crash-reason hook, writes a stack trace and aborts. The check helpers return a heap string only
 * on failure, and CheckFailure takes that string and frees it.
 */
#include "base/logging.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "base/runtime_hooks.h"

namespace base {

const char* LogSeverityName(int severity) {
  switch (severity) {
    case kLogInfo:
      return "INFO";
    case kLogWarning:
      return "WARNING";
    case kLogError:
      return "ERROR";
    case kLogFatal:
      return "FATAL";
    default:
      return "UNKNOWN";
  }
}

namespace logging_internal {
namespace {

// Loops because write may accept fewer bytes than asked for; on an error or a zero-byte write it
// stops and drops the rest.
void WriteAll(const char* data, size_t length) {
  while (length > 0) {
    ssize_t written = ::write(STDERR_FILENO, data, length);
    if (written <= 0) return;
    data += written;
    length -= static_cast<size_t>(written);
  }
}

}  // namespace

LogMessage::LogMessage(const char* file, int line, int severity)
    : file_(file), line_(line), severity_(severity) {
  // Out-of-range severities are clamped: below info becomes info and above fatal becomes error, so
  // LOG_AT_SEVERITY(7) logs as an error and does not abort.
  if (severity_ < kLogInfo) severity_ = kLogInfo;
  if (severity_ > kLogFatal) severity_ = kLogError;
}

LogMessage::~LogMessage() { Flush(); }

void LogMessage::Flush() {
  // When both a derived destructor and the base destructor call Flush, the message is written only
  // once.
  if (flushed_) return;
  flushed_ = true;
  char prefix[128];
  int prefix_length = FormatLogPrefix(severity_, file_, line_, prefix, sizeof(prefix));
  std::string line(prefix, static_cast<size_t>(prefix_length));
  line += stream_.str();
  if (line.empty() || line.back() != '\n') line += '\n';
  WriteAll(line.data(), line.size());
  if (severity_ == kLogFatal) {
    hooks::OnFatalMessage(line);
    WriteStackTrace("Check failure stack trace", 2);
    std::abort();
  }
}

LogMessageFatal::LogMessageFatal(const char* file, int line) : LogMessage(file, line, kLogFatal) {}

LogMessageFatal::~LogMessageFatal() {
  Flush();
  std::abort();  // Flush of a fatal message does not return; this keeps [[noreturn]] honest.
}

CheckFailure::CheckFailure(const char* file, int line, const char* condition)
    : LogMessage(file, line, kLogFatal) {
  stream_ << "Check failed: " << condition << " ";
}

CheckFailure::CheckFailure(const char* file, int line, std::string* message)
    : LogMessage(file, line, kLogFatal) {
  stream_ << "Check failed: " << *message << " ";
  delete message;
}

CheckFailure::~CheckFailure() {
  Flush();
  std::abort();  // Flush of a fatal message does not return; this keeps [[noreturn]] honest.
}

std::string* CheckOkImpl(const absl::Status& status, const char* expression) {
  if (status.ok()) [[likely]]
    return nullptr;
  return new std::string(std::string(expression) + " is OK (" + status.ToString() + ")");
}

}  // namespace logging_internal
}  // namespace base
