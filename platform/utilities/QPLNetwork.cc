/*
 * Sends HTTP GET and POST requests for QPLNetwork clients through libcurl and reports each request
 * it starts to its completion handler on a dispatch queue. startRequest checks the URL, applies
 * the host map from the environment, and configures an easy handle in a heap-allocated Request. It
 * then hands that Request to the one Transport thread, which drives a multi handle. finish turns
 * each ended transfer into a response or URL error, logs through the client's State, lowers its
 * in-flight count and dispatches the handler. Requests share State with their client, so they may
 * finish after it is released.
 */
#include "platform/utilities/QPLNetwork.h"

#include <curl/curl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "platform/foundation/clock.h"
#include "platform/foundation/process_info.h"
#include "platform/utilities/QPLLogger.h"

namespace {

using platform::Data;
using platform::Dictionary;
using platform::DispatchQueue;
using platform::Error;
using platform::Object;

// Also replaces any non-finite or non-positive value given to setTimeoutInterval.
constexpr double kDefaultTimeoutSeconds = 60;

char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}

// Strips spaces, tabs, CR and LF at both ends; header lines from libcurl end in CRLF, and host map
// entries may be padded.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// ---- URLs and the host map ----

// Whether libcurl parses `url` as an absolute http or https URL with a host.
bool isSendableURL(const std::string& url) {
  // A NUL inside the string would cut c_str() short, so libcurl would parse a different URL than
  // the one checked and sent.
  if (url.empty() || url.find('\0') != std::string::npos) return false;
  CURLU* handle = curl_url();
  if (!handle) return false;
  bool ok = curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
  if (ok) {
    char* scheme = nullptr;
    ok = curl_url_get(handle, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme &&
         (equalsIgnoringCase(scheme, "http") || equalsIgnoringCase(scheme, "https"));
    curl_free(scheme);
  }
  if (ok) {
    char* host = nullptr;
    ok = curl_url_get(handle, CURLUPART_HOST, &host, 0) == CURLUE_OK && host && host[0] != '\0';
    curl_free(host);
  }
  curl_url_cleanup(handle);
  return ok;
}

// The outcome of applyHostMap: the URL to send, whether an entry rewrote it, and the entries that
// could not be parsed, so the caller can log them.
struct MappedURL {
  std::string url;
  bool mapped = false;
  std::vector<std::string> invalidEntries;
};

// Replaces the first mapped origin that `url` starts with. An origin matches only as a whole:
// "https://a.example" maps "https://a.example/x" but not "https://a.example.org/x" nor
// "https://a.example:8443/x" (another origin).
MappedURL applyHostMap(const std::string& url, const std::optional<std::string>& mapText) {
  MappedURL result;
  result.url = url;
  if (!mapText) return result;
  std::string_view rest(*mapText);
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view entry = trim(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (entry.empty()) continue;
    size_t eq = entry.find('=');
    // An entry without '=' or with an empty side is reported as invalid.
    std::string_view from = eq == std::string_view::npos ? std::string_view() : trim(entry.substr(0, eq));
    std::string_view to = eq == std::string_view::npos ? std::string_view() : trim(entry.substr(eq + 1));
    if (from.empty() || to.empty()) {
      result.invalidEntries.emplace_back(entry);
      continue;
    }
    // Once an entry has matched, later entries are still parsed so invalid ones get reported, but
    // none of them is applied.
    if (result.mapped || url.size() < from.size() || !equalsIgnoringCase(std::string_view(url).substr(0, from.size()), from)) {
      continue;
    }
    // The origin must end at a path, query or fragment. When from ends in '/' the boundary is
    // already part of it, and a URL equal to from maps to to alone.
    if (from.back() != '/' && url.size() > from.size()) {
      char next = url[from.size()];
      if (next != '/' && next != '?' && next != '#') continue;
    }
    std::string tail = url.substr(from.size());
    if (to.back() == '/' && !tail.empty() && tail.front() == '/') tail.erase(0, 1);
    result.url = std::string(to) + tail;
    result.mapped = true;
  }
  return result;
}

// ---- errors ----

struct URLErrorKind {
  int64_t code;
  const char* description;
};

// Maps libcurl's result to the URL error code and description. Any result not listed, such as
// CURLE_FAILED_INIT from a refused multi add, becomes the unknown error.
URLErrorKind urlErrorFor(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return {kQPLNetworkURLErrorTimedOut, "The request timed out."};
    case CURLE_COULDNT_CONNECT:
      return {kQPLNetworkURLErrorCannotConnectToHost, "Could not connect to the server."};
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return {kQPLNetworkURLErrorCannotFindHost, "A server with the specified hostname could not be found."};
    case CURLE_UNSUPPORTED_PROTOCOL:
      return {kQPLNetworkURLErrorUnsupportedURL, "unsupported URL"};
    case CURLE_URL_MALFORMAT:
      return {kQPLNetworkURLErrorBadURL, "bad URL"};
    case CURLE_TOO_MANY_REDIRECTS:
      return {kQPLNetworkURLErrorHTTPTooManyRedirects, "too many HTTP redirects"};
    case CURLE_PEER_FAILED_VERIFICATION:
      return {kQPLNetworkURLErrorServerCertificateUntrusted, "The certificate for this server is invalid."};
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
      return {kQPLNetworkURLErrorSecureConnectionFailed,
              "An SSL error has occurred and a secure connection to the server cannot be made."};
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return {kQPLNetworkURLErrorNetworkConnectionLost, "The network connection was lost."};
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
      return {kQPLNetworkURLErrorBadServerResponse, "The server returned a bad response."};
    default:
      return {kQPLNetworkURLErrorUnknown, "An unknown error occurred."};
  }
}

