// Fuzzes gzip inflation: any input must give data or an error, within the output bound, and data
// that inflates must survive a compress/inflate round trip unchanged.
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>

#include "platform/utilities/QPLGzip.h"

namespace {

// zlib is the system's library, built without coverage instrumentation, so the fuzzer sees none
// of the inflater's own branches. These counters stand in for them: every way an input ends (each
// error kind with zlib's reason for it, each power-of-two class of inflated size up to 64 KiB) is
// a feature of its own, so an input that gets further into a stream before it fails, or inflates
// to a new size class, is kept and mutated further. Larger outputs share one class: rewarding
// ever larger output would fill the corpus with inputs whose round trip is slow.
constexpr size_t kReasonSlots = 192;
constexpr int kLargestSizeClass = 17;
__attribute__((used, section("__libfuzzer_extra_counters"))) uint8_t gOutcomes[kReasonSlots + kLargestSizeClass + 1];

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  const platform::Data input(bytes, bytes + size);
  // Small enough that the round trip of a large output stays quick, large enough for many blocks
  // and the whole 32 KiB window.
  constexpr size_t kBound = size_t{256} << 10;
  platform::Error error;
  auto inflated = qpl_dataByInflatingGzippedData(input, &error, kBound);
  if (!inflated) {
    if (error.domain() != kQPLGzipErrorDomain) abort();
    const std::string reason = std::to_string(error.code()) + error.localizedDescription();
    gOutcomes[std::hash<std::string>{}(reason) % kReasonSlots] = 1;
    return 0;
  }
  if (inflated->size() > kBound) abort();
  gOutcomes[kReasonSlots + std::min(static_cast<int>(std::bit_width(inflated->size())), kLargestSizeClass)] = 1;
  auto again = qpl_dataByGzippingData(*inflated, nullptr);
  if (!again) abort();
  auto back = qpl_dataByInflatingGzippedData(*again, nullptr, kBound);
  if (!back || *back != *inflated) abort();
  return 0;
}
