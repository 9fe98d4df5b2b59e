// Fuzzes gzip inflation: any input must give data or an error, within the output bound, and data
// that inflates must survive a compress/inflate round trip unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/utilities/QPLGzip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  const platform::Data input(bytes, bytes + size);
  constexpr size_t kBound = size_t{4} << 20;
  platform::Error error;
  auto inflated = qpl_dataByInflatingGzippedData(input, &error, kBound);
  if (!inflated) {
    if (error.domain() != kQPLGzipErrorDomain) abort();
    return 0;
  }
  if (inflated->size() > kBound) abort();
  auto again = qpl_dataByGzippingData(*inflated, nullptr);
  if (!again) abort();
  auto back = qpl_dataByInflatingGzippedData(*again, nullptr, kBound);
  if (!back || *back != *inflated) abort();
  return 0;
}