// The failing URL is always present; the debug description appears only when detail is non-empty.
Error makeURLError(int64_t code, const std::string& description, const std::string& failingURL,
                   const std::string& detail) {
  Dictionary userInfo;
  userInfo[platform::kLocalizedDescriptionKey] = Object(description);
  userInfo[kQPLNetworkErrorFailingURLStringKey] = Object(failingURL);
  if (!detail.empty()) userInfo[kQPLNetworkErrorDebugDescriptionKey] = Object(detail);
  return Error(kQPLNetworkURLErrorDomain, code, std::move(userInfo));
}

// A header field libcurl can send as given: a token name and a value without line breaks.
bool isSendableHeader(const std::string& name, const std::string& value) {
  // Name bytes must be visible ASCII other than ':' and ';'. A colon would end the name early, and
  // a semicolon is libcurl's empty-value form used below. Values may hold anything except CR, LF
  // and NUL, which would split the header line or cut the C string.
  if (name.empty()) return false;
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f || c == ':' || c == ';') return false;
  }
  for (char c : value) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

}  // namespace

// ---- per-client state, shared with the client's requests in flight ----

struct QPLNetwork::State {
  // mu guards logger, reachabilityDelegate, debugMode and timeoutSeconds; the in-flight count is
  // atomic and read without it. Both delegates are weak, so a released delegate simply stops
  // receiving calls.
  mutable std::mutex mu;
  std::weak_ptr<QPLNetworkLoggerDelegate> logger;
  std::weak_ptr<QPLNetworkReachabilityDelegate> reachabilityDelegate;
  bool debugMode = false;
  double timeoutSeconds = kDefaultTimeoutSeconds;
  std::atomic<int64_t> requestsInFlight{0};

  bool debug() const {
    std::lock_guard<std::mutex> lock(mu);
    return debugMode;
  }

  // Takes a strong reference to the delegate under the lock and calls it after unlocking, so the
  // delegate may call back into the client without deadlocking on mu.
  void log(int level, int code, const std::string& message, std::vector<Object> contexts) const {
    std::shared_ptr<QPLNetworkLoggerDelegate> delegate;
    {
      std::lock_guard<std::mutex> lock(mu);
      delegate = logger.lock();
    }
    if (delegate) delegate->QPLNetwork_logWithLevel(level, code, message, contexts);
  }
};

