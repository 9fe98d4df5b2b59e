// Test receipts: the DER payload of an App Store receipt (attributes and in-app purchase
// entries) and a real PKCS#7 signed container around it, made with OpenSSL from a key and a
// self-signed certificate generated in the test.
#ifndef MEASUREMENT_REPORTERS_APMRECEIPT_TEST_UTIL_H_
#define MEASUREMENT_REPORTERS_APMRECEIPT_TEST_UTIL_H_

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "measurement/reporters/APMInAppPurchaseItem.h"
#include "platform/security/digest.h"

namespace vlx::test {

// DER: tag, length (short or long form), content.
inline std::string der(uint8_t tag, const std::string& content) {
  std::string out(1, static_cast<char>(tag));
  const size_t n = content.size();
  if (n < 0x80) {
    out.push_back(static_cast<char>(n));
  } else {
    std::string bytes;
    for (size_t v = n; v > 0; v >>= 8) bytes.insert(bytes.begin(), static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>(0x80 | bytes.size()));
    out += bytes;
  }
  return out + content;
}

inline std::string derInteger(uint64_t value) {
  std::string bytes;
  do {
    bytes.insert(bytes.begin(), static_cast<char>(value & 0xff));
    value >>= 8;
  } while (value > 0);
  if (static_cast<uint8_t>(bytes[0]) & 0x80) bytes.insert(bytes.begin(), '\0');
  return der(0x02, bytes);
}

// SEQUENCE { INTEGER type, INTEGER version, OCTET STRING value }.
inline std::string receiptAttribute(uint64_t type, const std::string& value, uint64_t version = 1) {
  return der(0x30, derInteger(type) + derInteger(version) + der(0x04, value));
}
inline std::string utf8(const std::string& text) { return der(0x0c, text); }
inline std::string ia5(const std::string& text) { return der(0x16, text); }

// The in-app attributes of one purchase item (fields left empty are left out).
inline std::string inAppSet(const APMInAppPurchaseItem& item) {
  std::string body;
  if (item.productID) body += receiptAttribute(1702, utf8(*item.productID));
  if (item.transactionID) body += receiptAttribute(1703, utf8(*item.transactionID));
  if (item.purchaseDateIA5String) body += receiptAttribute(1704, ia5(*item.purchaseDateIA5String));
  if (item.originalTransactionID) body += receiptAttribute(1705, utf8(*item.originalTransactionID));
  if (item.originalPurchaseDateIA5String) body += receiptAttribute(1706, ia5(*item.originalPurchaseDateIA5String));
  if (item.purchaseType) body += receiptAttribute(1707, derInteger(static_cast<uint64_t>(*item.purchaseType)));
  if (item.subscriptionExpirationDateIA5String) {
    body += receiptAttribute(1708, ia5(*item.subscriptionExpirationDateIA5String));
  }
  if (item.webOrderLineItemID) body += receiptAttribute(1711, derInteger(*item.webOrderLineItemID));
  if (item.cancellationDateIA5String) body += receiptAttribute(1712, ia5(*item.cancellationDateIA5String));
  body += receiptAttribute(1713, derInteger(item.freeTrial ? 1 : 0));
  body += receiptAttribute(1719, derInteger(item.introductoryOffer ? 1 : 0));
  return der(0x31, body);
}

struct TestReceipt {
  std::string bundleID = "com.vorlix.tests";
  std::string applicationVersion = "123";
  std::string originalApplicationVersion = "123";
  std::string opaque = std::string("\x11\x22\x00\x33\x44\x55\x66\x77", 8);
  // The 16 bytes of the vendor identifier the hash is made for.
  std::string vendorID;
  bool sha256Hash = false;
  // Replaces the computed hash.
  std::optional<std::string> hashOverride;
  std::vector<APMInAppPurchaseItem> items;
  bool withInAppAttribute = true;

  std::string bundleValue() const { return utf8(bundleID); }
  std::string hash() const {
    if (hashOverride) return *hashOverride;
    const std::string input = vendorID + opaque + bundleValue();
    const auto d = sha256Hash ? platform::sha256Digest(input) : platform::sha1Digest(input);
    return std::string(d.begin(), d.end());
  }
  // The DER payload: a SET of attributes in type order, one type-17 attribute per item.
  std::string payload() const {
    std::multimap<uint64_t, std::string> attributes;
    attributes.emplace(2, receiptAttribute(2, bundleValue()));
    attributes.emplace(3, receiptAttribute(3, utf8(applicationVersion)));
    attributes.emplace(4, receiptAttribute(4, opaque));
    attributes.emplace(5, receiptAttribute(5, hash()));
    attributes.emplace(12, receiptAttribute(12, ia5("2026-01-01T00:00:00Z")));
    if (withInAppAttribute) {
      for (const auto& item : items) attributes.emplace(17, receiptAttribute(17, inAppSet(item)));
    }
    attributes.emplace(19, receiptAttribute(19, utf8(originalApplicationVersion)));
    std::string body;
    for (const auto& [type, bytes] : attributes) body += bytes;
    return der(0x31, body);
  }
};

// A PKCS#7 signedData container (binary, no signed attributes, not streamed) around `payload`,
// signed with an RSA key and a self-signed certificate made here. Empty on failure.
inline std::string signedReceipt(const std::string& payload) {
  std::string out;
  EVP_PKEY* key = EVP_RSA_gen(2048);
  X509* cert = X509_new();
  BIO* in = BIO_new_mem_buf(payload.data(), static_cast<int>(payload.size()));
  PKCS7* p7 = nullptr;
  if (key && cert && in) {
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 4242);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Receipt Signer"), -1,
                               -1, 0);
    X509_set_issuer_name(cert, name);
    X509_set_pubkey(cert, key);
    if (X509_sign(cert, key, EVP_sha256()) > 0) {
      p7 = PKCS7_sign(cert, key, nullptr, in, PKCS7_BINARY | PKCS7_NOATTR);
    }
  }
  if (p7) {
    unsigned char* bytes = nullptr;
    const int n = i2d_PKCS7(p7, &bytes);
    if (n > 0) out.assign(reinterpret_cast<const char*>(bytes), static_cast<size_t>(n));
    OPENSSL_free(bytes);
    PKCS7_free(p7);
  }
  BIO_free(in);
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

}  // namespace vlx::test

#endif  // MEASUREMENT_REPORTERS_APMRECEIPT_TEST_UTIL_H_
