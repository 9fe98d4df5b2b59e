// APMPBMarketReferrerZubParamsEntry ("MarketReferrerZubParamsEntry"): declared only; never set by
// the engine.
#ifndef MEASUREMENT_MESSAGES_APMPBMARKETREFERRERZUBPARAMSENTRY_H_
#define MEASUREMENT_MESSAGES_APMPBMARKETREFERRERZUBPARAMSENTRY_H_

#include "nano/NANOMessageBase.h"

class APMPBMarketReferrerZubParamsEntry final
    : public NANOMessage<APMPBMarketReferrerZubParamsEntry> {
 public:
  using NANOMessage::NANOMessage;

  enum Field : int32_t {
    kKey = 0,    // string, tag 1
    kValue = 1,  // string, tag 2
  };

  static const NANOMessageDescriptor kDescriptor;
};

#endif  // MEASUREMENT_MESSAGES_APMPBMARKETREFERRERZUBPARAMSENTRY_H_
