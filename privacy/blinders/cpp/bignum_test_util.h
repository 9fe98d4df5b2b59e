// Owned libcrypto numbers for the tests of the number routines.
#ifndef PRIVACY_BLINDERS_CPP_BIGNUM_TEST_UTIL_H_
#define PRIVACY_BLINDERS_CPP_BIGNUM_TEST_UTIL_H_

#include <openssl/bn.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace blinders::test_util {

struct BnDeleter {
  void operator()(BIGNUM* bn) const { BN_free(bn); }
};
using Bn = std::unique_ptr<BIGNUM, BnDeleter>;

inline Bn Word(uint64_t value) {
  Bn bn(BN_new());
  BN_set_word(bn.get(), value);
  return bn;
}

inline Bn Hex(const std::string& hex) {
  BIGNUM* bn = nullptr;
  BN_hex2bn(&bn, hex.c_str());
  return Bn(bn);
}

// Lowercase hex of bytes, and bytes of hex (false unless it is exactly 2·size hex digits).
inline std::string HexOf(const unsigned char* bytes, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (size_t i = 0; i < size; ++i) {
    hex += kDigits[bytes[i] >> 4];
    hex += kDigits[bytes[i] & 15];
  }
  return hex;
}

inline bool FromHex(const std::string& hex, unsigned char* bytes, size_t size) {
  if (hex.size() != 2 * size) return false;
  const auto digit = [](char c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
  };
  for (size_t i = 0; i < size; ++i) {
    const int high = digit(hex[2 * i]);
    const int low = digit(hex[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    bytes[i] = static_cast<unsigned char>(high * 16 + low);
  }
  return true;
}

}  // namespace blinders::test_util

#endif  // PRIVACY_BLINDERS_CPP_BIGNUM_TEST_UTIL_H_
