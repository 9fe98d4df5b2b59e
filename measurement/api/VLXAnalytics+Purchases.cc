// The public API's purchases of the newer store API: the values of one transaction, checked
// against this device, handed to the front end.
#include <cctype>
#include <cstdlib>
#include <string>
#include <utility>

#include "measurement/api/VLXAnalytics.h"
#include "measurement/base/APMMonitor.h"
#include "measurement/reporters/APMInAppPurchaseItem.h"
#include "measurement/reporters/APMReceipt.h"
#include "platform/utilities/QPLAppEnvironmentUtil.h"

namespace {

// Whether the OS version text ("17.5", "16", "15.6.1") is at least major.minor.
bool systemVersionAtLeast(int major, int minor) {
  // Reads at most two numeric components of the OS version text. "15.6.1" gives {15, 6} and the
  // third part is never read; "16" gives {16, 0}; "17.5" checked against (17, 2) passes because
  // the majors match and 5 >= 2.
  const std::string version = QPLAppEnvironmentUtil::systemVersion();
  int parts[2] = {0, 0};
  size_t at = 0;
  for (int i = 0; i < 2 && at < version.size(); ++i) {
    int value = 0;
    size_t digits = 0;
    // A component stops at the first non-digit or after six digits, so its value stays within an
    // int. A seventh digit is not a '.', so the loop then ends.
    while (at < version.size() && std::isdigit(static_cast<unsigned char>(version[at])) && digits < 6) {
      value = value * 10 + (version[at] - '0');
      ++at;
      ++digits;
    }
    parts[i] = value;
    if (at < version.size() && version[at] == '.') ++at;
    else break;
  }
  // Majors decide unless they are equal; only then is the minor compared. For example, "16"
  // against (17, 2) gives false.
  return parts[0] != major ? parts[0] > major : parts[1] >= minor;
}

// Digits are produced least significant first and each is prepended. The do-while makes 0 give
// "0"; 1234 gives "4", "34", "234", "1234".
std::string decimal(uint64_t value) {
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + value % 10));
    value /= 10;
  } while (value > 0);
  return digits;
}

std::string upper(std::string text) {
  // Casting to unsigned char keeps toupper defined for bytes above 127; only ASCII letters change
  // under the default locale.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

int64_t productTypeCode(platform::storekit2::ProductType type) {
  switch (type) {
    case platform::storekit2::ProductType::kNonConsumable: return kAPMInAppPurchaseTypeNonConsumable;
    case platform::storekit2::ProductType::kConsumable: return kAPMInAppPurchaseTypeConsumable;
    case platform::storekit2::ProductType::kNonRenewable: return kAPMInAppPurchaseTypeNonRenewingSubscription;
    case platform::storekit2::ProductType::kAutoRenewable: return kAPMInAppPurchaseTypeAutoRenewableSubscription;
    // A product type not matched above is reported as non-consumable.
    default: return kAPMInAppPurchaseTypeNonConsumable;
  }
}

}  // namespace

void VLXAnalytics::logTransactionWithProductID(const APMStoreKit2Transaction& transaction) {
  APMAnalytics::logTransactionWithProductID(transaction);
}

bool VLXAnalytics::verifyTransactionWithDeviceVerification(const platform::Data& deviceVerification,
                                                           const std::optional<std::string>& UUID,
                                                           const std::string& nonce) {
  const bool verified = APMVerifyTransactionDeviceVerification(deviceVerification, UUID, nonce);
  if (!verified) {
    APMLog(4, kVLXAnalyticsCodeDeviceVerificationFailed, "StoreKit 2 transaction device verification failed");
  }
  return verified;
}

void VLXAnalytics::logTransaction(const platform::storekit2::Transaction& transaction) {
  APMStoreKit2Transaction values;
  // Offer fields are read only from OS 17.2 on and only when the transaction has an offer;
  // otherwise they are left untouched.
  if (systemVersionAtLeast(17, 2) && transaction.offer) {
    // A missing payment mode counts as not a free trial.
    values.isFreeTrial = transaction.offer->paymentMode &&
                         *transaction.offer->paymentMode == platform::storekit2::TransactionOffer::PaymentMode::kFreeTrial;
    values.isIntroductoryOffer = transaction.offer->type == platform::storekit2::TransactionOffer::Type::kIntroductory;
  }
  if (systemVersionAtLeast(16, 0)) values.environment = transaction.environment;
  const auto device = platform::storekit2::AppStore::deviceVerificationID();
  // Both the device identifier and the nonce are compared as upper-case text. A device with no
  // verification identifier passes none, and the result is whatever the verifier answers for it.
  values.isVerified = verifyTransactionWithDeviceVerification(
      transaction.deviceVerification, device ? std::optional<std::string>(upper(*device)) : std::nullopt,
      upper(transaction.deviceVerificationNonce));
  values.productType = productTypeCode(transaction.productType);
  values.productID = transaction.productID;
  // Numeric transaction IDs are handed on as decimal text; 2000000123 becomes "2000000123".
  values.transactionID = decimal(transaction.id);
  values.originalTransactionID = decimal(transaction.originalID);
  values.webOrderLineItemID = transaction.webOrderLineItemID;
  values.paymentQuantity = transaction.purchasedQuantity;
  values.purchaseDate = transaction.purchaseDate;
  values.originalPurchaseDate = transaction.originalPurchaseDate;
  values.subscriptionExpirationDate = transaction.expirationDate;
  values.cancellationDate = transaction.revocationDate;
  // Goes through this class's forwarder to the front end, after every field above has been filled.
  logTransactionWithProductID(values);
}
