// Purchases end to end: the store's payment queue and the newer transaction API, the front end's
// observer, the engine's duplicate filter, the purchase reporter with a signed receipt on disk,
// and the stored events and lifetime values; across a relaunch of the app.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "measurement/api/APMAnalytics.h"
#include "measurement/api/APMAnalytics_test_util.h"
#include "measurement/api/VLXAnalytics.h"
#include "measurement/engine/APMMeasurement.h"
#include "measurement/reporters/APMInAppPurchaseTransactionReporter.h"
#include "measurement/reporters/APMReceipt.h"
#include "measurement/reporters/APMReceipt_test_util.h"
#include "measurement/storage/APMDatabase.h"
#include "measurement/storage/APMEvent.h"
#include "measurement/storage/APMEventParameters.h"
#include "measurement/storage/APMRawEventData.h"
#include "measurement/storage/APMUserAttribute.h"
#include "measurement/storage/APMValue.h"
#include "platform/foundation/file_system.h"
#include "platform/storekit/payment_queue.h"
#include "platform/storekit/products.h"
#include "platform/storekit/transaction.h"
#include "platform/uikit/device.h"
#include "platform/utilities/QPLAppEnvironmentUtil.h"

namespace {

using platform::Decimal;
using platform::Object;
using platform::SKPaymentTransactionState;

// The device's vendor identifier, set in the fixture and parsed into the receipt's vendor bytes so
// that the two match; the invalid-receipt test replaces only its first group, which is enough to
// break the match.
constexpr const char* kVendorID = "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9";
// Every receipt item and transaction date is an offset in seconds from this base, for example 60
// for the second coin purchase and 86400 per day for the subscriptions.
constexpr double kDay0 = 1767225600.0;  // 2026-01-01T00:00:00Z

// Builds one receipt entry whose purchase and original purchase dates share the same date string;
// renewals pass the first transaction as original, as in m2 → m1 and y2 → y1, and only
// subscriptions pass a web order line item ID.
APMInAppPurchaseItem item(const std::string& product, const std::string& tx, const std::string& original,
                          double date, int64_t type, std::optional<uint64_t> webOrder = std::nullopt,
                          bool freeTrial = false, bool intro = false) {
  APMInAppPurchaseItem i;
  i.productID = product;
  i.transactionID = tx;
  i.originalTransactionID = original;
  i.purchaseDateIA5String = APMIA5StringFromDate(date);
  i.originalPurchaseDateIA5String = APMIA5StringFromDate(date);
  i.purchaseType = type;
  i.webOrderLineItemID = webOrder;
  i.freeTrial = freeTrial;
  i.introductoryOffer = intro;
  return i;
}

// Builds a payment queue transaction; when original is given, it attaches a purchased original
// transaction that carries only that identifier, which is how restores and renewals are described
// here.
std::shared_ptr<const platform::SKPaymentTransaction> transaction(
    const std::string& product, const std::string& tx, double date, int64_t quantity = 1,
    std::optional<std::string> original = std::nullopt,
    SKPaymentTransactionState state = SKPaymentTransactionState::kPurchased) {
  // The payment records product and quantity; quantity 3 on c1 is what turns a 990000 price into a
  // 2970000 value in the expected table.
  auto t = std::make_shared<platform::SKPaymentTransaction>();
  t->transactionState = state;
  t->transactionIdentifier = tx;
  t->transactionDate = date;
  t->payment = {product, quantity};
  if (original) {
    auto o = std::make_shared<platform::SKPaymentTransaction>();
    o->transactionState = SKPaymentTransactionState::kPurchased;
    o->transactionIdentifier = original;
    t->originalTransaction = o;
  }
  return t;
}

// What a stored purchase event says, in integers and strings.
struct Stored {
  std::string name;
  std::map<std::string, std::string> parameters;
};

// Fixture that resets the shared store queue and catalog before registering products, so the
// catalog request counts checked later (2, or 0 with collection off) start from zero in each test,
// and writes a signed receipt into the bundle before analytics starts.
class PurchasesTest : public apm_analytics_test::FrontEndTest {
 protected:
  PurchasesTest() {
    platform::SKPaymentQueue::defaultQueue()->resetForTesting();
    platform::SKStoreCatalog::resetForTesting();
    platform::UIDevice::currentDevice()->setIdentifierForVendor(std::string(kVendorID));
    platform::SKStoreCatalog::setProduct({"coins", Decimal::fromString("0.99"), "USD", "Coins", std::nullopt});
    platform::SKStoreCatalog::setProduct({"premium", Decimal::fromString("4.99"), "EUR", "Premium", std::nullopt});
    platform::SKStoreCatalog::setProduct({"monthly", Decimal::fromString("9.99"), "USD", "Monthly", std::nullopt});
    platform::SKStoreCatalog::setProduct({"yearly", Decimal::fromString("49.99"), "USD", "Yearly", std::nullopt});
    // The weekly product has a pay-as-you-go discount at 0.99; with w1's receipt item marked as an
    // introductory offer, the stored event shows price 990000 and original_price 2990000.
    platform::SKStoreCatalog::setProduct(
        {"weekly", Decimal::fromString("2.99"), "USD", "Weekly",
         platform::SKProductDiscount{Decimal::fromString("0.99"), platform::SKProductDiscountPaymentMode::kPayAsYouGo}});
    // The receipt's vendor bytes come from the same text the device reports, which is what lets
    // purchases count as validated in the first test.
    receipt_.vendorID = *APMUUIDBytes(kVendorID);
    // Seven items: two consumables, two monthly and two yearly subscription transactions chained
    // to their first one, and one introductory weekly purchase; m1 is the free trial.
    receipt_.items = {
        item("coins", "c1", "c1", kDay0, kAPMInAppPurchaseTypeConsumable),
        item("coins", "c2", "c2", kDay0 + 60, kAPMInAppPurchaseTypeConsumable),
        item("monthly", "m1", "m1", kDay0 + 86400, kAPMInAppPurchaseTypeAutoRenewableSubscription, 1001, true),
        item("monthly", "m2", "m1", kDay0 + 2 * 86400, kAPMInAppPurchaseTypeAutoRenewableSubscription, 1002),
        item("yearly", "y1", "y1", kDay0 + 86400, kAPMInAppPurchaseTypeAutoRenewableSubscription, 3001),
        item("yearly", "y2", "y1", kDay0 + 2 * 86400, kAPMInAppPurchaseTypeAutoRenewableSubscription, 3002),
        item("weekly", "w1", "w1", kDay0 + 3 * 86400, kAPMInAppPurchaseTypeAutoRenewableSubscription, 2001, false,
             true),
    };
    const auto& fs = platform::FileSystem::current();
    EXPECT_TRUE(platform::FileSystem::current().createDirectories(env().bundleDirectory() + "/StoreKit", nullptr));
    (void)fs;
    // The payload is signed and written where the purchase reporter reads the receipt from disk.
    EXPECT_TRUE(platform::FileSystem::current().writeFile(env().bundleDirectory() + "/StoreKit/receipt",
                                                          vlx::test::signedReceipt(receipt_.payload()), true, nullptr));
  }

