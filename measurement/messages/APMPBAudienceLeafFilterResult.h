// APMPBAudienceLeafFilterResult ("AudienceLeafFilterResult"): the filter results of one audience in
// a bundle.
#ifndef MEASUREMENT_MESSAGES_APMPBAUDIENCELEAFFILTERRESULT_H_
#define MEASUREMENT_MESSAGES_APMPBAUDIENCELEAFFILTERRESULT_H_

#include "nano/NANOMessageBase.h"

class APMPBAudienceLeafFilterResult final : public NANOMessage<APMPBAudienceLeafFilterResult> {
 public:
  using NANOMessage::NANOMessage;

  enum Field : int32_t {
    kAudienceId = 0,    // int32, tag 1
    kCurrentData = 1,   // ResultData, tag 2
    kPreviousData = 2,  // ResultData, tag 3
    kNewAudience = 3,   // bool, tag 4
  };

  static const NANOMessageDescriptor kDescriptor;
};

#endif  // MEASUREMENT_MESSAGES_APMPBAUDIENCELEAFFILTERRESULT_H_
