// APMPBSkAdNetworkConversionValueResponse ("SkAdNetworkConversionValueResponse"): The SKAdNetwork
// conversion-value response: which values to hand to the platform, whether to lock the postback
// window, and how long to back off.
#ifndef MEASUREMENT_MESSAGES_APMPBSKADNETWORKCONVERSIONVALUERESPONSE_H_
#define MEASUREMENT_MESSAGES_APMPBSKADNETWORKCONVERSIONVALUERESPONSE_H_

#include "nano/NANOMessageBase.h"

class APMPBSkAdNetworkConversionValueResponse final
    : public NANOMessage<APMPBSkAdNetworkConversionValueResponse> {
 public:
  using NANOMessage::NANOMessage;

  enum Field : int32_t {
    kResult = 0,            // enum, tag 1; Result
    kSkanmValue = 1,        // string, tag 2
    kFineValue = 2,         // int32, tag 3; valid from 0 to 63
    kCoarseValue = 3,       // enum, tag 4; CoarseValue
    kLockWindow = 4,        // bool, tag 5
    kExpiryTimeMillis = 5,  // int64, tag 6; ms since 1970
    kEventTimeMillis = 6,   // int64, tag 7; ms since 1970
    kBackoffMillis = 7,     // int64, tag 8
  };

  // Values of result; absent or any other value means retry later.
  enum Result : int32_t {
    kResultUpdate = 1,
    kResultStop = 2,
  };
  // Values of coarse_value; any other value counts as low, absent as low (1).
  enum CoarseValue : int32_t {
    kCoarseValueLow = 1,
    kCoarseValueMedium = 2,
    kCoarseValueHigh = 3,
  };

  static const NANOMessageDescriptor kDescriptor;
};

#endif  // MEASUREMENT_MESSAGES_APMPBSKADNETWORKCONVERSIONVALUERESPONSE_H_
