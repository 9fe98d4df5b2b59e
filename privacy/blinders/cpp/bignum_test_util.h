// Owned libcrypto numbers for the tests of the number routines.
#ifndef PRIVACY_BLINDERS_CPP_BIGNUM_TEST_UTIL_H_
#define PRIVACY_BLINDERS_CPP_BIGNUM_TEST_UTIL_H_

#include <openssl/bn.h>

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

}  // namespace blinders::test_util

#endif  // PRIVACY_BLINDERS_CPP_BIGNUM_TEST_UTIL_H_
