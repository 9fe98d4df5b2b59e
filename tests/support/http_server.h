// A local HTTP server for tests: binds 127.0.0.1 on a free port, serves on its own threads,
// records every request it receives and answers as the test scripts it.
//
// Answers, in this order of precedence:
//   1. the next response queued for the request's path (enqueue(path, ...)), each used once;
//   2. the next response queued for any path (enqueue(response)), each used once;
//   3. the handler function (setHandler), when one is set;
//   4. the default response (setDefaultResponse; initially 200 with an empty body).
// A response may carry a delay in real milliseconds (for time-out tests); stopping the server
// cuts every delay short, so the destructor never waits for one. The body is sent exactly as
// scripted: the server never compresses it, whatever the request accepts. A scripted body
// without a "Content-Type" goes out as "application/octet-stream". Every connection serves one
// request, so no idle keep-alive connection delays the shutdown.
//
// Requests are recorded when they arrive (before any delay), so waitForRequests() returns while a
// delayed answer is still pending.
#ifndef TESTS_SUPPORT_HTTP_SERVER_H_
#define TESTS_SUPPORT_HTTP_SERVER_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/foundation/object.h"

namespace vlx::test {

struct HttpRequest {
  std::string method;
  // The path as sent, percent-encoding kept, without the query.
  std::string path;
  // The raw query text after '?' ("" when none).
  std::string query;
  // Header fields as received.
  std::vector<std::pair<std::string, std::string>> headers;
  // The body bytes as received.
  std::string body;

  // The first field named `name` (case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
  platform::Data bodyBytes() const { return platform::Data(body.begin(), body.end()); }
};

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Real milliseconds to wait before answering.
  int delayMs = 0;

  static HttpResponse withStatus(int status, std::string body = "") {
    HttpResponse r;
    r.status = status;
    r.body = std::move(body);
    return r;
  }
};

class HttpServer {
 public:
  using Handler = std::function<HttpResponse(const HttpRequest&)>;

  // Starts serving at once; a server that cannot bind fails the current test.
  HttpServer();
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  int port() const;
  // "http://127.0.0.1:<port>".
  std::string baseURL() const;

  void enqueue(const std::string& path, HttpResponse response);
  void enqueue(HttpResponse response);
  void setHandler(Handler handler);
  void setDefaultResponse(HttpResponse response);

  // Every request received so far, in arrival order.
  std::vector<HttpRequest> requests() const;
  size_t requestCount() const;
  // Waits (real time) until at least `count` requests arrived; false on time-out.
  bool waitForRequests(size_t count, double timeoutSeconds = 30) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A 127.0.0.1 port with nothing listening on it (bound, then closed): connecting is refused.
int unusedLocalPort();

// Maps https origins to a local server through $QPL_NETWORK_HOST_MAP (in platform::ProcessInfo's
// environment) while it lives, and puts the previous value back afterwards. An origin is "https://host" (a bare "host" means https).
// Entries already in the variable stay, after the new ones.
class ScopedHostMap {
 public:
  ScopedHostMap(const HttpServer& server, const std::vector<std::string>& origins);
  ~ScopedHostMap();
  ScopedHostMap(const ScopedHostMap&) = delete;
  ScopedHostMap& operator=(const ScopedHostMap&) = delete;

 private:
  std::optional<std::string> previous_;
};

}  // namespace vlx::test

#endif  // TESTS_SUPPORT_HTTP_SERVER_H_
