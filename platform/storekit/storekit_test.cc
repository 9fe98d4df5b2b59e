/*
 * Exercises the payment queue, product requests and the device verification on storekit2
 * transactions, against shared singletons that the fixture resets before each test. Deliveries are
 * asynchronous on the main queue, so each test drives that queue with env().runUntilIdle() before
 * checking what the recording observer and delegate collected.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/dispatch.h"
#include "platform/security/digest.h"
#include "platform/storekit/payment_queue.h"
#include "platform/storekit/products.h"
#include "platform/storekit/transaction.h"
#include "tests/support/platform_fixture.h"

namespace platform {
namespace {

// Builds a transaction with the given state and identifier for product "p"; each call makes a new
// object, so two calls never count as the same transaction.
std::shared_ptr<const SKPaymentTransaction> transaction(SKPaymentTransactionState state, const std::string& id) {
  auto t = std::make_shared<SKPaymentTransaction>();
  t->transactionState = state;
  t->transactionIdentifier = id;
  t->payment.productIdentifier = "p";
  return t;
}

class RecordingObserver : public SKPaymentTransactionObserver {
 public:
  void paymentQueueUpdatedTransactions(const std::shared_ptr<SKPaymentQueue>& queue,
                                       const SKPaymentTransactions& transactions) override {
    // Fails the test if a delivery arrives off the main queue or names a queue other than the
    // default one.
    EXPECT_TRUE(DispatchQueue::main()->isCurrent());
    EXPECT_EQ(queue, SKPaymentQueue::defaultQueue());
    std::vector<std::string> ids;
    // Records one entry per call, holding the identifiers in delivered order, so tests can check
    // both how many calls came and what each one held.
    for (const auto& t : transactions) ids.push_back(t->transactionIdentifier.value_or("-"));
    calls.push_back(ids);
  }
  std::vector<std::vector<std::string>> calls;
};

class StoreKitTest : public vlx::test::PlatformTest {
 protected:
  StoreKitTest() {
    SKPaymentQueue::defaultQueue()->resetForTesting();
    SKStoreCatalog::resetForTesting();
  }
};

TEST_F(StoreKitTest, EveryObserverHearsOfEachUpdateOnceOnTheMainQueue) {
  const auto queue = SKPaymentQueue::defaultQueue();
  auto a = std::make_shared<RecordingObserver>();
  auto b = std::make_shared<RecordingObserver>();
  queue->addTransactionObserver(a);
  queue->addTransactionObserver(a);  // kept once
  queue->addTransactionObserver(b);
  const auto purchased = transaction(SKPaymentTransactionState::kPurchased, "t1");
  const auto purchasing = transaction(SKPaymentTransactionState::kPurchasing, "t0");
  queue->updateTransactions({purchasing, purchased});
  EXPECT_TRUE(a->calls.empty());  // not before the main queue runs
  ASSERT_TRUE(env().runUntilIdle());
  // Each observer gets one call with both transactions: a's second add was ignored, and the
  // purchasing t0 is delivered even though it is never listed.
  const std::vector<std::vector<std::string>> expected = {{"t0", "t1"}};
  EXPECT_EQ(a->calls, expected);
  EXPECT_EQ(b->calls, expected);
  // Only the processed one waits to be finished.
  EXPECT_EQ(queue->transactions(), SKPaymentTransactions{purchased});

  // A removed observer, and one that has gone, hear nothing more.
  queue->removeTransactionObserver(b.get());
  // Only a weak handle is kept, so the check at the end can confirm the observer was really
  // destroyed while it was still registered.
  std::weak_ptr<RecordingObserver> gone = a;
  a.reset();
  queue->updateTransactions({transaction(SKPaymentTransactionState::kFailed, "t2")});
  ASSERT_TRUE(env().runUntilIdle());
  EXPECT_EQ(b->calls, expected);
  EXPECT_TRUE(gone.expired());
  // b was removed and a's entry has expired, which transactionObservers() prunes.
  EXPECT_TRUE(queue->transactionObservers().empty());
}

// Unfinished transactions survive a new launch: the next observer hears of them at once.
TEST_F(StoreKitTest, UnfinishedTransactionsReachAnObserverAddedLaterUntilFinished) {
  const auto queue = SKPaymentQueue::defaultQueue();
  const auto t1 = transaction(SKPaymentTransactionState::kPurchased, "t1");
  const auto t2 = transaction(SKPaymentTransactionState::kRestored, "t2");
  queue->updateTransactions({t1, t2});
  // No observer is registered yet, so these updates only fill the unfinished list.
  queue->updateTransactions({t1});  // the same one again is listed once
  ASSERT_TRUE(env().runUntilIdle());
  auto observer = std::make_shared<RecordingObserver>();
  queue->addTransactionObserver(observer);
  ASSERT_TRUE(env().runUntilIdle());
  // Both unfinished transactions arrive in a single call, in arrival order.
  EXPECT_EQ(observer->calls, (std::vector<std::vector<std::string>>{{"t1", "t2"}}));

  EXPECT_TRUE(queue->finishTransaction(t1));
  // The second finish fails because t1 has already left the list; a purchasing transaction is
  // refused before any lookup.
  EXPECT_FALSE(queue->finishTransaction(t1));
  EXPECT_FALSE(queue->finishTransaction(transaction(SKPaymentTransactionState::kPurchasing, "t3")));
  queue->removeAllObserversForTesting();
  auto next = std::make_shared<RecordingObserver>();
  queue->addTransactionObserver(next);
  ASSERT_TRUE(env().runUntilIdle());
  // Only t2 is left now that t1 is finished, and the new observer hears of it at once.
  EXPECT_EQ(next->calls, (std::vector<std::vector<std::string>>{{"t2"}}));
}

class RecordingDelegate : public SKProductsRequestDelegate {
 public:
  void productsRequestDidReceiveResponse(SKProductsRequest&, const SKProductsResponse& response) override {
    EXPECT_TRUE(DispatchQueue::main()->isCurrent());
    ++answers;
    last = response;
  }
  void requestDidFailWithError(SKProductsRequest&, const Error& error) override {
    ++failures;
    lastError = error;
  }
  int answers = 0;
  int failures = 0;
  SKProductsResponse last;
  Error lastError;
};

TEST_F(StoreKitTest, AProductsRequestAnswersOnceWithKnownAndUnknownIdentifiersOrFails) {
  SKStoreCatalog::setProduct({"coins", Decimal::fromString("0.99"), "USD", "Coins", std::nullopt});
  EXPECT_EQ(SKProductsRequest::make({}), nullptr);

  auto delegate = std::make_shared<RecordingDelegate>();
  {
    auto request = SKProductsRequest::make({"coins", "nope"});
    request->setDelegate(delegate);
    request->start();
    request->start();  // once only
  }  // the running request keeps itself alive
  ASSERT_TRUE(env().runUntilIdle());
  EXPECT_EQ(delegate->answers, 1);
  ASSERT_EQ(delegate->last.products.size(), 1u);
  EXPECT_EQ(delegate->last.products[0]->price->stringValue(), "0.99");
  EXPECT_EQ(delegate->last.invalidProductIdentifiers, std::vector<std::string>{"nope"});
  // The repeated start() asked the catalogue only once.
  EXPECT_EQ(SKStoreCatalog::requestCount(), 1);

  // From here on, every request fails with code 2 until the failure is cleared.
  SKStoreCatalog::setFailure(Error{kSKErrorDomain, 2, {}});
  auto failing = SKProductsRequest::make({"coins"});
  failing->setDelegate(delegate);
  failing->start();
  auto cancelled = SKProductsRequest::make({"coins"});
  cancelled->setDelegate(delegate);
  cancelled->start();
  // Cancelled after start(): the catalogue has already answered it, but the posted answer is
  // dropped, so the delegate sees only the failing request.
  cancelled->cancel();
  ASSERT_TRUE(env().runUntilIdle());
  EXPECT_EQ(delegate->failures, 1);
  EXPECT_EQ(delegate->lastError.code(), 2);
  EXPECT_EQ(delegate->answers, 1);
}

TEST_F(StoreKitTest, TransactionsCarryTheDeviceVerificationOfThisDevice) {
  storekit2::AppStore::setDeviceVerificationID("AB12CD34-0000-4000-8000-0000000000EF");
  storekit2::Transaction t;
  t.productID = "coins";
  const auto signed1 = storekit2::makeTransactionForThisDevice(t);
  const auto signed2 = storekit2::makeTransactionForThisDevice(t);
  EXPECT_NE(signed1.deviceVerificationNonce, signed2.deviceVerificationNonce);
  std::string nonce = signed1.deviceVerificationNonce;
  for (char& c : nonce) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The verification is the SHA-384 digest of the lower-cased nonce followed by the lower-cased
  // device verification ID.
  EXPECT_EQ(signed1.deviceVerification, sha384Digest(nonce + "ab12cd34-0000-4000-8000-0000000000ef"));
  storekit2::AppStore::setDeviceVerificationID(std::nullopt);
  // With no ID set, the verification is left empty.
  EXPECT_TRUE(storekit2::makeTransactionForThisDevice(t).deviceVerification.empty());
}

}  // namespace
}  // namespace platform
