// The store's products and product requests (the older purchase API).
//
// SKProduct is a product as the store describes it: identifier, price (a decimal), the price
// locale's currency code, the localized title and, for a subscription with one, the introductory
// offer. SKProductsRequest asks the store for the products of a set of identifiers and answers
// its delegate exactly once: the products it knows and the identifiers it does not, or an error
// (no network, the store refused). A request cannot be made for an empty set (make() answers
// null). The answer comes asynchronously on the main queue; a request holds itself alive from
// start() until it has answered, holds its delegate weakly, and a cancelled request never answers.
// A second start() does nothing.
//
// SKStoreCatalog is the store's side: the products it sells and, for tests, a failure to answer
// the next requests with, and the number of requests it received. Thread-safe.
#ifndef PLATFORM_STOREKIT_PRODUCTS_H_
#define PLATFORM_STOREKIT_PRODUCTS_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/foundation/decimal.h"
#include "platform/foundation/error.h"

namespace platform {

// How an introductory offer is paid.
enum class SKProductDiscountPaymentMode : int64_t { kPayAsYouGo = 0, kPayUpFront = 1, kFreeTrial = 2 };

struct SKProductDiscount {
  Decimal price;
  SKProductDiscountPaymentMode paymentMode = SKProductDiscountPaymentMode::kPayAsYouGo;
};

struct SKProduct {
  std::string productIdentifier;
  std::optional<Decimal> price;
  // The currency code of the price locale; none for a locale without a currency.
  std::optional<std::string> currencyCode;
  std::optional<std::string> localizedTitle;
  std::optional<SKProductDiscount> introductoryPrice;
};

struct SKProductsResponse {
  std::vector<std::shared_ptr<const SKProduct>> products;
  std::vector<std::string> invalidProductIdentifiers;
};

class SKProductsRequest;

class SKProductsRequestDelegate {
 public:
  virtual ~SKProductsRequestDelegate() = default;
  virtual void productsRequestDidReceiveResponse(SKProductsRequest& request, const SKProductsResponse& response) = 0;
  virtual void requestDidFailWithError(SKProductsRequest& request, const Error& error) = 0;
};

class SKProductsRequest : public std::enable_shared_from_this<SKProductsRequest> {
 public:
  // Null for an empty set of identifiers.
  static std::shared_ptr<SKProductsRequest> make(const std::set<std::string>& productIdentifiers);

  void setDelegate(const std::shared_ptr<SKProductsRequestDelegate>& delegate);
  void start();
  void cancel();
  const std::set<std::string>& productIdentifiers() const { return productIdentifiers_; }

 private:
  explicit SKProductsRequest(std::set<std::string> productIdentifiers)
      : productIdentifiers_(std::move(productIdentifiers)) {}

  const std::set<std::string> productIdentifiers_;
  std::mutex mutex_;
  std::weak_ptr<SKProductsRequestDelegate> delegate_;
  bool started_ = false;
  bool cancelled_ = false;
};

class SKStoreCatalog {
 public:
  static void setProduct(SKProduct product);
  static void removeProduct(const std::string& productIdentifier);
  // Requests started from now on fail with `error` (none: they answer again).
  static void setFailure(std::optional<Error> error);
  // Requests started so far.
  static int64_t requestCount();
  // Tests: no products, no failure, no requests counted.
  static void resetForTesting();
  // Answers the identifiers with the catalogue's products (or the failure).
  static bool answer(const std::set<std::string>& productIdentifiers, SKProductsResponse* response, Error* error);
};

// The error domain of the store's failures.
inline constexpr const char* kSKErrorDomain = "SKErrorDomain";

}  // namespace platform

#endif  // PLATFORM_STOREKIT_PRODUCTS_H_
