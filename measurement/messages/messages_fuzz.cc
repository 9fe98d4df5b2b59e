// Fuzz target: parsing the upload messages the engine stores and reads back. The first byte picks
// the message; the rest is parsed; a message that parses must pass nano_fuzz::checkParsed.
#include <cstddef>
#include <cstdint>

#include "measurement/messages/APMPBAdCampaignInfo.h"
#include "measurement/messages/APMPBAudienceLeafFilterResult.h"
#include "measurement/messages/APMPBEvent.h"
#include "measurement/messages/APMPBMeasurementBatch.h"
#include "measurement/messages/APMPBMeasurementBundle.h"
#include "measurement/messages/APMPBResultData.h"
#include "measurement/messages/APMPBUserAttribute.h"
#include "nano/NANOAccessors.h"
#include "nano/NANOFuzzCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t* body = data + 1;
  size_t length = size - 1;
  switch (data[0] % 7) {
    case 0: nano_fuzz::checkParsed<APMPBMeasurementBatch>(body, length); break;
    case 1: nano_fuzz::checkParsed<APMPBMeasurementBundle>(body, length); break;
    case 2: nano_fuzz::checkParsed<APMPBEvent>(body, length); break;
    case 3: nano_fuzz::checkParsed<APMPBUserAttribute>(body, length); break;
    case 4: nano_fuzz::checkParsed<APMPBAudienceLeafFilterResult>(body, length); break;
    case 5: nano_fuzz::checkParsed<APMPBResultData>(body, length); break;
    default: nano_fuzz::checkParsed<APMPBAdCampaignInfo>(body, length); break;
  }
  return 0;
}
