// The engine's side of purchases: the duplicate filter of the payment queue's transactions and the
// receipt's version answer.
#include <utility>

#include "measurement/base/APMMonitor.h"
#include "measurement/engine/APMMeasurement.h"
#include "measurement/reporters/APMInAppPurchaseTransactionReporter.h"
#include "measurement/reporters/APMReceipt.h"
#include "measurement/storage/APMDatabase.h"
#include "platform/foundation/dispatch.h"
#include "platform/storekit/payment_queue.h"

namespace {

// Log codes passed to APMLog with the three messages below, one code for each outcome of the
// duplicate check.
enum : int64_t {
  kCodeNoFingerprint = 23139,
  kCodeFingerprintNotSaved = 23140,
  kCodeDuplicatePurchase = 23141,
};

}  // namespace

// Records the step through noteStep, then returns APMIsVersionSameAsOriginalVersion() unchanged.
bool APMMeasurement::isVersionSameAsOriginalVersion() {
  noteStep("isVersionSameAsOriginalVersion");
  return APMIsVersionSameAsOriginalVersion();
}

// Keeps purchased transactions that are new or can't be checked, drops those whose fingerprint the
// database already holds, and hands what is kept to callback.
void APMMeasurement::filterPurchaseTransactions(const PurchaseTransactions& transactions,
                                                std::function<void(const PurchaseTransactions&)> callback) {
  // The filter is posted rather than run in place; the lambda holds its own copy of the
  // transaction list and the moved callback, so the caller's list may go away once this returns.
  postWeakly("APMMeasurement:3838", [transactions, callback = std::move(callback)](APMMeasurement& engine) {
    PurchaseTransactions kept;
    for (const auto& transaction : transactions) {
      // Null entries and every state other than purchased are dropped without a log.
      if (!transaction || transaction->transactionState != platform::SKPaymentTransactionState::kPurchased) continue;
      const platform::Object productID(transaction->payment.productIdentifier);
      const auto fingerprint = APMInAppPurchaseTransactionReporter::transactionFingerprint(transaction);
      // Without a fingerprint no duplicate check is possible, so the transaction is kept rather
      // than lost.
      if (!fingerprint) {
        APMLog(2, kCodeNoFingerprint,
               "Purchase has nil or empty fingerprint. Purchase will not be checked for duplicates. Product ID",
               productID);
        kept.push_back(transaction);
        continue;
      }
      platform::Error error;
      // isNew is empty when there is no database or the insert fails, true when the fingerprint is
      // stored for the first time, and false when it was already there.
      const auto isNew = engine.database() ? engine.database()->insertIfNotDuplicatePurchaseFingerprint(*fingerprint, &error)
                                           : std::nullopt;
      // A save that fails or can't happen still keeps the purchase, so it may be reported twice
      // rather than not at all.
      if (!isNew) {
        APMLog(1, kCodeFingerprintNotSaved,
               "Failed to save purchase fingerprint. Purchase will not be checked for duplicates. Product ID, error",
               productID, platform::Object(std::make_shared<platform::Error>(error)));
        kept.push_back(transaction);
      } else if (*isNew) {
        kept.push_back(transaction);
      } else {
        APMLog(4, kCodeDuplicatePurchase, "Purchase is a duplicate and will not be reported. Product ID", productID);
      }
    }
    // The callback gets its own copy of kept and runs on the global queue; with no callback,
    // fingerprints are still recorded.
    if (callback) platform::DispatchQueue::global()->async([callback, kept] { callback(kept); });
  });
}
