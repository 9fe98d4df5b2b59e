/*
 * Tests the receipt scanners end to end: a payload built field by field is wrapped in a real
 * signed PKCS#7 container, and the test checks that only the payload's bytes ever match. It also
 * covers hash verification cases, the edge cases of pattern matching and DER lengths, item order
 * and skipped entries, caching of the process-wide flags against a receipt file, and the SHA-384
 * device check. The fixture holds one TestReceipt whose vendor ID comes from a fixed UUID. logs_
 * captures monitor entries, so each test can count how many times a given code was logged.
 */
#include "measurement/reporters/APMReceipt.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "measurement/base/APMMonitor.h"
#include "measurement/reporters/APMReceipt_test_util.h"
#include "platform/foundation/file_system.h"
#include "platform/security/digest.h"
#include "platform/uikit/device.h"
#include "platform/utilities/QPLAppEnvironmentUtil.h"
#include "tests/support/platform_fixture.h"

namespace {

using vlx::test::der;
using vlx::test::receiptAttribute;
using vlx::test::signedReceipt;
using vlx::test::TestReceipt;
using vlx::test::utf8;

// The device's vendor UUID. APMUUIDBytes turns it into the 16 bytes the receipt hash is made for,
// and the flag test installs it on the device so that the live check hashes the same bytes.
constexpr const char* kVendorID = "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9";

// Sets every optional field except the cancellation date. Together with consumableItem, each
// in-app type that inAppSet can write (1702 to 1708, 1711, 1712, 1713, 1719) appears at least
// once, so the round trip checks them all.
APMInAppPurchaseItem subscriptionItem() {
  APMInAppPurchaseItem item;
  item.productID = "com.vorlix.tests.monthly";
  item.transactionID = "1000000000000002";
  item.originalTransactionID = "1000000000000001";
  item.webOrderLineItemID = 0x8000000000000123ull;  // high bit set: DER adds a leading zero byte
  item.purchaseDateIA5String = "2026-01-02T10:00:00Z";
  item.originalPurchaseDateIA5String = "2025-12-02T10:00:00Z";
  item.subscriptionExpirationDateIA5String = "2026-02-02T10:00:00Z";
  // The subscription has only introductoryOffer set and the consumable has only freeTrial set, so
  // if the reader mixed up types 1713 and 1719, the item equality check would fail.
  item.introductoryOffer = true;
  item.purchaseType = kAPMInAppPurchaseTypeAutoRenewableSubscription;
  return item;
}

// Differs from subscriptionItem in every field it sets, including purchaseType, so a value read
// from the wrong entry cannot go unnoticed.
APMInAppPurchaseItem consumableItem() {
  APMInAppPurchaseItem item;
  item.productID = "com.vorlix.tests.coins";
  item.transactionID = "1000000000000003";
  item.originalTransactionID = "1000000000000003";
  item.purchaseDateIA5String = "2026-01-03T08:30:00Z";
  item.originalPurchaseDateIA5String = "2026-01-03T08:30:00Z";
  item.cancellationDateIA5String = "2026-01-04T08:30:00Z";
  item.freeTrial = true;
  item.purchaseType = kAPMInAppPurchaseTypeConsumable;
  return item;
}

class ReceiptTest : public vlx::test::PlatformTest {
 protected:
  ReceiptTest() {
    // Dereferences without a check, so the fixed UUID text must parse into 16 bytes.
    receipt_.vendorID = *APMUUIDBytes(kVendorID);
    receipt_.items = {subscriptionItem(), consumableItem()};
  }
  // Checks against the fixture's device and the default bundle identifier of TestReceipt, so an
  // unchanged receipt verifies.
  bool verified(const std::string& bytes) {
    return APMReceiptIsVerified(bytes, receipt_.vendorID, "com.vorlix.tests");
  }
  // The receipt location in the test environment: writeReceipt puts files here and
  // APMReadReceiptData reads them back in the flag test.
  std::string receiptPath() { return env().bundleDirectory() + "/StoreKit/receipt"; }
  void writeReceipt(const std::string& bytes) {
    // ASSERT_TRUE inside a void helper only returns from the helper, so the calling test goes on
    // after a failed write.
    ASSERT_TRUE(platform::FileSystem::current().createDirectories(env().bundleDirectory() + "/StoreKit", nullptr));
    ASSERT_TRUE(platform::FileSystem::current().writeFile(receiptPath(), bytes, true, nullptr));
  }
  TestReceipt receipt_;
  APMMonitorCapture logs_;
};

// The receipt as the store writes it: a signed PKCS#7 container made by OpenSSL. The reader finds
// exactly the items and flags of the payload, and nothing in the certificate or the signature.
TEST_F(ReceiptTest, ASignedContainerYieldsExactlyThePayloadsItemsAndFlags) {
  const std::string payload = receipt_.payload();
  // Signed with PKCS7_BINARY and not streamed, so the payload is embedded byte for byte and find()
  // can locate it.
  const std::string file = signedReceipt(payload);
  ASSERT_FALSE(file.empty());
  const auto payloadAt = file.find(payload);
  ASSERT_NE(payloadAt, std::string::npos);

  const auto items = APMReceiptPurchaseItems(file);
  ASSERT_TRUE(items);
  EXPECT_EQ(*items, (std::vector<APMInAppPurchaseItem>{subscriptionItem(), consumableItem()}));
  EXPECT_TRUE(verified(file));
  // "123" is the default originalApplicationVersion of TestReceipt, so only that exact string
  // matches.
  EXPECT_TRUE(APMReceiptIsSameVersion(file, "123"));
  EXPECT_FALSE(APMReceiptIsSameVersion(file, "124"));

  // Outside the payload (the container's head, the certificate, the signer info and its
  // signature) no pattern matches at any offset.
  const std::string_view bytes(file);
  std::vector<APMReceiptPattern> patterns;
  // Covers every attribute type the reader looks for, plus each in-app type with each inner tag it
  // might use: INTEGER 2, UTF8String 12 and IA5String 22. For example, 1702 minus 0x600 is 0xA6,
  // the low type byte.
  for (int type : {2, 4, 5, 17, 19}) patterns.push_back(APMReceiptAttributePattern(type));
  for (int type : {1702, 1703, 1704, 1705, 1706, 1707, 1708, 1711, 1712, 1713, 1719}) {
    for (int tag : {2, 12, 22}) patterns.push_back(APMReceiptInAppAttributePattern(type - 0x600, tag));
  }
  for (size_t offset = 0; offset < file.size(); ++offset) {
    // Offsets inside the payload are skipped, because real attributes are supposed to match there.
    if (offset >= payloadAt && offset < payloadAt + payload.size()) continue;
    for (const auto& pattern : patterns) {
      EXPECT_FALSE(APMReceiptMatchPattern(pattern, bytes, static_cast<int64_t>(offset))) << "offset " << offset;
    }
    EXPECT_FALSE(APMReceiptInAppPurchaseMarker(bytes, static_cast<int64_t>(offset))) << "offset " << offset;
  }
  // The container without its payload holds no item and does not verify.
  const std::string stripped = file.substr(0, payloadAt) + file.substr(payloadAt + payload.size());
  // Data that is not empty gives an empty list rather than none, even when nothing matches.
  EXPECT_EQ(APMReceiptPurchaseItems(stripped)->size(), 0u);
  EXPECT_FALSE(verified(stripped));
}

TEST_F(ReceiptTest, VerificationChecksTheHashOverDeviceOpaqueValueAndBundleValue) {
  struct Case {
    const char* name;
    std::function<void(TestReceipt&)> change;
    bool verified;
    int64_t code;  // expected log, 0 for none of the failure codes
  };
  // The hash is built from the receipt's own bundle value, so a different bundle ID still verifies
  // and only logs BundleMismatch. The 300-byte ID makes every enclosing length use the long form.
  const std::vector<Case> cases = {
      {"sha1", [](TestReceipt&) {}, true, 0},
      {"sha256", [](TestReceipt& r) { r.sha256Hash = true; }, true, 0},
      {"other bundle id still verifies", [](TestReceipt& r) { r.bundleID = "com.other.app"; }, true,
       kAPMReceiptCodeBundleMismatch},
      {"other device", [](TestReceipt& r) { r.vendorID[0] ^= 1; }, false, kAPMReceiptCodeHashMismatch},
      {"wrong hash", [](TestReceipt& r) { r.hashOverride = std::string(20, 'x'); }, false, kAPMReceiptCodeHashMismatch},
      {"no in-app attribute", [](TestReceipt& r) { r.withInAppAttribute = false; }, false,
       kAPMReceiptCodeInAppMissing},
      {"long bundle id (long-form lengths)", [](TestReceipt& r) { r.bundleID = std::string(300, 'b'); }, true,
       kAPMReceiptCodeBundleMismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so one case's change never carries into the next.
    TestReceipt receipt = receipt_;
    c.change(receipt);
    // The hash is made for the receipt's own vendor ID; verification uses the test's device.
    const std::string payload = receipt.payload();
    logs_.clear();
    // The device is always the fixture's own. The "other device" case flips a bit of the receipt's
    // vendor ID, so its hash was made for different bytes.
    EXPECT_EQ(APMReceiptIsVerified(payload, receipt_.vendorID, "com.vorlix.tests"), c.verified);
    // A code of 0 skips the log check; it does not claim that nothing was logged.
    if (c.code) {
      EXPECT_EQ(logs_.entriesWithCode(c.code).size(), 1u);
    }
  }
  // A missing receipt, an empty receipt and an unknown vendor ID all fail. Only the last is
  // expected to log DeviceIDNil, and logs_ was last cleared inside the loop.
  EXPECT_FALSE(APMReceiptIsVerified(std::nullopt, receipt_.vendorID, "x"));
  EXPECT_FALSE(APMReceiptIsVerified(std::string(), receipt_.vendorID, "x"));
  EXPECT_FALSE(APMReceiptIsVerified(receipt_.payload(), std::nullopt, "com.vorlix.tests"));
  EXPECT_EQ(logs_.entriesWithCode(kAPMReceiptCodeDeviceIDNil).size(), 1u);
}

TEST_F(ReceiptTest, PatternMatchingIsBoundedAndDecodesLongFormLengths) {
  const auto pattern = APMReceiptAttributePattern(4);
  const std::string longValue(300, 'v');
  struct Case {
    const char* name;
    std::string data;
    int64_t offset;
    std::optional<std::string> value;
  };
  // Worked sizes: receiptAttribute(4, "abc") is 13 bytes, made of a 2-byte header, two 3-byte
  // INTEGERs, a 2-byte OCTET STRING header and 3 value bytes. So substr(0, 11) leaves 1 of the 3
  // value bytes, and substr(0, 6) ends inside the version INTEGER.
  const std::vector<Case> cases = {
      {"short form", receiptAttribute(4, "abc"), 0, "abc"},
      {"long form", receiptAttribute(4, longValue), 0, longValue},
      {"at an offset", "xx" + receiptAttribute(4, "abc"), 2, "abc"},
      {"negative offset", receiptAttribute(4, "abc"), -1, std::nullopt},
      {"offset past the end", receiptAttribute(4, "abc"), 100, std::nullopt},
      {"other type", receiptAttribute(5, "abc"), 0, std::nullopt},
      {"value cut short", receiptAttribute(4, "abc").substr(0, 11), 0, std::nullopt},
      {"long value cut short", receiptAttribute(4, longValue).substr(0, 200), 0, std::nullopt},
      {"pattern cut short", receiptAttribute(4, "abc").substr(0, 6), 0, std::nullopt},
      {"empty value", receiptAttribute(4, ""), 0, std::nullopt},
      {"indefinite length", std::string("\x30\x05\x02\x01\x04\x02\x01\x01\x04\x80", 10) + "abc", 0, std::nullopt},
      {"five length bytes", std::string("\x30\x05\x02\x01\x04\x02\x01\x01\x04\x85\x00\x00\x00\x00\x03", 15) + "abc", 0,
       std::nullopt},
      {"length beyond the data", std::string("\x30\x05\x02\x01\x04\x02\x01\x01\x04\x84\xff\xff\xff\xff", 14) + "abc",
       0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy of exactly the case's bytes, so that ASan sees any read past them.
    const std::vector<char> exact(c.data.begin(), c.data.end());
    const auto match = APMReceiptMatchPattern(pattern, std::string_view(exact.data(), exact.size()), c.offset);
    ASSERT_EQ(match.has_value(), c.value.has_value());
    if (match) {
      EXPECT_EQ(std::string(match->value), *c.value);
      // The value is the last thing in each case's data, so end must equal the size.
      EXPECT_EQ(match->end, exact.size());
    }
  }
  // An empty pattern, empty data, and a pattern with no length element never produce a value.
  EXPECT_FALSE(APMReceiptMatchPattern({}, "abc", 0));
  EXPECT_FALSE(APMReceiptMatchPattern(pattern, "", 0));
  EXPECT_FALSE(APMReceiptMatchPattern({1, 2, 3}, "\x01\x02\x03", 0));  // no length element
  // A version byte of 0 gives none, 1 gives 1, and the same bytes missing their final byte give
  // none.
  EXPECT_FALSE(APMReceiptInAppPurchaseMarker(std::string("\x02\x01\x11\x02\x01\x00\x04\x00", 8), 0));
  EXPECT_EQ(APMReceiptInAppPurchaseMarker(std::string("\x02\x01\x11\x02\x01\x01\x04\x00", 8), 0), 1);
  EXPECT_FALSE(APMReceiptInAppPurchaseMarker(std::string("\x02\x01\x11\x02\x01\x01\x04", 7), 0));
}

TEST_F(ReceiptTest, ItemsKeepReceiptOrderAndSkipEntriesWithoutAProduct) {
  APMInAppPurchaseItem noProduct;
  noProduct.transactionID = "77";
  APMInAppPurchaseItem longProduct = consumableItem();
  longProduct.productID = std::string(200, 'p');  // long-form lengths inside the in-app entry
  // noProduct has no product identifier and must be dropped. The 200-byte product ID forces
  // long-form lengths inside the entry, and the survivors must keep their receipt order.
  receipt_.items = {consumableItem(), noProduct, longProduct, subscriptionItem()};
  const auto items = APMReceiptPurchaseItems(receipt_.payload());
  ASSERT_TRUE(items);
  EXPECT_EQ(*items, (std::vector<APMInAppPurchaseItem>{consumableItem(), longProduct, subscriptionItem()}));
  // Empty data gives none, not an empty list.
  EXPECT_FALSE(APMReceiptPurchaseItems(""));

  // A one-byte flag of 2 reads as false and is logged; a two-byte type fills nothing.
  const std::string entry = der(0x31, receiptAttribute(1702, utf8("p")) + receiptAttribute(1713, der(2, "\x02")) +
                                          receiptAttribute(1707, der(2, std::string("\x01\x01", 2))));
  // The entry sits in a type-17 attribute with no enclosing SET, which shows that matching works
  // on byte patterns alone.
  const auto odd = APMReceiptPurchaseItems(receiptAttribute(17, entry));
  ASSERT_TRUE(odd);
  ASSERT_EQ(odd->size(), 1u);
  EXPECT_FALSE((*odd)[0].freeTrial);
  // The type-1707 INTEGER has two content bytes, so purchaseType stays unset.
  EXPECT_FALSE((*odd)[0].purchaseType);
  EXPECT_EQ(logs_.entriesWithCode(kAPMReceiptCodeFreeTrialValue).size(), 1u);
}

// The process-wide flags read the receipt file; a false answer is not kept, so a receipt that
// arrives later (or is replaced) counts.
TEST_F(ReceiptTest, FlagsAreKeptOnlyOnceTrue) {
  // Makes the live check hash the same 16 vendor bytes that the receipt's hash was made for.
  platform::UIDevice::currentDevice()->setIdentifierForVendor(std::string(kVendorID));
  EXPECT_FALSE(APMIsReceiptVerified());
  EXPECT_FALSE(APMIsVersionSameAsOriginalVersion());
  // No receipt file exists yet; the two calls together log DataNil exactly once.
  EXPECT_EQ(logs_.entriesWithCode(kAPMReceiptCodeDataNil).size(), 1u);

  // The build is "123" and the original version is "122", so the receipt verifies but the version
  // check is false.
  receipt_.originalApplicationVersion = "122";
  writeReceipt(signedReceipt(receipt_.payload()));
  EXPECT_TRUE(APMIsReceiptVerified());
  EXPECT_FALSE(APMIsVersionSameAsOriginalVersion());
  receipt_.originalApplicationVersion = "123";
  writeReceipt(signedReceipt(receipt_.payload()));
  // The earlier false was not cached, so the rewritten file is read again and now matches.
  EXPECT_TRUE(APMIsVersionSameAsOriginalVersion());
  // Known true: kept even when the file goes away.
  ASSERT_TRUE(platform::FileSystem::current().removeItem(receiptPath(), nullptr));
  EXPECT_TRUE(APMIsReceiptVerified());
  EXPECT_TRUE(APMIsVersionSameAsOriginalVersion());

  // The simulator: never verified, always the same version.
  APMResetReceiptFlagsForTesting();
  // This device model makes both checks take the simulator path.
  QPLAppEnvironmentUtil::setDeviceModel("x86_64");
  EXPECT_FALSE(APMIsReceiptVerified());
  EXPECT_TRUE(APMIsVersionSameAsOriginalVersion());
  EXPECT_EQ(logs_.entriesWithCode(kAPMReceiptCodeSimulator).size(), 1u);
}

TEST_F(ReceiptTest, DeviceVerificationIsTheSHA384OfLowerCasedNonceAndUUID) {
  const std::string uuid = "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9";
  const std::string nonce = "F1E2D3C4-B5A6-4798-8A9B-0C1D2E3F4A5B";
  // The lower-cased nonce directly followed by the lower-cased UUID, with no separator.
  const auto expected = platform::sha384Digest("f1e2d3c4-b5a6-4798-8a9b-0c1d2e3f4a5b0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9");
  EXPECT_TRUE(APMVerifyTransactionDeviceVerification(expected, uuid, nonce));
  EXPECT_FALSE(APMVerifyTransactionDeviceVerification(expected, std::nullopt, nonce));
  // Swapping the nonce and the UUID changes the digest input, so verification fails.
  EXPECT_FALSE(APMVerifyTransactionDeviceVerification(expected, nonce, uuid));  // order matters
  // Empty verification data cannot equal a 48-byte SHA-384 digest.
  EXPECT_FALSE(APMVerifyTransactionDeviceVerification({}, uuid, nonce));
}

}  // namespace
