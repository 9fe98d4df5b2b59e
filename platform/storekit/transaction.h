// The store's newer transaction API: a finished transaction as a plain value, and the store's
// device-verification identifier.
//
// A transaction carries a device-verification value made for the device it was bought on: the
// SHA-384 digest of its nonce (UUID text, lower-cased) followed by the device-verification
// identifier (UUID text, lower-cased). makeTransactionForThisDevice() signs one for the running
// device, as the store does; tests change the bytes to play one from another device.
//
// Offers and the environment exist from given OS versions on; a transaction from an older OS
// leaves them out (the caller decides by QPLAppEnvironmentUtil::systemVersion).
#ifndef PLATFORM_STOREKIT_TRANSACTION_H_
#define PLATFORM_STOREKIT_TRANSACTION_H_

#include <cstdint>
#include <optional>
#include <string>

#include "platform/foundation/object.h"

namespace platform::storekit2 {

enum class ProductType { kConsumable, kNonConsumable, kNonRenewable, kAutoRenewable, kUnknown };

struct TransactionOffer {
  enum class Type { kIntroductory, kPromotional, kCode };
  enum class PaymentMode { kFreeTrial, kPayAsYouGo, kPayUpFront };
  Type type = Type::kIntroductory;
  std::optional<PaymentMode> paymentMode;
};

struct Transaction {
  uint64_t id = 0;
  uint64_t originalID = 0;
  std::string productID;
  std::optional<std::string> webOrderLineItemID;
  ProductType productType = ProductType::kConsumable;
  int64_t purchasedQuantity = 1;
  // Seconds since 1970.
  double purchaseDate = 0;
  double originalPurchaseDate = 0;
  std::optional<double> expirationDate;
  std::optional<double> revocationDate;
  // "Production", "Sandbox", "Xcode".
  std::optional<std::string> environment;
  std::optional<TransactionOffer> offer;
  Data deviceVerification;
  std::string deviceVerificationNonce;
};

class AppStore {
 public:
  // The device's verification identifier (UUID text); none when the store has none.
  static std::optional<std::string> deviceVerificationID();
  static void setDeviceVerificationID(std::optional<std::string> identifier);
};

// `transaction` with a new nonce and the device-verification value of the running device.
Transaction makeTransactionForThisDevice(Transaction transaction);

}  // namespace platform::storekit2

#endif  // PLATFORM_STOREKIT_TRANSACTION_H_
