/*
 * Fetches store products for a set of identifiers and caches what the store answered. An
 * APMProductsRequest holds its store request, completion and reply queue behind a mutex, and keeps
 * itself alive through self_ until the first delegate callback takes the completion. That way a
 * single answer is delivered, asynchronously on the reply queue, and later callbacks find nothing
 * to take. APMInAppPurchaseProductCache runs such requests with its own serial lockQueue_ as the
 * reply queue. Merging an answer into its two collections therefore happens on the queue its
 * readers use through sync, and the unmodified answer is then forwarded to the caller's queue.
 */
#include "measurement/reporters/APMProductsRequest.h"

#include <utility>

#include "measurement/base/NSError+APMAdditions.h"

void APMProductsRequest::requestProductsWithProductIdentifiers(const std::set<std::string>& productIdentifiers,
                                                               std::shared_ptr<platform::DispatchQueue> queue,
                                                               APMProductsCompletion completion) {
  // Returns silently; there is nobody to answer.
  if (!queue || !completion) return;
  auto storeRequest = platform::SKProductsRequest::make(productIdentifiers);
  if (!storeRequest) {
    // Posted rather than called directly, so the completion never runs inside the caller's stack.
    queue->async([completion] {
      completion(std::nullopt, std::nullopt,
                 platform::Error(kAPMMeasurementErrorDomain, 1,
                                 {{platform::kLocalizedDescriptionKey, platform::Object("Invalid product identifiers.")}}));
    });
    return;
  }
  // Plain new because the constructor is private, which std::make_shared cannot reach.
  auto request = std::shared_ptr<APMProductsRequest>(new APMProductsRequest());
  {
    // The callbacks read these fields under the same mutex in takeCompletion.
    std::lock_guard<std::mutex> lock(request->mutex_);
    request->productsRequest_ = storeRequest;
    request->completionHandler_ = std::move(completion);
    request->queue_ = std::move(queue);
    // Reference cycle broken only in takeCompletion; until then nothing else needs to hold the
    // request.
    request->self_ = request;  // alive until it has answered
  }
  // Fields are filled before start(), so a response that arrives at once still finds the
  // completion.
  storeRequest->setDelegate(request);
  storeRequest->start();
}

bool APMProductsRequest::takeCompletion(APMProductsCompletion* completion,
                                        std::shared_ptr<platform::DispatchQueue>* queue) {
  // Declared before the lock, so it is destroyed after the lock is released. Dropping the last
  // reference to this object therefore never happens while its own mutex is held.
  std::shared_ptr<APMProductsRequest> keep;
  std::lock_guard<std::mutex> lock(mutex_);
  // Both fields are cleared together below, so an empty one means an answer was already given and
  // this callback is ignored.
  if (!completionHandler_ || !queue_) return false;
  *completion = std::move(completionHandler_);
  *queue = std::move(queue_);
  completionHandler_ = nullptr;
  queue_.reset();
  productsRequest_.reset();
  keep = std::move(self_);  // released after the lock, at the caller's return
  return true;
}

void APMProductsRequest::productsRequestDidReceiveResponse(platform::SKProductsRequest&,
                                                           const platform::SKProductsResponse& response) {
  // Holds the object for the rest of the method, since takeCompletion drops self_.
  auto self = shared_from_this();
  APMProductsCompletion completion;
  std::shared_ptr<platform::DispatchQueue> queue;
  if (!takeCompletion(&completion, &queue)) return;
  APMProductsByIdentifier products;
  // Entries that are null or have an empty identifier are dropped; for a repeated identifier the
  // last one wins.
  for (const auto& product : response.products) {
    if (product && !product->productIdentifier.empty()) products[product->productIdentifier] = product;
  }
  std::set<std::string> invalid(response.invalidProductIdentifiers.begin(), response.invalidProductIdentifiers.end());
  // Captured by value, so the answer outlives this callback and the response.
  queue->async([completion, products, invalid] { completion(products, invalid, std::nullopt); });
}

