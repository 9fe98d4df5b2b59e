/*
 * Keeps one SKPaymentQueue's weakly held observers and its unfinished transactions under a mutex.
 * updateTransactions and addTransactionObserver change that state under the lock and copy what
 * must be delivered. They then call deliver after unlocking, which posts one main-queue task that
 * calls each observer still alive. Apart from the test resets, finishTransaction is the only way a
 * transaction leaves the unfinished list.
 */
#include "platform/storekit/payment_queue.h"

#include <algorithm>

#include "platform/foundation/dispatch.h"

namespace platform {

std::shared_ptr<SKPaymentQueue> SKPaymentQueue::defaultQueue() {
  // The heap-held shared_ptr is never deleted, so the queue is never destroyed and
  // shared_from_this always works on it.
  static auto* queue = new std::shared_ptr<SKPaymentQueue>(new SKPaymentQueue());
  return *queue;
}

void SKPaymentQueue::addTransactionObserver(const std::shared_ptr<SKPaymentTransactionObserver>& observer) {
  if (!observer) return;
  SKPaymentTransactions pending;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& existing : observers_) {
      // Duplicates are found by comparing the locked pointer; an expired entry locks to null and
      // never matches.
      if (existing.lock() == observer) return;
    }
    observers_.push_back(observer);
    // The copy is taken under the lock, so an update made after unlocking cannot change what this
    // observer hears first.
    pending = unfinished_;
  }
  if (!pending.empty()) deliver({observer}, pending);
}

void SKPaymentQueue::removeTransactionObserver(const SKPaymentTransactionObserver* observer) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::erase_if(observers_, [&](const std::weak_ptr<SKPaymentTransactionObserver>& entry) {
    const auto live = entry.lock();
    // Expired entries are dropped as well while the list is walked.
    return !live || live.get() == observer;
  });
}

std::vector<std::shared_ptr<SKPaymentTransactionObserver>> SKPaymentQueue::transactionObservers() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::shared_ptr<SKPaymentTransactionObserver>> live;
  std::erase_if(observers_, [](const auto& entry) { return entry.expired(); });
  for (const auto& entry : observers_) {
    if (auto observer = entry.lock()) live.push_back(std::move(observer));
  }
  return live;
}

SKPaymentTransactions SKPaymentQueue::transactions() {
  std::lock_guard<std::mutex> lock(mutex_);
  return unfinished_;
}

void SKPaymentQueue::updateTransactions(const SKPaymentTransactions& transactions) {
  std::vector<std::weak_ptr<SKPaymentTransactionObserver>> observers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& transaction : transactions) {
      if (!transaction) continue;
      // Identity is the shared_ptr itself: the same object sent twice is listed once, while a
      // separate object with equal fields is listed again.
      const bool listed = std::find(unfinished_.begin(), unfinished_.end(), transaction) != unfinished_.end();
      if (transaction->transactionState != SKPaymentTransactionState::kPurchasing && !listed) {
        unfinished_.push_back(transaction);
      }
    }
    observers = observers_;
  }
  // Observers hear of every given transaction, purchasing ones included, even though only the
  // others were listed.
  if (!observers.empty()) deliver(observers, transactions);
}

bool SKPaymentQueue::finishTransaction(const std::shared_ptr<const SKPaymentTransaction>& transaction) {
  if (!transaction || transaction->transactionState == SKPaymentTransactionState::kPurchasing) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = std::find(unfinished_.begin(), unfinished_.end(), transaction);
  if (it == unfinished_.end()) return false;
  unfinished_.erase(it);
  return true;
}

void SKPaymentQueue::removeAllObserversForTesting() {
  std::lock_guard<std::mutex> lock(mutex_);
  observers_.clear();
}

void SKPaymentQueue::resetForTesting() {
  std::lock_guard<std::mutex> lock(mutex_);
  observers_.clear();
  unfinished_.clear();
}

void SKPaymentQueue::deliver(const std::vector<std::weak_ptr<SKPaymentTransactionObserver>>& observers,
                             const SKPaymentTransactions& transactions) {
  // The posted task keeps the queue alive through self, and it calls only the observers still
  // alive when it runs.
  auto self = shared_from_this();
  DispatchQueue::main()->async([self, observers, transactions] {
    for (const auto& entry : observers) {
      if (auto observer = entry.lock()) observer->paymentQueueUpdatedTransactions(self, transactions);
    }
  });
}

}  // namespace platform
