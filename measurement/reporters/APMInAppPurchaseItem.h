// APMInAppPurchaseItem: one purchase as the App Store receipt lists it (APMReceipt.h fills it
// from the receipt's in-app purchase entries) or as a verified transaction of the newer
// transaction API describes it (purchase reporting adds those). A plain record: a new item has
// every optional field empty and both flags false.
#ifndef MEASUREMENT_REPORTERS_APMINAPPPURCHASEITEM_H_
#define MEASUREMENT_REPORTERS_APMINAPPPURCHASEITEM_H_

#include <cstdint>
#include <optional>
#include <string>

// The purchase types of the receipt (and of the newer API's product types).
enum APMInAppPurchaseType : int64_t {
  kAPMInAppPurchaseTypeNonConsumable = 0,
  kAPMInAppPurchaseTypeConsumable = 1,
  kAPMInAppPurchaseTypeNonRenewingSubscription = 2,
  kAPMInAppPurchaseTypeAutoRenewableSubscription = 3,
};

struct APMInAppPurchaseItem {
  std::optional<std::string> productID;
  std::optional<std::string> transactionID;
  std::optional<std::string> originalTransactionID;
  // Present for auto-renewable subscriptions.
  std::optional<uint64_t> webOrderLineItemID;
  // Dates in the receipt's form "yyyy-MM-dd'T'HH:mm:ssZZZZZ".
  std::optional<std::string> purchaseDateIA5String;
  std::optional<std::string> originalPurchaseDateIA5String;
  std::optional<std::string> subscriptionExpirationDateIA5String;
  std::optional<std::string> cancellationDateIA5String;
  bool freeTrial = false;
  bool introductoryOffer = false;
  // One of APMInAppPurchaseType; none when the receipt does not state the type.
  std::optional<int64_t> purchaseType;

  bool operator==(const APMInAppPurchaseItem&) const = default;
};

#endif  // MEASUREMENT_REPORTERS_APMINAPPPURCHASEITEM_H_
