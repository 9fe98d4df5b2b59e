/*
 * Supplies the fixed family version string and writes tagged core messages to the system log.
 */
#include "platform/core/VLXVersion.h"

#include "platform/foundation/system_log.h"

std::string VLXTamsorelVersion() { return "11.15.0"; }

void VLXCoreLog(const char* tag, const char* code, const std::string& message) {
  platform::systemLog(std::string(tag) + "[" + code + "] " + message);
}
