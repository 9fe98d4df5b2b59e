// Fuzz target: an experiments answer as the fetch receives it. The body is inflated as gzip (as
// the fetch does, within its bound), decoded, and turned into snapshots and per-SDK errors; each
// snapshot must survive its way into the database form and back unchanged. A first byte of 0
// feeds the rest as an already inflated response, so the decoder is reached without gzip framing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "measurement/experiments/APMETaskManager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const platform::Data body(data + 1, data + size);
  std::optional<platform::Data> inflated;
  if (data[0] == 0) {
    inflated = body;
  } else {
    platform::Error error;
    auto answer = APMETaskManager::inflateAnswerBody(body, &error);
    if (!answer || !*answer) return 0;
    inflated = **answer;
  }
  const auto response = APMPBExperimentResponse::initWithBuffer(*inflated);
  (void)APMETaskManager::errorsFromExperimentResponse(response);
  const auto snapshots = APMETaskManager::experimentSnapshotsFromExperimentResponse(response);
  if (!snapshots) return 0;
  for (const APMESnapshot& snapshot : *snapshots) {
    const std::optional<platform::Data> stored = snapshot.proto()->protoBuffer();
    if (!stored) abort();
    const auto again = APMESnapshot::initWithProtobuf(APMPBSnapshot::initWithBuffer(*stored));
    if (!again || again->proto()->protoBuffer() != stored) abort();
  }
  return 0;
}