namespace {

using State = QPLNetwork::State;

// ---- reachability ----

struct Reachability {
  std::mutex mu;
  // Starts connected; the flag lives in this file's anonymous namespace, and only
  // setReachabilityForTesting changes it.
  bool connected = true;
  std::vector<std::weak_ptr<State>> clients;
};

Reachability& reachability() {
  static auto* r = new Reachability();  // lives for the whole process
  return *r;
}

void registerClient(const std::shared_ptr<State>& state) {
  auto& r = reachability();
  std::lock_guard<std::mutex> lock(r.mu);
  // Expired clients are pruned on every registration, so the list does not grow with released
  // clients.
  std::erase_if(r.clients, [](const std::weak_ptr<State>& w) { return w.expired(); });
  r.clients.push_back(state);
}

// ---- transport ----

struct Request {
  // Owns everything libcurl reads or writes during a transfer. It is allocated once and only its
  // unique_ptr moves, so the pointers handed to libcurl (to itself, errorBuffer, the payload bytes
  // and headerList) stay valid until finish destroys it.
  CURL* easy = nullptr;
  curl_slist* headerList = nullptr;
  Data payload;
  std::shared_ptr<State> owner;
  std::shared_ptr<DispatchQueue> queue;
  QPLNetworkCompletionHandler handler;
  std::string sessionID;
  std::string originalURL;
  std::map<std::string, std::string> responseHeaders;
  std::string lastHeaderName;
  Data body;
  char errorBuffer[CURL_ERROR_SIZE] = {};

  ~Request() {
    if (easy) curl_easy_cleanup(easy);
    curl_slist_free_all(headerList);
  }

  // libcurl calls this once per received header line, including the status line and the final
  // blank line.
  void addResponseHeader(std::string_view line) {
    if (line.substr(0, 5) == "HTTP/") {
      // A new header block (after a redirect or an interim 1xx answer) replaces the previous one.
      responseHeaders.clear();
      lastHeaderName.clear();
      return;
    }
    if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
      // Obsolete line folding: continues the previous field.
      auto it = responseHeaders.find(lastHeaderName);
      std::string_view more = trim(line);
      if (it != responseHeaders.end() && !more.empty()) {
        it->second += ' ';
        it->second += more;
      }
      return;
    }
    line = trim(line);
    size_t colon = line.find(':');
    // Blank lines, lines without a colon and lines starting with one are ignored.
    if (line.empty() || colon == std::string_view::npos || colon == 0) return;
    std::string_view name = trim(line.substr(0, colon));
    std::string_view value = trim(line.substr(colon + 1));
    // Names are stored as first seen but matched without case, so Set-Cookie: a then set-cookie: b
    // gives one field Set-Cookie with value "a, b".
    for (auto& [existing, existingValue] : responseHeaders) {
      if (equalsIgnoringCase(existing, name)) {
        existingValue += ", ";
        existingValue += value;
        lastHeaderName = existing;
        return;
      }
    }
    lastHeaderName = std::string(name);
    responseHeaders.emplace(lastHeaderName, std::string(value));
  }
};

// Returning the full count tells libcurl every byte was taken; any other count would abort the
// transfer.
size_t writeBody(char* data, size_t size, size_t count, void* user) {
  auto* request = static_cast<Request*>(user);
  size_t n = size * count;
  request->body.insert(request->body.end(), reinterpret_cast<uint8_t*>(data), reinterpret_cast<uint8_t*>(data) + n);
  return n;
}

size_t writeHeader(char* data, size_t size, size_t count, void* user) {
  auto* request = static_cast<Request*>(user);
  size_t n = size * count;
  request->addResponseHeader(std::string_view(data, n));
  return n;
}

// One thread for every client of the process, driving a libcurl multi handle. Requests outlive
// the client that started them, so the transport lives as long as the process.
class Transport {
 public:
  // Built once, thread-safely, on first use. If libcurl's global init or the multi handle fails,
  // it stays null for the process, so create returns nullptr and startRequest refuses. The thread
  // is detached and never joined.
  static Transport* shared() {
    static Transport* transport = [] {
      auto* t = new Transport();
      if (!t->multi_) {
        delete t;
        return static_cast<Transport*>(nullptr);
      }
      t->thread_ = std::thread([t] { t->run(); });
      t->thread_.detach();
      return t;
    }();
    return transport;
  }

