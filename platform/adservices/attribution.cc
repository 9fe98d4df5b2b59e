/*
 * Keeps the attribution token, an optional error and a call counter in one process-wide state, and
 * every accessor locks its mutex. attributionTokenWithError counts the call and then answers the
 * error if one is set, otherwise the token. The registry entry turns either outcome into an
 * Object.
 */
#include "platform/adservices/attribution.h"

#include <mutex>

#include "platform/foundation/class_registry.h"

namespace platform {

namespace {

struct AttributionState {
  std::mutex mutex;
  std::string token;
  std::optional<Error> error;
  int64_t calls = 0;
};

AttributionState& attributionState() {
  // Heap-allocated and never freed, so the state stays usable during static destruction.
  static auto* s = new AttributionState();
  return *s;
}

}  // namespace

std::optional<std::string> AAAttribution::attributionTokenWithError(Error* error) {
  AttributionState& s = attributionState();
  std::lock_guard<std::mutex> lock(s.mutex);
  // The count is taken before the error check, so failing calls are counted too.
  ++s.calls;
  if (s.error) {
    if (error) *error = *s.error;
    return std::nullopt;
  }
  return s.token;
}

void AAAttribution::setTokenForTesting(std::string token) {
  AttributionState& s = attributionState();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.token = std::move(token);
  // Setting a token clears any error, so the very next call answers the token.
  s.error.reset();
}

void AAAttribution::setErrorForTesting(std::optional<Error> error) {
  AttributionState& s = attributionState();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Setting none only removes the error. The token set earlier is answered again.
  s.error = std::move(error);
}

int64_t AAAttribution::callCountForTesting() {
  AttributionState& s = attributionState();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.calls;
}

void AAAttribution::resetForTesting() {
  AttributionState& s = attributionState();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.token.clear();
  s.error.reset();
  s.calls = 0;
}

void registerAttributionClass() {
  ClassInfo info;
  info.name = kAAAttributionClassName;
  // Answers the token, or the error as its object form.
  info.classMethods[kAttributionTokenWithErrorSelector] = [](const Array&) {
    Error error;
    if (const auto token = AAAttribution::attributionTokenWithError(&error)) return Object(*token);
    return error.toObject();
  };
  ClassRegistry::shared().registerClass(std::move(info));
}

}  // namespace platform
