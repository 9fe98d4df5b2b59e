// The App Store receipt reader: which purchases the running app's receipt lists, whether the
// receipt belongs to this app on this device, and whether the running build is the one first
// installed. It serves reporting only: a negative answer marks purchases as not validated and
// never blocks anything.
//
// The receipt is a PKCS#7 container whose payload is a DER set of attributes, each a SEQUENCE of
// type (INTEGER), version (INTEGER) and value (OCTET STRING); the in-app purchase attribute (type
// 17) holds a set of in-app attributes of the same shape with two-byte types (0x06XX). The reader
// neither decodes the container nor checks its signature: it scans the file's bytes for the byte
// patterns of single attributes. A pattern is a list of elements: a fixed byte, any one byte, or
// a DER length. Lengths are decoded in both forms (short, and long form with one to four length
// bytes); an indefinite or longer length is no match. Nothing is read beyond the bytes given, and
// every scan is linear in the file's size (each offset tries a fixed set of bounded patterns).
//
// The two flags (verified, same version) are worked out on request and kept once they are known
// to be true; a false answer (a receipt not there yet, one for another build) is worked out again
// on the next request, so that a receipt that arrives later counts. Safe from any thread.
#ifndef MEASUREMENT_REPORTERS_APMRECEIPT_H_
#define MEASUREMENT_REPORTERS_APMRECEIPT_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "measurement/reporters/APMInAppPurchaseItem.h"
#include "platform/foundation/object.h"

enum APMReceiptMessageCode : int64_t {
  kAPMReceiptCodeSimulator = 39000,
  kAPMReceiptCodeSandbox = 39001,
  kAPMReceiptCodeVersionDataNil = 39002,
  kAPMReceiptCodeVersionDataEmpty = 39004,
  kAPMReceiptCodeVersionTooShort = 39006,
  kAPMReceiptCodeVersionByte0 = 39007,
  kAPMReceiptCodeVersionByte1 = 39008,
  kAPMReceiptCodeDataNil = 39009,
  kAPMReceiptCodeDataEmpty = 39011,
  kAPMReceiptCodeDeviceIDNil = 39013,
  kAPMReceiptCodeInAppMissing = 39014,
  kAPMReceiptCodeOpaqueMissing = 39015,
  kAPMReceiptCodeBundleMissing = 39016,
  kAPMReceiptCodeHashMissing = 39017,
  kAPMReceiptCodeHashMismatch = 39018,
  kAPMReceiptCodeBundleTooShort = 39019,
  kAPMReceiptCodeBundleByte0 = 39020,
  kAPMReceiptCodeBundleByte1 = 39021,
  kAPMReceiptCodeBundleMismatch = 39022,
  kAPMReceiptCodeFreeTrialValue = 39025,
  kAPMReceiptCodeLongLength = 39027,
  kAPMReceiptCodeIntroductoryOfferValue = 39028,
};

// Pattern elements besides the fixed bytes 0-255.
inline constexpr int kAPMReceiptAnyByte = -1;
inline constexpr int kAPMReceiptLength = -2;
using APMReceiptPattern = std::vector<int>;

// Receipt attribute types read.
inline constexpr int kAPMReceiptBundleIdentifier = 2;
inline constexpr int kAPMReceiptOpaqueValue = 4;
inline constexpr int kAPMReceiptHash = 5;
inline constexpr int kAPMReceiptInAppPurchase = 17;
inline constexpr int kAPMReceiptOriginalApplicationVersion = 19;

// SEQUENCE, type T (one byte, below 128), any version, OCTET STRING: the value is the octet
// string's content.
APMReceiptPattern APMReceiptAttributePattern(int type);
// Type 0x06XX, any version, OCTET STRING holding a DER value of tag `innerTag`: the value is the
// inner value's content.
APMReceiptPattern APMReceiptInAppAttributePattern(int typeLowByte, int innerTag);

struct APMReceiptMatch {
  std::string_view value;
  // Offset just past the value.
  size_t end = 0;
};

// The value of `pattern` at `offset` of `data`: the content counted by the pattern's last length
// element. None when the offset is negative or outside the data, a byte differs, a length is
// indefinite, longer than four bytes or runs past the data, or the value is empty.
std::optional<APMReceiptMatch> APMReceiptMatchPattern(const APMReceiptPattern& pattern, std::string_view data,
                                                      int64_t offset);
// The in-app purchase attribute's version byte when that attribute starts at `offset` ("2, 1,
// 17, 2, 1, version, 4"); none when it does not, or the version byte is 0. Only a presence test.
std::optional<uint8_t> APMReceiptInAppPurchaseMarker(std::string_view data, int64_t offset);
// The in-app purchases of a receipt's bytes in receipt order; none for empty data. An entry whose
// product identifier was never found is left out.
std::optional<std::vector<APMInAppPurchaseItem>> APMReceiptPurchaseItems(std::string_view data);

// The receipt's bytes (APMAEU::appStoreRURL), or none when there is no receipt URL, no file, or
// the file cannot be read or is larger than kAPMReceiptMaxBytes.
inline constexpr size_t kAPMReceiptMaxBytes = 32u << 20;
std::optional<std::string> APMReadReceiptData();

// The receipt belongs to this app on this device: the SHA-1 (or SHA-256) digest of the vendor
// identifier's 16 bytes, the opaque value and the bundle-identifier value equals the receipt's
// hash. False on the simulator and with a sandbox receipt.
bool APMIsReceiptVerified();
// The receipt's original application version equals the running build's CFBundleVersion; true
// on the simulator and with a sandbox receipt.
bool APMIsVersionSameAsOriginalVersion();
// The two checks over given bytes (none: no receipt), without the cache or the environment
// probes; `vendorID` is the 16 bytes of the vendor identifier (none: unknown).
bool APMReceiptIsVerified(const std::optional<std::string>& receipt, const std::optional<std::string>& vendorID,
                          const std::string& bundleIdentifier);
bool APMReceiptIsSameVersion(const std::optional<std::string>& receipt, const std::string& bundleVersion);
// Tests: forgets the cached flags.
void APMResetReceiptFlagsForTesting();

// A transaction of the newer API was made on this device: the SHA-384 digest of the lower-cased
// nonce followed by the lower-cased UUID (UTF-8) equals `deviceVerification`. False without a UUID.
bool APMVerifyTransactionDeviceVerification(const platform::Data& deviceVerification,
                                            const std::optional<std::string>& UUID, const std::string& nonce);

// The 16 bytes of a UUID's text (32 hexadecimal digits, hyphens ignored); none when it is none.
std::optional<std::string> APMUUIDBytes(std::string_view text);

#endif  // MEASUREMENT_REPORTERS_APMRECEIPT_H_