void APMProductsRequest::requestDidFailWithError(platform::SKProductsRequest&, const platform::Error& error) {
  auto self = shared_from_this();
  APMProductsCompletion completion;
  std::shared_ptr<platform::DispatchQueue> queue;
  if (!takeCompletion(&completion, &queue)) return;
  queue->async([completion, error] { completion(std::nullopt, std::nullopt, error); });
}

std::shared_ptr<APMInAppPurchaseProductCache> APMInAppPurchaseProductCache::sharedInstance() {
  // Heap-allocated and never freed, so the instance survives static destruction at exit.
  static auto* cache = new std::shared_ptr<APMInAppPurchaseProductCache>(new APMInAppPurchaseProductCache());
  return *cache;
}

APMInAppPurchaseProductCache::APMInAppPurchaseProductCache()
    : lockQueue_(platform::DispatchQueue::serial(kAPMProductCacheQueueLabel)) {}

std::shared_ptr<const platform::SKProduct> APMInAppPurchaseProductCache::cachedProductForProductIdentifier(
    const std::string& productIdentifier) {
  std::shared_ptr<const platform::SKProduct> product;
  // Blocks the caller until the lock queue has run the lookup.
  lockQueue_->sync([&] {
    const auto it = validProducts_.find(productIdentifier);
    if (it != validProducts_.end()) product = it->second;
  });
  return product;
}

void APMInAppPurchaseProductCache::requestProductsWithProductIdentifiers(
    const std::set<std::string>& productIdentifiers, std::shared_ptr<platform::DispatchQueue> queue,
    APMProductsCompletion completion) {
  if (!queue || !completion) return;
  // Captured so the cache stays alive until the answer is merged.
  auto self = sharedInstance();
  // Answering on lockQueue_ makes the merge below run on that serial queue, the same one the
  // readers use.
  APMProductsRequest::requestProductsWithProductIdentifiers(
      productIdentifiers, lockQueue_,
      [self, queue, completion](const std::optional<APMProductsByIdentifier>& products,
                                const std::optional<std::set<std::string>>& invalid,
                                const std::optional<platform::Error>& error) {
        // On an error both are empty and the merge changes nothing.
        self->mergeOnLockQueue(products.value_or(APMProductsByIdentifier{}), invalid.value_or(std::set<std::string>{}));
        // The caller receives the optionals exactly as the store request delivered them.
        queue->async([completion, products, invalid, error] { completion(products, invalid, error); });
      });
}

void APMInAppPurchaseProductCache::mergeOnLockQueue(const APMProductsByIdentifier& products,
                                                    const std::set<std::string>& invalid) {
  // Order matters: an answer's valid products leave the invalid set after it is extended. An
  // identifier in both lists of one answer therefore ends up in neither collection.
  for (const auto& [identifier, product] : products) validProducts_[identifier] = product;
  for (const auto& identifier : invalid) validProducts_.erase(identifier);
  invalidProductIdentifiers_.insert(invalid.begin(), invalid.end());
  for (const auto& entry : products) invalidProductIdentifiers_.erase(entry.first);
  // Example: 60 valid plus 45 invalid after merging gives 105, above 100, so both collections are
  // reset to just this answer.
  if (validProducts_.size() + invalidProductIdentifiers_.size() > kAPMProductCacheLimit) {
    validProducts_ = products;
    invalidProductIdentifiers_ = invalid;
  }
}

size_t APMInAppPurchaseProductCache::validProductCount() {
  size_t count = 0;
  // Read on the lock queue because the merge writes there.
  lockQueue_->sync([&] { count = validProducts_.size(); });
  return count;
}

size_t APMInAppPurchaseProductCache::invalidIdentifierCount() {
  size_t count = 0;
  lockQueue_->sync([&] { count = invalidProductIdentifiers_.size(); });
  return count;
}