  void start(std::unique_ptr<Request> request) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      pending_.push_back(std::move(request));
    }
    // Wakes the thread from curl_multi_poll so the new request starts at once rather than after
    // the poll's one-second timeout.
    curl_multi_wakeup(multi_);
  }

 private:
  Transport() {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return;
    multi_ = curl_multi_init();
  }

  void run() {
    // A write to a connection the peer closed must not kill the process.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    // Blocks SIGPIPE only for this thread, which performs every transfer.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    // Owns the requests libcurl is running, keyed by their easy handle; only this thread touches
    // it.
    std::unordered_map<CURL*, std::unique_ptr<Request>> active;
    for (;;) {
      std::vector<std::unique_ptr<Request>> incoming;
      {
        std::lock_guard<std::mutex> lock(mu_);
        // Swapping keeps mu_ held only briefly while start may be adding more.
        incoming.swap(pending_);
      }
      for (auto& request : incoming) {
        CURL* easy = request->easy;
        // A request the multi handle refuses is finished at once as failed, which also lowers its
        // client's count.
        if (curl_multi_add_handle(multi_, easy) != CURLM_OK) {
          finish(std::move(request), CURLE_FAILED_INIT);
          continue;
        }
        active.emplace(easy, std::move(request));
      }
      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        CURL* easy = message->easy_handle;
        CURLcode result = message->data.result;
        // The handle leaves the multi handle before the Request, whose destructor cleans up the
        // easy handle, is destroyed.
        curl_multi_remove_handle(multi_, easy);
        auto it = active.find(easy);
        if (it == active.end()) continue;
        std::unique_ptr<Request> request = std::move(it->second);
        active.erase(it);
        finish(std::move(request), result);
      }
      // Waits up to 1000 ms for socket activity or a wakeup from start before the next round.
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
  }

  static void finish(std::unique_ptr<Request> request, CURLcode result) {
    std::optional<QPLHTTPResponse> response;
    std::optional<Error> error;
    Data body;
    long status = 0;
    if (result == CURLE_OK) curl_easy_getinfo(request->easy, CURLINFO_RESPONSE_CODE, &status);
    // Any HTTP status, 4xx and 5xx included, gives a response with its body. Only a transfer error
    // or a missing status gives an error, so exactly one of response and error is set.
    if (result == CURLE_OK && status > 0) {
      QPLHTTPResponse r;
      r.statusCode = static_cast<int>(status);
      r.headers = std::move(request->responseHeaders);
      long redirects = 0;
      char* effective = nullptr;
      curl_easy_getinfo(request->easy, CURLINFO_REDIRECT_COUNT, &redirects);
      curl_easy_getinfo(request->easy, CURLINFO_EFFECTIVE_URL, &effective);
      r.url = (redirects > 0 && effective) ? std::string(effective) : request->originalURL;
      response = std::move(r);
      body = std::move(request->body);
    } else {
      // A finished transfer without a status code is reported as a bad server response.
      if (result == CURLE_OK) result = CURLE_WEIRD_SERVER_REPLY;
      URLErrorKind kind = urlErrorFor(result);
      // Prefers libcurl's specific message from the error buffer over the generic text for the
      // result code.
      std::string detail = request->errorBuffer[0] ? std::string(request->errorBuffer) : curl_easy_strerror(result);
      error = makeURLError(kind.code, kind.description, request->originalURL, detail);
    }

    const std::shared_ptr<State>& owner = request->owner;
    // Failures are always logged at warning level; successes are logged only in debug mode.
    if (error) {
      owner->log(kQPLLoggerLevelWarning, kQPLNetworkMessageCodeRequestFailed,
                 "Network request failed. Session ID, error", {Object(request->sessionID), error->toObject()});
    } else if (owner->debug()) {
      owner->log(kQPLLoggerLevelDebug, kQPLNetworkMessageCodeResponseReceived,
                 "Network response received. Session ID, status code, size",
                 {Object(request->sessionID), Object::integer(response->statusCode),
                  Object::unsignedInteger(body.size())});
    }

    // The request stops counting before its handler can run, so the handler may start the next.
    owner->requestsInFlight.fetch_sub(1);
    // Without a handler nothing is dispatched, though the count has already dropped.
    if (!request->handler) return;
    std::shared_ptr<DispatchQueue> queue = request->queue ? request->queue : DispatchQueue::global();
    // The captures are moved into the task, since the Request is destroyed when finish returns,
    // before the handler runs.
    queue->async([handler = std::move(request->handler), response = std::move(response), body = std::move(body),
                  error = std::move(error)]() mutable { handler(std::move(response), std::move(body), std::move(error)); });
  }

  CURLM* multi_ = nullptr;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Request>> pending_;
};