  // Reads every stored raw event, keeps purchase events by name prefix, drops the listed
  // bookkeeping keys, and renders the rest as string or integer text, so prices appear scaled as
  // integers (0.99 becomes 990000).
  std::vector<Stored> storedPurchases() {
    std::vector<Stored> result;
    if (!engine() || !engine()->database()) return result;  // no components without collection
    const auto events = engine()->database()->allRawEventsWithError(nullptr);
    for (const auto& raw : events.value_or(std::vector<std::shared_ptr<const APMRawEventData>>{})) {
      const auto& event = raw->rawEvent();
      // rfind with position 0 only matches at the start, so it is a prefix test that lets "_iapx",
      // "_assc" and "_assr" through along with "_iap".
      if (event->name().rfind("_iap", 0) != 0 && event->name().rfind("_ass", 0) != 0) continue;
      Stored s{event->name(), {}};
      for (const auto& [key, value] : event->parameters()) {
        if (key == "_o" || key == "_c" || key == "_si" || key == "_sc" || key == "_sn" || key == "_ct" || key == "_r" ||
            key == "_dbg") {
          continue;
        }
        const auto tagged = APMParameterValue(event->parameters(), key);
        // Non-string values are turned into integer text, which is why the expected maps hold
        // strings such as "1" for flags and "9990000" for prices.
        s.parameters[key] = tagged->isString() ? *tagged->stringValue()
                                               : Object::integer(tagged->int64Value()).description();
      }
      result.push_back(std::move(s));
    }
    return result;
  }
  // Maps each lifetime value property name, one per currency such as "_ltv_USD", to its integer
  // total.
  std::map<std::string, int64_t> lifetimeValues() {
    std::map<std::string, int64_t> values;
    if (!engine() || !engine()->database()) return values;
    for (const auto& property : engine()->database()->allLifetimeValueUserAttributes(nullptr).value_or(
             std::vector<std::shared_ptr<const APMUserAttribute>>{})) {
      values[property->name()] = property->value()->int64Value();
    }
    return values;
  }
  // The duplicate ID as decimal text, the same form storedPurchases gives "_did"; a renewal is
  // keyed by its original transaction and web order line item, so m2 yields did("m1", 1002,
  // "monthly").
  static std::string did(const std::string& original, std::optional<uint64_t> webOrder, const std::string& product) {
    return Object::integer(APMPurchaseDedupID(original, webOrder, product)).description();
  }

