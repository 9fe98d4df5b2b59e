/*
 * Holds the process-wide configuration object and maps the two debug launch arguments onto the
 * utilities logger's level, with the later argument overriding the earlier one.
 */
#include "platform/core/VLXConfiguration.h"

#include "platform/foundation/process_info.h"
#include "platform/utilities/QPLLogger.h"

std::shared_ptr<VLXConfiguration> VLXConfiguration::sharedInstance() {
  // The heap-held pointer is never freed, so the instance outlives static destruction.
  static auto* const instance = new std::shared_ptr<VLXConfiguration>(std::make_shared<VLXConfiguration>());
  return *instance;
}

void VLXConfiguration::setLoggerLevel(int level) { QPLSetLoggerLevel(level); }

int VLXConfiguration::loggerLevel() const { return QPLLoggerLevel(); }

bool VLXConfiguration::applyDebugLaunchArguments() {
  std::vector<std::string> arguments = platform::ProcessInfo::shared().arguments();
  int level = 0;
  // The first element is the program's path, never an argument.
  for (size_t i = 1; i < arguments.size(); ++i) {
    if (arguments[i] == kVLXDebugEnabledArgument) level = kQPLLoggerLevelDebug;
    if (arguments[i] == kVLXDebugDisabledArgument) level = kQPLLoggerLevelNotice;
  }
  // 0 stands for neither argument found, and the level is then left unchanged.
  if (level == 0) return false;
  setLoggerLevel(level);
  return true;
}
