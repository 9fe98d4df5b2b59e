// The limits of one runtime: evaluations per run, call and evaluation depth, native work per run,
// live heap bytes; and the sizes of arrays and strings. Defaults are the shipped values; the owner
// may lower them.
#ifndef MEASUREMENT_SCRIPT_APMPRUNTIMELIMITS_H_
#define MEASUREMENT_SCRIPT_APMPRUNTIMELIMITS_H_

#include <cstddef>
#include <cstdint>

inline constexpr uint64_t kAPMPMaxArrayLength = uint64_t{1} << 20;
inline constexpr size_t kAPMPMaxStringLength = size_t{4} << 20;

// Native work is counted in code units copied or compared. Visiting, copying or moving an array
// element costs about as much as kAPMPElementWork units, and making a heap value (a string, or an
// item of a loop) about as much as kAPMPAllocationWork, so that the work budget bounds the time of
// a run whatever the shape of its work.
inline constexpr int64_t kAPMPElementWork = 16;
inline constexpr int64_t kAPMPAllocationWork = 64;

// The limits of one runtime. Defaults are the shipped values; the owner may lower them.
struct APMPRuntimeLimits {
  int64_t instructionLimit = 1000000;
  int callDepthLimit = 512;
  int evaluationDepthLimit = 1536;
  // Native work (code units and elements touched) per run: about 20 ms of copying or comparing.
  int64_t workLimit = 16 * 1000 * 1000;
  int64_t heapLimitBytes = int64_t{64} << 20;
};

#endif  // MEASUREMENT_SCRIPT_APMPRUNTIMELIMITS_H_