  vlx::test::TestReceipt receipt_;
  // Captures monitor entries so tests can count them by code.
  APMMonitorCapture logs_;
};

TEST_F(PurchasesTest, EveryTransactionKindIsReportedOnceWithItsParametersAndLifetimeValue) {
  ASSERT_TRUE(startAnalytics());
  const auto queue = platform::SKPaymentQueue::defaultQueue();
  // Nine transactions go in, but only the five purchased ones with catalog products appear among
  // the seven expected events; the restored, failed and unknown-product transactions store
  // nothing, which the size check below confirms.
  queue->updateTransactions({
      transaction("coins", "c1", kDay0, 3),
      transaction("coins", "c2", kDay0 + 60),
      transaction("premium", "p-restore", kDay0, 1, "p0", SKPaymentTransactionState::kRestored),
      transaction("monthly", "m1", kDay0 + 86400),
      transaction("monthly", "m2", kDay0 + 2 * 86400, 1, "m1"),
      transaction("yearly", "y2", kDay0 + 2 * 86400, 1, "y1"),
      transaction("weekly", "w1", kDay0 + 3 * 86400),
      transaction("coins", "failed", kDay0, 1, std::nullopt, SKPaymentTransactionState::kFailed),
      transaction("ghost", "g1", kDay0),
  });
  ASSERT_TRUE(runUntilIdle());
  // The newer API: a verified transaction from the development environment.
  APMStoreKit2Transaction premium;
  premium.productID = "premium";
  premium.transactionID = "2000000001";
  premium.originalTransactionID = "2000000001";
  premium.productType = kAPMInAppPurchaseTypeNonConsumable;
  premium.purchaseDate = kDay0 + 5.5;
  premium.originalPurchaseDate = kDay0 + 5.5;
  premium.environment = "Xcode";
  premium.isVerified = true;
  APMAnalytics::logTransactionWithProductID(premium);
  ASSERT_TRUE(runUntilIdle());

  // Keyed by product and duplicate ID, so the EXPECT_FALSE inside the loop fails if any purchase
  // was stored twice.
  std::map<std::string, std::map<std::string, std::string>> byProduct;
  std::map<std::string, std::string> names;
  for (const auto& s : storedPurchases()) {
    const std::string key = s.parameters.at("product_id") + "/" + s.parameters.at("_did");
    EXPECT_FALSE(byProduct.count(key)) << key;
    byProduct[key] = s.parameters;
    names[key] = s.name;
  }
  using Params = std::map<std::string, std::string>;
  // The two renewals differ: m2 follows m1, which was reported in this batch, and is stored as
  // "_assc", while y2's original y1 was never delivered and it is stored as "_assr".
  const std::map<std::string, std::pair<std::string, Params>> expected = {
      {"coins/" + did("c1", std::nullopt, "coins"),
       {"_iap",
        {{"product_id", "coins"}, {"price", "990000"}, {"value", "2970000"}, {"quantity", "3"}, {"currency", "USD"},
         {"product_name", "Coins"}, {"_did", did("c1", std::nullopt, "coins")}, {"_skv", "1"}}}},
      {"coins/" + did("c2", std::nullopt, "coins"),
       {"_iap",
        {{"product_id", "coins"}, {"price", "990000"}, {"value", "990000"}, {"quantity", "1"}, {"currency", "USD"},
         {"product_name", "Coins"}, {"_did", did("c2", std::nullopt, "coins")}, {"_skv", "1"}}}},
      {"monthly/" + did("m1", 1001, "monthly"),
       {"_iap",
        {{"product_id", "monthly"}, {"price", "0"}, {"value", "0"}, {"quantity", "1"}, {"currency", "USD"},
         {"product_name", "Monthly"}, {"_did", did("m1", 1001, "monthly")}, {"subscription", "1"},
         {"free_trial", "1"}, {"price_is_discounted", "1"}, {"original_price", "9990000"}, {"_skv", "1"}}}},
      {"monthly/" + did("m1", 1002, "monthly"),
       {"_assc",
        {{"product_id", "monthly"}, {"price", "9990000"}, {"value", "9990000"}, {"quantity", "1"},
         {"currency", "USD"}, {"product_name", "Monthly"}, {"_did", did("m1", 1002, "monthly")}, {"_skv", "1"}}}},
      {"yearly/" + did("y1", 3002, "yearly"),
       {"_assr",
        {{"product_id", "yearly"}, {"price", "49990000"}, {"value", "49990000"}, {"quantity", "1"},
         {"currency", "USD"}, {"product_name", "Yearly"}, {"_did", did("y1", 3002, "yearly")}, {"_skv", "1"}}}},
      {"weekly/" + did("w1", 2001, "weekly"),
       {"_iap",
        {{"product_id", "weekly"}, {"price", "990000"}, {"value", "990000"}, {"quantity", "1"}, {"currency", "USD"},
         {"product_name", "Weekly"}, {"_did", did("w1", 2001, "weekly")}, {"subscription", "1"},
         {"price_is_discounted", "1"}, {"original_price", "2990000"}, {"_skv", "1"}}}},
      {"premium/" + did("2000000001", std::nullopt, "premium"),
       {"_iap",
        {{"product_id", "premium"}, {"price", "4990000"}, {"value", "4990000"}, {"quantity", "1"},
         {"currency", "EUR"}, {"product_name", "Premium"}, {"_did", did("2000000001", std::nullopt, "premium")},
         {"validated", "1"}, {"sandbox", "1"}, {"_skv", "2"}}}},
  };
  for (const auto& [key, want] : expected) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(byProduct.count(key));
    EXPECT_EQ(names[key], want.first);
    EXPECT_EQ(byProduct[key], want.second);
  }
  EXPECT_EQ(byProduct.size(), expected.size());
  // Lifetime value counts "_iap" only: coins 2970000 + 990000, the free trial 0, the offer 990000.
  EXPECT_EQ(lifetimeValues(), (std::map<std::string, int64_t>{{"_ltv_EUR", 4990000}, {"_ltv_USD", 4950000}}));
  // One request for the whole batch's products, one for the newer API's product.
  EXPECT_EQ(platform::SKStoreCatalog::requestCount(), 2);

