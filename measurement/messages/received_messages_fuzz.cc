// Fuzz target: parsing the messages the engine receives from outside (the configuration answer,
// the experiments response, the SKAdNetwork response) and the ones it stores and reads back (event
// and property filters, experiment snapshots). The first byte picks the message; the rest is
// parsed; a message that parses must pass nano_fuzz::checkParsed.
#include <cstddef>
#include <cstdint>

#include "measurement/messages/APMPBEventFilter.h"
#include "measurement/messages/APMPBExperimentResponse.h"
#include "measurement/messages/APMPBMeasurementConfig.h"
#include "measurement/messages/APMPBProgram.h"
#include "measurement/messages/APMPBPropertyFilter.h"
#include "measurement/messages/APMPBSkAdNetworkConversionValueResponse.h"
#include "measurement/messages/APMPBSnapshot.h"
#include "nano/NANOFuzzCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t* body = data + 1;
  size_t length = size - 1;
  switch (data[0] % 7) {
    case 0: nano_fuzz::checkParsed<APMPBMeasurementConfig>(body, length); break;
    case 1: nano_fuzz::checkParsed<APMPBExperimentResponse>(body, length); break;
    case 2: nano_fuzz::checkParsed<APMPBSkAdNetworkConversionValueResponse>(body, length); break;
    case 3: nano_fuzz::checkParsed<APMPBEventFilter>(body, length); break;
    case 4: nano_fuzz::checkParsed<APMPBPropertyFilter>(body, length); break;
    case 5: nano_fuzz::checkParsed<APMPBSnapshot>(body, length); break;
    default: nano_fuzz::checkParsed<APMPBProgram>(body, length); break;
  }
  return 0;
}
