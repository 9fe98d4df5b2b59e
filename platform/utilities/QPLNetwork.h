// QPLNetwork: the HTTP client of the utilities library, with a reachability state.
//
// Contract:
//   - Requests run on a process-wide transport thread (libcurl), never on the caller's thread.
//     postURL/getURL answer at once with a session identifier. A non-empty identifier means the
//     request started: its handler then runs exactly once, asynchronously, on the queue given
//     with the request (the global concurrent queue when that queue is null). An empty identifier
//     means nothing was started (an empty or unparseable URL, a scheme other than http/https, a
//     header field that cannot be sent): the handler is never called.
//   - The handler receives the HTTP response (status, header fields, URL) and the body as
//     received, or no response, an empty body and an error in "NSURLErrorDomain" (-1001 timed out,
//     -1004 could not connect, -1003 host not found, -1005 connection lost, -1200/-1202 TLS
//     failures, -1 otherwise). Response bodies are never decoded: a gzip-encoded body reaches the
//     handler gzip-encoded. Any HTTP status is a response, not an error.
//   - A request is sent at most once: every request has a connection of its own (no connection
//     is reused), so the transport never sends it again after a connection drops; a drop ends the
//     request with an error (-1005 when the server closed it mid-answer) and only the caller
//     decides whether to send it again.
//   - hasUploadInProgress() is true from the call that starts a request until its handler is
//     posted: inside the handler it is already false for that request, so a handler may start
//     the next upload at once. A request outlives the QPLNetwork that started it: releasing the
//     client neither cancels the request nor skips its handler.
//   - setTimeoutInterval(s) bounds both the connection and the whole transfer of the requests
//     started after it (default 60 s).
//   - Host map: `$QPL_NETWORK_HOST_MAP` ("https://host=http://127.0.0.1:port,..." comma separated)
//     is read from platform::ProcessInfo's environment at every request; a URL that starts with a
//     mapped origin (followed by the end, '/', '?' or '#') has that origin replaced, so tests and
//     local runs reach a local server; a mapped request never goes through a proxy. The handler
//     still sees the URL it asked for (a redirect, which is followed, reports the final URL).
//     Malformed entries are skipped with a warning. TLS verification stays on for https URLs.
//   - Reachability is a process-wide state, connected by default, that tests set with
//     setReachabilityForTesting(). On a change every client's reachability delegate (held weakly,
//     read when the notification is delivered) gets reachabilityDidChange() on the main queue, as
//     the platform's reachability callbacks arrive on the main run loop.
//   - Log lines go to the logger delegate (held weakly), from whichever thread produced them:
//     refused requests at level 3, failed transfers at level 4, and, in debug mode only, every
//     started request and received response at level 7.
#ifndef PLATFORM_UTILITIES_QPLNETWORK_H_
#define PLATFORM_UTILITIES_QPLNETWORK_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/dispatch.h"
#include "platform/foundation/error.h"
#include "platform/foundation/object.h"

// HTTP status codes the callers compare with.
inline constexpr int kQPLNetworkHTTPStatusOK = 200;
inline constexpr int kQPLNetworkHTTPStatusNoContent = 204;
inline constexpr int kQPLNetworkHTTPStatusCodeNotModified = 304;
inline constexpr int kQPLNetworkHTTPStatusCodeNotFound = 404;
inline constexpr int kQPLNetworkHTTPStatusCodeCannotAcceptTraffic = 429;
inline constexpr int kQPLNetworkHTTPStatusCodeUnavailable = 503;

// Domain and codes of transport errors (the platform's URL-loading error codes).
inline constexpr const char* kQPLNetworkURLErrorDomain = "NSURLErrorDomain";
// User-info key holding the URL of the failed request.
inline constexpr const char* kQPLNetworkErrorFailingURLStringKey = "NSErrorFailingURLStringKey";
// User-info key holding the transport's own description of the failure.
inline constexpr const char* kQPLNetworkErrorDebugDescriptionKey = "NSDebugDescription";
inline constexpr int64_t kQPLNetworkURLErrorUnknown = -1;
inline constexpr int64_t kQPLNetworkURLErrorBadURL = -1000;
inline constexpr int64_t kQPLNetworkURLErrorTimedOut = -1001;
inline constexpr int64_t kQPLNetworkURLErrorUnsupportedURL = -1002;
inline constexpr int64_t kQPLNetworkURLErrorCannotFindHost = -1003;
inline constexpr int64_t kQPLNetworkURLErrorCannotConnectToHost = -1004;
inline constexpr int64_t kQPLNetworkURLErrorNetworkConnectionLost = -1005;
inline constexpr int64_t kQPLNetworkURLErrorHTTPTooManyRedirects = -1007;
inline constexpr int64_t kQPLNetworkURLErrorBadServerResponse = -1011;
inline constexpr int64_t kQPLNetworkURLErrorSecureConnectionFailed = -1200;
inline constexpr int64_t kQPLNetworkURLErrorServerCertificateUntrusted = -1202;

