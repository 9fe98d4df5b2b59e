/*
 * Reads the app receipt and pulls values out of its DER bytes by sliding small tag-and-length
 * patterns across every offset instead of parsing the structure. APMReceiptMatchPattern is the
 * shared step: from an offset it checks fixed bytes, wildcards and lengths, and returns the value
 * of the last length together with the offset after it, which callers use to jump past found
 * values. Purchase items are cut at each in-app marker and filled from a table of attribute
 * patterns. Verification compares the hash attribute with a SHA-1 or SHA-256 digest of the vendor
 * ID bytes, opaque value and bundle value. Results that come out true are kept in process-wide
 * atomic flags.
 */
#include "measurement/reporters/APMReceipt.h"

#include <atomic>
#include <cctype>
#include <mutex>

#include "measurement/base/APMMonitor.h"
#include "measurement/config/APMAEU.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/file_system.h"
#include "platform/security/digest.h"
#include "platform/uikit/device.h"

namespace {

// DER tag numbers: UTF8String, IA5String and INTEGER.
constexpr int kDERUTF8String = 12;
constexpr int kDERIA5String = 22;
constexpr int kDERInteger = 2;
// Long-form lengths of up to four bytes (a receipt is far below 4 GiB).
constexpr int kMaxLengthBytes = 4;

// Decodes a DER length at `at`; sets the length and the offset after it.
bool decodeLength(std::string_view data, size_t at, size_t* length, size_t* after, bool* longForm = nullptr) {
  // Short form: one byte below 0x80 is the length itself, e.g. 0x05 gives 5 and after = at + 1.
  if (at >= data.size()) return false;
  const auto first = static_cast<uint8_t>(data[at]);
  if (first < 0x80) {
    *length = first;
    *after = at + 1;
    if (longForm) *longForm = false;
    return true;
  }
  // Long form: the low seven bits count the length bytes that follow. For example, 0x82 0x01 0x2C
  // gives a count of 2, a length of 0x012C = 300, and after = at + 3.
  const int count = first & 0x7f;
  // 0x80 is the indefinite form, which DER forbids.
  if (count == 0 || count > kMaxLengthBytes) return false;
  // at < size was checked above, so this subtraction cannot wrap; the check fails when the length
  // bytes run past the end.
  if (data.size() - (at + 1) < static_cast<size_t>(count)) return false;
  size_t value = 0;
  for (int i = 0; i < count; ++i) value = (value << 8) | static_cast<uint8_t>(data[at + 1 + i]);
  if (longForm) *longForm = true;
  *length = value;
  *after = at + 1 + count;
  return true;
}

// The text of a DER UTF8String value (tag and length included): its content when the length
// decodes and spans the rest, else everything after the first two bytes.
std::string derStringText(std::string_view value) {
  // Example: bytes 0x0C 0x03 'a' 'b' 'c' decode to length 3, ending exactly at the end, so the
  // text is "abc".
  if (value.size() >= 2 && static_cast<uint8_t>(value[0]) == kDERUTF8String) {
    size_t length = 0;
    size_t after = 0;
    if (decodeLength(value, 1, &length, &after) && after + length == value.size()) {
      return std::string(value.substr(after));
    }
  }
  // The fallback simply drops two bytes, and a value of two bytes or fewer gives empty text.
  return value.size() > 2 ? std::string(value.substr(2)) : std::string();
}

// One row of the in-app attribute table.
struct InAppAttribute {
  int type;
  int innerTag;
};
// In the order in which they are tried.
constexpr InAppAttribute kInAppAttributes[] = {
    {1702, kDERUTF8String}, {1703, kDERUTF8String}, {1705, kDERUTF8String}, {1708, kDERIA5String},
    {1713, kDERInteger},    {1719, kDERInteger},    {1707, kDERInteger},    {1711, kDERInteger},
    {1704, kDERIA5String},  {1706, kDERIA5String},  {1712, kDERIA5String},
};
// Also the size of the found[] flags in APMReceiptPurchaseItems, one per row.
constexpr size_t kInAppAttributeCount = sizeof(kInAppAttributes) / sizeof(kInAppAttributes[0]);

const std::vector<APMReceiptPattern>& inAppPatterns() {
  static const auto* patterns = [] {
    auto* list = new std::vector<APMReceiptPattern>();
    for (const auto& attribute : kInAppAttributes) {
      // The type is split into a fixed high byte 6 and a low byte. For example, 1702 - 0x600 = 166
      // (0xA6), and 6 * 256 + 166 = 1702, the two bytes of the pattern's two-byte INTEGER.
      list->push_back(APMReceiptInAppAttributePattern(attribute.type - 0x600, attribute.innerTag));
    }
    return list;
  }();
  return *patterns;
}

const APMReceiptPattern& attributePattern(int type) {
  static const auto* patterns = [] {
    // Built once for types 0 to 127; callers must pass a type in that range.
    auto* list = new std::vector<APMReceiptPattern>(128);
    for (int t = 0; t < 128; ++t) (*list)[t] = APMReceiptAttributePattern(t);
    return list;
  }();
  return (*patterns)[type];
}

// Fills the item's field for table row `row`; false when the value fills nothing.
void fillItem(APMInAppPurchaseItem& item, size_t row, std::string_view value) {
  // Only a one-byte value counts. 1 gives true and 0 gives false; a byte above 1 is logged and
  // also gives false; any other size gives false without a log.
  auto oneByteFlag = [&](int64_t code, const char* message) {
    if (value.size() != 1) return false;
    const auto byte = static_cast<uint8_t>(value[0]);
    if (byte > 1) APMLog(5, code, message, platform::Object::integer(byte));
    return byte == 1;
  };
  switch (kInAppAttributes[row].type) {
    case 1702: item.productID = std::string(value); break;
    case 1703: item.transactionID = std::string(value); break;
    case 1705: item.originalTransactionID = std::string(value); break;
    case 1708: item.subscriptionExpirationDateIA5String = std::string(value); break;
    case 1713: item.freeTrial = oneByteFlag(kAPMReceiptCodeFreeTrialValue, "Subdata FT unexpected value"); break;
    case 1719:
      item.introductoryOffer = oneByteFlag(kAPMReceiptCodeIntroductoryOfferValue, "Subdata IO unexpected value");
      break;
    case 1707:
      // Any other size leaves the field unset.
      if (value.size() == 1) item.purchaseType = static_cast<uint8_t>(value[0]);
      break;
    case 1711: {
      uint64_t number = 0;
      // Big-endian over at most the last eight bytes; for example, 0x01 0x02 gives 258. A result
      // of zero leaves the field unset.
      const std::string_view last8 = value.size() > 8 ? value.substr(value.size() - 8) : value;
      for (char c : last8) number = (number << 8) | static_cast<uint8_t>(c);
      if (number != 0) item.webOrderLineItemID = number;
      break;
    }
    case 1704: item.purchaseDateIA5String = std::string(value); break;
    case 1706: item.originalPurchaseDateIA5String = std::string(value); break;
    case 1712: item.cancellationDateIA5String = std::string(value); break;
    default: break;
  }
}

std::string lowerASCII(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string dataString(const platform::Data& data) { return std::string(data.begin(), data.end()); }

std::optional<std::string> bundleVersion() {
  // Missing keys and non-string values both give nullopt.
  const auto value = platform::Bundle::main()->objectForInfoDictionaryKey("CFBundleVersion");
  if (!value || !value->isString()) return std::nullopt;
  return value->asString() ? std::optional<std::string>(*value->asString()) : std::nullopt;
}

// Only a true result is cached; a false one is computed again on the next call.
std::atomic<bool> gVerifiedKnownTrue{false};
std::atomic<bool> gSameVersionKnownTrue{false};
// One computation at a time, so that concurrent first requests read the file once each in turn.
std::mutex gFlagsMutex;

}  // namespace

APMReceiptPattern APMReceiptAttributePattern(int type) {
  // An element-by-element pattern: a SEQUENCE (0x30) with a length, a one-byte INTEGER equal to
  // type, a one-byte INTEGER with any value, then an OCTET STRING (4) and its length. The value
  // matched is the OCTET STRING's content.
  return {0x30, kAPMReceiptLength, 2, 1, type, 2, 1, kAPMReceiptAnyByte, 4, kAPMReceiptLength};
}

APMReceiptPattern APMReceiptInAppAttributePattern(int typeLowByte, int innerTag) {
  // Matching starts at the two-byte type INTEGER. After the one-byte INTEGER and the OCTET STRING
  // header comes the inner tag, and the value matched is that inner element's content.
  return {2, 2, 6, typeLowByte, 2, 1, kAPMReceiptAnyByte, 4, kAPMReceiptLength, innerTag, kAPMReceiptLength};
}

std::optional<APMReceiptMatch> APMReceiptMatchPattern(const APMReceiptPattern& pattern, std::string_view data,
                                                      int64_t offset) {
  if (offset < 0 || data.empty() || pattern.empty()) return std::nullopt;
  if (static_cast<uint64_t>(offset) >= data.size()) return std::nullopt;
  size_t at = static_cast<size_t>(offset);
  // Every length element overwrites this, so only the last length decides the returned value;
  // longForm likewise reflects only that last length.
  std::optional<size_t> valueLength;
  bool longForm = false;
  for (int element : pattern) {
    if (element == kAPMReceiptLength) {
      size_t length = 0;
      size_t after = 0;
      if (!decodeLength(data, at, &length, &after, &longForm)) return std::nullopt;
      valueLength = length;
      at = after;
      continue;
    }
    if (at >= data.size()) return std::nullopt;
    // Every element other than a length or a wildcard must equal the byte at that position.
    if (element != kAPMReceiptAnyByte && static_cast<uint8_t>(data[at]) != element) return std::nullopt;
    ++at;
  }
  // Matches with a zero or absent length are rejected, as are values longer than the remaining
  // data.
  if (!valueLength || *valueLength == 0) return std::nullopt;
  if (data.size() - at < *valueLength) return std::nullopt;
  if (longForm) {
    APMLog(5, kAPMReceiptCodeLongLength, "Data is longer than 127",
           platform::Object::integer(static_cast<int64_t>(*valueLength)));
  }
  // end is the offset just past the value, which callers use to jump over it.
  return APMReceiptMatch{data.substr(at, *valueLength), at + *valueLength};
}

std::optional<uint8_t> APMReceiptInAppPurchaseMarker(std::string_view data, int64_t offset) {
  // The byte at index 5 is the version and is not compared; the other six must match.
  static constexpr uint8_t kMarker[] = {2, 1, kAPMReceiptInAppPurchase, 2, 1, 0, 4};
  constexpr size_t kVersionIndex = 5;
  if (offset < 0 || static_cast<uint64_t>(offset) >= data.size()) return std::nullopt;
  const auto at = static_cast<size_t>(offset);
  // The marker and at least one byte after it.
  if (data.size() - at <= sizeof(kMarker)) return std::nullopt;
  for (size_t i = 0; i < sizeof(kMarker); ++i) {
    if (i != kVersionIndex && static_cast<uint8_t>(data[at + i]) != kMarker[i]) return std::nullopt;
  }
  const auto version = static_cast<uint8_t>(data[at + kVersionIndex]);
  // Version 0 does not count as a marker.
  if (version == 0) return std::nullopt;
  return version;
}

std::optional<std::vector<APMInAppPurchaseItem>> APMReceiptPurchaseItems(std::string_view data) {
  if (data.empty()) return std::nullopt;
  constexpr size_t kMarkerLength = 7;
  std::vector<APMInAppPurchaseItem> result;
  std::optional<APMInAppPurchaseItem> current;
  bool found[kInAppAttributeCount] = {};
  const auto& patterns = inAppPatterns();
  size_t offset = 0;
  while (offset < data.size()) {
    // Each marker closes the current item and starts a new one. The item is kept only if a
    // productID was found.
    if (APMReceiptInAppPurchaseMarker(data, static_cast<int64_t>(offset))) {
      if (current && current->productID) result.push_back(std::move(*current));
      current = APMInAppPurchaseItem{};
      // Resetting found[] lets each attribute fill the new item once; within one item only its
      // first occurrence counts.
      std::fill(std::begin(found), std::end(found), false);
      // Skips the seven marker bytes and one byte after them.
      offset += kMarkerLength + 1;
      continue;
    }
    // Bytes before the first marker are skipped one at a time.
    if (!current) {
      ++offset;
      continue;
    }
    bool matched = false;
    // Rows are tried in table order and the first match at an offset wins.
    for (size_t row = 0; row < kInAppAttributeCount; ++row) {
      if (found[row]) continue;
      const auto match = APMReceiptMatchPattern(patterns[row], data, static_cast<int64_t>(offset));
      if (!match) continue;
      found[row] = true;
      fillItem(*current, row, match->value);
      // Past the value: nothing inside one attribute's value is another attribute.
      offset = match->end;
      matched = true;
      break;
    }
    if (!matched) ++offset;
  }
  if (current && current->productID) result.push_back(std::move(*current));
  // Without any marker, or with only items lacking a productID, this is an empty list; nullopt is
  // only for empty data.
  return result;
}

std::optional<std::string> APMReadReceiptData() {
  const auto path = APMAEU::appStoreRURL();
  if (!path) return std::nullopt;
  // The read is capped at kAPMReceiptMaxBytes; there is no receipt when no path is available.
  return platform::FileSystem::current().readFile(*path, nullptr, kAPMReceiptMaxBytes);
}

bool APMReceiptIsVerified(const std::optional<std::string>& receipt, const std::optional<std::string>& vendorID,
                          const std::string& bundleIdentifier) {
  if (!receipt) {
    APMLog(5, kAPMReceiptCodeDataNil, "Parsed data is nil");
    return false;
  }
  if (receipt->empty()) {
    APMLog(5, kAPMReceiptCodeDataEmpty, "Parsed data is empty");
    return false;
  }
  if (!vendorID) {
    APMLog(5, kAPMReceiptCodeDeviceIDNil, "Device ID data is nil");
    return false;
  }
  const std::string_view data(*receipt);
  std::optional<std::string_view> opaque;
  std::optional<std::string_view> bundle;
  std::optional<std::string_view> hash;
  bool marker = false;
  size_t offset = 0;
  // At each offset at most one kind is tried, in the fixed order opaque, bundle, hash, marker, and
  // a kind already found is skipped. The scan stops once all four are present.
  while (offset < data.size() && !(opaque && bundle && hash && marker)) {
    const auto at = static_cast<int64_t>(offset);
    std::optional<APMReceiptMatch> match;
    if (!opaque && (match = APMReceiptMatchPattern(attributePattern(kAPMReceiptOpaqueValue), data, at))) {
      opaque = match->value;
    } else if (!bundle && (match = APMReceiptMatchPattern(attributePattern(kAPMReceiptBundleIdentifier), data, at))) {
      bundle = match->value;
    } else if (!hash && (match = APMReceiptMatchPattern(attributePattern(kAPMReceiptHash), data, at))) {
      hash = match->value;
    } else if (!marker && APMReceiptInAppPurchaseMarker(data, at)) {
      marker = true;
    }
    // Past a found value: nothing inside it is another attribute.
    offset = match ? match->end : offset + 1;
  }
  // The checks in this block only log, and none of them changes the result. The second byte equals
  // the text length only for short-form strings.
  if (bundle) {
    const std::string_view value = *bundle;
    if (value.size() <= 2) {
      APMLog(5, kAPMReceiptCodeBundleTooShort, "B data is too short. Length",
             platform::Object::integer(static_cast<int64_t>(value.size())));
    } else {
      if (static_cast<uint8_t>(value[0]) != kDERUTF8String) {
        APMLog(5, kAPMReceiptCodeBundleByte0, "B data byte 0 is wrong. Value",
               platform::Object::integer(static_cast<uint8_t>(value[0])));
      }
      if (static_cast<uint8_t>(value[1]) != value.size() - 2) {
        APMLog(5, kAPMReceiptCodeBundleByte1, "B data byte 1 is wrong. Value, expected value",
               platform::Object::integer(static_cast<uint8_t>(value[1])),
               platform::Object::integer(static_cast<int64_t>(value.size() - 2)));
      }
      if (derStringText(value) != bundleIdentifier) {
        APMLog(5, kAPMReceiptCodeBundleMismatch, "B data does not match actual string");
      }
    }
  }
  // Each missing part is logged and rejects the receipt, checked in this order.
  if (!marker) {
    APMLog(5, kAPMReceiptCodeInAppMissing, "I data is missing");
    return false;
  }
  if (!opaque) {
    APMLog(5, kAPMReceiptCodeOpaqueMissing, "O data is missing");
    return false;
  }
  if (!bundle) {
    APMLog(5, kAPMReceiptCodeBundleMissing, "B data is missing");
    return false;
  }
  if (!hash) {
    APMLog(5, kAPMReceiptCodeHashMissing, "H data is missing");
    return false;
  }
  // The bundle value goes in raw, tag and length bytes included, just as the hash attribute holds
  // it.
  std::string input = *vendorID;
  input.append(*opaque);
  input.append(*bundle);
  // The stored hash is raw bytes, compared with both a 20-byte SHA-1 and a 32-byte SHA-256 digest.
  if (*hash == dataString(platform::sha1Digest(input))) return true;
  if (*hash == dataString(platform::sha256Digest(input))) return true;
  APMLog(5, kAPMReceiptCodeHashMismatch, "H data does not match");
  return false;
}

bool APMReceiptIsSameVersion(const std::optional<std::string>& receipt, const std::string& bundleVersion) {
  if (!receipt) {
    APMLog(5, kAPMReceiptCodeVersionDataNil, "Version data is nil");
    return false;
  }
  if (receipt->empty()) {
    APMLog(5, kAPMReceiptCodeVersionDataEmpty, "Version data is empty");
    return false;
  }
  const std::string_view data(*receipt);
  std::optional<std::string_view> version;
  // Only the first match is used.
  for (size_t offset = 0; offset < data.size() && !version; ++offset) {
    if (auto match = APMReceiptMatchPattern(attributePattern(kAPMReceiptOriginalApplicationVersion), data,
                                            static_cast<int64_t>(offset))) {
      version = match->value;
    }
  }
  // Two bytes or fewer cannot hold a tag, a length and any text, so the version is rejected.
  if (!version || version->size() <= 2) {
    APMLog(5, kAPMReceiptCodeVersionTooShort, "V data is too short. Length",
           platform::Object::integer(version ? static_cast<int64_t>(version->size()) : 0));
    return false;
  }
  // These byte checks only log; the comparison below alone decides the result.
  if (static_cast<uint8_t>((*version)[0]) != kDERUTF8String) {
    APMLog(5, kAPMReceiptCodeVersionByte0, "V data byte 0 is wrong. Value",
           platform::Object::integer(static_cast<uint8_t>((*version)[0])));
  }
  if (static_cast<uint8_t>((*version)[1]) != version->size() - 2) {
    APMLog(5, kAPMReceiptCodeVersionByte1, "V data byte 1 is wrong. Value, expected",
           platform::Object::integer(static_cast<uint8_t>((*version)[1])),
           platform::Object::integer(static_cast<int64_t>(version->size() - 2)));
  }
  return derStringText(*version) == bundleVersion;
}

bool APMIsReceiptVerified() {
  // Fast path without the mutex once a true result is known.
  if (gVerifiedKnownTrue.load()) return true;
  if (APMAEU::isNOD()) {
    APMLog(5, kAPMReceiptCodeSimulator, "Parsed data is on simulator");
    return false;
  }
  if (APMAEU::isASRS()) {
    APMLog(5, kAPMReceiptCodeSandbox, "Parsed data is sandbox");
    return false;
  }
  std::lock_guard<std::mutex> lock(gFlagsMutex);
  // Checked again under the lock, since another thread may have set the flag while this one
  // waited.
  if (gVerifiedKnownTrue.load()) return true;
  const auto vendor = platform::UIDevice::currentDevice()->identifierForVendor();
  // The vendor ID text becomes 16 raw bytes; a missing or malformed ID gives nullopt, which is
  // logged and rejected.
  const bool verified = APMReceiptIsVerified(APMReadReceiptData(), vendor ? APMUUIDBytes(*vendor) : std::nullopt,
                                             platform::Bundle::main()->bundleIdentifier());
  if (verified) gVerifiedKnownTrue.store(true);
  return verified;
}

bool APMIsVersionSameAsOriginalVersion() {
  if (gSameVersionKnownTrue.load()) return true;
  // Unlike verification, these two conditions answer true here.
  if (APMAEU::isNOD() || APMAEU::isASRS()) return true;
  std::lock_guard<std::mutex> lock(gFlagsMutex);
  if (gSameVersionKnownTrue.load()) return true;
  // A missing bundle version is compared as empty text.
  const bool same = APMReceiptIsSameVersion(APMReadReceiptData(), bundleVersion().value_or(""));
  if (same) gSameVersionKnownTrue.store(true);
  return same;
}

void APMResetReceiptFlagsForTesting() {
  // Lets tests force the next calls to read the receipt again.
  gVerifiedKnownTrue.store(false);
  gSameVersionKnownTrue.store(false);
}

bool APMVerifyTransactionDeviceVerification(const platform::Data& deviceVerification,
                                            const std::optional<std::string>& UUID, const std::string& nonce) {
  if (!UUID) return false;
  // SHA-384 of the lower-cased nonce followed by the lower-cased UUID text; an empty digest never
  // matches.
  const platform::Data digest = platform::sha384Digest(lowerASCII(nonce) + lowerASCII(*UUID));
  return !digest.empty() && digest == deviceVerification;
}

std::optional<std::string> APMUUIDBytes(std::string_view text) {
  std::string bytes;
  int high = -1;
  for (char c : text) {
    // Dashes are skipped wherever they appear.
    if (c == '-') continue;
    int nibble;
    if (c >= '0' && c <= '9') nibble = c - '0';
    else if (c >= 'a' && c <= 'f') nibble = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') nibble = c - 'A' + 10;
    else return std::nullopt;
    if (high < 0) {
      high = nibble;
    } else {
      bytes.push_back(static_cast<char>((high << 4) | nibble));
      high = -1;
    }
  }
  // Exactly 32 hex digits are needed. For example, "12ab" gives only two bytes and an odd digit
  // count is rejected, so both give nullopt.
  if (high >= 0 || bytes.size() != 16) return std::nullopt;
  return bytes;
}
