// VLXConfiguration: the core's logger settings.
//
// The core owns the utilities logger's level when the app is launched with one of its debug
// arguments: "-VLXDebugEnabled" sets the level to debug, "-VLXDebugDisabled" back to notice (the
// later argument wins when both are given). Libraries that see this class registered and one of
// those arguments present leave the logger's level alone. The level is applied when the default
// app is configured (VLXApp::configure), before the analytics layer starts.
#ifndef PLATFORM_CORE_VLXCONFIGURATION_H_
#define PLATFORM_CORE_VLXCONFIGURATION_H_

#include <memory>
#include <string>

#include "platform/foundation/object.h"

inline constexpr const char* kVLXDebugEnabledArgument = "-VLXDebugEnabled";
inline constexpr const char* kVLXDebugDisabledArgument = "-VLXDebugDisabled";

class VLXConfiguration : public platform::Instance {
 public:
  // The process's configuration (made once, never destroyed).
  static std::shared_ptr<VLXConfiguration> sharedInstance();

  VLXConfiguration() = default;

  // Sets the utilities logger's level (kQPLLoggerLevel...; clamped to error..debug).
  void setLoggerLevel(int level);
  int loggerLevel() const;

  // Applies the debug launch arguments of platform::ProcessInfo, if any; answers whether one was
  // found (and the level set).
  bool applyDebugLaunchArguments();

  std::string className() const override { return "VLXConfiguration"; }
};

#endif  // PLATFORM_CORE_VLXCONFIGURATION_H_
