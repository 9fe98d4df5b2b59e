// APMPBDeepLinkZubParamsEntry ("DeepLinkZubParamsEntry"): one "zub_" campaign parameter of a deep
// link.
#ifndef MEASUREMENT_MESSAGES_APMPBDEEPLINKZUBPARAMSENTRY_H_
#define MEASUREMENT_MESSAGES_APMPBDEEPLINKZUBPARAMSENTRY_H_

#include "nano/NANOMessageBase.h"

class APMPBDeepLinkZubParamsEntry final : public NANOMessage<APMPBDeepLinkZubParamsEntry> {
 public:
  using NANOMessage::NANOMessage;

  enum Field : int32_t {
    kKey = 0,    // string, tag 1
    kValue = 1,  // string, tag 2
  };

  static const NANOMessageDescriptor kDescriptor;
};

#endif  // MEASUREMENT_MESSAGES_APMPBDEEPLINKZUBPARAMSENTRY_H_
