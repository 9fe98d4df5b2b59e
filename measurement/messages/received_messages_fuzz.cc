// Fuzz target: parsing the messages the engine receives from outside (the configuration answer,
// the experiments response, the SKAdNetwork response) and the ones it stores and reads back (event
// and property filters, experiment snapshots). The first byte picks the message; the rest is
// parsed. A message that parses must encode, parse again from its own bytes and encode to the same
// bytes, and a deep copy must encode the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>

#include "measurement/messages/APMPBEventFilter.h"
#include "measurement/messages/APMPBExperimentResponse.h"
#include "measurement/messages/APMPBMeasurementConfig.h"
#include "measurement/messages/APMPBProgram.h"
#include "measurement/messages/APMPBPropertyFilter.h"
#include "measurement/messages/APMPBSkAdNetworkConversionValueResponse.h"
#include "measurement/messages/APMPBSnapshot.h"

namespace {

template <class M>
void check(const uint8_t* data, size_t size) {
  std::shared_ptr<M> message = M::initWithBuffer(data, size);
  if (!message) return;
  std::optional<platform::Data> bytes = message->protoBuffer();
  if (!bytes || bytes->size() > size) abort();  // duplicates and undeclared tags only drop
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
    case 0: check<APMPBMeasurementConfig>(body, length); break;
    case 1: check<APMPBExperimentResponse>(body, length); break;
    case 2: check<APMPBSkAdNetworkConversionValueResponse>(body, length); break;
    case 3: check<APMPBEventFilter>(body, length); break;
    case 4: check<APMPBPropertyFilter>(body, length); break;
    case 5: check<APMPBSnapshot>(body, length); break;
    default: check<APMPBProgram>(body, length); break;
  }
  return 0;
}
