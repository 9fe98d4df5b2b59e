// The Jacobi symbol (a/n) of numbers up to 576 bits, by the binary algorithm on 64-bit words.
//
// Hashing to the curve asks, for about two candidates per point, whether x³ + a·x + b is a
// square mod p. Euler's criterion answers with a modular exponentiation; for a prime p the
// Jacobi symbol is the Legendre symbol and gives the same answer for a third of the cost, so
// only the candidate that has a root pays for an exponentiation.
#ifndef PRIVACY_BLINDERS_CPP_JACOBI_SYMBOL_H_
#define PRIVACY_BLINDERS_CPP_JACOBI_SYMBOL_H_

#include <openssl/bn.h>

#include <optional>

#include "privacy/blinders/cpp/fixed_words.h"

namespace blinders {

// The largest modulus, in bits, that JacobiSymbol handles (enough for every prime curve that
// libcrypto names).
inline constexpr int kJacobiSymbolMaxBits = 576;

// (a/n): 1, -1, or 0 when a and n share a factor. n must be odd and positive and a must not be
// negative; nullopt when that does not hold or when either number has more than
// kJacobiSymbolMaxBits bits (the caller then falls back to Euler's criterion).
std::optional<int> JacobiSymbol(const BIGNUM* a, const BIGNUM* n);
// The same for numbers already on four words (up to 256 bits), for callers that work on words;
// n must be odd.
int JacobiSymbol(const fixed_words::Words<4>& a, const fixed_words::Words<4>& n);

}  // namespace blinders

#endif  // PRIVACY_BLINDERS_CPP_JACOBI_SYMBOL_H_
