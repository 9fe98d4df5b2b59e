// What a measurement configuration says besides its settings, as APMRemoteConfig keeps it: made
// whole by the parse and never changed afterwards (applying a configuration makes a new one).
// Shared by the files of APMRemoteConfig only.
#ifndef MEASUREMENT_CONFIG_APMREMOTECONFIG_PARSED_H_
#define MEASUREMENT_CONFIG_APMREMOTECONFIG_PARSED_H_

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "measurement/config/APMRemoteConfig.h"
#include "platform/foundation/object.h"

struct APMRemoteConfig::Parsed {
  std::optional<int64_t> version;
  std::optional<std::string> uploadSubdomain;
  std::map<std::string, APMRemoteEventConfig> eventConfigs;
  std::shared_ptr<APMPEventEditing> eventEditing;
  std::vector<std::string> dataControls;
  platform::Dictionary consentDefaults;
  platform::Dictionary consentDelegations;
  platform::Dictionary regionalDefaults;
  std::set<std::string> corePlatformServices;
  bool isDMARegion = true;
  // Server-side tagging; none when the configuration has no such settings.
  struct SQTR {
    std::string uploadURL;
    std::string serverInfo;
    std::string attUploadURL;
    int32_t rolloutPercentage = 0;
  };
  std::optional<SQTR> sqtr;
};

#endif  // MEASUREMENT_CONFIG_APMREMOTECONFIG_PARSED_H_
