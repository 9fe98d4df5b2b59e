// Gzip compression and inflation of data (RFC 1952 through zlib), the utilities library's data
// methods.
//
// qpl_dataByGzippingData writes one standard gzip member (any gzip tool reads it).
// qpl_dataByInflatingGzippedData reads one or more concatenated gzip members and answers the
// concatenation of their contents. Input that is not gzip, is damaged, is cut short, or is
// followed by bytes that do not form another member gives an error, never a crash; so does output
// that would grow past `maxOutputBytes`, so that a small hostile input cannot exhaust memory.
#ifndef PLATFORM_UTILITIES_QPLGZIP_H_
#define PLATFORM_UTILITIES_QPLGZIP_H_

#include <cstddef>
#include <optional>

#include "platform/foundation/error.h"
#include "platform/foundation/object.h"

inline constexpr const char* kQPLGzipErrorDomain = "com.vorlix.QPLGzip";

enum QPLGzipErrorCode : int {
  kQPLGzipErrorCompression = 1,   // zlib failed to compress
  kQPLGzipErrorNotGzip = 2,       // empty input, or bytes that are not a gzip stream
  kQPLGzipErrorCorrupt = 3,       // damaged stream (bad data, checksum or length)
  kQPLGzipErrorTruncated = 4,     // the stream ends before its member does
  kQPLGzipErrorTooLarge = 5,      // the output would exceed the bound
};

// The default bound of inflated output: 256 MiB.
inline constexpr size_t kQPLGzipMaxInflatedBytes = size_t{256} << 20;

std::optional<platform::Data> qpl_dataByGzippingData(const platform::Data& data, platform::Error* error);

std::optional<platform::Data> qpl_dataByInflatingGzippedData(const platform::Data& data, platform::Error* error,
                                                             size_t maxOutputBytes = kQPLGzipMaxInflatedBytes);

#endif  // PLATFORM_UTILITIES_QPLGZIP_H_
