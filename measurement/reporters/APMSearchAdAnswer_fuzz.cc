// Reads arbitrary bytes as the search-ads attribution API's answer (as a 200 answer).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "measurement/reporters/APMSearchAdReporter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const platform::Data body(data, data + size);
  const APMSearchAdAnswer answer = APMSearchAdAnswerFromResponse(200, body);
  // Only a JSON object with a boolean "attribution" counts as an answer.
  if (answer.kind != APMSearchAdAnswer::Kind::kAttribution && answer.attributed) std::abort();
  // Any other status is never an answer.
  if (APMSearchAdAnswerFromResponse(500, body).kind != APMSearchAdAnswer::Kind::kUnusable) std::abort();
  return 0;
}
