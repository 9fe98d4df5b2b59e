// The store's payment queue (the older purchase API): payment transactions and the observers that
// hear of their updates.
//
// SKPaymentQueue::defaultQueue() is the one queue of the process. Observers are held weakly: an
// observer that has gone is skipped and dropped. The store side (the app's purchase flow, tests)
// hands updated transactions to the queue with updateTransactions(); every observer then hears of
// them once, in their order, on the main queue, in one call. A transaction that is not in the
// purchasing state stays in the queue until finishTransaction() takes it out, as the store keeps
// unfinished transactions across launches: an observer added later hears of every unfinished one
// at once (one call on the main queue), so a transaction can reach an app more than once. An
// observer added twice is kept once.
//
// Everything here is thread-safe; observers are called without a lock held.
#ifndef PLATFORM_STOREKIT_PAYMENT_QUEUE_H_
#define PLATFORM_STOREKIT_PAYMENT_QUEUE_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/error.h"

namespace platform {

// The platform's transaction states.
enum class SKPaymentTransactionState : int64_t {
  kPurchasing = 0,
  kPurchased = 1,
  kFailed = 2,
  kRestored = 3,
  kDeferred = 4,
};

struct SKPayment {
  std::string productIdentifier;
  int64_t quantity = 1;
};

class SKPaymentTransaction {
 public:
  SKPaymentTransactionState transactionState = SKPaymentTransactionState::kPurchasing;
  // Set once the store has processed the payment (purchased or restored).
  std::optional<std::string> transactionIdentifier;
  // Seconds since 1970.
  std::optional<double> transactionDate;
  SKPayment payment;
  // The transaction this one restores or renews; null for a first purchase.
  std::shared_ptr<const SKPaymentTransaction> originalTransaction;
  // Set for a failed transaction.
  std::optional<Error> error;
};

using SKPaymentTransactions = std::vector<std::shared_ptr<const SKPaymentTransaction>>;

class SKPaymentQueue;

class SKPaymentTransactionObserver {
 public:
  virtual ~SKPaymentTransactionObserver() = default;
  // Main queue.
  virtual void paymentQueueUpdatedTransactions(const std::shared_ptr<SKPaymentQueue>& queue,
                                               const SKPaymentTransactions& transactions) = 0;
};

class SKPaymentQueue : public std::enable_shared_from_this<SKPaymentQueue> {
 public:
  static std::shared_ptr<SKPaymentQueue> defaultQueue();

  void addTransactionObserver(const std::shared_ptr<SKPaymentTransactionObserver>& observer);
  void removeTransactionObserver(const SKPaymentTransactionObserver* observer);
  // The live observers, in the order they were added.
  std::vector<std::shared_ptr<SKPaymentTransactionObserver>> transactionObservers();

  // The transactions not finished yet, in the order they arrived.
  SKPaymentTransactions transactions();
  // Store side: the transactions changed state. Those not purchasing join (or stay in) the
  // unfinished list; every observer hears of all of them on the main queue.
  void updateTransactions(const SKPaymentTransactions& transactions);
  // Takes a transaction out of the unfinished list; a purchasing one cannot be finished (false).
  bool finishTransaction(const std::shared_ptr<const SKPaymentTransaction>& transaction);

  // Tests: a new launch of the app (observers are forgotten, unfinished transactions kept).
  void removeAllObserversForTesting();
  // Tests: no observers and no unfinished transactions.
  void resetForTesting();

 private:
  SKPaymentQueue() = default;
  void deliver(const std::vector<std::weak_ptr<SKPaymentTransactionObserver>>& observers,
               const SKPaymentTransactions& transactions);

  std::mutex mutex_;
  std::vector<std::weak_ptr<SKPaymentTransactionObserver>> observers_;
  SKPaymentTransactions unfinished_;
};

}  // namespace platform

#endif  // PLATFORM_STOREKIT_PAYMENT_QUEUE_H_