// IDs have the form prefix.pid.n, with n counting from 1 across every client of the process, so
// the third request of process 4242 ends in .4242.3.
std::string nextSessionID(bool background) {
  static std::atomic<uint64_t> counter{0};
  uint64_t n = counter.fetch_add(1) + 1;
  return std::string(background ? "vlx.qplnetwork.background-session." : "vlx.qplnetwork.session.") +
         std::to_string(static_cast<long long>(getpid())) + "." + std::to_string(static_cast<unsigned long long>(n));
}

}  // namespace

// ---- QPLHTTPResponse ----

std::optional<std::string> QPLHTTPResponse::valueForHeader(std::string_view name) const {
  // The lookup is case-insensitive and linear, and the first matching key wins; addResponseHeader
  // already merges duplicates.
  for (const auto& [key, value] : headers) {
    if (equalsIgnoringCase(key, name)) return value;
  }
  return std::nullopt;
}

int64_t QPLHTTPResponse::expectedContentLength() const {
  std::optional<std::string> text = valueForHeader("Content-Length");
  // Only plain decimal digits count; empty text, signs, spaces or more than 18 digits give -1.
  // Eighteen nines still fit in int64_t, so the loop cannot overflow. "1024" gives 1024, "12a"
  // gives -1.
  if (!text || text->empty() || text->size() > 18) return -1;
  int64_t value = 0;
  for (char c : *text) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return value;
}

// ---- QPLNetwork ----

std::shared_ptr<QPLNetwork> QPLNetwork::create(const std::string& reachabilityHost) {
  // Returns nullptr when the transport could not be set up. Otherwise it registers the state for
  // reachability notices before the client is built.
  if (!Transport::shared()) return nullptr;
  auto state = std::make_shared<State>();
  registerClient(state);
  return std::shared_ptr<QPLNetwork>(new QPLNetwork(reachabilityHost, std::move(state)));
}

QPLNetwork::QPLNetwork(std::string reachabilityHost, std::shared_ptr<State> state)
    : reachabilityHost_(std::move(reachabilityHost)), state_(std::move(state)) {}

QPLNetwork::~QPLNetwork() {
  // Requests in flight keep the state; a released client no longer watches reachability.
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->reachabilityDelegate.reset();
}

void QPLNetwork::setLoggerDelegate(const std::shared_ptr<QPLNetworkLoggerDelegate>& delegate) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->logger = delegate;
}

void QPLNetwork::setIsDebugModeEnabled(bool enabled) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->debugMode = enabled;
}

bool QPLNetwork::isDebugModeEnabled() const { return state_->debug(); }

void QPLNetwork::setReachabilityDelegate(const std::shared_ptr<QPLNetworkReachabilityDelegate>& delegate) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->reachabilityDelegate = delegate;
}

// The flag is process-wide, so every client gives the same answer.
bool QPLNetwork::isNetworkConnected() const {
  auto& r = reachability();
  std::lock_guard<std::mutex> lock(r.mu);
  return r.connected;
}

// Counts every request of this client between startRequest and finish, GET included.
bool QPLNetwork::hasUploadInProgress() const { return state_->requestsInFlight.load() > 0; }

void QPLNetwork::setTimeoutInterval(double seconds) {
  std::lock_guard<std::mutex> lock(state_->mu);
  // For example 0, -5, NaN or infinity all fall back to 60 seconds.
  state_->timeoutSeconds = (std::isfinite(seconds) && seconds > 0) ? seconds : kDefaultTimeoutSeconds;
}

double QPLNetwork::timeoutInterval() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->timeoutSeconds;
}

