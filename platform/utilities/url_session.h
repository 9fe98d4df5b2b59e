// URLSession: the platform's shared URL session, as code outside the utilities library uses it
// for one-off HTTP requests (NSURLSession sharedSession with data tasks).
//
// Contract:
//   - sharedSession() is one session per process. dataTask() starts the request at once over the
//     utilities library's transport (its thread, its host map, TLS verification on https) and
//     answers whether it started; a request that cannot start (an empty or unparseable URL, a
//     scheme other than http/https, a header that cannot be sent) completes with an error in
//     "NSURLErrorDomain" code -1000 instead.
//   - Every completion runs exactly once, asynchronously, on the session's own serial queue
//     (delegateQueue(), "com.apple.NSURLSession-delegate"), never on the caller's queue: the
//     response (status, header fields) and the body as received, or no response and an error.
//     Any HTTP status is a response, not an error.
//   - Each request carries its own time-out (seconds; a value that is not a positive finite
//     number means 60 s), bounding connection and transfer.
// Thread-safe.
#ifndef PLATFORM_UTILITIES_URL_SESSION_H_
#define PLATFORM_UTILITIES_URL_SESSION_H_

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/foundation/dispatch.h"
#include "platform/foundation/error.h"
#include "platform/foundation/object.h"
#include "platform/utilities/QPLNetwork.h"

namespace platform {

inline constexpr const char* kURLSessionDelegateQueueLabel = "com.apple.NSURLSession-delegate";

struct URLRequest {
  std::string url;
  std::string httpMethod = "GET";
  QPLNetworkHeaders headers;
  Data body;
  double timeoutInterval = 60;
};

// The response of a finished request: the transport's response record.
using HTTPURLResponse = QPLHTTPResponse;

class URLSession {
 public:
  using Completion =
      std::function<void(std::optional<HTTPURLResponse> response, Data body, std::optional<Error> error)>;

  static std::shared_ptr<URLSession> sharedSession();

  // Starts the request; `completion` (an empty one is allowed) runs once on delegateQueue().
  bool dataTask(const URLRequest& request, Completion completion);
  const std::shared_ptr<DispatchQueue>& delegateQueue() const { return queue_; }

 private:
  URLSession();

  std::shared_ptr<DispatchQueue> queue_;
  // Guards the client's time-out between setting it and starting the request that uses it.
  std::mutex mutex_;
  std::shared_ptr<QPLNetwork> network_;
};

}  // namespace platform

#endif  // PLATFORM_UTILITIES_URL_SESSION_H_
