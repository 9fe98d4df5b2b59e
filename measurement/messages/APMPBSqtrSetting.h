// APMPBSqtrSetting ("SqtrSetting"): The server-side tagging upload settings.
#ifndef MEASUREMENT_MESSAGES_APMPBSQTRSETTING_H_
#define MEASUREMENT_MESSAGES_APMPBSQTRSETTING_H_

#include "nano/NANOMessageBase.h"

class APMPBSqtrSetting final : public NANOMessage<APMPBSqtrSetting> {
 public:
  using NANOMessage::NANOMessage;

  enum Field : int32_t {
    kUploadUrl = 0,          // string, tag 1
    kServerInfo = 1,         // string, tag 2; the "x-sqtr-server-info" header value
    kAttUploadUrl = 2,       // string, tag 3; used when tracking is authorised
    kRolloutPercentage = 3,  // int32, tag 4; share of app instances, in percent
    kField5 = 4,             // string, tag 5; not read by the engine
  };

  static const NANOMessageDescriptor kDescriptor;
};

#endif  // MEASUREMENT_MESSAGES_APMPBSQTRSETTING_H_
