// Feeds arbitrary bytes to point decoding, re-encryption and decryption on P-256 and P-384.
// Whatever the bytes, each call returns a value or a status; for a valid point, removing a layer
// after adding it gives back the point's compressed form. The same bytes are also hashed to the
// curve and encrypted: that always succeeds, gives the point with the even root, and decrypting
// the encryption gives that point back.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "absl/strings/string_view.h"
#include "base/logging.h"
#include "privacy/blinders/cpp/context.h"
#include "privacy/blinders/cpp/ec_commutative_cipher.h"
#include "privacy/blinders/cpp/ec_group.h"

namespace {

struct Curve {
  explicit Curve(int curve_id)
      : group(*blinders::ECGroup::Create(curve_id, &context)),
        cipher(*blinders::ECCommutativeCipher::CreateWithRandomKey(curve_id, 0)) {}

  void Check(absl::string_view bytes) {
    CheckEncryption(bytes);
    absl::StatusOr<blinders::ECPoint> point = group.CreateECPoint(bytes);
    absl::StatusOr<std::string> reencrypted = cipher->ReEncrypt(bytes);
    absl::StatusOr<std::string> decrypted = cipher->Decrypt(bytes);
    CHECK(point.ok() == reencrypted.ok());
    CHECK(point.ok() == decrypted.ok());
    if (!point.ok()) return;
    absl::StatusOr<std::string> compressed = point->ToBytesCompressed();
    CHECK_OK(compressed);
    absl::StatusOr<std::string> round_trip = cipher->Decrypt(*reencrypted);
    CHECK_OK(round_trip);
    CHECK(*round_trip == *compressed);
    absl::StatusOr<std::string> other_way = cipher->ReEncrypt(*decrypted);
    CHECK_OK(other_way);
    CHECK(*other_way == *compressed);
  }

  void CheckEncryption(absl::string_view bytes) {
    absl::StatusOr<blinders::ECPoint> hashed = cipher->HashToCurve(bytes);
    CHECK_OK(hashed);
    absl::StatusOr<std::string> hashed_bytes = hashed->ToBytesCompressed();
    CHECK_OK(hashed_bytes);
    CHECK(!hashed_bytes->empty() && (*hashed_bytes)[0] == 0x02);
    absl::StatusOr<std::string> encrypted = cipher->Encrypt(bytes);
    CHECK_OK(encrypted);
    absl::StatusOr<std::string> decrypted = cipher->Decrypt(*encrypted);
    CHECK_OK(decrypted);
    CHECK(*decrypted == *hashed_bytes);
  }

  blinders::Context context;
  blinders::ECGroup group;
  std::unique_ptr<blinders::ECCommutativeCipher> cipher;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Curve* p256 = new Curve(415);
  static Curve* p384 = new Curve(715);
  absl::string_view bytes(reinterpret_cast<const char*>(data), size);
  p256->Check(bytes);
  p384->Check(bytes);
  return 0;
}
