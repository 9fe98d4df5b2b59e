#include "platform/security/digest.h"

#include <openssl/evp.h>

namespace platform {

namespace {

const EVP_MD* messageDigest(DigestAlgorithm algorithm) {
  switch (algorithm) {
    case DigestAlgorithm::kMD5: return EVP_md5();
    case DigestAlgorithm::kSHA1: return EVP_sha1();
    case DigestAlgorithm::kSHA256: return EVP_sha256();
    case DigestAlgorithm::kSHA384: return EVP_sha384();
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