// Codes of the network's log lines.
inline constexpr int kQPLNetworkMessageCodeInvalidURL = 930001;
inline constexpr int kQPLNetworkMessageCodeInvalidHeader = 930002;
inline constexpr int kQPLNetworkMessageCodeSessionFailed = 930003;
inline constexpr int kQPLNetworkMessageCodeRequestStarted = 930004;
inline constexpr int kQPLNetworkMessageCodeResponseReceived = 930005;
inline constexpr int kQPLNetworkMessageCodeRequestFailed = 930006;
inline constexpr int kQPLNetworkMessageCodeInvalidHostMap = 930007;

// The environment variable of the host map.
inline constexpr const char* kQPLNetworkHostMapVariable = "QPL_NETWORK_HOST_MAP";

// Request header fields, name to value.
using QPLNetworkHeaders = std::map<std::string, std::string>;

// The HTTP response of a finished request.
struct QPLHTTPResponse {
  int statusCode = 0;
  // Header fields as received (names keep the server's case; a repeated field is joined with
  // ", "). Use valueForHeader() for the case-insensitive lookup HTTP requires.
  std::map<std::string, std::string> headers;
  // The URL that was asked for (the redirected URL when the server redirected).
  std::string url;

  std::optional<std::string> valueForHeader(std::string_view name) const;
  // The "Content-Length" field as a number; -1 when absent or not a number.
  int64_t expectedContentLength() const;
};

using QPLNetworkCompletionHandler = std::function<void(
    std::optional<QPLHTTPResponse> response, platform::Data body, std::optional<platform::Error> error)>;

// Receives the network's log lines. `level` is the utilities logger's level (3 error, 4 warning,
// 5 notice, 6 info, 7 debug); `contexts` holds no, one or several values.
class QPLNetworkLoggerDelegate {
 public:
  virtual ~QPLNetworkLoggerDelegate() = default;
  virtual void QPLNetwork_logWithLevel(int level, int messageCode, const std::string& message,
                                       const std::vector<platform::Object>& contexts) = 0;
};

// Told when connectivity changes (on the main queue).
class QPLNetworkReachabilityDelegate {
 public:
  virtual ~QPLNetworkReachabilityDelegate() = default;
  virtual void reachabilityDidChange() = 0;
};

class QPLNetwork {
 public:
  // A client watching `reachabilityHost`; null when the transport cannot be set up.
  static std::shared_ptr<QPLNetwork> create(const std::string& reachabilityHost);
  ~QPLNetwork();
  QPLNetwork(const QPLNetwork&) = delete;
  QPLNetwork& operator=(const QPLNetwork&) = delete;

  const std::string& reachabilityHost() const { return reachabilityHost_; }

  void setLoggerDelegate(const std::shared_ptr<QPLNetworkLoggerDelegate>& delegate);
  void setIsDebugModeEnabled(bool enabled);
  bool isDebugModeEnabled() const;
  // Null clears the delegate.
  void setReachabilityDelegate(const std::shared_ptr<QPLNetworkReachabilityDelegate>& delegate);

  bool isNetworkConnected() const;
  bool hasUploadInProgress() const;

  // Seconds; a value that is not a positive finite number restores the default of 60 s.
  void setTimeoutInterval(double seconds);
  double timeoutInterval() const;

  std::string postURL(const std::string& url, const QPLNetworkHeaders& headers, const platform::Data& payload,
                      const std::shared_ptr<platform::DispatchQueue>& queue, bool usingBackgroundSession,
                      QPLNetworkCompletionHandler handler);
  std::string postURL(const std::string& url, const platform::Data& payload,
                      const std::shared_ptr<platform::DispatchQueue>& queue, bool usingBackgroundSession,
                      QPLNetworkCompletionHandler handler);
  std::string getURL(const std::string& url, const QPLNetworkHeaders& headers,
                     const std::shared_ptr<platform::DispatchQueue>& queue, bool usingBackgroundSession,
                     QPLNetworkCompletionHandler handler);

  // Takes the app's background URL-session events: calls `completion` once, asynchronously, on
  // the main queue (an empty completion is ignored).
  static void handleEventsForBackgroundURLSessionID(const std::string& sessionID, std::function<void()> completion);

  // Sets the process-wide reachability; a change notifies the reachability delegates.
  static void setReachabilityForTesting(bool connected);

  struct State;

 private:
  QPLNetwork(std::string reachabilityHost, std::shared_ptr<State> state);
  std::string startRequest(const char* method, const std::string& url, const QPLNetworkHeaders& headers,
                           const platform::Data* payload, const std::shared_ptr<platform::DispatchQueue>& queue,
                           bool usingBackgroundSession, QPLNetworkCompletionHandler handler);

  std::string reachabilityHost_;
  std::shared_ptr<State> state_;
};

#endif  // PLATFORM_UTILITIES_QPLNETWORK_H_