std::string QPLNetwork::postURL(const std::string& url, const QPLNetworkHeaders& headers, const Data& payload,
                                const std::shared_ptr<DispatchQueue>& queue, bool usingBackgroundSession,
                                QPLNetworkCompletionHandler handler) {
  return startRequest("POST", url, headers, &payload, queue, usingBackgroundSession, std::move(handler));
}

std::string QPLNetwork::postURL(const std::string& url, const Data& payload, const std::shared_ptr<DispatchQueue>& queue,
                                bool usingBackgroundSession, QPLNetworkCompletionHandler handler) {
  return startRequest("POST", url, {}, &payload, queue, usingBackgroundSession, std::move(handler));
}

std::string QPLNetwork::getURL(const std::string& url, const QPLNetworkHeaders& headers,
                               const std::shared_ptr<DispatchQueue>& queue, bool usingBackgroundSession,
                               QPLNetworkCompletionHandler handler) {
  return startRequest("GET", url, headers, nullptr, queue, usingBackgroundSession, std::move(handler));
}

std::string QPLNetwork::startRequest(const char* method, const std::string& url, const QPLNetworkHeaders& headers,
                                     const Data* payload, const std::shared_ptr<DispatchQueue>& queue,
                                     bool usingBackgroundSession, QPLNetworkCompletionHandler handler) {
  // Each early return drops the handler without calling it and answers an empty ID, the caller's
  // only sign that nothing was sent.
  Transport* transport = Transport::shared();
  if (!transport) {
    state_->log(kQPLLoggerLevelError, kQPLNetworkMessageCodeSessionFailed,
                "Failed to create the network session. URL", {Object(url)});
    return "";
  }
  // The caller's URL is checked before mapping and the mapped URL again after, so a map cannot
  // turn a sendable URL into an unsendable one unnoticed.
  if (!isSendableURL(url)) {
    state_->log(kQPLLoggerLevelError, kQPLNetworkMessageCodeInvalidURL, "Invalid URL. Request not sent. URL",
                {Object(url)});
    return "";
  }
  // The map is looked up from the environment on each request.
  MappedURL target = applyHostMap(url, platform::ProcessInfo::shared().environmentValue(kQPLNetworkHostMapVariable));
  for (const std::string& entry : target.invalidEntries) {
    state_->log(kQPLLoggerLevelWarning, kQPLNetworkMessageCodeInvalidHostMap, "Ignoring invalid host map entry",
                {Object(entry)});
  }
  if (target.mapped && !isSendableURL(target.url)) {
    state_->log(kQPLLoggerLevelError, kQPLNetworkMessageCodeInvalidURL,
                "Invalid URL after host mapping. Request not sent. URL", {Object(target.url)});
    return "";
  }

  auto request = std::make_unique<Request>();
  bool hasContentType = false;
  for (const auto& [name, value] : headers) {
    if (!isSendableHeader(name, value)) {
      state_->log(kQPLLoggerLevelError, kQPLNetworkMessageCodeInvalidHeader,
                  "Invalid HTTP header field. Request not sent. Field", {Object(name)});
      return "";
    }
    if (equalsIgnoringCase(name, "Content-Type")) hasContentType = true;
    // libcurl sends "Name;" as a field with an empty value ("Name:" would remove the field).
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* grown = curl_slist_append(request->headerList, line.c_str());
    // If appending fails, the request is dropped without a log; the Request destructor frees the
    // list built so far.
    if (!grown) return "";
    request->headerList = grown;
  }
  if (payload) {
    // Bodies are binary; no form encoding is implied, and no "Expect: 100-continue" round trip.
    for (const char* line : {hasContentType ? nullptr : "Content-Type: application/octet-stream", "Expect:"}) {
      // A null entry is the default Content-Type, skipped because the caller supplied one.
      if (!line) continue;
      curl_slist* grown = curl_slist_append(request->headerList, line);
      if (!grown) return "";
      request->headerList = grown;
    }
  }

  request->easy = curl_easy_init();
  if (!request->easy) {
    state_->log(kQPLLoggerLevelError, kQPLNetworkMessageCodeSessionFailed,
                "Failed to create the network session. URL", {Object(url)});
    return "";
  }
  double timeoutSeconds = timeoutInterval();
  // The timeout is at least 1 ms, since libcurl reads a timeout of 0 as none at all. The same
  // value bounds both connecting and the whole transfer.
  long timeoutMs = static_cast<long>(std::max<int64_t>(1, platform::millisecondsFromSeconds(timeoutSeconds)));

  CURL* easy = request->easy;
  curl_easy_setopt(easy, CURLOPT_URL, target.url.c_str());
  // Redirects are held to http and https as well, so a Location cannot lead to another scheme.
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  // An eleventh redirect fails with CURLE_TOO_MANY_REDIRECTS, reported as too many HTTP redirects.
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  // libcurl then uses no signals, which in this multi-threaded process could land on other
  // threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // Each request goes out exactly once. libcurl sends a request again on its own when a connection
  // it reused dies before any byte of the answer (the server may well have taken the request); a
  // request on a connection of its own is never resent, and only the caller's retry schedule
  // sends it again.
  curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, timeoutMs);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, timeoutMs);
  // The body reaches the caller as the server sent it (callers inflate gzip themselves).
  curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  if (target.mapped) {
    // A mapped request goes to a local server: never through a proxy from the environment.
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
  }
  if (request->headerList) curl_easy_setopt(easy, CURLOPT_HTTPHEADER, request->headerList);
  if (payload) {
    // The payload is copied into the Request because POSTFIELDS keeps only a pointer, which must
    // stay valid until the transfer ends.
    request->payload = *payload;
    static const char kEmpty[] = "";
    // An empty vector's data() may be null; kEmpty gives a valid pointer for a zero-length body.
    const char* bytes = request->payload.empty() ? kEmpty : reinterpret_cast<const char*>(request->payload.data());
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    // The explicit size keeps libcurl from measuring the payload as a C string, which would stop
    // at its first zero byte.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request->payload.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, bytes);
  } else {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, writeBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, request.get());
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, writeHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, request.get());
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, request->errorBuffer);

  // owner keeps the State alive until finish, even if the client is released first.
  request->owner = state_;
  request->queue = queue;
  request->handler = std::move(handler);
  request->sessionID = nextSessionID(usingBackgroundSession);
  // The unmapped URL is used for error reports and for the response URL when there was no
  // redirect.
  request->originalURL = url;
  // Copied now because request is moved away below.
  std::string sessionID = request->sessionID;

  if (state_->debug()) {
    state_->log(kQPLLoggerLevelDebug, kQPLNetworkMessageCodeRequestStarted,
                "Network request started. Session ID, method, URL", {Object(sessionID), Object(method), Object(url)});
  }
  // Counted before the hand-off, so the transport thread's decrement in finish cannot come first.
  state_->requestsInFlight.fetch_add(1);
  transport->start(std::move(request));
  return sessionID;
}

