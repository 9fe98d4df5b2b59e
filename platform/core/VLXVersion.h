// The platform family's version and the log tags its libraries write under.
#ifndef PLATFORM_CORE_VLXVERSION_H_
#define PLATFORM_CORE_VLXVERSION_H_

#include <string>

// The version string of the platform family this core belongs to ("11.15.0").
std::string VLXTamsorelVersion();

// The log tag the core hands to the analytics layer (it becomes the analytics monitor's
// console category).
inline constexpr const char* kVLXLoggerAnalytics = "[VLXAnalytics]";
// The tag of the core's own messages.
inline constexpr const char* kVLXLoggerCore = "[VLXCore]";
// The tag of the installations library's messages.
inline constexpr const char* kVLXLoggerInstallations = "[VLXInstallations]";

// Writes one of the core's messages to the system log as one line "<tag>[<code>] <message>",
// e.g. "[VLXCore][I-COR000012] Could not locate configuration file: 'VorlixService-Info.plist'.".
void VLXCoreLog(const char* tag, const char* code, const std::string& message);

#endif  // PLATFORM_CORE_VLXVERSION_H_
