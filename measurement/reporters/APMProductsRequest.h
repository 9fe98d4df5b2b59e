// APMProductsRequest: one request for store products, answered once on a given queue.
// APMInAppPurchaseProductCache: the products the store described so far, and the identifiers it
// did not know, so that purchase reporting asks the store only for products it has not seen.
//
// A request keeps itself alive from start until it has answered, and lets go of its store
// request, its completion and its queue then; an answer that comes after that is ignored.
//
// The cache is one object per process (sharedInstance(), never destroyed). Its two collections
// are touched only on its serial queue "com.vorlix.kvq.measurement.iap-cache". Together they hold
// at most 100 entries: an answer that would bring them to 101 or more replaces both with that
// answer alone.
#ifndef MEASUREMENT_REPORTERS_APMPRODUCTSREQUEST_H_
#define MEASUREMENT_REPORTERS_APMPRODUCTSREQUEST_H_

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "platform/foundation/dispatch.h"
#include "platform/foundation/error.h"
#include "platform/storekit/products.h"

using APMProductsByIdentifier = std::map<std::string, std::shared_ptr<const platform::SKProduct>>;
// Products by identifier and the identifiers the store did not know, or an error (and neither).
using APMProductsCompletion = std::function<void(const std::optional<APMProductsByIdentifier>& products,
                                                 const std::optional<std::set<std::string>>& invalidIdentifiers,
                                                 const std::optional<platform::Error>& error)>;

inline constexpr const char* kAPMProductCacheQueueLabel = "com.vorlix.kvq.measurement.iap-cache";
inline constexpr size_t kAPMProductCacheLimit = 100;

class APMProductsRequest : public platform::SKProductsRequestDelegate,
                           public std::enable_shared_from_this<APMProductsRequest> {
 public:
  // Nothing without a queue or a completion. When no store request can be made from the
  // identifiers, the completion gets an error of the engine's domain, code 1, "Invalid product
  // identifiers." (asynchronously on the queue).
  static void requestProductsWithProductIdentifiers(const std::set<std::string>& productIdentifiers,
                                                    std::shared_ptr<platform::DispatchQueue> queue,
                                                    APMProductsCompletion completion);

  void productsRequestDidReceiveResponse(platform::SKProductsRequest& request,
                                         const platform::SKProductsResponse& response) override;
  void requestDidFailWithError(platform::SKProductsRequest& request, const platform::Error& error) override;

 private:
  APMProductsRequest() = default;
  // Takes the completion and queue and drops every reference (itself included); false when the
  // request has answered already.
  bool takeCompletion(APMProductsCompletion* completion, std::shared_ptr<platform::DispatchQueue>* queue);

  std::mutex mutex_;
  std::shared_ptr<platform::SKProductsRequest> productsRequest_;
  APMProductsCompletion completionHandler_;
  std::shared_ptr<platform::DispatchQueue> queue_;
  std::shared_ptr<APMProductsRequest> self_;
};

class APMInAppPurchaseProductCache {
 public:
  static std::shared_ptr<APMInAppPurchaseProductCache> sharedInstance();

  // The cached product, or null (waits for the cache's queue).
  std::shared_ptr<const platform::SKProduct> cachedProductForProductIdentifier(const std::string& productIdentifier);
  // Nothing without a queue or a completion. Asks the store, merges the answer, then hands the
  // answer as received to the completion, asynchronously on `queue`.
  void requestProductsWithProductIdentifiers(const std::set<std::string>& productIdentifiers,
                                             std::shared_ptr<platform::DispatchQueue> queue,
                                             APMProductsCompletion completion);
  // Tests: the counts of the two collections.
  size_t validProductCount();
  size_t invalidIdentifierCount();

 private:
  APMInAppPurchaseProductCache();
  void mergeOnLockQueue(const APMProductsByIdentifier& products, const std::set<std::string>& invalid);

  const std::shared_ptr<platform::DispatchQueue> lockQueue_;
  // Lock queue only.
  APMProductsByIdentifier validProducts_;
  std::set<std::string> invalidProductIdentifiers_;
};

#endif  // MEASUREMENT_REPORTERS_APMPRODUCTSREQUEST_H_
