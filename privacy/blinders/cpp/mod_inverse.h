// The inverse of a number modulo an odd modulus of up to 576 bits, by the binary extended
// Euclidean algorithm on 64-bit words.
//
// Every cipher with a fresh key needs key⁻¹ mod the group order. libcrypto's BN_mod_inverse runs
// the same algorithm one library call per shifted or added number, which costs about as much as
// the exponentiation it replaces; on fixed arrays of words it is several times faster. Its time
// depends on its input, so callers hand it a blinded value (see ECGroup::InverseModOrder).
#ifndef PRIVACY_BLINDERS_CPP_MOD_INVERSE_H_
#define PRIVACY_BLINDERS_CPP_MOD_INVERSE_H_

#include <openssl/bn.h>

namespace blinders {

// The largest modulus, in bits, that ModInverseOdd handles.
inline constexpr int kModInverseMaxBits = 576;

// Sets `out` to a⁻¹ mod m and answers true. m must be odd and greater than 1, and a must lie in
// [1, m) and be coprime to m; false (with `out` unchanged) when any of that does not hold, when m
// has more than kModInverseMaxBits bits, or when libcrypto cannot store the result.
bool ModInverseOdd(const BIGNUM* a, const BIGNUM* m, BIGNUM* out);

}  // namespace blinders

#endif  // PRIVACY_BLINDERS_CPP_MOD_INVERSE_H_
