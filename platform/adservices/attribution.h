// The platform's search-ads attribution token (AAAttribution), as the engine reaches it by class
// name: "AAAttribution" answers the class method "attributionTokenWithError".
//
// attributionTokenWithError() answers the token text, or none with the error filled in (a device
// without a token, a platform failure). This machine has no attribution service: the initial
// token is empty (what a device answers when it has nothing to attribute), so nothing is sent
// unless a test sets a token. Tests set a token, an error, or remove the registry entry
// (registerAdServicesClasses puts it in) to play a build without the framework. Every call is
// counted. Thread-safe.
#ifndef PLATFORM_ADSERVICES_ATTRIBUTION_H_
#define PLATFORM_ADSERVICES_ATTRIBUTION_H_

#include <cstdint>
#include <optional>
#include <string>

#include "platform/foundation/error.h"

namespace platform {

inline constexpr const char* kAAAttributionClassName = "AAAttribution";
inline constexpr const char* kAttributionTokenWithErrorSelector = "attributionTokenWithError";
// The domain of the token's errors.
inline constexpr const char* kAAAttributionErrorDomain = "com.apple.AdServices.AAAttributionErrorDomain";

class AAAttribution {
 public:
  // The token, or none with `error` (may be null) filled in.
  static std::optional<std::string> attributionTokenWithError(Error* error);

  // The next calls answer `token` (an empty string is answered as it is).
  static void setTokenForTesting(std::string token);
  // The next calls fail with `error`; none goes back to answering the token.
  static void setErrorForTesting(std::optional<Error> error);
  static int64_t callCountForTesting();
  // The initial state: an empty token, no error, no calls counted.
  static void resetForTesting();
};

// Puts "AAAttribution" in the class registry (called by registerAdServicesClasses).
void registerAttributionClass();

}  // namespace platform

#endif  // PLATFORM_ADSERVICES_ATTRIBUTION_H_
