// APMPBConsentDelegationEntry ("ConsentDelegationEntry"): A consent type that takes the state of
// another type. Both fields hold APMPBConsentDefaultEntry::ConsentType values.
#ifndef MEASUREMENT_MESSAGES_APMPBCONSENTDELEGATIONENTRY_H_
#define MEASUREMENT_MESSAGES_APMPBCONSENTDELEGATIONENTRY_H_

#include "nano/NANOMessageBase.h"

class APMPBConsentDelegationEntry final : public NANOMessage<APMPBConsentDelegationEntry> {
 public:
  using NANOMessage::NANOMessage;

  enum Field : int32_t {
    kConsentType = 0,      // enum, tag 1; the type that delegates
    kDelegatedToType = 1,  // enum, tag 2; the type whose state it takes
  };

  static const NANOMessageDescriptor kDescriptor;
};

#endif  // MEASUREMENT_MESSAGES_APMPBCONSENTDELEGATIONENTRY_H_