  // The store delivers the same transactions again: nothing new.
  queue->updateTransactions({transaction("coins", "c1", kDay0, 3), transaction("monthly", "m2", kDay0 + 2 * 86400, 1, "m1")});
  // Redelivering c1 and m2 leaves the stored count unchanged, so the duplicate filter held them
  // back.
  ASSERT_TRUE(runUntilIdle());
  EXPECT_EQ(storedPurchases().size(), expected.size());

  // A new launch: its observer hears of every unfinished transaction again; none is reported twice.
  relaunch();
  // Observers from the first launch are dropped so that only the new launch's observer hears the
  // replayed transactions.
  queue->removeAllObserversForTesting();
  // The engine starts before the observer is added, so the replay reaches a running engine and its
  // duplicate filter.
  ASSERT_TRUE(startEngine());
  APMAnalytics::addSharedInstanceAsPaymentTransactionObserver();
  ASSERT_TRUE(runUntilIdle());
  // The request count staying at 2 shows no product lookup was made for the replayed transactions.
  EXPECT_EQ(platform::SKStoreCatalog::requestCount(), 2);
  EXPECT_EQ(storedPurchases().size(), expected.size());
  EXPECT_EQ(lifetimeValues(), (std::map<std::string, int64_t>{{"_ltv_EUR", 4990000}, {"_ltv_USD", 4950000}}));
}

