/*
 * Turns store purchase transactions into internal purchase events. Each transaction, whether it
 * comes from the older payment-queue path or the newer value-by-value path, ends in
 * reportTransactionWithProduct, which calls APMPurchaseEventParameters. That function builds
 * price, value and currency in micros from the cached product, then lets classify match the
 * transaction against the receipt's purchase items to add marks (invalid, subscription, free
 * trial, discount, renewal) and a de-duplication ID. The event name is then chosen from those
 * marks and from receipt verification. The date helpers convert between seconds since 1970 and the
 * receipt's date text, so transactions can be matched to items by purchase second;
 * allPurchaseItems_ is shared by both paths under itemsMutex_.
 */
#include "measurement/reporters/APMInAppPurchaseTransactionReporter.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <limits>
#include <set>
#include <utility>

#include "measurement/base/APMMonitor.h"
#include "measurement/config/APMAEU.h"
#include "measurement/reporters/APMProductsRequest.h"
#include "measurement/reporters/APMReceipt.h"
#include "measurement/reporters/APMReporterHost.h"
#include "platform/foundation/dispatch.h"
#include "platform/security/digest.h"

namespace {

using platform::Dictionary;
using platform::Object;

constexpr const char* kProductID = "product_id";
constexpr const char* kPrice = "price";
constexpr const char* kValue = "value";
constexpr const char* kQuantity = "quantity";
constexpr const char* kCurrency = "currency";
constexpr const char* kProductName = "product_name";
constexpr const char* kSubscription = "subscription";
constexpr const char* kFreeTrial = "free_trial";
constexpr const char* kPriceIsDiscounted = "price_is_discounted";
constexpr const char* kOriginalPrice = "original_price";
constexpr const char* kDedupID = "_did";
constexpr const char* kInvalid = "invalid";
constexpr const char* kSubRenew = "sub_renew";
constexpr const char* kSubConvert = "sub_convert";
constexpr const char* kValidated = "validated";
constexpr const char* kSandbox = "sandbox";
constexpr const char* kStoreKitVersion = "_skv";

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Counts years from March so that February, with its leap day, ends the year. E.g. 1970-01-01
  // gives y 1969, era 4, yoe 369, doy 306, doe 135080, and 4*146097+135080-719468 = 0.
  y -= m <= 2;
  // Floor division for negative years, so each era is a full 400-year cycle of 146097 days.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Inverse of daysFromCivil, from a day count since 1970-01-01 to year, month and day: 0 gives
// 1970-01-01 and -1 gives 1969-12-31.
void civilFromDays(int64_t z, int64_t* y, int64_t* m, int64_t* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp + (mp < 10 ? 3 : -9);
  *y = yoe + era * 400 + (*m <= 2);
}

// Reads exactly `count` ASCII digits starting at `at`, with no sign. Returns false, leaving *value
// untouched, if the text is too short or any character is not 0-9.
bool readDigits(const std::string& text, size_t at, size_t count, int64_t* value) {
  if (at + count > text.size()) return false;
  int64_t v = 0;
  for (size_t i = 0; i < count; ++i) {
    const char c = text[at + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *value = v;
  return true;
}

// True only when the key exists, holds a number and equals integer 1; a missing key or any other
// value counts as not set.
bool isOne(const Dictionary& parameters, const char* key) {
  const auto it = parameters.find(key);
  return it != parameters.end() && it->second.isNumber() && it->second == Object::integer(1);
}

std::optional<int64_t> micros(const platform::Decimal& amount) {
  platform::Decimal::CalculationError error = platform::Decimal::CalculationError::kNone;
  // Truncation: rounding toward zero.
  const platform::Decimal truncated =
      amount.multiplyByPowerOf10(6, &error)
          .round(0, amount.isNegative() ? platform::Decimal::RoundingMode::kUp : platform::Decimal::RoundingMode::kDown);
  if (truncated.isNaN() || error == platform::Decimal::CalculationError::kOverflow) return std::nullopt;
  if (truncated < platform::Decimal::fromInt64(std::numeric_limits<int64_t>::min()) ||
      platform::Decimal::fromInt64(std::numeric_limits<int64_t>::max()) < truncated) {
    return std::nullopt;
  }
  return truncated.int64Value();
}

bool nonEmpty(const std::optional<std::string>& s) { return s && !s->empty(); }

// Adds "sub_convert" (the item before it was a free trial) or "sub_renew" for a renewal.
void setSubscriptionRenewalParameter(Dictionary& parameters, const APMInAppPurchaseItems& productItems,
                                     const APMInAppPurchaseItem& item) {
  // Nothing is added when the product has no items or when the item is the first purchase of its
  // subscription, i.e. its transaction ID equals its original one.
  if (productItems.empty() || item.transactionID == item.originalTransactionID) return;
  // Finds the item by full equality in the date-sorted list, so the item before it is the previous
  // purchase of the product. A free-trial predecessor makes the event a conversion; otherwise it
  // is a renewal, which also covers an item that is first in the list or not found.
  const auto it = std::find(productItems.begin(), productItems.end(), item);
  const bool previousIsFreeTrial = it != productItems.end() && it != productItems.begin() && std::prev(it)->freeTrial;
  parameters[previousIsFreeTrial ? kSubConvert : kSubRenew] = Object::integer(1);
}

// Adds the classification of one transaction against the receipt's items.
void classify(Dictionary& parameters, const std::string& productID, const std::optional<std::string>& transactionID,
              const std::optional<std::string>& originalTransactionID, std::optional<double> transactionDate,
              const std::optional<APMInAppPurchaseItems>& items) {
  // An empty transaction ID is only logged. Classification goes on, but every match by transaction
  // ID below is skipped.
  if (!nonEmpty(transactionID)) {
    APMLog(8, kAPMIAPCodeEmptyTransactionID, "Transaction ID cannot be nil or empty.");
  }
  // All receipt items of this product, oldest purchase first. With none, the transaction cannot be
  // classified and is marked invalid.
  const auto productItems = APMPurchaseItemsMatching(items, productID, std::nullopt);
  if (!productItems || productItems->empty()) {
    APMLog(8, kAPMIAPCodeMissingInReceipt, "Transaction missing in receipt will be reported as invalid",
           Object(productID));
    parameters[kInvalid] = Object::integer(1);
    return;
  }
  // The item of this very transaction when the receipt lists it; else the latest of the product.
  const APMInAppPurchaseItem* item = &productItems->back();
  if (nonEmpty(transactionID)) {
    for (const auto& candidate : *productItems) {
      if (candidate.transactionID == transactionID) item = &candidate;
    }
  }
  // True for a restore or repurchase, where the transaction's own ID differs from its original's;
  // false when either ID is missing or empty.
  const bool idsDiffer = nonEmpty(transactionID) && nonEmpty(originalTransactionID) &&
                         *transactionID != *originalTransactionID;
  const int64_t type = item->purchaseType.value_or(-1);
  if (type == kAPMInAppPurchaseTypeNonConsumable && idsDiffer) {
    APMLog(8, kAPMIAPCodeNonConsumableRestore, "Restore/repurchase of non-consumable item will be reported as invalid");
    parameters[kInvalid] = Object::integer(1);
    return;
  }
  // A web order line item ID marks an auto-renewable subscription even when the item's type is
  // unstated (value_or(-1) gives -1).
  const bool autoRenewable = type == kAPMInAppPurchaseTypeAutoRenewableSubscription || item->webOrderLineItemID;
  const bool subscription = autoRenewable || type == kAPMInAppPurchaseTypeNonRenewingSubscription;
  // Covers consumables, non-consumables and items of unknown type. Only an item that is its own
  // original purchase gets "_did"; a mismatched item gets neither "_did" nor the invalid mark.
  if (!subscription) {
    if (item->transactionID == item->originalTransactionID) {
      if (type == kAPMInAppPurchaseTypeConsumable) {
        APMLog(8, kAPMIAPCodeConsumable, "Transaction of consumable item will be reported");
      } else if (type == kAPMInAppPurchaseTypeNonConsumable) {
        APMLog(8, kAPMIAPCodeNonConsumable, "Transaction of non-consumable item will be reported");
      }
      parameters[kDedupID] = Object::integer(APMPurchaseDedupID(item->originalTransactionID, std::nullopt, productID));
    } else {
      APMLog(8, kAPMIAPCodeMismatchedIDs,
             "Transaction with mismatched transaction ID and original transaction ID will be reported as consumable");
    }
    return;
  }
  // A subscription: the item of this transaction, else the one item bought at its date.
  const APMInAppPurchaseItem* subscriptionItem = nullptr;
  if (nonEmpty(transactionID)) {
    for (const auto& candidate : *productItems) {
      if (candidate.transactionID == transactionID) subscriptionItem = &candidate;
    }
  }
  std::optional<APMInAppPurchaseItem> dated;
  if (!subscriptionItem) {
    // Without a transaction date nothing matches, so count is 0 and the subscription is reported
    // as invalid.
    const auto sameDate = transactionDate ? APMPurchaseItemsMatching(productItems, std::nullopt, transactionDate)
                                          : std::nullopt;
    const size_t count = sameDate ? sameDate->size() : 0;
    if (count != 1) {
      if (count == 0) {
        APMLog(8, kAPMIAPCodeSubscriptionMissing, "Subscription transaction missing in receipt will be reported as invalid",
               Object(productID));
      } else {
        APMLog(8, kAPMIAPCodeSubscriptionDuplicateDate,
               "Subscription transaction with duplicate transaction date will be reported as invalid", Object(productID),
               Object::integer(static_cast<int64_t>(count)));
      }
      // Unlike the earlier invalid cases, this one also carries the subscription mark.
      parameters[kInvalid] = Object::integer(1);
      parameters[kSubscription] = Object::integer(1);
      return;
    }
    // The match is copied into `dated`, which lives until the function ends. sameDate goes out of
    // scope with this block, so a pointer into it could not be used below.
    dated = sameDate->front();
    subscriptionItem = &*dated;
  }
  const APMInAppPurchaseItem& the = *subscriptionItem;
  // A non-renewing subscription always gets the subscription mark and a de-duplication ID built
  // from its original transaction ID and product ID only.
  if (!autoRenewable) {
    parameters[kSubscription] = Object::integer(1);
    parameters[kDedupID] = Object::integer(APMPurchaseDedupID(the.originalTransactionID, std::nullopt, productID));
    APMLog(8, kAPMIAPCodeNonRenewing, "Transaction of non-renewing subscription will be reported");
    return;
  }
  // Only the first purchase (transaction ID equal to original) of an auto-renewable subscription
  // gets the subscription mark. Its ID also mixes in the web order line item ID, so items sharing
  // an original transaction differ by that number.
  if (the.transactionID == the.originalTransactionID) parameters[kSubscription] = Object::integer(1);
  parameters[kDedupID] = Object::integer(APMPurchaseDedupID(the.originalTransactionID, the.webOrderLineItemID, productID));
  // A purchase at the regular price: only the renewal or conversion mark can be added.
  if (!the.freeTrial && !the.introductoryOffer) {
    APMLog(8, kAPMIAPCodeAutoRenewable, "Transaction of auto-renewable subscription will be reported");
    setSubscriptionRenewalParameter(parameters, *productItems, the);
    return;
  }
  // A free trial is marked. If its transaction and original IDs differ, it is reported as invalid
  // and still keeps the free_trial mark.
  if (the.freeTrial) {
    parameters[kFreeTrial] = Object::integer(1);
    if (idsDiffer) {
      APMLog(8, kAPMIAPCodeFreeTrialRepurchase,
             "Repurchase of free-trial auto-renewable subscription will be reported as invalid");
      parameters[kInvalid] = Object::integer(1);
      return;
    }
    APMLog(8, kAPMIAPCodeFreeTrial, "Transaction of free-trial auto-renewable subscription will be reported");
  } else {
    parameters[kPriceIsDiscounted] = Object::integer(1);
    setSubscriptionRenewalParameter(parameters, *productItems, the);
    APMLog(8, kAPMIAPCodeIntroductoryOffer, "Transaction of introductory offer will be reported");
  }
  // Reached for both a free trial and an introductory offer, after their own log line.
  APMLog(8, kAPMIAPCodeRenewal, "Transaction of auto-renewable subscription renewal will be reported");
}

// Keeps the regular price, when it is set, as original_price, then zeroes price and value. Value
// is set even when quantity was 0, so the required-keys check can pass.
void applyFreeTrial(Dictionary& parameters) {
  const auto price = parameters.find(kPrice);
  if (price != parameters.end()) parameters[kOriginalPrice] = price->second;
  parameters[kPriceIsDiscounted] = Object::integer(1);
  parameters[kPrice] = Object::integer(0);
  parameters[kValue] = Object::integer(0);
}

// Lower-cases ASCII letters only. The cast to unsigned char keeps std::tolower defined for bytes
// above 127.
std::string lowerASCII(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

// Floors to the whole second before splitting into days and time of day. Floor division keeps the
// time of day non-negative, e.g. -1 gives day -1 and 86399 seconds, "1969-12-31T23:59:59Z".
// Non-finite values and magnitudes past the bound give none.
std::optional<std::string> APMIA5StringFromDate(std::optional<double> secondsSince1970) {
  if (!secondsSince1970 || !std::isfinite(*secondsSince1970)) return std::nullopt;
  const double floored = std::floor(*secondsSince1970);
  if (std::fabs(floored) > 253402300799.0) return std::nullopt;  // beyond year 9999
  const auto seconds = static_cast<int64_t>(floored);
  const int64_t days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
  const int64_t inDay = seconds - days * 86400;
  int64_t y, m, d;
  civilFromDays(days, &y, &m, &d);
  char buffer[96];
  std::snprintf(buffer, sizeof(buffer), "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ", static_cast<long long>(y),
                static_cast<long long>(m), static_cast<long long>(d), static_cast<long long>(inDay / 3600),
                static_cast<long long>(inDay / 60 % 60), static_cast<long long>(inDay % 60));
  return std::string(buffer);
}

// Requires at least 20 characters: the fixed 19-character date and time, then a zone. Each field
// is only range-checked on its own, and seconds may be 60.
std::optional<double> APMDateFromIA5String(const std::string& text) {
  int64_t y, mo, d, h, mi, s;
  if (text.size() < 20 || !readDigits(text, 0, 4, &y) || text[4] != '-' || !readDigits(text, 5, 2, &mo) ||
      text[7] != '-' || !readDigits(text, 8, 2, &d) || text[10] != 'T' || !readDigits(text, 11, 2, &h) ||
      text[13] != ':' || !readDigits(text, 14, 2, &mi) || text[16] != ':' || !readDigits(text, 17, 2, &s)) {
    return std::nullopt;
  }
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return std::nullopt;
  int64_t offset = 0;
  const std::string zone = text.substr(19);
  // The offset is subtracted to reach GMT, e.g. "2026-01-02T10:00:00+01:00" yields 09:00:00Z and
  // "-0130" adds 90 minutes. A zone of any other length or form gives none.
  if (zone != "Z") {
    if (zone[0] != '+' && zone[0] != '-') return std::nullopt;
    int64_t oh, om;
    if (zone.size() == 6 && zone[3] == ':') {
      if (!readDigits(zone, 1, 2, &oh) || !readDigits(zone, 4, 2, &om)) return std::nullopt;
    } else if (zone.size() == 5) {
      if (!readDigits(zone, 1, 2, &oh) || !readDigits(zone, 3, 2, &om)) return std::nullopt;
    } else {
      return std::nullopt;
    }
    offset = (oh * 3600 + om * 60) * (zone[0] == '-' ? -1 : 1);
  }
  return static_cast<double>(daysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s - offset);
}

// Items without a parseable purchase date sort first, at negative infinity, and the stable sort
// keeps receipt order among equal dates. With a date given, only items bought in the second
// floor(date) remain, e.g. 1700000000.7 matches "2023-11-14T22:13:20Z", and undated items drop
// out. No match gives an empty list, not none.
std::optional<APMInAppPurchaseItems> APMPurchaseItemsMatching(const std::optional<APMInAppPurchaseItems>& items,
                                                              const std::optional<std::string>& productID,
                                                              std::optional<double> date) {
  if (!items || items->empty()) return std::nullopt;
  if (!nonEmpty(productID) && !date) return std::nullopt;
  std::vector<std::pair<double, const APMInAppPurchaseItem*>> matching;
  for (const auto& item : *items) {
    if (nonEmpty(productID) && item.productID != productID) continue;
    const auto purchased = item.purchaseDateIA5String ? APMDateFromIA5String(*item.purchaseDateIA5String) : std::nullopt;
    if (date && (!purchased || *purchased != std::floor(*date))) continue;
    matching.emplace_back(purchased.value_or(-std::numeric_limits<double>::infinity()), &item);
  }
  std::stable_sort(matching.begin(), matching.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  APMInAppPurchaseItems result;
  for (const auto& [when, item] : matching) result.push_back(*item);
  return result;
}

// Multiplies before truncating, so fractions of a micro add up. A price of 0.0000005 with quantity
// 3 gives 0.0000015, i.e. 1 micro, where 3 times the truncated unit price would give 0.
std::optional<int64_t> APMPurchaseValueMicros(const platform::Decimal& price, int64_t quantity) {
  platform::Decimal::CalculationError error = platform::Decimal::CalculationError::kNone;
  const platform::Decimal total = price.multiply(platform::Decimal::fromInt64(quantity), &error);
  if (error == platform::Decimal::CalculationError::kOverflow) return std::nullopt;
  return micros(total);
}

// Returns -1 when the original transaction ID or the product ID is missing or empty.
int64_t APMPurchaseDedupID(const std::optional<std::string>& originalTransactionID,
                           std::optional<uint64_t> webOrderLineItemID, const std::optional<std::string>& productID) {
  if (!nonEmpty(originalTransactionID) || !nonEmpty(productID)) return -1;
  // The parts are joined without separators, e.g. "1000", web order line item ID 42 and "p1" give
  // "100042p1".
  std::string input = *originalTransactionID;
  if (webOrderLineItemID) {
    // Decimal digits built most significant first; 0 gives "0".
    std::string digits;
    uint64_t v = *webOrderLineItemID;
    do {
      digits.insert(digits.begin(), static_cast<char>('0' + v % 10));
      v /= 10;
    } while (v > 0);
    input += digits;
  }
  input += *productID;
  const platform::Data digest = platform::md5Digest(input);
  if (digest.size() < 8) return -1;
  uint64_t value = 0;
  // Takes the last 8 digest bytes (bytes 8 to 15 of MD5's 16) as a big-endian number. The cast to
  // signed lets the ID be negative.
  for (size_t i = digest.size() - 8; i < digest.size(); ++i) value = (value << 8) | digest[i];
  return static_cast<int64_t>(value);
}

// A null product or an empty product ID gives none before anything else is read.
std::optional<Dictionary> APMPurchaseEventParameters(const platform::SKProduct* product, int64_t quantity,
                                                     const std::optional<std::string>& transactionID,
                                                     const std::optional<std::string>& originalTransactionID,
                                                     std::optional<double> transactionDate,
                                                     const std::optional<APMInAppPurchaseItems>& items) {
  if (!product) {
    APMLog(8, kAPMIAPCodeNilProduct, "IAP Transaction cannot be created from nil product");
    return std::nullopt;
  }
  if (product->productIdentifier.empty()) {
    APMLog(8, kAPMIAPCodeEmptyProductID, "IAP Transaction cannot be created from empty or nil product ID");
    return std::nullopt;
  }
  Dictionary parameters;
  parameters[kProductID] = Object(product->productIdentifier);
  // A unit price or total outside the int64 micros range is logged and leaves out both price and
  // value, so the final check returns none. With quantity 0 only the price is set.
  if (product->price) {
    const auto price = micros(*product->price);
    const auto value = quantity != 0 ? APMPurchaseValueMicros(*product->price, quantity) : std::nullopt;
    if (!price || (quantity != 0 && !value)) {
      APMLog(1, kAPMIAPCodeAmountOutOfRange, "Purchase amount is out of range. Product ID, price",
             Object(product->productIdentifier), Object(product->price->stringValue()));
    } else {
      parameters[kPrice] = Object::integer(*price);
      if (quantity != 0) {
        parameters[kValue] = Object::integer(*value);
        parameters[kQuantity] = Object::integer(quantity);
      }
    }
  }
  if (product->currencyCode) parameters[kCurrency] = Object(*product->currencyCode);
  if (product->localizedTitle) parameters[kProductName] = Object(*product->localizedTitle);

  // classify adds its marks after the product's own fields; the price rewrites below depend on its
  // free_trial and price_is_discounted marks.
  classify(parameters, product->productIdentifier, transactionID, originalTransactionID, transactionDate, items);

  if (isOne(parameters, kFreeTrial)) {
    applyFreeTrial(parameters);
  } else if (isOne(parameters, kPriceIsDiscounted) && product->introductoryPrice) {
    const auto& discount = *product->introductoryPrice;
    if (discount.paymentMode == platform::SKProductDiscountPaymentMode::kFreeTrial) {
      applyFreeTrial(parameters);
    } else {
      const auto price = micros(discount.price);
      const auto value = quantity != 0 ? APMPurchaseValueMicros(discount.price, quantity) : std::nullopt;
      const auto regular = parameters.find(kPrice);
      if (price && (quantity == 0 || value) && regular != parameters.end()) {
        parameters[kOriginalPrice] = regular->second;
        parameters[kPrice] = Object::integer(*price);
        if (quantity != 0) parameters[kValue] = Object::integer(*value);
      }
    }
  }
  // For example, quantity 0 on a plain purchase leaves no value and gives none, while a free trial
  // with quantity 0 gets value 0 from applyFreeTrial and passes. A product without a currency code
  // also gives none.
  for (const char* key : {kPrice, kValue, kCurrency, kProductID}) {
    if (!parameters.count(key)) return std::nullopt;
  }
  return parameters;
}

// The shared_ptr is allocated once and never freed, so the reporter outlives static destruction.
// shared_from_this in the report methods requires ownership by a shared_ptr.
std::shared_ptr<APMInAppPurchaseTransactionReporter> APMInAppPurchaseTransactionReporter::sharedInstance() {
  static auto* reporter =
      new std::shared_ptr<APMInAppPurchaseTransactionReporter>(new APMInAppPurchaseTransactionReporter());
  return *reporter;
}

std::optional<std::string> APMInAppPurchaseTransactionReporter::transactionFingerprint(
    const std::shared_ptr<const platform::SKPaymentTransaction>& transaction) {
  if (!transaction) {
    APMLog(2, kAPMIAPCodeTransactionNil, "Transaction is nil");
    return std::nullopt;
  }
  // Only purchased transactions get a fingerprint; any other state returns none without a log
  // line. The error code, 0 when there is no error, only goes into the log lines.
  if (transaction->transactionState != platform::SKPaymentTransactionState::kPurchased) return std::nullopt;
  const Object code = Object::integer(transaction->error ? transaction->error->code() : 0);
  if (!transaction->transactionIdentifier) {
    APMLog(2, kAPMIAPCodeIdentifierNil, "Transaction identifier is nil. Code", code);
    return std::nullopt;
  }
  const std::string& identifier = *transaction->transactionIdentifier;
  if (identifier.empty()) {
    APMLog(2, kAPMIAPCodeIdentifierEmpty, "Transaction identifier is empty. Code", code);
    return std::nullopt;
  }
  // Rejects identifiers made only of '0' and '-', such as "000-0"; "0001" passes.
  if (identifier.find_first_not_of("0-") == std::string::npos) {
    APMLog(2, kAPMIAPCodeIdentifierZeroes, "Transaction identifier is only zeroes. Code", code);
    return std::nullopt;
  }
  // Two lower-case hex digits per digest byte, high nibble first, giving 32 characters for MD5's
  // 16 bytes.
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (uint8_t byte : platform::md5Digest(identifier)) {
    hex.push_back(kHex[byte >> 4]);
    hex.push_back(kHex[byte & 0xf]);
  }
  return hex;
}

void APMInAppPurchaseTransactionReporter::paymentQueueUpdatedFilteredTransactions(
    const std::shared_ptr<platform::SKPaymentQueue>&, const platform::SKPaymentTransactions& transactions) {
  // Keeps purchased transactions that have a product ID. The set collects each uncached product ID
  // once, so one store request covers the whole batch.
  platform::SKPaymentTransactions kept;
  std::set<std::string> missing;
  const auto cache = APMInAppPurchaseProductCache::sharedInstance();
  for (const auto& transaction : transactions) {
    if (!transaction || transaction->transactionState != platform::SKPaymentTransactionState::kPurchased) continue;
    const std::string& productID = transaction->payment.productIdentifier;
    if (productID.empty()) continue;
    kept.push_back(transaction);
    if (!cache->cachedProductForProductIdentifier(productID)) missing.insert(productID);
  }
  if (kept.empty()) return;
  // self keeps the reporter alive inside the callbacks.
  auto self = shared_from_this();
  // When products are missing, reporting waits for the request. If it fails with no products at
  // all, the whole batch is dropped. Otherwise every kept transaction is reported, and one whose
  // product the cache still lacks ends in the nil-product log with no event.
  if (!missing.empty()) {
    cache->requestProductsWithProductIdentifiers(
        missing, platform::DispatchQueue::global(),
        [self, kept](const std::optional<APMProductsByIdentifier>& products, const std::optional<std::set<std::string>>&,
                     const std::optional<platform::Error>& error) {
          if (error && (!products || products->empty())) {
            APMLog(1, kAPMIAPCodeProductRequestFailed, "Cannot request product information. Error", Object(std::make_shared<platform::Error>(*error)));
            return;
          }
          self->reportTransactionsFromArray(kept);
        });
    return;
  }
  // With every product cached, the batch is still reported off the caller's thread, on the global
  // queue.
  platform::DispatchQueue::global()->async([self, kept] { self->reportTransactionsFromArray(kept); });
}

void APMInAppPurchaseTransactionReporter::reportTransactionsFromArray(const platform::SKPaymentTransactions& transactions) {
  // The batch works on its own reading of the receipt.
  const auto items = parsePurchasedItemsFromReceipt();
  const auto cache = APMInAppPurchaseProductCache::sharedInstance();
  for (const auto& transaction : transactions) {
    if (!transaction) continue;
    const auto& original = transaction->originalTransaction;
    // Older-API reports always ask for receipt verification and use store-kit version "1". They
    // carry no environment, so sandbox comes from APMAEU::isASRS().
    reportTransactionWithProduct(cache->cachedProductForProductIdentifier(transaction->payment.productIdentifier),
                                 transaction->payment.quantity, transaction->transactionIdentifier,
                                 original ? original->transactionIdentifier : std::nullopt,
                                 transaction->transactionDate, true, std::nullopt, "1", items);
  }
  // The batch ends the list the newer API extended; the next report reads the receipt again.
  std::lock_guard<std::mutex> lock(itemsMutex_);
  allPurchaseItems_.reset();
}

void APMInAppPurchaseTransactionReporter::reportTransactionWithProductID(const APMStoreKit2Transaction& transaction) {
  std::optional<APMInAppPurchaseItems> items;
  {
    std::lock_guard<std::mutex> lock(itemsMutex_);
    // A missing or failed receipt read keeps the earlier list, including transactions added to it
    // before, instead of clearing it.
    if (auto parsed = parsePurchasedItemsFromReceipt()) allPurchaseItems_ = std::move(parsed);
    // Only a verified transaction the list lacks (matched by transaction ID) is added, at the
    // front. An unverified one is classified against the list as read.
    if (transaction.isVerified) {
      const bool listed = allPurchaseItems_ && std::any_of(allPurchaseItems_->begin(), allPurchaseItems_->end(),
                                                           [&](const APMInAppPurchaseItem& item) {
                                                             return item.transactionID == transaction.transactionID;
                                                           });
      if (!listed) {
        APMInAppPurchaseItem item;
        item.freeTrial = transaction.isFreeTrial;
        item.introductoryOffer = transaction.isIntroductoryOffer;
        item.productID = transaction.productID;
        item.transactionID = transaction.transactionID;
        item.originalTransactionID = transaction.originalTransactionID;
        // Parses an unsigned decimal of 1 to 20 digits. The check before each step keeps
        // number*10+digit within uint64_t, so "18446744073709551615" is kept while
        // "18446744073709551616", or any non-digit, leaves the field empty.
        if (transaction.webOrderLineItemID) {
          const std::string& text = *transaction.webOrderLineItemID;
          uint64_t number = 0;
          bool ok = !text.empty() && text.size() <= 20;
          for (char c : text) {
            if (c < '0' || c > '9' || number > (std::numeric_limits<uint64_t>::max() - (c - '0')) / 10) {
              ok = false;
              break;
            }
            number = number * 10 + static_cast<uint64_t>(c - '0');
          }
          if (ok) item.webOrderLineItemID = number;
        }
        // Dates pass through APMIA5StringFromDate, so they take the receipt's text form and whole
        // seconds.
        item.purchaseDateIA5String = APMIA5StringFromDate(transaction.purchaseDate);
        item.originalPurchaseDateIA5String = APMIA5StringFromDate(transaction.originalPurchaseDate);
        item.subscriptionExpirationDateIA5String = APMIA5StringFromDate(transaction.subscriptionExpirationDate);
        item.cancellationDateIA5String = APMIA5StringFromDate(transaction.cancellationDate);
        item.purchaseType = transaction.productType;
        if (!allPurchaseItems_) allPurchaseItems_ = APMInAppPurchaseItems{};
        allPurchaseItems_->insert(allPurchaseItems_->begin(), std::move(item));
      }
    }
    // The report uses this copy taken under the lock, so later changes to allPurchaseItems_ do not
    // reach a report already queued.
    items = allPurchaseItems_;
  }
  // Whole seconds, as the receipt's dates are.
  const auto dateText = APMIA5StringFromDate(transaction.purchaseDate);
  // E.g. 1700000000.7 becomes "2023-11-14T22:13:20Z" and then 1700000000, the second
  // APMPurchaseItemsMatching compares against.
  const std::optional<double> date = dateText ? APMDateFromIA5String(*dateText) : std::nullopt;
  auto self = shared_from_this();
  // A verified transaction skips the receipt-verification check (verifyReceipt false), while an
  // unverified one needs it. The transaction's environment and store-kit version "2" go along.
  auto report = [self, transaction, date, items](const std::shared_ptr<const platform::SKProduct>& product) {
    self->reportTransactionWithProduct(product, transaction.paymentQuantity, transaction.transactionID,
                                       transaction.originalTransactionID, date, !transaction.isVerified,
                                       transaction.environment, "2", items);
  };
  const auto cache = APMInAppPurchaseProductCache::sharedInstance();
  if (auto product = cache->cachedProductForProductIdentifier(transaction.productID)) {
    // Even a cached product is reported on the global queue, not on the app's thread.
    platform::DispatchQueue::global()->async([report, product] { report(product); });
    return;
  }
  cache->requestProductsWithProductIdentifiers(
      {transaction.productID}, platform::DispatchQueue::global(),
      [report](const std::optional<APMProductsByIdentifier>& products, const std::optional<std::set<std::string>>&,
               const std::optional<platform::Error>& error) {
        // An empty answer is dropped even without an error. Otherwise the first product returned
        // is used, since only one ID was asked for.
        if (!products || products->empty()) {
          APMLog(1, kAPMIAPCodeProductRequestFailed, "Cannot request product information. Error",
                 error ? Object(std::make_shared<platform::Error>(*error)) : Object::null());
          return;
        }
        report(products->begin()->second);
      });
}

void APMInAppPurchaseTransactionReporter::reportTransactionWithProduct(
    const std::shared_ptr<const platform::SKProduct>& product, int64_t paymentQuantity,
    const std::optional<std::string>& transactionIdentifier,
    const std::optional<std::string>& originalTransactionIdentifier, std::optional<double> transactionDate,
    bool verifyReceipt, const std::optional<std::string>& environment, const std::string& storeKitVersion,
    const std::optional<APMInAppPurchaseItems>& items) {
  auto parameters = APMPurchaseEventParameters(product.get(), paymentQuantity, transactionIdentifier,
                                               originalTransactionIdentifier, transactionDate, items);
  // A transaction without usable parameters produces no event.
  if (!parameters || parameters->empty()) return;
  bool sandbox = false;
  // A given environment decides sandbox: "Sandbox" or "Xcode" in any letter case. Without one,
  // APMAEU::isASRS() decides.
  if (environment) {
    const std::string lowered = lowerASCII(*environment);
    sandbox = lowered == "sandbox" || lowered == "xcode";
  } else {
    sandbox = APMAEU::isASRS();
  }
  const bool invalid = isOne(*parameters, kInvalid);
  std::string name = kAPMInAppPurchaseEventName;
  // With verifyReceipt, the event is valid only if classify left no invalid mark and
  // APMIsReceiptVerified() holds. Without it, the invalid mark alone decides.
  const bool valid = verifyReceipt ? (!invalid && APMIsReceiptVerified()) : !invalid;
  if (!valid) {
    // An invalid transaction becomes "_iapx" and gets the sandbox mark when it applies. The
    // invalid mark itself is removed from the parameters.
    name = kAPMInAppPurchaseInvalidEventName;
    if (sandbox) (*parameters)[kSandbox] = Object::integer(1);
    parameters->erase(kInvalid);
  } else if (!verifyReceipt) {
    (*parameters)[kValidated] = Object::integer(1);
    // A valid transaction that skipped receipt verification is marked validated, plus sandbox when
    // it applies. A receipt-verified valid one gets neither mark.
    if (sandbox) (*parameters)[kSandbox] = Object::integer(1);
  }
  // The renewal and conversion names replace whichever name was chosen above, and their marks are
  // removed. The conversion check runs last; classify sets at most one of the two.
  if (isOne(*parameters, kSubRenew)) {
    parameters->erase(kSubRenew);
    name = kAPMSubscriptionRenewEventName;
  }
  if (isOne(*parameters, kSubConvert)) {
    parameters->erase(kSubConvert);
    name = kAPMSubscriptionConvertEventName;
  }
  (*parameters)[kStoreKitVersion] = Object(storeKitVersion);
  // Every event is logged with origin "auto" and carries the store-kit version in "_skv".
  APMReporterHost::current()->logInternalEventWithOrigin("auto", name, *parameters);
}

std::optional<APMInAppPurchaseItems> APMInAppPurchaseTransactionReporter::parsePurchasedItemsFromReceipt() {
  const auto data = APMReadReceiptData();
  // Missing or empty receipt data gives none with no log line; otherwise the parse result,
  // possibly none, is returned after logging 21028.
  if (!data || data->empty()) return std::nullopt;
  auto items = APMReceiptPurchaseItems(*data);
  APMLog(7, kAPMIAPCodeParsedReceipt, "Parsed purchase items from receipt");
  return items;
}
