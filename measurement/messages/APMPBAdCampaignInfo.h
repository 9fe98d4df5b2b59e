// APMPBAdCampaignInfo ("AdCampaignInfo"): the last ad campaign; stored serialised as the persisted
// ad campaign buffer and attached to metadata bundles.
#ifndef MEASUREMENT_MESSAGES_APMPBADCAMPAIGNINFO_H_
#define MEASUREMENT_MESSAGES_APMPBADCAMPAIGNINFO_H_

#include "nano/NANOMessageBase.h"

class APMPBAdCampaignInfo final : public NANOMessage<APMPBAdCampaignInfo> {
 public:
  using NANOMessage::NANOMessage;

  enum Field : int32_t {
    kVclid = 0,                    // string, tag 1
    kVbraid = 1,                   // string, tag 2
    kZubSource = 2,                // string, tag 3
    kTimestamp = 3,                // int64, tag 4
    kField5 = 4,                   // string, tag 5
    kField6 = 5,                   // string, tag 6
    kField7 = 6,                   // string, tag 7
    kField8 = 7,                   // int64, tag 8
    kDeepLinkZubParams = 8,        // repeated DeepLinkZubParamsEntry, tag 9
    kMarketReferrerZubParams = 9,  // repeated MarketReferrerZubParamsEntry, tag 10
  };

  static const NANOMessageDescriptor kDescriptor;
};

#endif  // MEASUREMENT_MESSAGES_APMPBADCAMPAIGNINFO_H_
