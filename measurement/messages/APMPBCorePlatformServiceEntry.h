// APMPBCorePlatformServiceEntry ("CorePlatformServiceEntry"): A core platform service of the app.
#ifndef MEASUREMENT_MESSAGES_APMPBCOREPLATFORMSERVICEENTRY_H_
#define MEASUREMENT_MESSAGES_APMPBCOREPLATFORMSERVICEENTRY_H_

#include "nano/NANOMessageBase.h"

class APMPBCorePlatformServiceEntry final : public NANOMessage<APMPBCorePlatformServiceEntry> {
 public:
  using NANOMessage::NANOMessage;

  enum Field : int32_t {
    kName = 0,    // string, tag 1; entries without it are dropped by the reader
    kField2 = 1,  // string, tag 2; not read by the engine
  };

  static const NANOMessageDescriptor kDescriptor;
};

#endif  // MEASUREMENT_MESSAGES_APMPBCOREPLATFORMSERVICEENTRY_H_
