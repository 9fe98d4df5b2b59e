// APMPBAppProperty ("AppProperty"): The app as a whole, in an experiments request.
#ifndef MEASUREMENT_MESSAGES_APMPBAPPPROPERTY_H_
#define MEASUREMENT_MESSAGES_APMPBAPPPROPERTY_H_

#include "nano/NANOMessageBase.h"

class APMPBAppProperty final : public NANOMessage<APMPBAppProperty> {
 public:
  using NANOMessage::NANOMessage;

  enum Field : int32_t {
    kPlatform = 0,        // string, tag 1; "ios"
    kField2 = 1,          // string, tag 2; never set by the engine
    kField3 = 2,          // string, tag 3; never set by the engine
    kLanguage = 3,        // string, tag 4
    kBundleId = 4,        // string, tag 5
    kFromAppStore = 5,    // bool, tag 6
    kLibraryVersion = 6,  // int64, tag 7
  };

  static const NANOMessageDescriptor kDescriptor;
};

#endif  // MEASUREMENT_MESSAGES_APMPBAPPPROPERTY_H_
