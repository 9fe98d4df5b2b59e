// APMInAppPurchaseTransactionReporter: store purchases become the internal events "_iap",
// "_iapx", "_assr" and "_assc" (origin "auto") without app code.
//
// Two paths feed it. The older API: the front end observes the payment queue, the engine drops
// transactions it has seen before (by transactionFingerprint) and hands the rest to
// paymentQueueUpdatedFilteredTransactions. The newer API: the app hands each transaction in, value
// by value, through the public API (reportTransactionWithProductID). Product details (price,
// currency, title, introductory offer) come from the product cache; a product the store cannot
// describe means no event. Each transaction is classified against the App Store receipt's
// purchase items (consumable, non-consumable, subscription, free trial, introductory offer,
// renewal, conversion from a free trial) and gets a de-duplication ID.
//
// Money is in micros (millionths of the currency unit), worked out in decimal arithmetic and
// truncated; an amount beyond the 64-bit range is left out (and then nothing is reported).
//
// One reporter per process (sharedInstance(), never destroyed). Reports run on the global queue;
// the receipt's item list is re-read for every report and each report works on its own copy, so
// the two paths may run at once. The list the newer path extends is guarded by a lock.
#ifndef MEASUREMENT_REPORTERS_APMINAPPPURCHASETRANSACTIONREPORTER_H_
#define MEASUREMENT_REPORTERS_APMINAPPPURCHASETRANSACTIONREPORTER_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "measurement/reporters/APMInAppPurchaseItem.h"
#include "platform/foundation/object.h"
#include "platform/storekit/payment_queue.h"
#include "platform/storekit/products.h"

enum APMInAppPurchaseMessageCode : int64_t {
  kAPMIAPCodeTransactionNil = 21014,
  kAPMIAPCodeIdentifierNil = 21015,
  kAPMIAPCodeIdentifierEmpty = 21016,
  kAPMIAPCodeIdentifierZeroes = 21017,
  kAPMIAPCodeProductRequestFailed = 21027,
  kAPMIAPCodeParsedReceipt = 21028,
  kAPMIAPCodeAmountOutOfRange = 21029,
  kAPMIAPCodeEmptyTransactionID = 40003,
  kAPMIAPCodeNonConsumableRestore = 40005,
  kAPMIAPCodeMismatchedIDs = 40007,
  kAPMIAPCodeAutoRenewable = 40008,
  kAPMIAPCodeFreeTrial = 40009,
  kAPMIAPCodeRenewal = 40010,
  kAPMIAPCodeFreeTrialRepurchase = 40011,
  kAPMIAPCodeIntroductoryOffer = 40018,
  kAPMIAPCodeMissingInReceipt = 40020,
  kAPMIAPCodeConsumable = 40021,
  kAPMIAPCodeNonConsumable = 40022,
  kAPMIAPCodeSubscriptionMissing = 40023,
  kAPMIAPCodeSubscriptionDuplicateDate = 40024,
  kAPMIAPCodeNonRenewing = 40025,
  kAPMIAPCodeNilProduct = 40026,
  kAPMIAPCodeEmptyProductID = 40027,
};

inline constexpr const char* kAPMInAppPurchaseEventName = "_iap";
inline constexpr const char* kAPMInAppPurchaseInvalidEventName = "_iapx";
inline constexpr const char* kAPMSubscriptionRenewEventName = "_assr";
inline constexpr const char* kAPMSubscriptionConvertEventName = "_assc";

using APMInAppPurchaseItems = std::vector<APMInAppPurchaseItem>;

// The receipt's date form, always written in GMT ("2026-01-02T10:00:00Z"); whole seconds.
std::optional<std::string> APMIA5StringFromDate(std::optional<double> secondsSince1970);
// Reads "yyyy-MM-ddTHH:mm:ss" followed by "Z" or an offset ("+01:00", "-0130"); none otherwise.
std::optional<double> APMDateFromIA5String(const std::string& text);

