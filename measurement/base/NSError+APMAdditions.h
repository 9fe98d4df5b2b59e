// The engine's errors: one domain, a table of codes, and the functions that make an error and
// fill an operation's error out-parameter. They are the only way the engine and its stores make
// errors. They never log: the operation that receives an error decides whether to.
//
// User info of an engine error: platform::kLocalizedDescriptionKey holds the description and
// kAPMMonitorContextKey a short context for health monitoring, each only when non-empty.
//
//   bool APMDatabase::open(platform::Error* error) {
//     if (!APMCheckNotNull(handle, error, kAPMMeasurementErrorCodeOperationFailed,
//                          "Database is not open")) return false;
//     ...
//   }
#ifndef MEASUREMENT_BASE_NSERROR_APMADDITIONS_H_
#define MEASUREMENT_BASE_NSERROR_APMADDITIONS_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/error.h"
#include "platform/foundation/object.h"

inline constexpr const char* kAPMMeasurementErrorDomain = "com.vorlix.kvq.measurement.ErrorDomain";
// User-info key of the monitor context.
inline constexpr const char* kAPMMonitorContextKey = "APMMonitorContext";

enum APMMeasurementErrorCode : int64_t {
  // An argument is empty, missing or invalid (empty name or table name, no record, negative span).
  kAPMMeasurementErrorCodeInvalidArgument = 1,
  // An operation failed or its input cannot be read: store not open, transaction or table work
  // failed, stored data not parseable or not decompressible, table full, item missing.
  kAPMMeasurementErrorCodeOperationFailed = 2,
  // A record cannot be converted to or from its stored form; also every failure the SQLite layer
  // reports (with a monitor context).
  kAPMMeasurementErrorCodeConversionFailed = 3,
  kAPMMeasurementErrorCodeInvalidAudience = 9,
  kAPMMeasurementErrorCodeInvalidEventFilter = 10,
  kAPMMeasurementErrorCodeInvalidPropertyFilter = 11,
  // No session ID can be given (engine gone, disabled or not started, session expired or unknown).
  kAPMMeasurementErrorCodeNoSessionID = 13,
};

// A new error of the engine's domain.
platform::Error apm_errorWithCode(int64_t code, std::string_view description);
platform::Error apm_errorWithCode(int64_t code, std::string_view description, std::string_view monitorContext);

// Stores a new engine error into *error when error is not null.
void APMSetError(platform::Error* error, int64_t code, std::string_view description);
void APMSetErrorWithMonitorContext(platform::Error* error, int64_t code, std::string_view description,
                                   std::string_view monitorContext);

// Checks: true when the value passes (the error is left untouched); otherwise false, with an
// engine error stored as APMSetError does. A null error pointer only suppresses the store. The
// error object is made only on failure.
//
// APMCheckTrue answers the condition itself.
inline bool APMCheckTrue(bool condition, platform::Error* error, int64_t code, std::string_view description) {
  if (!condition) APMSetError(error, code, description);
  return condition;
}

// An object: a shared pointer or an optional value, present.
template <typename T>
bool APMCheckNotNil(const std::shared_ptr<T>& object, platform::Error* error, int64_t code,
                    std::string_view description) {
  return APMCheckTrue(object != nullptr, error, code, description);
}
template <typename T>
bool APMCheckNotNil(const std::optional<T>& object, platform::Error* error, int64_t code,
                    std::string_view description) {
  return APMCheckTrue(object.has_value(), error, code, description);
}

// A plain pointer (a database handle, a prepared statement).
inline bool APMCheckNotNull(const void* pointer, platform::Error* error, int64_t code, std::string_view description) {
  return APMCheckTrue(pointer != nullptr, error, code, description);
}

// An unsigned count or length.
inline bool APMCheckNonZero(uint64_t count, platform::Error* error, int64_t code, std::string_view description) {
  return APMCheckTrue(count != 0, error, code, description);
}

// The monitor contexts of the engine's own errors among `contexts` (the context objects of one
// log call), in order, joined with "," ; "" when there are none. Other objects, errors of other
// domains and contexts that are not non-empty strings are skipped.
std::string APMMonitorContextsFromErrors(const platform::Array& contexts);

#endif  // MEASUREMENT_BASE_NSERROR_APMADDITIONS_H_
