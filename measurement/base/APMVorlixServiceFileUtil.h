// APMVorlixServiceFileUtil: finds and reads the app's service-info plist, the resource
// "VorlixService-Info" of type "plist". The engine is linked into the app itself, so the bundle
// that holds this class is the main bundle: it is the one place looked in.
#ifndef MEASUREMENT_BASE_APMVORLIXSERVICEFILEUTIL_H_
#define MEASUREMENT_BASE_APMVORLIXSERVICEFILEUTIL_H_

#include <optional>
#include <string>

#include "platform/foundation/object.h"

class APMVorlixServiceFileUtil {
 public:
  static std::optional<std::string> vorlixServiceInfoPlistPath();
  // The plist's contents; none when there is no file or it is not a dictionary.
  static std::optional<platform::Dictionary> dictionaryFromVorlixServiceInfoPlist();
};

#endif  // MEASUREMENT_BASE_APMVORLIXSERVICEFILEUTIL_H_
