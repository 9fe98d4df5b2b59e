// SKAdNetwork: the platform's ad-network attribution. The app registers for it once, and raises
// its postback conversion value (a fine value 0-63, a coarse value, and whether the postback
// window locks) during the postback windows.
//
// On this machine nothing leaves the process: each call is recorded in order, and tests read the
// records back. updatePostbackConversionValue calls its completion exactly once, asynchronously,
// on the global concurrent queue (the platform may call it on any thread), with the error a test
// scripted for that update or none. A completion is never called on the caller's thread, so a
// caller may hold its own state while it asks. Thread-safe.
#ifndef PLATFORM_STOREKIT_SKADNETWORK_H_
#define PLATFORM_STOREKIT_SKADNETWORK_H_

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/error.h"

namespace platform {

// The domain of SKAdNetwork's errors.
inline constexpr const char* kSKANErrorDomain = "SKANErrorDomain";
// The code the platform answers when the update was not needed (the value is already in force).
inline constexpr int64_t kSKANErrorUnsupported = 10;

enum class SKAdNetworkCoarseConversionValue { kLow, kMedium, kHigh };

// The platform's text of a coarse value: "low", "medium", "high".
std::string SKAdNetworkCoarseConversionValueName(SKAdNetworkCoarseConversionValue value);

class SKAdNetwork {
 public:
  struct PostbackUpdate {
    int64_t fineValue = 0;
    SKAdNetworkCoarseConversionValue coarseValue = SKAdNetworkCoarseConversionValue::kLow;
    bool lockWindow = false;
  };

  static void registerAppForAdNetworkAttribution();
  // Records the update and calls `completion` (an empty one is allowed) once on the global queue.
  static void updatePostbackConversionValue(int64_t fineValue, SKAdNetworkCoarseConversionValue coarseValue,
                                            bool lockWindow,
                                            std::function<void(std::optional<Error>)> completion);

  // ---- Tests ----
  static int64_t registrationCountForTesting();
  static std::vector<PostbackUpdate> updatesForTesting();
  // The next update completes with `error` (each scripted error is used once, in order).
  static void failNextUpdateForTesting(Error error);
  static void resetForTesting();
};

}  // namespace platform

#endif  // PLATFORM_STOREKIT_SKADNETWORK_H_
