// Message classes against libprotobuf's generated code on the same messages:
//   - encoding a realistic metadata bundle (about 30 fields and 25 user properties) and taking the
//     MD5 digest of its bytes, as the raw-event store does for every metadata fingerprint;
//   - parsing a bundle of 1000 events, as the upload does for every queued bundle;
//   - encoding that bundle, as the upload does for every batch: the large message, for which the
//     one-pass encoder's buffer grows several times before its bytes are copied out (shown beside
//     the typical small message above, not part of the target).
// Prints both figures of each pair and the ratio ours / libprotobuf in CPU time, the fastest of
// the repetitions when run with --benchmark_repetitions (interleave them with
// --benchmark_enable_random_interleaving=true). Target: at most 1.2x.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "measurement/messages/APMPBAdCampaignInfo.h"
#include "measurement/messages/APMPBDeepLinkZubParamsEntry.h"
#include "measurement/messages/APMPBEvent.h"
#include "measurement/messages/APMPBEventParam.h"
#include "measurement/messages/APMPBMeasurementBundle.h"
#include "measurement/messages/APMPBOnDeviceMeasurementInfo.h"
#include "measurement/messages/APMPBOnDeviceMeasurementValue.h"
#include "measurement/messages/APMPBUserAttribute.h"
#include "nano/NANOAccessors.h"
#include "platform/security/digest.h"
#include "upload.pb.h"