void QPLNetwork::handleEventsForBackgroundURLSessionID(const std::string& sessionID, std::function<void()> completion) {
  (void)sessionID;  // every request already reports to its own handler
  if (!completion) return;
  // Always calls completion later on the main queue, never inline.
  DispatchQueue::main()->async([completion = std::move(completion)] { completion(); });
}

void QPLNetwork::setReachabilityForTesting(bool connected) {
  std::vector<std::weak_ptr<State>> clients;
  {
    auto& r = reachability();
    std::lock_guard<std::mutex> lock(r.mu);
    // An unchanged state notifies no one.
    if (r.connected == connected) return;
    r.connected = connected;
    std::erase_if(r.clients, [](const std::weak_ptr<State>& w) { return w.expired(); });
    clients = r.clients;
  }
  // Notices are posted to the main queue after the lock is released. Each one looks up its client
  // and delegate again when it runs, so a client or delegate released meanwhile is skipped.
  for (auto& weakState : clients) {
    DispatchQueue::main()->async([weakState] {
      std::shared_ptr<State> state = weakState.lock();
      if (!state) return;
      std::shared_ptr<QPLNetworkReachabilityDelegate> delegate;
      {
        std::lock_guard<std::mutex> lock(state->mu);
        delegate = state->reachabilityDelegate.lock();
      }
      if (delegate) delegate->reachabilityDidChange();
    });
  }
}
