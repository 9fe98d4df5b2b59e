/*
 * Builds engine-domain errors whose user info holds only a non-empty description and monitor
 * context. Fills error out-parameters with them and gathers monitor contexts back from a list of
 * objects. The two-argument form and both setters all go through the three-argument
 * apm_errorWithCode.
 */
#include "measurement/base/NSError+APMAdditions.h"

#include <utility>

platform::Error apm_errorWithCode(int64_t code, std::string_view description) {
  return apm_errorWithCode(code, description, std::string_view());
}

platform::Error apm_errorWithCode(int64_t code, std::string_view description, std::string_view monitorContext) {
  platform::Dictionary userInfo;
  // An empty string leaves its key absent, so apm_errorWithCode(2, "", "") has empty user info.
  if (!description.empty()) userInfo[platform::kLocalizedDescriptionKey] = platform::Object(description);
  if (!monitorContext.empty()) userInfo[kAPMMonitorContextKey] = platform::Object(monitorContext);
  return platform::Error(kAPMMeasurementErrorDomain, code, std::move(userInfo));
}

void APMSetError(platform::Error* error, int64_t code, std::string_view description) {
  if (error) *error = apm_errorWithCode(code, description);
}

void APMSetErrorWithMonitorContext(platform::Error* error, int64_t code, std::string_view description,
                                   std::string_view monitorContext) {
  if (error) *error = apm_errorWithCode(code, description, monitorContext);
}

std::string APMMonitorContextsFromErrors(const platform::Array& contexts) {
  std::string joined;
  bool first = true;
  for (const auto& object : contexts) {
    auto error = object.instanceAs<platform::Error>();
    // Errors of other domains are skipped even when they carry the monitor context key.
    if (!error || error->domain() != kAPMMeasurementErrorDomain) continue;
    const platform::Object* context = error->userInfo().count(kAPMMonitorContextKey)
                                          ? &error->userInfo().at(kAPMMonitorContextKey)
                                          : nullptr;
    const std::string* text = context ? context->asString() : nullptr;
    // Contexts that are not strings, or are empty, are skipped so they never leave an empty item
    // between commas.
    if (!text || text->empty()) continue;
    // first stays true until something is appended, so skipped leading entries never cause a
    // leading comma.
    if (!first) joined += ",";
    joined += *text;
    first = false;
  }
  return joined;
}
