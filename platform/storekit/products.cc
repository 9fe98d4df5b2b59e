/*
 * Serves product requests from one process-wide Catalog of products keyed by identifier, with an
 * optional failure and a request counter, all behind a mutex. SKProductsRequest::start asks the
 * catalogue synchronously through SKStoreCatalog::answer, then posts the result to the main queue.
 * There it is handed to the delegate unless the request was cancelled or the delegate has gone.
 */
#include "platform/storekit/products.h"

#include <map>

#include "platform/foundation/dispatch.h"

namespace platform {

namespace {

struct Catalog {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<const SKProduct>> products;
  std::optional<Error> failure;
  int64_t requests = 0;
};

Catalog& catalog() {
  static auto* c = new Catalog();
  return *c;
}

}  // namespace

void SKStoreCatalog::setProduct(SKProduct product) {
  Catalog& c = catalog();
  std::lock_guard<std::mutex> lock(c.mutex);
  // The identifier is copied before product is moved into the shared SKProduct; a later product
  // with the same identifier replaces this one.
  std::string identifier = product.productIdentifier;
  c.products[identifier] = std::make_shared<const SKProduct>(std::move(product));
}

void SKStoreCatalog::removeProduct(const std::string& productIdentifier) {
  Catalog& c = catalog();
  std::lock_guard<std::mutex> lock(c.mutex);
  c.products.erase(productIdentifier);
}

void SKStoreCatalog::setFailure(std::optional<Error> error) {
  Catalog& c = catalog();
  std::lock_guard<std::mutex> lock(c.mutex);
  c.failure = std::move(error);
}

int64_t SKStoreCatalog::requestCount() {
  Catalog& c = catalog();
  std::lock_guard<std::mutex> lock(c.mutex);
  return c.requests;
}

void SKStoreCatalog::resetForTesting() {
  Catalog& c = catalog();
  std::lock_guard<std::mutex> lock(c.mutex);
  c.products.clear();
  c.failure.reset();
  c.requests = 0;
}

bool SKStoreCatalog::answer(const std::set<std::string>& productIdentifiers, SKProductsResponse* response,
                            Error* error) {
  Catalog& c = catalog();
  std::lock_guard<std::mutex> lock(c.mutex);
  // The count goes up before the failure check, so failed requests are counted too.
  ++c.requests;
  if (c.failure) {
    if (error) *error = *c.failure;
    return false;
  }
  // The set is walked in sorted order, so products and invalid identifiers come out sorted. For
  // example, {"coins", "nope"} with only coins sold gives products [coins] and invalid ["nope"].
  for (const auto& identifier : productIdentifiers) {
    const auto it = c.products.find(identifier);
    if (it != c.products.end()) {
      response->products.push_back(it->second);
    } else {
      response->invalidProductIdentifiers.push_back(identifier);
    }
  }
  return true;
}

std::shared_ptr<SKProductsRequest> SKProductsRequest::make(const std::set<std::string>& productIdentifiers) {
  if (productIdentifiers.empty()) return nullptr;
  return std::shared_ptr<SKProductsRequest>(new SKProductsRequest(productIdentifiers));
}

void SKProductsRequest::setDelegate(const std::shared_ptr<SKProductsRequestDelegate>& delegate) {
  std::lock_guard<std::mutex> lock(mutex_);
  delegate_ = delegate;
}

void SKProductsRequest::start() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // started_ is checked and set under the lock, so repeated or concurrent start() calls ask the
    // catalogue only once.
    if (started_ || cancelled_) return;
    started_ = true;
  }
  // The answer is taken now (the store's state when asked) and delivered later.
  auto response = std::make_shared<SKProductsResponse>();
  auto error = std::make_shared<Error>();
  const bool answered = SKStoreCatalog::answer(productIdentifiers_, response.get(), error.get());
  auto self = shared_from_this();  // alive until it has answered
  DispatchQueue::main()->async([self, response, error, answered] {
    std::shared_ptr<SKProductsRequestDelegate> delegate;
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      // Checked when the task runs, not at start, so a cancel() at any time before then suppresses
      // the answer, even though the catalogue has already counted the request.
      if (self->cancelled_) return;
      delegate = self->delegate_.lock();
    }
    if (!delegate) return;
    if (answered) {
      delegate->productsRequestDidReceiveResponse(*self, *response);
    } else {
      delegate->requestDidFailWithError(*self, *error);
    }
  });
}

void SKProductsRequest::cancel() {
  std::lock_guard<std::mutex> lock(mutex_);
  cancelled_ = true;
}

}  // namespace platform
