/*
 * Tests the purchase reporter's helpers and its end-to-end paths. The helpers are transaction
 * fingerprints, receipt date strings, dedup IDs, micros amounts and event parameters; the
 * end-to-end paths run through the shared reporter and product cache. Each fixture instance
 * installs a fresh PurchaseRecordingHost through APMReporterHost::set and resets the store catalog
 * before the test body runs. That way events or products from one test do not carry into the next.
 * The destructor drains queued dispatch work before unsetting the host, because asynchronous
 * product lookups may still report through it. APMMonitorCapture collects monitor log entries so
 * tests can count them by message code.
 */
#include "measurement/reporters/APMInAppPurchaseTransactionReporter.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "measurement/base/APMMonitor.h"
#include "measurement/reporters/APMProductsRequest.h"
#include "measurement/reporters/APMReporterHost.h"
#include "platform/foundation/dispatch.h"
#include "tests/support/platform_fixture.h"

namespace {

using platform::Decimal;
using platform::Dictionary;
using platform::Object;

constexpr double kDay0 = 1767225600.0;  // 2026-01-01T00:00:00Z

// Records every internal event under a mutex, so reports made from several threads at once can be
// collected and read back after they finish.
class PurchaseRecordingHost : public APMReporterHost {
 public:
  struct Logged {
    std::string origin, name;
    Dictionary parameters;
  };
  void logInternalEventWithOrigin(const std::string& origin, const std::string& name,
                                  const Dictionary& parameters) override {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back({origin, name, parameters});
  }
  // Returns a copy taken under the lock, so a caller can inspect it while reporter threads might
  // still be appending.
  std::vector<Logged> logged() {
    std::lock_guard<std::mutex> lock(mutex);
    return events;
  }
  std::mutex mutex;
  std::vector<Logged> events;
};

// Builds a receipt item whose purchase date is stored as an IA5 date string, so classification
// parses it like receipt data; type is the item's purchase type number, and the web order ID and
// the free-trial and introductory flags default to absent and false.
APMInAppPurchaseItem item(const std::string& product, const std::string& tx, const std::string& original,
                          double date, std::optional<int64_t> type, std::optional<uint64_t> webOrder = std::nullopt,
                          bool freeTrial = false, bool intro = false) {
  APMInAppPurchaseItem i;
  i.productID = product;
  i.transactionID = tx;
  i.originalTransactionID = original;
  i.purchaseDateIA5String = APMIA5StringFromDate(date);
  i.purchaseType = type;
  i.webOrderLineItemID = webOrder;
  i.freeTrial = freeTrial;
  i.introductoryOffer = intro;
  return i;
}

// Store product defaulting to ID "prod", price 0.99 and currency USD; passing std::nullopt as the
// currency builds a product without one, which parameter building rejects.
platform::SKProduct product(const std::string& id = "prod", const char* price = "0.99",
                            std::optional<std::string> currency = "USD") {
  return {id, Decimal::fromString(price), std::move(currency), "Title", std::nullopt};
}

class PurchaseReporterTest : public vlx::test::PlatformTest {
 protected:
  PurchaseReporterTest() {
    // The host is installed before the catalog reset, and both happen before the test body, so
    // every report in the test reaches this fixture's host.
    APMReporterHost::set(host_);
    platform::SKStoreCatalog::resetForTesting();
  }
  ~PurchaseReporterTest() override {
    // Drains pending work first, so no late asynchronous report arrives after the host has been
    // removed.
    runUntilIdle();
    APMReporterHost::set(nullptr);
  }
  std::shared_ptr<PurchaseRecordingHost> host_ = std::make_shared<PurchaseRecordingHost>();
  APMMonitorCapture logs_;
};

TEST_F(PurchaseReporterTest, FingerprintsArePurchasedTransactionsWithARealIdentifier) {
  struct Case {
    const char* name;
    platform::SKPaymentTransactionState state;
    std::optional<std::string> identifier;
    std::optional<std::string> fingerprint;
    int64_t code;
  };
  // Only a purchased transaction with a usable identifier gets a fingerprint; each rejected
  // identifier logs exactly one entry with its own code, and code 0 means the case checks no log
  // entry.
  const std::vector<Case> cases = {
      {"purchased", platform::SKPaymentTransactionState::kPurchased, "1000000000000001",
       "f56a9e630b931e993bc1ecdd3b0ba853", 0},
      {"restored", platform::SKPaymentTransactionState::kRestored, "1000000000000001", std::nullopt, 0},
      {"no identifier", platform::SKPaymentTransactionState::kPurchased, std::nullopt, std::nullopt,
       kAPMIAPCodeIdentifierNil},
      {"empty", platform::SKPaymentTransactionState::kPurchased, "", std::nullopt, kAPMIAPCodeIdentifierEmpty},
      {"zeroes and hyphens", platform::SKPaymentTransactionState::kPurchased, "0000-00-0", std::nullopt,
       kAPMIAPCodeIdentifierZeroes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = std::make_shared<platform::SKPaymentTransaction>();
    t->transactionState = c.state;
    t->transactionIdentifier = c.identifier;
    // Cleared per case so a code count is not inflated by entries from earlier cases.
    logs_.clear();
    EXPECT_EQ(APMInAppPurchaseTransactionReporter::transactionFingerprint(t), c.fingerprint);
    if (c.code) {
      EXPECT_EQ(logs_.entriesWithCode(c.code).size(), 1u);
    }
  }
  // A null transaction yields no fingerprint.
  EXPECT_FALSE(APMInAppPurchaseTransactionReporter::transactionFingerprint(nullptr));
}

TEST_F(PurchaseReporterTest, DatesDedupIDsAndAmounts) {
  // Fractions of a second are truncated, not rounded: 86399.9 seconds after kDay0 formats as the
  // day's last whole second, and -1.0 shows that times before the epoch also format.
  EXPECT_EQ(APMIA5StringFromDate(kDay0 + 86399.9), "2026-01-01T23:59:59Z");
  EXPECT_EQ(APMIA5StringFromDate(-1.0), "1969-12-31T23:59:59Z");
  EXPECT_EQ(APMDateFromIA5String("2026-01-01T23:59:59Z"), kDay0 + 86399);
  // Offsets are taken back out to get UTC: 01:00 at +01:00 and 22:30 at -0130 both land on kDay0 +
  // 86400, and the second shows that an offset without a colon is accepted.
  EXPECT_EQ(APMDateFromIA5String("2026-01-02T01:00:00+01:00"), kDay0 + 86400);
  EXPECT_EQ(APMDateFromIA5String("2026-01-01T22:30:00-0130"), kDay0 + 86400);
  // Rejected: empty, date only, month 13, no zone designator, and an offset with a single hour
  // digit.
  for (const char* bad : {"", "2026-01-01", "2026-13-01T00:00:00Z", "2026-01-01T00:00:00", "2026-01-01T00:00:00+1"}) {
    EXPECT_FALSE(APMDateFromIA5String(bad)) << bad;
  }
  // The last 8 bytes of MD5("o1prod") and MD5("o11001prod"), big-endian (worked out by Python's hashlib).
  EXPECT_EQ(APMPurchaseDedupID("o1", std::nullopt, "prod"), 1578207752611720722);
  EXPECT_EQ(APMPurchaseDedupID("o1", 1001, "prod"), 2026694596676479308);
  // Without a usable original ID or product ID no hash is made and the result is -1.
  EXPECT_EQ(APMPurchaseDedupID("", 1001, "prod"), -1);
  EXPECT_EQ(APMPurchaseDedupID("o1", std::nullopt, std::nullopt), -1);
  // Decimal arithmetic: no binary rounding, truncated, none beyond 64 bits.
  EXPECT_EQ(APMPurchaseValueMicros(Decimal::fromString("0.99"), 3), 2970000);
  // 1.1234567 x 1,000,000 = 1123456.7 micros, truncated to 1123456.
  EXPECT_EQ(APMPurchaseValueMicros(Decimal::fromString("1.1234567"), 1), 1123456);
  // The largest price whose micros fit: 9223372036854.775807 x 10^6 is exactly INT64_MAX, so one
  // more micro on the next line gives none.
  EXPECT_EQ(APMPurchaseValueMicros(Decimal::fromString("9223372036854.775807"), 1), INT64_MAX);
  EXPECT_FALSE(APMPurchaseValueMicros(Decimal::fromString("9223372036854.775808"), 1));
  // 10^9 x quantity 10^9 = 10^18 currency units, or 10^24 micros, far beyond int64.
  EXPECT_FALSE(APMPurchaseValueMicros(Decimal::fromString("1000000000"), 1000000000));
}

// Classification against the receipt's items; each case lists the parameters beyond the base ones.
TEST_F(PurchaseReporterTest, ClassificationAgainstTheReceipt) {
  using Params = std::map<std::string, int64_t>;
  struct Case {
    const char* name;
    std::vector<APMInAppPurchaseItem> items;
    std::string tx;
    std::optional<std::string> original;
    double date;
    Params expected;  // "_did" -1 stands for "absent"
    std::string didFrom;  // original ID, web order ID (or empty) for the expected "_did"
  };
  // One day after kDay0, used as a renewal date and as a date at which a subscription has no item.
  const double d1 = kDay0 + 86400;
  // Each case lists only what it adds beyond the base parameters; for example, a free trial zeroes
  // price and value and reports the 0.99 product price as original_price 990000.
  const std::vector<Case> cases = {
      {"no item for the product", {item("other", "1", "1", kDay0, 1)}, "1", std::nullopt, kDay0, {{"invalid", 1}}, ""},
      {"consumable", {item("prod", "c1", "c1", kDay0, 1)}, "c1", std::nullopt, kDay0, {}, "c1"},
      {"the transaction's own item is preferred",
       {item("prod", "c1", "c1", kDay0, 1), item("prod", "c2", "c2", d1, 1)}, "c1", std::nullopt, kDay0, {}, "c1"},
      {"restore of a non-consumable", {item("prod", "n2", "n1", kDay0, 0)}, "n2", "n1", kDay0, {{"invalid", 1}}, ""},
      {"mismatched IDs report as consumable", {item("prod", "x2", "x1", kDay0, 1)}, "x2", std::nullopt, kDay0, {}, ""},
      {"non-renewing", {item("prod", "s1", "s1", kDay0, 2)}, "s1", std::nullopt, kDay0, {{"subscription", 1}}, "s1"},
      {"subscription missing at its date", {item("prod", "a1", "a1", kDay0, 3, 7)}, "zz", std::nullopt, d1,
       {{"invalid", 1}, {"subscription", 1}}, ""},
      {"two subscription items at its date",
       {item("prod", "a1", "a1", kDay0, 3, 7), item("prod", "a2", "a1", kDay0, 3, 8)}, "zz", std::nullopt, kDay0,
       {{"invalid", 1}, {"subscription", 1}}, ""},
      {"a web order ID marks a subscription", {item("prod", "a1", "a1", kDay0, std::nullopt, 7)}, "a1", std::nullopt,
       kDay0, {{"subscription", 1}}, "a1/7"},
      {"renewal", {item("prod", "a1", "a1", kDay0, 3, 7), item("prod", "a2", "a1", d1, 3, 8)}, "a2", "a1", d1,
       {{"sub_renew", 1}}, "a1/8"},
      {"conversion from a free trial",
       {item("prod", "a1", "a1", kDay0, 3, 7, true), item("prod", "a2", "a1", d1, 3, 8)}, "a2", "a1", d1,
       {{"sub_convert", 1}}, "a1/8"},
      {"free trial", {item("prod", "a1", "a1", kDay0, 3, 7, true)}, "a1", std::nullopt, kDay0,
       {{"subscription", 1}, {"free_trial", 1}, {"price_is_discounted", 1}, {"original_price", 990000}, {"price", 0},
        {"value", 0}},
       "a1/7"},
      {"free trial repurchase", {item("prod", "a2", "a1", kDay0, 3, 7, true)}, "a2", "a1", kDay0,
       {{"free_trial", 1}, {"invalid", 1}, {"price_is_discounted", 1}, {"original_price", 990000}, {"price", 0},
        {"value", 0}},
       "a1/7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto p = product();
    // Quantity 1 with the default 0.99 USD product; every case here expects parameters to be
    // built, even when the transaction is marked invalid.
    const auto parameters = APMPurchaseEventParameters(&p, 1, c.tx, c.original, c.date, c.items);
    ASSERT_TRUE(parameters);
    Params got;
    for (const auto& [key, value] : *parameters) {
      // Base parameters shared by every case are skipped; "_did" is checked on its own below.
      if (key == "product_id" || key == "currency" || key == "product_name" || key == "quantity" || key == "_did") {
        continue;
      }
      // price and value equal to the full 990000 micros count as base too, so only discounted
      // values, such as 0 for a free trial, reach got.
      if ((key == "price" || key == "value") && value == Object::integer(990000)) continue;
      got[key] = value.asNumber()->int64Value();
    }
    EXPECT_EQ(got, c.expected);
    const auto did = parameters->find("_did");
    if (c.didFrom.empty()) {
      EXPECT_EQ(did, parameters->end());
    } else {
      // Splits "a1/7" into original "a1" and web order ID 7; without a slash the web order ID is
      // absent.
      const auto slash = c.didFrom.find('/');
      const std::string original = c.didFrom.substr(0, slash);
      const std::optional<uint64_t> web =
          slash == std::string::npos ? std::nullopt : std::optional<uint64_t>(std::stoull(c.didFrom.substr(slash + 1)));
      ASSERT_NE(did, parameters->end());
      // The expected ID is recomputed with the same function, so this checks which inputs were
      // hashed rather than the hash value.
      EXPECT_EQ(did->second, Object::integer(APMPurchaseDedupID(original, web, "prod")));
    }
  }
}

// Each missing or unusable input makes parameter building return none: no currency, quantity 0, a
// null product, a price whose micros overflow, or an empty product ID.
TEST_F(PurchaseReporterTest, ParametersNeedAProductAPriceACurrencyAndAQuantity) {
  const std::vector<APMInAppPurchaseItem> items = {item("prod", "c1", "c1", kDay0, 1)};
  const auto noCurrency = product("prod", "0.99", std::nullopt);
  EXPECT_FALSE(APMPurchaseEventParameters(&noCurrency, 1, "c1", std::nullopt, kDay0, items));
  const auto p = product();
  EXPECT_FALSE(APMPurchaseEventParameters(&p, 0, "c1", std::nullopt, kDay0, items));
  EXPECT_FALSE(APMPurchaseEventParameters(nullptr, 1, "c1", std::nullopt, kDay0, items));
  const auto huge = product("prod", "99999999999999");
  // 99999999999999 x 10^6 micros exceeds int64, and the failure is logged once with the
  // out-of-range code.
  EXPECT_FALSE(APMPurchaseEventParameters(&huge, 1, "c1", std::nullopt, kDay0, items));
  EXPECT_EQ(logs_.entriesWithCode(kAPMIAPCodeAmountOutOfRange).size(), 1u);
  const auto empty = product("");
  EXPECT_FALSE(APMPurchaseEventParameters(&empty, 1, "c1", std::nullopt, kDay0, items));
  EXPECT_EQ(logs_.entriesWithCode(kAPMIAPCodeEmptyProductID).size(), 1u);

  // An introductory offer paid as a free trial is reported as one.
  auto offer = product("prod", "2.99");
  // A 2.99 product whose introductory price is 0 with the free-trial payment mode; the item below
  // is flagged introductory but not free trial.
  offer.introductoryPrice = platform::SKProductDiscount{Decimal::fromString("0"),
                                                        platform::SKProductDiscountPaymentMode::kFreeTrial};
  // Quantity 2, yet original_price is 2990000, the price of one unit in micros, while price and
  // value are 0.
  const auto parameters = APMPurchaseEventParameters(&offer, 2, "a1", std::nullopt, kDay0,
                                                     std::vector{item("prod", "a1", "a1", kDay0, 3, 7, false, true)});
  ASSERT_TRUE(parameters);
  EXPECT_EQ(parameters->at("price"), Object::integer(0));
  EXPECT_EQ(parameters->at("value"), Object::integer(0));
  EXPECT_EQ(parameters->at("original_price"), Object::integer(2990000));
  EXPECT_EQ(parameters->at("price_is_discounted"), Object::integer(1));
}

// The sixth argument asks for a receipt check, the seventh is the environment and the eighth
// becomes "_skv"; the four reports must yield "_iapx", "_iap", "_assr" and "_iapx" in that order.
TEST_F(PurchaseReporterTest, TheEventNameFollowsTheReceiptCheckAndTheRenewalFlags) {
  const auto reporter = APMInAppPurchaseTransactionReporter::sharedInstance();
  const auto p = std::make_shared<const platform::SKProduct>(product());
  const std::vector<APMInAppPurchaseItem> items = {item("prod", "a1", "a1", kDay0, 3, 7),
                                                   item("prod", "a2", "a1", kDay0 + 60, 3, 8)};
  // No receipt on this device: a receipt check fails.
  reporter->reportTransactionWithProduct(p, 1, "a1", std::nullopt, kDay0, true, "Sandbox", "1", items);
  // Verified by the platform instead: "validated", and "sandbox" for the development environments.
  reporter->reportTransactionWithProduct(p, 1, "a1", std::nullopt, kDay0, false, "Xcode", "2", items);
  // The renewal of a1 at its item's date is logged as "_assr"; the "Production" environment sets
  // no sandbox flag.
  reporter->reportTransactionWithProduct(p, 1, "a2", "a1", kDay0 + 60, false, "Production", "2", items);
  // "zz" has no item at kDay0 + 5, and no environment is given.
  reporter->reportTransactionWithProduct(p, 1, "zz", std::nullopt, kDay0 + 5, false, std::nullopt, "2", items);
  const auto logged = host_->logged();
  ASSERT_EQ(logged.size(), 4u);
  EXPECT_EQ(logged[0].name, "_iapx");
  EXPECT_EQ(logged[0].parameters.at("sandbox"), Object::integer(1));
  EXPECT_FALSE(logged[0].parameters.count("validated"));
  EXPECT_EQ(logged[0].parameters.at("_skv"), Object("1"));
  EXPECT_EQ(logged[1].name, "_iap");
  EXPECT_EQ(logged[1].parameters.at("validated"), Object::integer(1));
  EXPECT_EQ(logged[1].parameters.at("sandbox"), Object::integer(1));
  EXPECT_EQ(logged[2].name, "_assr");
  EXPECT_FALSE(logged[2].parameters.count("sub_renew"));
  EXPECT_FALSE(logged[2].parameters.count("sandbox"));
  EXPECT_EQ(logged[3].name, "_iapx");  // not in the receipt at its date
  EXPECT_FALSE(logged[3].parameters.count("invalid"));
  EXPECT_EQ(logged[3].parameters.at("subscription"), Object::integer(1));
  // Every event, whichever its name, is logged with origin "auto".
  for (const auto& event : logged) EXPECT_EQ(event.origin, "auto");
}

TEST_F(PurchaseReporterTest, AProductTheStoreCannotDescribeMeansNoEvent) {
  const auto reporter = APMInAppPurchaseTransactionReporter::sharedInstance();
  auto t = std::make_shared<platform::SKPaymentTransaction>();
  t->transactionState = platform::SKPaymentTransactionState::kPurchased;
  t->transactionIdentifier = "t1";
  t->payment = {"prod", 1};
  // Product lookups fail with a store error, so the queued transaction cannot be described.
  platform::SKStoreCatalog::setFailure(platform::Error(platform::kSKErrorDomain, 0));
  reporter->paymentQueueUpdatedFilteredTransactions(platform::SKPaymentQueue::defaultQueue(), {t});
  // Waits for the asynchronous product lookup to finish before the log entries are counted.
  ASSERT_TRUE(runUntilIdle());
  EXPECT_EQ(logs_.entriesWithCode(kAPMIAPCodeProductRequestFailed).size(), 1u);
  EXPECT_TRUE(host_->logged().empty());

  // The newer API without a product either.
  platform::SKStoreCatalog::setFailure(std::nullopt);
  APMStoreKit2Transaction sk2;
  sk2.productID = "unknown";
  sk2.transactionID = sk2.originalTransactionID = "9";
  sk2.purchaseDate = kDay0;
  reporter->reportTransactionWithProductID(sk2);
  ASSERT_TRUE(runUntilIdle());
  EXPECT_EQ(logs_.entriesWithCode(kAPMIAPCodeProductRequestFailed).size(), 2u);
  EXPECT_TRUE(host_->logged().empty());
}

TEST_F(PurchaseReporterTest, TheProductCacheMergesAnswersAndStartsOverBeyondItsLimit) {
  const auto cache = APMInAppPurchaseProductCache::sharedInstance();
  // Products p0 to p59 exist in the catalog, though only p0 to p49 are asked for first.
  for (int i = 0; i < 60; ++i) platform::SKStoreCatalog::setProduct(product("p" + std::to_string(i)));
  auto ask = [&](std::set<std::string> identifiers) {
    int answers = 0;
    cache->requestProductsWithProductIdentifiers(identifiers, platform::DispatchQueue::global(),
                                                 [&](const auto&, const auto&, const auto&) { ++answers; });
    EXPECT_TRUE(runUntilIdle());
    EXPECT_EQ(answers, 1);
  };
  std::set<std::string> first;
  for (int i = 0; i < 50; ++i) first.insert("p" + std::to_string(i));
  // "gone" is not in the catalog, so it becomes the single invalid identifier.
  first.insert("gone");
  ask(first);
  EXPECT_EQ(cache->validProductCount(), 50u);
  EXPECT_EQ(cache->invalidIdentifierCount(), 1u);
  EXPECT_TRUE(cache->cachedProductForProductIdentifier("p7"));
  // A product the store no longer knows leaves the valid ones.
  platform::SKStoreCatalog::removeProduct("p7");
  // Asking again for p7 after its removal moves it from valid to invalid, leaving 49 valid and 2
  // invalid.
  ask({"p7"});
  EXPECT_FALSE(cache->cachedProductForProductIdentifier("p7"));
  EXPECT_EQ(cache->invalidIdentifierCount(), 2u);
  // 49 + 2 + 50 new entries pass 100: the cache keeps only the last answer.
  std::set<std::string> second;
  for (int i = 0; i < 50; ++i) second.insert("q" + std::to_string(i));
  ask(second);
  // After starting over, only the answer for q0 to q49 is kept; none of them are in the catalog,
  // so all 50 are invalid and none are valid.
  EXPECT_EQ(cache->validProductCount(), 0u);
  EXPECT_EQ(cache->invalidIdentifierCount(), 50u);
  // An empty set cannot be asked: the completion gets the engine's error.
  std::optional<platform::Error> error;
  // Calls APMProductsRequest directly, without the cache; an empty identifier set completes with
  // an error whose code is 1.
  APMProductsRequest::requestProductsWithProductIdentifiers(
      {}, platform::DispatchQueue::global(),
      [&](const auto&, const auto&, const std::optional<platform::Error>& e) { error = e; });
  ASSERT_TRUE(runUntilIdle());
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), 1);
}

// Both paths at once from several threads: every transaction is reported exactly once and each
// report sees a whole item list (run under the sanitizers and ThreadSanitizer).
TEST_F(PurchaseReporterTest, BothPathsReportFromManyThreadsAtOnce) {
  platform::SKStoreCatalog::setProduct(product("prod"));
  const auto reporter = APMInAppPurchaseTransactionReporter::sharedInstance();
  // Even-numbered threads use the newer API with verified consumables and odd-numbered ones use
  // the queue path; IDs t * 1000 + i stay unique because i < 20 and t < 4.
  constexpr int kThreads = 4;
  constexpr int kEach = 20;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, reporter] {
      for (int i = 0; i < kEach; ++i) {
        const std::string id = std::to_string(t * 1000 + i);
        if (t % 2 == 0) {
          APMStoreKit2Transaction sk2;
          sk2.productID = "prod";
          sk2.transactionID = sk2.originalTransactionID = id;
          sk2.productType = kAPMInAppPurchaseTypeConsumable;
          sk2.purchaseDate = kDay0 + i;
          sk2.isVerified = true;
          reporter->reportTransactionWithProductID(sk2);
        } else {
          auto tx = std::make_shared<platform::SKPaymentTransaction>();
          tx->transactionState = platform::SKPaymentTransactionState::kPurchased;
          tx->transactionIdentifier = id;
          tx->transactionDate = kDay0 + i;
          tx->payment = {"prod", 1};
          reporter->paymentQueueUpdatedFilteredTransactions(platform::SKPaymentQueue::defaultQueue(), {tx});
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_TRUE(runUntilIdle());
  const auto logged = host_->logged();
  // Exactly one event per transaction: 4 threads x 20 = 80.
  ASSERT_EQ(logged.size(), static_cast<size_t>(kThreads * kEach));
  std::map<std::string, int> newerAPI;
  for (const auto& event : logged) {
    if (event.parameters.at("_skv") == Object("2")) {
      // Verified by the platform: its own item is found, so it carries its own ID.
      EXPECT_EQ(event.name, "_iap");
      // Counts events by their "_did" text, so two reports sharing a dedup ID would collapse into
      // one key.
      ++newerAPI[event.parameters.at("_did").description()];
    } else {
      EXPECT_EQ(event.name, "_iapx");  // no receipt on this device
    }
  }
  // 40 distinct keys show that each of the 40 newer-API transactions was reported with its own
  // dedup ID.
  EXPECT_EQ(newerAPI.size(), static_cast<size_t>(kThreads / 2 * kEach));
}

}  // namespace
