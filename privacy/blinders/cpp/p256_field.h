// Square roots in the field of the P-256 curve, p = 2^256 - 2^224 + 2^192 + 2^96 - 1, on four
// 64-bit words in Montgomery form.
//
// Hashing to the curve takes a square root for every candidate x, and decoding a compressed
// point takes one more: libcrypto's general exponentiation (and its general square root) spend
// about twice the instructions of a fixed chain of squarings and multiplications made for this
// one exponent. The chain runs the same operations whatever the number, so that its time tells
// nothing of the number (which may come from a private identifier).
#ifndef PRIVACY_BLINDERS_CPP_P256_FIELD_H_
#define PRIVACY_BLINDERS_CPP_P256_FIELD_H_

#include <openssl/bn.h>

namespace blinders::p256_field {

// Whether `p` is the P-256 field prime.
bool IsFieldPrime(const BIGNUM* p);

// For y2 in [0, p): sets `root` to y2^((p+1)/4) mod p and answers whether it squares back to y2,
// that is whether y2 is a square (zero is one, with the root zero). As p ≡ 3 (mod 4) that power
// is a root of every square. False, with `root` unchanged, when y2 is negative or not below p;
// false also when libcrypto cannot store the root.
bool SquareRoot(const BIGNUM* y2, BIGNUM* root);

// The multiplications run on the processor's carry flag where this library has them written for
// it (x86-64), else on plain word arithmetic. The same root on plain word arithmetic whatever the
// processor, so that tests check that path too; and which of the two SquareRoot runs.
bool PortableSquareRoot(const BIGNUM* y2, BIGNUM* root);
bool UsesProcessorArithmetic();

// One round of try-and-increment hashing onto the curve y² = x³ - 3x + b, on words from end to
// end: `oracle` holds the 64 big-endian bytes of the hash-to-range oracle's two digests, r.
// Writes x = r mod p to `x` (32 big-endian bytes) and answers whether x³ - 3x + b is a non-zero
// square; when it is, writes its even root to `y` (32 big-endian bytes), else leaves `y` alone.
// The same x and root as reducing r with libcrypto, ECGroup::ComputeYSquare and SquareRoot,
// without a libcrypto number per round.
bool CandidatePoint(const unsigned char oracle[64], unsigned char x[32], unsigned char y[32]);
// The same on plain word arithmetic whatever the processor.
bool PortableCandidatePoint(const unsigned char oracle[64], unsigned char x[32],
                            unsigned char y[32]);

// The y of a compressed point of the curve: for x (32 big-endian bytes) below p whose
// x³ - 3x + b is a non-zero square, writes the root of the parity `odd` to `y` (32 big-endian
// bytes) and answers true; (x, y) is then a point of the curve. False, with `y` left alone, for
// any other x: one not below p, one without a point, and one whose root would be zero (none on
// P-256, whose odd order leaves no point with y = 0, but the answer does not rest on that).
bool DecompressY(const unsigned char x[32], bool odd, unsigned char y[32]);
bool PortableDecompressY(const unsigned char x[32], bool odd, unsigned char y[32]);

}  // namespace blinders::p256_field

#endif  // PRIVACY_BLINDERS_CPP_P256_FIELD_H_
