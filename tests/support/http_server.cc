/*
 * Runs a loopback HTTP server for tests on top of httplib. Every method and path goes to
 * Impl::serve, which records the request, picks an answer under one mutex and sends it after any
 * delay. Test threads script answers and read the record through the public methods, which take
 * the same mutex. requestArrived wakes waiters after each recorded request, and stopping cuts a
 * delay short once the destructor sets stopped. The listening thread starts in the constructor and
 * is stopped and joined in the destructor before Impl is destroyed.
 */
#include "tests/support/http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "platform/foundation/process_info.h"
#include "platform/utilities/QPLNetwork.h"

namespace vlx::test {

namespace {

// Folds case for ASCII only, which is enough for header names; bytes outside A-Z must match
// exactly.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

// Returns the first matching field in arrival order, so a repeated header yields its earliest
// value.
std::optional<std::string> HttpRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoringCase(key, name)) return value;
  }
  return std::nullopt;
}

struct HttpServer::Impl {
  httplib::Server server;
  std::thread thread;
  int port = -1;
  std::atomic<bool> listenReturned{false};

  // Guards requests, both queues, handler, defaultResponse and stopped. It is mutable so that
  // const readers can lock it.
  mutable std::mutex mu;
  mutable std::condition_variable requestArrived;
  std::condition_variable stopping;
  bool stopped = false;
  std::vector<HttpRequest> requests;
  // One FIFO per exact path, matched against the path without its query.
  std::map<std::string, std::deque<HttpResponse>> pathQueues;
  std::deque<HttpResponse> anyQueue;
  Handler handler;
  HttpResponse defaultResponse;

  void serve(const httplib::Request& req, httplib::Response& res) {
    HttpRequest record;
    record.method = req.method;
    // The raw target keeps percent-encoding and the query. For "/a%2Fb?x=1#f" the fragment is cut
    // first, giving path "/a%2Fb" and query "x=1".
    std::string_view target = req.target.empty() ? std::string_view(req.path) : std::string_view(req.target);
    size_t fragment = target.find('#');
    if (fragment != std::string_view::npos) target = target.substr(0, fragment);
    size_t question = target.find('?');
    record.path = std::string(target.substr(0, question));
    if (question != std::string_view::npos) record.query = std::string(target.substr(question + 1));
    for (const auto& [name, value] : req.headers) {
      // httplib adds the peer's address as pseudo fields; they were not on the wire.
      if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") continue;
      record.headers.emplace_back(name, value);
    }
    record.body = req.body;

    HttpResponse answer;
    Handler answerHandler;
    bool scripted = false;
    {
      // Recording and choosing happen under one lock, so each queued response goes to exactly one
      // request even when requests arrive on several threads.
      std::lock_guard<std::mutex> lock(mu);
      requests.push_back(record);
      auto it = pathQueues.find(record.path);
      if (it != pathQueues.end() && !it->second.empty()) {
        answer = std::move(it->second.front());
        it->second.pop_front();
        scripted = true;
      } else if (!anyQueue.empty()) {
        answer = std::move(anyQueue.front());
        anyQueue.pop_front();
        scripted = true;
      } else if (handler) {
        answerHandler = handler;
      } else {
        answer = defaultResponse;
        scripted = true;
      }
    }
    // Notified after the lock is dropped. Waiters see the request already recorded, before any
    // delay or handler call.
    requestArrived.notify_all();
    if (!scripted) answer = answerHandler(record);

    if (answer.delayMs > 0) {
      std::unique_lock<std::mutex> lock(mu);
      // Sleeps at most delayMs but returns as soon as stopped is set. The predicate also covers a
      // stop that happened before the wait began.
      stopping.wait_for(lock, std::chrono::milliseconds(answer.delayMs), [this] { return stopped; });
    }

    // httplib compresses compressible bodies when the request accepts gzip; the scripted bytes
    // must go out unchanged, so the request no longer says it accepts any encoding. The request
    // object belongs to the connection being served and is not const there.
    auto& mutableRequest = const_cast<httplib::Request&>(req);
    // The request was already copied into the record, so the recording keeps its Accept-Encoding.
    mutableRequest.headers.erase("Accept-Encoding");

    res.status = answer.status;
    bool hasContentType = false;
    // Headers are added with emplace, so every repeated name in the script is sent.
    for (const auto& [name, value] : answer.headers) {
      if (equalsIgnoringCase(name, "Content-Type")) hasContentType = true;
      res.headers.emplace(name, value);
    }
    // A scripted response with an empty body gets no Content-Type added.
    if (!hasContentType && !answer.body.empty()) res.set_header("Content-Type", "application/octet-stream");
    res.body = std::move(answer.body);
  }
};