namespace {

using Bundle = APMPBMeasurementBundle;
using Param = APMPBEventParam;

// Every message in these benchmarks starts from this bundle, so both libraries encode and parse
// the same metadata fields.
std::shared_ptr<Bundle> metadataBundle() { return vlx::bench::realisticMetadataBundle(); }

// Builds a parameter with only its name set; each caller then sets the one value field that fits
// the parameter's type: string, int, double or nested params.
std::shared_ptr<Param> param(const char* name) {
  auto p = std::make_shared<Param>();
  NANOSetString(p, Param::kName, name);
  return p;
}

// Builds the 1000-event bundle once and returns its encoded bytes, which all four 1000-event
// benchmarks share. The mix is 100 purchases (i divisible by 10), 500 screen_view events (odd i)
// and 400 _e events (the other even i).
std::string bundleOf1000Events() {
  auto b = metadataBundle();
  std::vector<std::shared_ptr<APMPBEvent>> events;
  for (int i = 0; i < 1000; ++i) {
    auto e = std::make_shared<APMPBEvent>();
    NANOSetString(e, APMPBEvent::kName, i % 10 == 0 ? "purchase" : (i % 2 ? "screen_view" : "_e"));
    NANOSetInt64(e, APMPBEvent::kTimestamp, 1767225600000 + 250 * i);
    if (i % 4 == 0) NANOSetInt64(e, APMPBEvent::kPreviousTimestamp, 1767225500000 + 250 * i);
    std::vector<std::shared_ptr<Param>> params;
    auto origin = param("_o");
    NANOSetString(origin, Param::kStringValue, i % 3 ? "auto" : "app");
    params.push_back(origin);
    auto engagement = param("_et");
    NANOSetInt64(engagement, Param::kIntValue, 1000 + i);
    params.push_back(engagement);
    auto screen = param("_sc");
    NANOSetString(screen, Param::kStringValue, "ProductDetailViewController");
    params.push_back(screen);
    auto session = param("_si");
    NANOSetInt64(session, Param::kIntValue, 5823715612349870123);
    params.push_back(session);
    // Purchases get three more parameters, seven in all. The items parameter nests two item
    // parameters, and each item nests an item_id and a quantity parameter, so the parser meets
    // params two levels deep.
    if (i % 10 == 0) {
      auto value = param("value");
      NANOSetDouble(value, Param::kDoubleValue, 9.99 + i);
      params.push_back(value);
      auto currency = param("currency");
      NANOSetString(currency, Param::kStringValue, "USD");
      params.push_back(currency);
      std::vector<std::shared_ptr<Param>> items;
      for (int k = 0; k < 2; ++k) {
        auto itemId = param("item_id");
        NANOSetString(itemId, Param::kStringValue, "SKU_" + std::to_string(k));
        auto quantity = param("quantity");
        NANOSetInt64(quantity, Param::kIntValue, k + 1);
        auto item = std::make_shared<Param>();
        NANOSetArray(item, Param::kParamValue, std::vector{itemId, quantity});
        items.push_back(item);
      }
      auto list = param("items");
      NANOSetArray(list, Param::kParamValue, items);
      params.push_back(list);
    }
    NANOSetArray(e, APMPBEvent::kParams, params);
    events.push_back(e);
  }
  NANOSetArray(b, Bundle::kEvents, events);
  NANOSetInt64(b, Bundle::kStartTimestamp, 1767225600000);
  NANOSetInt64(b, Bundle::kEndTimestamp, 1767225600000 + 250 * 999);
  // The vector of bytes is copied into a std::string because libprotobuf's ParseFromString and our
  // initWithBuffer both take it.
  auto bytes = b->protoBuffer();
  return std::string(bytes->begin(), bytes->end());
}

// Each iteration encodes the bundle and digests the bytes, the fingerprint path named above.
// DoNotOptimize on the digest keeps the compiler from dropping the encode.
void BM_EncodeMetadataMD5_Ours(benchmark::State& state) {
  auto bundle = metadataBundle();
  for (auto _ : state) {
    std::optional<platform::Data> bytes = bundle->protoBuffer();
    platform::Data md5 = platform::digest(platform::DigestAlgorithm::kMD5, *bytes);
    benchmark::DoNotOptimize(md5);
  }
}

// The libprotobuf message is filled by parsing our encoding, so it serializes the same field
// values. It digests a std::string where ours digests platform::Data.
void BM_EncodeMetadataMD5_Libprotobuf(benchmark::State& state) {
  auto ours = metadataBundle()->protoBuffer();
  apmpb::MeasurementBundle bundle;
  bundle.ParseFromArray(ours->data(), static_cast<int>(ours->size()));
  for (auto _ : state) {
    std::string bytes = bundle.SerializeAsString();
    platform::Data md5 = platform::md5Digest(bytes);
    benchmark::DoNotOptimize(md5);
  }
}

// The whole bundle is parsed in every iteration. SetBytesProcessed reports input bytes per second
// beside the CPU time.
void BM_Parse1000EventBundle_Ours(benchmark::State& state) {
  std::string bytes = bundleOf1000Events();
  for (auto _ : state) {
    auto bundle = Bundle::initWithBuffer(bytes);
    if (!bundle) state.SkipWithError("did not parse");
    benchmark::DoNotOptimize(bundle);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

// A fresh message is built in every iteration so that the parse does not reuse one already filled.
void BM_Parse1000EventBundle_Libprotobuf(benchmark::State& state) {
  std::string bytes = bundleOf1000Events();
  for (auto _ : state) {
    apmpb::MeasurementBundle bundle;
    if (!bundle.ParseFromString(bytes)) state.SkipWithError("did not parse");
    benchmark::DoNotOptimize(bundle);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

// The bundle is parsed once, outside the timed loop, so only encoding is measured. The encoding
// must have the same length as the bytes it was parsed from, a cheap round-trip check on every
// iteration.
void BM_Encode1000EventBundle_Ours(benchmark::State& state) {
  std::string bytes = bundleOf1000Events();
  auto bundle = Bundle::initWithBuffer(bytes);
  for (auto _ : state) {
    std::optional<platform::Data> encoded = bundle->protoBuffer();
    if (!encoded || encoded->size() != bytes.size()) state.SkipWithError("did not encode");
    benchmark::DoNotOptimize(encoded);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

// The same length check as ours: the re-encoding must match the size of the bytes it parsed.
void BM_Encode1000EventBundle_Libprotobuf(benchmark::State& state) {
  std::string bytes = bundleOf1000Events();
  apmpb::MeasurementBundle bundle;
  bundle.ParseFromString(bytes);
  for (auto _ : state) {
    std::string encoded = bundle.SerializeAsString();
    if (encoded.size() != bytes.size()) state.SkipWithError("did not encode");
    benchmark::DoNotOptimize(encoded);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

// main looks these names up as strings, so renaming a function here also means changing its
// summary line.
BENCHMARK(BM_EncodeMetadataMD5_Ours);
BENCHMARK(BM_EncodeMetadataMD5_Libprotobuf);
BENCHMARK(BM_Parse1000EventBundle_Ours);
BENCHMARK(BM_Parse1000EventBundle_Libprotobuf);
BENCHMARK(BM_Encode1000EventBundle_Ours);
BENCHMARK(BM_Encode1000EventBundle_Libprotobuf);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  vlx::bench::RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // summary looks up each pair by name in the fastest CPU time the reporter recorded. It prints
  // nothing when either benchmark did not run (for instance when excluded by --benchmark_filter)
  // or when libprotobuf's time is not positive, which keeps the ratio from dividing by zero.
  auto summary = [&](const char* what, const std::string& ours, const std::string& theirs,
                     bool targeted = true) {
    auto o = reporter.fastestCpuNanoseconds.find(ours);
    auto t = reporter.fastestCpuNanoseconds.find(theirs);
    if (o == reporter.fastestCpuNanoseconds.end() || t == reporter.fastestCpuNanoseconds.end() ||
        t->second <= 0) {
      return;
    }
    // Nanoseconds are divided by 1000 for microseconds. For example, ours at 120000 ns and
    // libprotobuf at 100000 ns print 120.0 us, 100.0 us and a ratio of 1.20x, exactly at the
    // target.
    std::printf("%s: ours %.1f us, libprotobuf %.1f us CPU, ratio ours/libprotobuf %.2fx%s\n", what,
                o->second / 1000, t->second / 1000, o->second / t->second,
                targeted ? " (target <= 1.20x)" : "");
  };
  summary("metadata bundle encode + MD5", "BM_EncodeMetadataMD5_Ours", "BM_EncodeMetadataMD5_Libprotobuf");
  summary("1000-event bundle parse", "BM_Parse1000EventBundle_Ours", "BM_Parse1000EventBundle_Libprotobuf");
  // Passing false prints the large-message pair without the target note, since it is shown only
  // for comparison.
  summary("1000-event bundle encode (large message)", "BM_Encode1000EventBundle_Ours",
          "BM_Encode1000EventBundle_Libprotobuf", false);
  benchmark::Shutdown();
  return 0;
}
