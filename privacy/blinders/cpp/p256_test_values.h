#ifndef PRIVACY_BLINDERS_CPP_P256_TEST_VALUES_H_
#define PRIVACY_BLINDERS_CPP_P256_TEST_VALUES_H_

// The P-256 curve's published domain parameters in hex, which the tests check our group against.
namespace blinders {

inline constexpr char kP256Prime[] = "ffffffff00000001000000000000000000000000ffffffffffffffffffffffff";
inline constexpr char kP256Order[] = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";
inline constexpr char kP256Gx[] = "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296";
inline constexpr char kP256Gy[] = "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5";

}  // namespace blinders

#endif  // PRIVACY_BLINDERS_CPP_P256_TEST_VALUES_H_
