/*
 * Wraps zlib's deflate and inflate with gzip framing. Input is fed in slices no larger than
 * kSlice, because zlib counts in uInt, and output is drained through a 16 KiB stack buffer into a
 * growing Data. Compression finishes the stream on the last slice. Inflation loops until all input
 * is used and no member is open, restarting zlib after each member so that concatenated members
 * join into one output. Every failure ends the zlib stream where one was started and reports a
 * QPLGzip error through setError, carrying zlib's status and message.
 */
#include "platform/utilities/QPLGzip.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <string>

namespace {

// zlib counts in uInt: feed larger buffers in slices of this size.
constexpr size_t kSlice = size_t{1} << 30;

platform::Error gzipError(int code, const std::string& description) {
  return platform::Error(kQPLGzipErrorDomain, code,
                         {{platform::kLocalizedDescriptionKey, platform::Object(description)}});
}

std::string zlibMessage(const z_stream& stream, int status) {
  std::string text = "zlib status " + std::to_string(status);
  if (stream.msg != nullptr) text += std::string(": ") + stream.msg;
  return text;
}

}  // namespace

std::optional<platform::Data> qpl_dataByGzippingData(const platform::Data& data, platform::Error* error) {
  // Zero-initialised, so the allocator fields are null and zlib uses its default allocator.
  z_stream stream{};
  // windowBits 15 + 16: a gzip header and trailer around the deflate stream.
  int status = deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  if (status != Z_OK) {
    platform::setError(error, gzipError(kQPLGzipErrorCompression, "Failed to start compression: " + zlibMessage(stream, status)));
    return std::nullopt;
  }
  platform::Data out;
  const unsigned char* in = data.data();
  size_t inLeft = data.size();
  unsigned char buffer[16384];
  do {
    // With empty input, take is 0 and the loop still runs once with Z_FINISH, writing a member
    // that holds only a header and trailer.
    const size_t take = std::min(inLeft, kSlice);
    stream.next_in = const_cast<unsigned char*>(in);
    stream.avail_in = static_cast<uInt>(take);
    in += take;
    inLeft -= take;
    // Only the final slice finishes the stream; earlier slices use Z_NO_FLUSH so deflate keeps
    // state across them.
    const int flush = inLeft == 0 ? Z_FINISH : Z_NO_FLUSH;
    // Repeats while deflate fills the whole buffer, since more output may be pending. A partly
    // filled buffer means the slice is used up.
    do {
      stream.next_out = buffer;
      stream.avail_out = sizeof buffer;
      status = deflate(&stream, flush);
      if (status == Z_STREAM_ERROR) {
        deflateEnd(&stream);
        platform::setError(error, gzipError(kQPLGzipErrorCompression, "Failed to compress: " + zlibMessage(stream, status)));
        return std::nullopt;
      }
      out.insert(out.end(), buffer, buffer + (sizeof buffer - stream.avail_out));
    } while (stream.avail_out == 0);
  } while (inLeft > 0);
  deflateEnd(&stream);
  // After Z_FINISH the last deflate must report Z_STREAM_END; any other status means the stream
  // never completed.
  if (status != Z_STREAM_END) {
    platform::setError(error, gzipError(kQPLGzipErrorCompression, "Failed to finish compression: " + zlibMessage(stream, status)));
    return std::nullopt;
  }
  return out;
}