TEST_F(PurchasesTest, WithoutAVerifiedReceiptPurchasesAreReportedAsInvalid) {
  // Only the first group differs from the receipt's vendor identifier, so the receipt no longer
  // matches this device.
  platform::UIDevice::currentDevice()->setIdentifierForVendor("FFFFFFFF-4E5F-6071-8293-A4B5C6D7E8F9");
  ASSERT_TRUE(startAnalytics());
  platform::SKPaymentQueue::defaultQueue()->updateTransactions(
      {transaction("coins", "c1", kDay0), transaction("premium", "p1", kDay0)});
  ASSERT_TRUE(runUntilIdle());
  const auto stored = storedPurchases();
  ASSERT_EQ(stored.size(), 2u);
  for (const auto& s : stored) {
    // Unmatched purchases are stored as "_iapx" and carry no "invalid" parameter.
    EXPECT_EQ(s.name, "_iapx");
    EXPECT_FALSE(s.parameters.count("invalid"));
  }
  // "_iapx" is no purchase for the lifetime value.
  EXPECT_TRUE(lifetimeValues().empty());
}

TEST_F(PurchasesTest, WithCollectionOffNothingIsFilteredOrReported) {
  // With collection off, neither a catalog request nor a stored event follows; storedPurchases
  // also returns empty when there is no database.
  ASSERT_TRUE(startAnalytics({{kAPMCollectionEnabledOption, Object::boolean(false)}}));
  platform::SKPaymentQueue::defaultQueue()->updateTransactions({transaction("coins", "c1", kDay0)});
  ASSERT_TRUE(runUntilIdle());
  EXPECT_EQ(platform::SKStoreCatalog::requestCount(), 0);
  EXPECT_TRUE(storedPurchases().empty());
}