// The items of `productID` (when not empty) purchased at `date` (when given, whole seconds),
// sorted by purchase date; none for no items or when neither is given.
std::optional<APMInAppPurchaseItems> APMPurchaseItemsMatching(const std::optional<APMInAppPurchaseItems>& items,
                                                              const std::optional<std::string>& productID,
                                                              std::optional<double> date);
// quantity x price in micros, truncated; none beyond the 64-bit range.
std::optional<int64_t> APMPurchaseValueMicros(const platform::Decimal& price, int64_t quantity);
// The de-duplication ID: the last 8 bytes of the MD5 of original transaction ID, web order line
// item ID (decimal) and product ID, big-endian signed; -1 when an ID is empty.
int64_t APMPurchaseDedupID(const std::optional<std::string>& originalTransactionID,
                           std::optional<uint64_t> webOrderLineItemID, const std::optional<std::string>& productID);
// The purchase event's parameters (before the event name is chosen); none when the product is
// missing or the result lacks "price", "value", "currency" or "product_id".
std::optional<platform::Dictionary> APMPurchaseEventParameters(const platform::SKProduct* product, int64_t quantity,
                                                               const std::optional<std::string>& transactionID,
                                                               const std::optional<std::string>& originalTransactionID,
                                                               std::optional<double> transactionDate,
                                                               const std::optional<APMInAppPurchaseItems>& items);

// The values of one transaction of the newer API, as the public API hands them in.
struct APMStoreKit2Transaction {
  std::string productID;
  std::string transactionID;
  std::string originalTransactionID;
  std::optional<std::string> webOrderLineItemID;
  // One of APMInAppPurchaseType.
  int64_t productType = 0;
  bool isFreeTrial = false;
  bool isIntroductoryOffer = false;
  int64_t paymentQuantity = 1;
  std::optional<double> purchaseDate;
  std::optional<double> originalPurchaseDate;
  std::optional<double> subscriptionExpirationDate;
  std::optional<double> cancellationDate;
  std::optional<std::string> environment;
  bool isVerified = false;
};

class APMInAppPurchaseTransactionReporter : public std::enable_shared_from_this<APMInAppPurchaseTransactionReporter> {
 public:
  static std::shared_ptr<APMInAppPurchaseTransactionReporter> sharedInstance();

  // The lower-case hexadecimal MD5 of a purchased transaction's identifier; none for a null
  // transaction (21014), another state, or an identifier that is missing (21015), empty (21016)
  // or only "0" and "-" (21017).
  static std::optional<std::string> transactionFingerprint(
      const std::shared_ptr<const platform::SKPaymentTransaction>& transaction);

  // The older API's entry (any thread): reports the purchased transactions, asking the store for
  // the products not cached first.
  void paymentQueueUpdatedFilteredTransactions(const std::shared_ptr<platform::SKPaymentQueue>& queue,
                                               const platform::SKPaymentTransactions& transactions);
  // Reports each transaction against the receipt read once for the batch.
  void reportTransactionsFromArray(const platform::SKPaymentTransactions& transactions);
  // The newer API's entry (the app's thread); the report runs on the global queue.
  void reportTransactionWithProductID(const APMStoreKit2Transaction& transaction);
  // Builds and logs the event of one transaction against `items`.
  void reportTransactionWithProduct(const std::shared_ptr<const platform::SKProduct>& product, int64_t paymentQuantity,
                                    const std::optional<std::string>& transactionIdentifier,
                                    const std::optional<std::string>& originalTransactionIdentifier,
                                    std::optional<double> transactionDate, bool verifyReceipt,
                                    const std::optional<std::string>& environment, const std::string& storeKitVersion,
                                    const std::optional<APMInAppPurchaseItems>& items);

  // The receipt's items, or none without a receipt (21028 when read).
  static std::optional<APMInAppPurchaseItems> parsePurchasedItemsFromReceipt();

 private:
  APMInAppPurchaseTransactionReporter() = default;

  std::mutex itemsMutex_;
  // The receipt's items plus the verified transactions of the newer API added since it was read.
  std::optional<APMInAppPurchaseItems> allPurchaseItems_;
};

#endif  // MEASUREMENT_REPORTERS_APMINAPPPURCHASETRANSACTIONREPORTER_H_