std::optional<platform::Data> qpl_dataByInflatingGzippedData(const platform::Data& data, platform::Error* error,
                                                             size_t maxOutputBytes) {
  if (data.empty()) {
    platform::setError(error, gzipError(kQPLGzipErrorNotGzip, "No data to inflate"));
    return std::nullopt;
  }
  z_stream stream{};
  // windowBits 15 + 16: accept the gzip format only.
  int status = inflateInit2(&stream, 15 + 16);
  if (status != Z_OK) {
    platform::setError(error, gzipError(kQPLGzipErrorCorrupt, "Failed to start inflation: " + zlibMessage(stream, status)));
    return std::nullopt;
  }
  auto fail = [&](int code, const std::string& text) -> std::optional<platform::Data> {
    inflateEnd(&stream);
    platform::setError(error, gzipError(code, text));
    return std::nullopt;
  };

  platform::Data out;
  const unsigned char* in = data.data();
  size_t inLeft = data.size();
  unsigned char buffer[16384];
  bool inMember = true;   // a member has started and not ended
  bool anyMember = false;  // a member has ended
  while (true) {
    // Refills only once zlib has used up the current slice.
    if (stream.avail_in == 0 && inLeft > 0) {
      const size_t take = std::min(inLeft, kSlice);
      stream.next_in = const_cast<unsigned char*>(in);
      stream.avail_in = static_cast<uInt>(take);
      in += take;
      inLeft -= take;
    }
    // Stops only when input is exhausted and no member is open. While a member is open the loop
    // goes on, so the truncation check below can fire.
    if (stream.avail_in == 0 && inLeft == 0 && !inMember) break;
    stream.next_out = buffer;
    stream.avail_out = sizeof buffer;
    status = inflate(&stream, Z_NO_FLUSH);
    const size_t produced = sizeof buffer - stream.avail_out;
    // Subtracting avoids overflow, and out.size() never exceeds the bound, so the subtraction
    // cannot wrap. For example, with a bound of 100 and 90 bytes held, producing 16 fails because
    // 16 > 10.
    if (produced > maxOutputBytes - out.size()) {
      return fail(kQPLGzipErrorTooLarge, "Inflated data exceeds " + std::to_string(maxOutputBytes) + " bytes");
    }
    out.insert(out.end(), buffer, buffer + produced);
    if (status == Z_STREAM_END) {
      anyMember = true;
      inMember = false;
      // All input ended exactly at a member's end, which is the normal finish.
      if (stream.avail_in == 0 && inLeft == 0) break;
      // Another member follows (concatenated gzip).
      if (inflateReset(&stream) != Z_OK) return fail(kQPLGzipErrorCorrupt, "Failed to restart inflation");
      inMember = true;
      continue;
    }
    if (status == Z_NEED_DICT || status == Z_DATA_ERROR) {
      // inflateReset clears the totals, so they count the current member. No output and at most 10
      // bytes read (a minimal gzip header) marks a bad header rather than damaged data.
      const bool headerProblem = stream.total_out == 0 && stream.total_in <= 10;
      // Trailing bytes after a complete member count as corrupt, not as not-gzip.
      if (anyMember && headerProblem) return fail(kQPLGzipErrorCorrupt, "Data after the last gzip member is not gzip: " + zlibMessage(stream, status));
      if (!anyMember && headerProblem) return fail(kQPLGzipErrorNotGzip, "Data is not in gzip format: " + zlibMessage(stream, status));
      return fail(kQPLGzipErrorCorrupt, "Gzip data is corrupt: " + zlibMessage(stream, status));
    }
    if (status == Z_MEM_ERROR) return fail(kQPLGzipErrorCorrupt, "Out of memory while inflating");
    // Z_OK with nothing produced and no pending input means zlib wants more bytes. If any remain,
    // the loop refills from them.
    if (status == Z_BUF_ERROR || (status == Z_OK && produced == 0 && stream.avail_in == 0)) {
      // No progress possible: with input left that is a zlib fault, without it the stream is cut
      // short.
      if (stream.avail_in == 0 && inLeft == 0) return fail(kQPLGzipErrorTruncated, "Gzip data is truncated");
      // Input is still pending and the buffer has room, yet zlib made no progress, so the data is
      // treated as corrupt.
      if (status == Z_BUF_ERROR && stream.avail_out != 0) return fail(kQPLGzipErrorCorrupt, "Gzip data is corrupt: " + zlibMessage(stream, status));
    }
  }
  // Reached only after at least one member has ended cleanly and all input is used.
  inflateEnd(&stream);
  return out;
}
