// APMPBSkAdNetworkConversionValueRequest ("SkAdNetworkConversionValueRequest"): The SKAdNetwork
// conversion-value request, posted after a successful upload. Every field is set on every request.
#ifndef MEASUREMENT_MESSAGES_APMPBSKADNETWORKCONVERSIONVALUEREQUEST_H_
#define MEASUREMENT_MESSAGES_APMPBSKADNETWORKCONVERSIONVALUEREQUEST_H_

#include "nano/NANOMessageBase.h"

class APMPBSkAdNetworkConversionValueRequest final
    : public NANOMessage<APMPBSkAdNetworkConversionValueRequest> {
 public:
  using NANOMessage::NANOMessage;

  enum Field : int32_t {
    kLibraryVersion = 0,               // int64, tag 1
    kAppId = 1,                        // string, tag 2
    kAppInstanceId = 2,                // string, tag 3
    kSkanVersion = 3,                  // string, tag 4
    kEvaluationEventTimeMillis = 4,    // int64, tag 5; ms since 1970
    kLastUploadedEventTimeMillis = 5,  // int64, tag 6; ms since 1970
  };

  static const NANOMessageDescriptor kDescriptor;
};

#endif  // MEASUREMENT_MESSAGES_APMPBSKADNETWORKCONVERSIONVALUEREQUEST_H_