// The app hands in transactions of the newer API: one made on this device is verified by the
// platform; one that is not is checked against the receipt; old OS versions have no environment.
TEST_F(PurchasesTest, NewerAPITransactionsAreVerifiedForThisDevice) {
  ASSERT_TRUE(startAnalytics());
  // Transactions made by makeTransactionForThisDevice are built after this ID is set, and they are
  // checked against it.
  platform::storekit2::AppStore::setDeviceVerificationID("ab12cd34-0000-4000-8000-0000000000ef");
  platform::storekit2::Transaction coins;
  coins.id = 18446744073709551615ull;  // decimal text of the full unsigned range
  coins.originalID = 18446744073709551615ull;
  coins.productID = "coins";
  coins.productType = platform::storekit2::ProductType::kConsumable;
  coins.purchasedQuantity = 2;
  coins.purchaseDate = kDay0 + 7;
  coins.originalPurchaseDate = kDay0 + 7;
  coins.environment = "Sandbox";
  // Quantity 2 at 0.99 gives the value 1980000 checked below.
  VLXAnalytics::logTransaction(platform::storekit2::makeTransactionForThisDevice(coins));

  platform::storekit2::Transaction premium = coins;
  // ID 42 is not in the receipt, so once device verification fails there is no receipt item to
  // take an ID from.
  premium.id = premium.originalID = 42;
  premium.productID = "premium";
  premium.productType = platform::storekit2::ProductType::kNonConsumable;
  premium.purchasedQuantity = 1;
  auto elsewhere = platform::storekit2::makeTransactionForThisDevice(premium);
  // Flipping one bit of the first verification byte makes the device check fail, which is logged
  // once below.
  elsewhere.deviceVerification[0] ^= 1;
  VLXAnalytics::logTransaction(elsewhere);
  ASSERT_TRUE(runUntilIdle());
  EXPECT_EQ(logs_.entriesWithCode(kVLXAnalyticsCodeDeviceVerificationFailed).size(), 1u);

  // OS 15: no environment, so no "sandbox" from it.
  QPLAppEnvironmentUtil::setSystemVersion("15.6");
  platform::storekit2::Transaction more = coins;
  more.id = more.originalID = 7;
  more.purchasedQuantity = 1;
  // Same environment text as the first coin purchase, but with the system version set to 15.6 it
  // yields no "sandbox".
  VLXAnalytics::logTransaction(platform::storekit2::makeTransactionForThisDevice(more));
  ASSERT_TRUE(runUntilIdle());

  // An event without "_did" is filed under "none"; three distinct keys mean each transaction was
  // stored separately.
  std::map<std::string, Stored> byDid;
  for (const auto& stored : storedPurchases()) {
    const auto did = stored.parameters.find("_did");
    byDid[did == stored.parameters.end() ? "none" : did->second] = stored;
  }
  ASSERT_EQ(byDid.size(), 3u);
  const auto& first = byDid.at(did("18446744073709551615", std::nullopt, "coins"));
  EXPECT_EQ(first.name, "_iap");
  EXPECT_EQ(first.parameters.at("validated"), "1");
  EXPECT_EQ(first.parameters.at("sandbox"), "1");
  EXPECT_EQ(first.parameters.at("value"), "1980000");
  EXPECT_EQ(first.parameters.at("_skv"), "2");
  const auto& unverified = byDid.at("none");  // not in the receipt: no item to take an ID from
  EXPECT_EQ(unverified.name, "_iapx");
  EXPECT_EQ(unverified.parameters.at("product_id"), "premium");
  EXPECT_FALSE(unverified.parameters.count("validated"));
  const auto& old = byDid.at(did("7", std::nullopt, "coins"));
  EXPECT_EQ(old.name, "_iap");
  EXPECT_FALSE(old.parameters.count("sandbox"));
}

// A placeholder identifier has no fingerprint: such a purchase goes on unchecked each time.
TEST_F(PurchasesTest, APurchaseWithoutARealIdentifierIsNotCheckedForDuplicates) {
  ASSERT_TRUE(startAnalytics());
  const auto queue = platform::SKPaymentQueue::defaultQueue();
  // This identifier is delivered twice with the same date; both deliveries are stored and each one
  // logs both codes counted below.
  queue->updateTransactions({transaction("coins", "0000-0000", kDay0)});
  ASSERT_TRUE(runUntilIdle());
  queue->updateTransactions({transaction("coins", "0000-0000", kDay0)});
  ASSERT_TRUE(runUntilIdle());
  EXPECT_EQ(storedPurchases().size(), 2u);
  EXPECT_EQ(logs_.entriesWithCode(23139).size(), 2u);
  EXPECT_EQ(logs_.entriesWithCode(kAPMIAPCodeIdentifierZeroes).size(), 2u);
}

}  // namespace
