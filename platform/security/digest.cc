#include "platform/security/digest.h"

#include <openssl/err.h>
#include <openssl/evp.h>

namespace platform {

namespace {

// Digesting with EVP_md5() and its siblings makes libcrypto look the algorithm up by name on every
// call, which costs more than digesting the short inputs here; each digest is fetched once for the
// process instead. Should fetching fail, the named digest still works.
const EVP_MD* fetchedOnce(const char* name, const EVP_MD* fallback) {
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  if (md == nullptr) {
    ERR_clear_error();
    return fallback;
  }
  return md;  // kept for the life of the process
}

const EVP_MD* messageDigest(DigestAlgorithm algorithm) {
  static const EVP_MD* const kMD5 = fetchedOnce("MD5", EVP_md5());
  static const EVP_MD* const kSHA1 = fetchedOnce("SHA1", EVP_sha1());
  static const EVP_MD* const kSHA256 = fetchedOnce("SHA2-256", EVP_sha256());
  static const EVP_MD* const kSHA384 = fetchedOnce("SHA2-384", EVP_sha384());
  switch (algorithm) {
    case DigestAlgorithm::kMD5: return kMD5;
    case DigestAlgorithm::kSHA1: return kSHA1;
    case DigestAlgorithm::kSHA256: return kSHA256;
    case DigestAlgorithm::kSHA384: return kSHA384;
  }
  return nullptr;
}

}  // namespace

size_t digestLength(DigestAlgorithm algorithm) {
  switch (algorithm) {
    case DigestAlgorithm::kMD5: return 16;
    case DigestAlgorithm::kSHA1: return 20;
    case DigestAlgorithm::kSHA256: return 32;
    case DigestAlgorithm::kSHA384: return 48;
  }
  return 0;
}

Data digest(DigestAlgorithm algorithm, std::string_view bytes) {
  const EVP_MD* md = messageDigest(algorithm);
  if (md == nullptr) return {};
  Data out(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &length, md, nullptr) != 1) return {};
  out.resize(length);
  return out;
}

Data digest(DigestAlgorithm algorithm, const Data& bytes) {
  return digest(algorithm, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string hexString(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0x0f]);
  }
  return out;
}

std::string hexString(const Data& bytes) {
  return hexString(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace platform
