// The front end's store entry points: the payment queue's transaction observer and the newer
// store API's transactions.
#include <memory>

#include "measurement/api/APMAnalytics.h"
#include "measurement/engine/APMMeasurement.h"
#include "measurement/reporters/APMInAppPurchaseTransactionReporter.h"
#include "platform/storekit/payment_queue.h"

namespace {

// The front end's observer of the payment queue: one per process, never destroyed.
class PaymentTransactionObserver : public platform::SKPaymentTransactionObserver {
 public:
  // Forwards each update to the front end's static handler, which copies the list and queues the
  // work, so the observer itself keeps no state.
  void paymentQueueUpdatedTransactions(const std::shared_ptr<platform::SKPaymentQueue>& queue,
                                       const platform::SKPaymentTransactions& transactions) override {
    APMAnalytics::paymentQueueUpdatedTransactions(queue, transactions);
  }
};

// The shared pointer is allocated on the heap and never freed, so the registration held by the
// payment queue keeps pointing at a live observer for the whole process.
const std::shared_ptr<PaymentTransactionObserver>& observer() {
  static const auto* instance = new std::shared_ptr<PaymentTransactionObserver>(
      std::make_shared<PaymentTransactionObserver>());
  return *instance;
}

}  // namespace

void APMAnalytics::addSharedInstanceAsPaymentTransactionObserver() {
  // observer() returns the same pointer on every call, so repeated registrations refer to one
  // observer.
  platform::SKPaymentQueue::defaultQueue()->addTransactionObserver(observer());
}

void APMAnalytics::paymentQueueUpdatedTransactions(const std::shared_ptr<platform::SKPaymentQueue>& queue,
                                                   const platform::SKPaymentTransactions& transactions) {
  // The copy is owned by the queued block, so it stays valid after the caller's list is gone.
  const platform::SKPaymentTransactions copy = transactions;
  queueOperationWithBlock([queue, copy] {
    // Checked when the operation runs, not when the update arrives, so the collection switch in
    // force at that moment decides.
    if (!isAnalyticsCollectionEnabled() || !APMMeasurement::hasSharedInstance()) return;
    const auto engine = APMMeasurement::sharedInstance();
    if (!engine) return;
    // Only the transactions the engine has not seen before reach the reporter, together with the
    // original queue.
    engine->filterPurchaseTransactions(copy, [queue](const APMMeasurement::PurchaseTransactions& unseen) {
      APMInAppPurchaseTransactionReporter::sharedInstance()->paymentQueueUpdatedFilteredTransactions(queue, unseen);
    });
  });
}

void APMAnalytics::logTransactionWithProductID(const APMStoreKit2Transaction& transaction) {
  // Goes straight to the reporter, without the operation queue or the intake check.
  APMInAppPurchaseTransactionReporter::sharedInstance()->reportTransactionWithProductID(transaction);
}
