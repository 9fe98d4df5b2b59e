/*
 * Implements the shared session. Each data task sets the transport's single time-out and starts a
 * GET or a POST under one lock. The transport's answer reaches the caller's completion on the
 * session's serial queue. When nothing starts, a bad-URL error is posted to that same queue
 * instead.
 */
#include "platform/utilities/url_session.h"

#include <cmath>

namespace platform {

std::shared_ptr<URLSession> URLSession::sharedSession() {
  // The heap-held pointer is never deleted, so the session lives until the process ends.
  static auto* session = new std::shared_ptr<URLSession>(new URLSession());
  return *session;
}

URLSession::URLSession()
    : queue_(DispatchQueue::serial(kURLSessionDelegateQueueLabel)), network_(QPLNetwork::create("")) {}

bool URLSession::dataTask(const URLRequest& request, Completion completion) {
  auto once = std::make_shared<Completion>(std::move(completion));
  auto handler = [once](std::optional<QPLHTTPResponse> response, Data body, std::optional<Error> error) {
    // Checking the completion lets a caller pass an empty one.
    if (*once) (*once)(std::move(response), std::move(body), std::move(error));
  };
  std::string started;
  if (network_) {
    // The client holds one time-out, so setting it and starting the request share a lock;
    // otherwise two concurrent tasks could start with each other's value.
    std::lock_guard<std::mutex> lock(mutex_);
    const double timeout =
        std::isfinite(request.timeoutInterval) && request.timeoutInterval > 0 ? request.timeoutInterval : 60;
    network_->setTimeoutInterval(timeout);
    if (request.httpMethod == "POST") {
      started = network_->postURL(request.url, request.headers, request.body, queue_, false, handler);
    } else {
      started = network_->getURL(request.url, request.headers, queue_, false, handler);
    }
  }
  // An empty result from the transport, or no transport at all, counts as not started.
  if (!started.empty()) return true;
  Error error(kQPLNetworkURLErrorDomain, kQPLNetworkURLErrorBadURL,
              {{kQPLNetworkErrorFailingURLStringKey, Object(request.url)}});
  // Posting the error instead of calling the handler here keeps the completion off the caller's
  // stack and on the delegate queue.
  queue_->async([handler, error] { handler(std::nullopt, {}, error); });
  return false;
}

}  // namespace platform
