// The wire format's base-128 varints: how many bytes one takes, and its bytes written at a pointer
// or appended to a buffer.
#ifndef NANO_NANOVARINT_H_
#define NANO_NANOVARINT_H_

#include <cstddef>
#include <cstdint>

// 1 to 10: one byte per started group of seven bits, from the count of leading zeros.
inline size_t NANOVarintSize(uint64_t value) { return static_cast<size_t>((64 - __builtin_clzll(value | 1) + 6) / 7); }

// Writes `value` as a varint at `out`, which has room for ten bytes; answers the end.
inline uint8_t* NANOWriteVarint(uint8_t* out, uint64_t value) {
  while (value >= 0x80) {
    *out++ = static_cast<uint8_t>((value & 0x7F) | 0x80);
    value >>= 7;
  }
  *out++ = static_cast<uint8_t>(value);
  return out;
}

// Appends `value` as a varint, seven bits per byte from the lowest, to a byte vector or a string.
template <typename Bytes>
void NANOAppendVarint(Bytes* out, uint64_t value) {
  using Byte = typename Bytes::value_type;
  while (value >= 0x80) {
    out->push_back(static_cast<Byte>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  out->push_back(static_cast<Byte>(value));
}

#endif  // NANO_NANOVARINT_H_
