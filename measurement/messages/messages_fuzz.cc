// Fuzz target: message parsing. The first byte picks the message; the rest is parsed. A message
// that parses must encode, parse again from its own bytes and encode to the same bytes, and a
// deep copy must encode the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>

#include "measurement/messages/APMPBAdCampaignInfo.h"
#include "measurement/messages/APMPBAudienceLeafFilterResult.h"
#include "measurement/messages/APMPBEvent.h"
#include "measurement/messages/APMPBMeasurementBatch.h"
#include "measurement/messages/APMPBMeasurementBundle.h"
#include "measurement/messages/APMPBResultData.h"
#include "measurement/messages/APMPBUserAttribute.h"
#include "measurement/messages/NANOAccessors.h"

namespace {

template <class M>
void check(const uint8_t* data, size_t size) {
  std::shared_ptr<M> message = M::initWithBuffer(data, size);
  if (!message) return;
  std::optional<platform::Data> bytes = message->protoBuffer();
  if (!bytes) abort();
  std::shared_ptr<M> again = M::initWithBuffer(*bytes);
  if (!again) abort();
  std::optional<platform::Data> second = again->protoBuffer();
  if (!second || *second != *bytes) abort();
  std::shared_ptr<M> copy = M::initWithMessageInfo(message->messageInfo());
  if (!copy || copy->protoBuffer() != bytes) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t* body = data + 1;
  size_t length = size - 1;
  switch (data[0] % 7) {
    case 0: check<APMPBMeasurementBatch>(body, length); break;
    case 1: check<APMPBMeasurementBundle>(body, length); break;
    case 2: check<APMPBEvent>(body, length); break;
    case 3: check<APMPBUserAttribute>(body, length); break;
    case 4: check<APMPBAudienceLeafFilterResult>(body, length); break;
    case 5: check<APMPBResultData>(body, length); break;
    default: check<APMPBAdCampaignInfo>(body, length); break;
  }
  return 0;
}
