#include "privacy/private_membership/aes_ctr_256.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <memory>

namespace private_membership::aes_ctr_256_internal {
namespace {

struct CipherContextDeleter {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};

// EVP takes int lengths; longer inputs are fed in pieces (counter mode carries over).
constexpr size_t kMaxPiece = size_t{1} << 30;

// EVP_aes_256_ctr() makes libcrypto look the algorithm up by name on every initialisation; the
// cipher fetched once for the process skips that. Should fetching fail, the named one still
// works.
const EVP_CIPHER* Aes256Ctr() {
  static const EVP_CIPHER* const cipher = [] {
    const EVP_CIPHER* fetched = EVP_CIPHER_fetch(nullptr, "AES-256-CTR", nullptr);
    if (fetched == nullptr) {
      ERR_clear_error();
      return EVP_aes_256_ctr();
    }
    return fetched;  // kept for the life of the process
  }();
  return cipher;
}

}  // namespace

absl::Status Transform(bool encrypt, absl::string_view key, const uint8_t* iv,
                       absl::string_view input, uint8_t* output) {
  ERR_clear_error();
  std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter> context(EVP_CIPHER_CTX_new());
  if (context == nullptr) return absl::InternalError("Could not initialize EVP_CIPHER_CTX.");
  const auto* key_bytes = reinterpret_cast<const uint8_t*>(key.data());
  if (encrypt) {
    if (EVP_EncryptInit_ex(context.get(), Aes256Ctr(), nullptr, key_bytes, iv) != 1) {
      return absl::InternalError("Could not initialize encryption.");
    }
  } else if (EVP_DecryptInit_ex(context.get(), Aes256Ctr(), nullptr, key_bytes, iv) != 1) {
    return absl::InternalError("Could not initialize decryption.");
  }
  const auto* in = reinterpret_cast<const uint8_t*>(input.data());
  size_t remaining = input.size();
  size_t produced = 0;
  do {
    int piece = static_cast<int>(std::min(remaining, kMaxPiece));
    int out_length = 0;
    int ok = encrypt ? EVP_EncryptUpdate(context.get(), output + produced, &out_length, in, piece)
                     : EVP_DecryptUpdate(context.get(), output + produced, &out_length, in, piece);
    if (ok != 1) {
      return absl::InternalError(encrypt ? "Encryption failed." : "Decryption failed.");
    }
    if (out_length != piece) break;
    produced += static_cast<size_t>(out_length);
    in += piece;
    remaining -= static_cast<size_t>(piece);
  } while (remaining > 0);
  if (produced != input.size()) {
    return absl::InternalError(encrypt ? "Ciphertext is incorrect size."
                                       : "Plaintext is incorrect size.");
  }
  return absl::OkStatus();
}

}  // namespace private_membership::aes_ctr_256_internal
