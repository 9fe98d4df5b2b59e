// APMPBSdkResponse ("SdkResponse"): The result of an experiments fetch for one SDK.
#ifndef MEASUREMENT_MESSAGES_APMPBSDKRESPONSE_H_
#define MEASUREMENT_MESSAGES_APMPBSDKRESPONSE_H_

#include "nano/NANOMessageBase.h"

class APMPBSdkResponse final : public NANOMessage<APMPBSdkResponse> {
 public:
  using NANOMessage::NANOMessage;

  enum Field : int32_t {
    kSdkName = 0,   // string, tag 1
    kStatus = 1,    // enum, tag 2; 0 or absent: success
    kSnapshot = 2,  // Snapshot, tag 3
  };

  static const NANOMessageDescriptor kDescriptor;
};

#endif  // MEASUREMENT_MESSAGES_APMPBSDKRESPONSE_H_