HttpServer::HttpServer() : impl_(std::make_unique<Impl>()) {
  Impl* impl = impl_.get();
  // The routes capture the raw Impl pointer, which stays valid until the destructor has joined the
  // listening thread.
  auto serve = [impl](const httplib::Request& req, httplib::Response& res) { impl->serve(req, res); };
  // Every path: the pattern is the server library's own route syntax.
  const std::string any = ".*";
  impl->server.Get(any, serve);
  impl->server.Post(any, serve);
  impl->server.Put(any, serve);
  impl->server.Patch(any, serve);
  impl->server.Delete(any, serve);
  impl->server.Options(any, serve);
  // One request per connection, so stop() never waits on an idle keep-alive connection.
  impl->server.set_keep_alive_max_count(1);
  // Binding before the thread starts makes port() valid as soon as the constructor returns. A
  // result of zero or less means the bind failed.
  impl->port = impl->server.bind_to_any_port("127.0.0.1");
  if (impl->port <= 0) {
    ADD_FAILURE() << "HttpServer could not bind 127.0.0.1";
    // Set so that the destructor's wait loop ends even though no thread is running.
    impl->listenReturned = true;
    return;
  }
  impl->thread = std::thread([impl] {
    // The serving threads start from this one and inherit its mask: answering a client that has
    // already gone (a timed-out request) must not raise SIGPIPE in the test process.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // Blocks until the server stops or fails; listenReturned then lets the destructor's wait loop
    // end.
    impl->server.listen_after_bind();
    impl->listenReturned = true;
  });
}

HttpServer::~HttpServer() {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    // Set under the lock, so a delayed serve either sees it before waiting or is woken by the
    // notify below.
    impl_->stopped = true;
  }
  impl_->stopping.notify_all();
  if (impl_->thread.joinable()) {
    // stop() only takes effect once the accept loop runs; the socket is already listening, so
    // that happens promptly.
    while (!impl_->server.is_running() && !impl_->listenReturned) std::this_thread::yield();
    impl_->server.stop();
    impl_->thread.join();
  }
}

int HttpServer::port() const { return impl_->port; }

std::string HttpServer::baseURL() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

void HttpServer::enqueue(const std::string& path, HttpResponse response) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->pathQueues[path].push_back(std::move(response));
}

void HttpServer::enqueue(HttpResponse response) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->anyQueue.push_back(std::move(response));
}

void HttpServer::setHandler(Handler handler) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->handler = std::move(handler);
}

void HttpServer::setDefaultResponse(HttpResponse response) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->defaultResponse = std::move(response);
}

std::vector<HttpRequest> HttpServer::requests() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->requests;
}

size_t HttpServer::requestCount() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->requests.size();
}

// The predicate is checked first, so the call returns true at once when enough requests have
// already arrived.
bool HttpServer::waitForRequests(size_t count, double timeoutSeconds) const {
  std::unique_lock<std::mutex> lock(impl_->mu);
  return impl_->requestArrived.wait_for(lock, std::chrono::duration<double>(timeoutSeconds),
                                        [&] { return impl_->requests.size() >= count; });
}

// Gets a free loopback port by binding port 0 and reading the chosen port back with getsockname.
// The socket is closed without listening, so connections to that port are refused. Returns -1 and
// fails the test when socket or bind fails.
int unusedLocalPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    ADD_FAILURE() << "unusedLocalPort: socket() failed";
    return -1;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof(address);
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  } else {
    ADD_FAILURE() << "unusedLocalPort: could not bind 127.0.0.1";
  }
  ::close(fd);
  return port;
}

ScopedHostMap::ScopedHostMap(const HttpServer& server, const std::vector<std::string>& origins) {
  previous_ = platform::ProcessInfo::shared().environmentValue(kQPLNetworkHostMapVariable);
  std::string value;
  for (const std::string& origin : origins) {
    if (!value.empty()) value += ',';
    value += origin.find("://") == std::string::npos ? "https://" + origin : origin;
    value += '=';
    value += server.baseURL();
  }
  // An empty earlier value is not appended, so no trailing comma appears.
  if (previous_ && !previous_->empty()) {
    if (!value.empty()) value += ',';
    value += *previous_;
  }
  platform::ProcessInfo::shared().setEnvironmentValue(kQPLNetworkHostMapVariable, value);
}

ScopedHostMap::~ScopedHostMap() {
  // Puts previous_ back as it was read, so a variable that was unset becomes unset again.
  platform::ProcessInfo::shared().setEnvironmentValue(kQPLNetworkHostMapVariable, previous_);
}

}  // namespace vlx::test
