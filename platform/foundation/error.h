// platform::Error is the platform's error object (domain, code, user info); platform::Exception
// is its exception object (name, reason, user info and the call stack where it was made).
//
// Operations that can fail take a `platform::Error* error` (may be null) and return bool or an
// optional; nothing throws across component borders. Both classes are Instances, so they can be
// carried in an Object (log contexts, user-info values) and described in the platform's form.
#ifndef PLATFORM_FOUNDATION_ERROR_H_
#define PLATFORM_FOUNDATION_ERROR_H_

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/object.h"

namespace platform {

// The user-info key of an error's description.
inline constexpr const char* kLocalizedDescriptionKey = "NSLocalizedDescription";
// The user-info key of the developer-facing text that errors of outside APIs (JSON) carry; an
// error's description quotes it when there is no localized description.
inline constexpr const char* kDebugDescriptionKey = "NSDebugDescription";
// The user-info key of an underlying error.
inline constexpr const char* kUnderlyingErrorKey = "NSUnderlyingError";

class Error : public Instance {
 public:
  Error() = default;
  Error(std::string domain, int64_t code, Dictionary userInfo = {})
      : domain_(std::move(domain)), code_(code), userInfo_(std::move(userInfo)) {}

  const std::string& domain() const { return domain_; }
  int64_t code() const { return code_; }
  const Dictionary& userInfo() const { return userInfo_; }

  // The description under kLocalizedDescriptionKey when it is a string, else the platform's
  // generic "The operation couldn’t be completed. (<domain> error <code>.)".
  std::string localizedDescription() const;

  std::string className() const override { return "NSError"; }
  // `Error Domain=D Code=N "text" UserInfo={key=value, key=value}` with the keys in order. The
  // quoted text is the localized description from the user info, else the debug description,
  // else "(null)"; " UserInfo={...}" is left out when the user info is empty.
  std::string description() const override;
  bool isEqual(const Instance& other) const override;

  // Wraps a copy as an Object (for log contexts and user-info values).
  Object toObject() const;

 private:
  std::string domain_;
  int64_t code_ = 0;
  Dictionary userInfo_;
};

// Stores `value` into `*out` when out is not null.
inline void setError(Error* out, Error value) {
  if (out) *out = std::move(value);
}

// Thrown only where the platform throws its exception object; caught only by the worker-queue
// guard, transactions and the experiments wrappers.
class Exception : public Instance, public std::exception {
 public:
  Exception(std::string name, std::string reason, Dictionary userInfo = {});

  const std::string& name() const { return name_; }
  const std::string& reason() const { return reason_; }
  const Dictionary& userInfo() const { return userInfo_; }
  // Symbolised frames of the stack where the exception was made, innermost first (the function
  // that made it is frame 0); the layout is currentCallStackSymbols'.
  const std::vector<std::string>& callStackSymbols() const { return callStackSymbols_; }

  std::string className() const override { return "NSException"; }
  // An exception describes itself as its reason.
  std::string description() const override { return reason_; }
  const char* what() const noexcept override { return reason_.c_str(); }

  Object toObject() const;

 private:
  std::string name_;
  std::string reason_;
  Dictionary userInfo_;
  std::vector<std::string> callStackSymbols_;
};

// Common exception names.
inline constexpr const char* kInvalidArgumentException = "NSInvalidArgumentException";
inline constexpr const char* kInternalInconsistencyException = "NSInternalInconsistencyException";
inline constexpr const char* kRangeException = "NSRangeException";

// Symbolised frames of the calling thread's stack (at most maxFrames), innermost first, starting
// with the caller. Each line has the platform's layout
//   "<index> <image> 0x<address> <symbol> + <offset>"
// (index padded to 4 columns, image name to 35), where <symbol> is the demangled function name
// without its parameter list and without white space, or, when the image exports no name for the
// address, the image's load address in hex with <offset> the distance into the image. Functions
// of the executable itself are named only when it exports its symbols (linked with -rdynamic).
std::vector<std::string> currentCallStackSymbols(int maxFrames = 64);

}  // namespace platform

#endif  // PLATFORM_FOUNDATION_ERROR_H_
