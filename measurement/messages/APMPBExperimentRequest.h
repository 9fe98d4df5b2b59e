// APMPBExperimentRequest ("ExperimentRequest"): The experiments request: the app's properties and
// one client property per registered SDK.
#ifndef MEASUREMENT_MESSAGES_APMPBEXPERIMENTREQUEST_H_
#define MEASUREMENT_MESSAGES_APMPBEXPERIMENTREQUEST_H_

#include "nano/NANOMessageBase.h"

class APMPBExperimentRequest final : public NANOMessage<APMPBExperimentRequest> {
 public:
  using NANOMessage::NANOMessage;

  enum Field : int32_t {
    kAppProperty = 0,       // AppProperty, tag 1
    kClientProperties = 1,  // repeated ClientProperty, tag 2
  };

  static const NANOMessageDescriptor kDescriptor;
};

#endif  // MEASUREMENT_MESSAGES_APMPBEXPERIMENTREQUEST_H_
