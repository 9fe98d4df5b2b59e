// APMAEU: class-level answers about the app's environment: the App Store receipt and whether it
// is a sandbox one, the simulator, app extensions, the shared application, whether the app was
// installed from the App Store, the device model and OS version.
//
// The only state is whether the running executable is encrypted, computed once per process from
// the loaded images (InstallProbes): the first image whose Mach-O header says "executable" is
// walked for its encryption-info load command. The walk trusts nothing in the image: it stops on
// a command smaller than its own 8-byte head, one that would leave the header's command area, or
// one that would leave the bytes at hand.
#ifndef MEASUREMENT_CONFIG_APMAEU_H_
#define MEASUREMENT_CONFIG_APMAEU_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/object.h"

// Info.plist switch: a false number there means "do not look for a receipt".
inline constexpr const char* kAPMAppStoreReceiptURLCheckEnabledKey = "TamsorelAppStoreReceiptURLCheckEnabled";

class APMAEU {
 public:
  // The App Store receipt's path, or none (no receipt URL, or the Info.plist switch is off).
  static std::optional<std::string> appStoreRURL();
  // The receipt's last path component is "sandboxReceipt".
  static bool isASRS();
  // The simulator: the device model is "x86_64" or "i386".
  static bool isNOD();
  // Inside an app extension: the main bundle's path ends with ".appex".
  static bool isAEX();
  // The shared application (found by name), or null inside an app extension or without one.
  static std::shared_ptr<const platform::Instance> sharedApplication();
  // Installed from the App Store.
  static bool isFAS();
  static std::string deviceModel();
  static std::string systemVersion();

  // Whether the running executable is encrypted (computed once per process).
  static bool isExecutableEncrypted();
  // Recomputes the flag on the next request (tests change the loaded images).
  static void resetForTesting();

  // One image: none when the bytes do not start with a Mach-O header (32- or 64-bit, the
  // machine's byte order) of file type 2 (executable); otherwise whether its encryption-info
  // command (33 in a 32-bit image, 44 in a 64-bit one) has a non-zero cryptid. No such command,
  // a malformed command list, or a command too short to hold its cryptid, answers false.
  static std::optional<bool> executableEncryptionFromImage(const uint8_t* bytes, size_t size);
};

#endif  // MEASUREMENT_CONFIG_APMAEU_H_
