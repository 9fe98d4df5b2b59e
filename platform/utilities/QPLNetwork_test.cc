/*
 * Exercises QPLNetwork end to end against local HTTP servers: the bytes and header fields a
 * request sends, every status and transport failure as the handler sees it, refused requests, log
 * lines, the host map, redirects, undecoded bodies, reachability notices and background-session
 * completions. Most tests share one fixture, made of a client, a serial completion queue and a
 * scripted server. Each request's handler records into an Outcome, and finish() waits for it and
 * checks that the handler ran once on that queue. DroppingServer, a raw-socket keep-alive server,
 * covers connections that break in the middle of an answer, and QPLHTTPResponse's header helpers
 * get a test of their own.
 */
#include "platform/utilities/QPLNetwork.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/dispatch.h"
#include "platform/foundation/process_info.h"
#include "tests/support/http_server.h"

namespace {

using platform::Data;
using platform::DispatchQueue;
using platform::Semaphore;
using vlx::test::HttpRequest;
using vlx::test::HttpResponse;
using vlx::test::HttpServer;

// Seconds. It is only an upper bound, so a passing run never waits this long, and a hang fails
// after it instead of blocking the suite.
constexpr double kWait = 30;  // generous bound for anything that should happen promptly

// What one request's handler saw. Shared with the handler, so it outlives a waiter that gave up.
struct Outcome {
  // Guards every field below except done, because the handler writes them on the completion queue
  // while the test thread reads them.
  std::mutex mu;
  // A count rather than a flag, so a second call shows up as 2 in finish().
  int calls = 0;
  bool ranOnQueue = false;
  // Starts true, so a handler that could not lock the client leaves it true and finish() reports
  // it.
  bool uploadInProgressInside = true;
  std::optional<QPLHTTPResponse> response;
  Data body;
  std::optional<platform::Error> error;
  // Signalled after the lock is released, so a waiter woken by it can take mu at once.
  Semaphore done;
};

// A handler recording into `outcome`; checks the queue and the in-flight flag from inside.
QPLNetworkCompletionHandler recordInto(const std::shared_ptr<Outcome>& outcome,
                                       const std::shared_ptr<DispatchQueue>& queue,
                                       const std::weak_ptr<QPLNetwork>& network) {
  // Holds the outcome strongly and the client only weakly, so a pending handler never keeps the
  // client alive; the orphan test depends on that.
  return [outcome, queue, network](std::optional<QPLHTTPResponse> response, Data body,
                                   std::optional<platform::Error> error) {
    {
      std::lock_guard<std::mutex> lock(outcome->mu);
      ++outcome->calls;
      outcome->ranOnQueue = queue->isCurrent();
      // Read from inside the handler: by the contract the finished request no longer counts here.
      // If the client is already gone, the field keeps its initial true.
      if (auto n = network.lock()) outcome->uploadInProgressInside = n->hasUploadInProgress();
      outcome->response = std::move(response);
      outcome->body = std::move(body);
      outcome->error = std::move(error);
    }
    outcome->done.signal();
  };
}

// Each test gets a fresh server_, client and serial queue. Members are destroyed in reverse order,
// so server_ outlives the client.
class QPLNetworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    network_ = QPLNetwork::create("measurement.example.test");
    // create() returns null when the transport cannot be set up. The ASSERT turns that into a
    // failure here instead of a null dereference later.
    ASSERT_NE(network_, nullptr);
    // A serial queue, so isCurrent() inside a handler tells exactly whether it was dispatched
    // there, and drain() can wait for everything posted to it.
    queue_ = DispatchQueue::serial("test.network.completion");
  }

  // Uses EXPECT rather than ASSERT on the identifier, so the caller still gets an Outcome;
  // finish() then fails on the missing call after kWait.
  std::shared_ptr<Outcome> get(const std::string& url, const QPLNetworkHeaders& headers = {}) {
    auto outcome = std::make_shared<Outcome>();
    std::string id = network_->getURL(url, headers, queue_, false, recordInto(outcome, queue_, network_));
    EXPECT_FALSE(id.empty()) << url;
    return outcome;
  }

  std::shared_ptr<Outcome> post(const std::string& url, const QPLNetworkHeaders& headers, const Data& payload) {
    auto outcome = std::make_shared<Outcome>();
    // Passes false for usingBackgroundSession, as get() does.
    std::string id = network_->postURL(url, headers, payload, queue_, false, recordInto(outcome, queue_, network_));
    EXPECT_FALSE(id.empty()) << url;
    return outcome;
  }

  // Waits for the handler, then for the queue to run everything posted so far, and checks that
  // the handler ran exactly once, on the queue, and (when it was the client's only request) with
  // no request of the client counted any more.
  void finish(const std::shared_ptr<Outcome>& outcome, bool onlyRequest = true) {
    // wait() returns false after kWait seconds without a signal.
    ASSERT_TRUE(outcome->done.wait(kWait)) << "the handler was not called";
    // Draining after the signal lets a second, wrong call that is already posted to the queue run
    // before calls is checked.
    ASSERT_TRUE(queue_->drain(kWait));
    std::lock_guard<std::mutex> lock(outcome->mu);
    EXPECT_EQ(outcome->calls, 1);
    EXPECT_TRUE(outcome->ranOnQueue);
    // While another request of the client is in flight, the flag may rightly be true, so callers
    // with several requests pass false.
    if (onlyRequest) {
      EXPECT_FALSE(outcome->uploadInProgressInside);
    }
  }

  HttpServer server_;
  std::shared_ptr<QPLNetwork> network_;
  std::shared_ptr<DispatchQueue> queue_;
};

TEST_F(QPLNetworkTest, PostSendsBinaryBodyAndHeadersIntactAndCountsTheRequestUntilItsHandler) {
  Data payload;
  // Three rounds of every byte value from 0 to 255, each followed by 17 zeros, make 3 × 273 = 819
  // bytes, so both NUL and high bytes must arrive unchanged.
  for (int round = 0; round < 3; ++round) {
    for (int b = 0; b < 256; ++b) payload.push_back(static_cast<uint8_t>(b));
    payload.insert(payload.end(), 17, 0);  // runs of zero bytes
  }
  Semaphore release;
  // The server's handler blocks until the test signals release, so the request is certainly still
  // unanswered while the in-flight flag is checked.
  server_.setHandler([release](const HttpRequest&) mutable {
    release.wait(kWait);  // holds the answer until the test has looked at the in-flight state
    HttpResponse r;
    r.status = 204;
    return r;
  });

  auto outcome = post(server_.baseURL() + "/a?x=1&y=%20z",
                      {{"X-Qtr-Server-Preview", "preview-key"}, {"X-Server-Info", "tagging=1; v=2"}}, payload);
  // Already true when postURL returns, before any byte needs to have reached the server.
  EXPECT_TRUE(network_->hasUploadInProgress());
  ASSERT_TRUE(server_.waitForRequests(1, kWait));
  EXPECT_TRUE(network_->hasUploadInProgress());
  release.signal();
  finish(outcome);
  // Once the handler has run and the queue is drained, the client counts nothing more.
  EXPECT_FALSE(network_->hasUploadInProgress());
  ASSERT_TRUE(outcome->response);
  EXPECT_EQ(outcome->response->statusCode, kQPLNetworkHTTPStatusNoContent);

  std::vector<HttpRequest> requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  const HttpRequest& request = requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/a");
  // The query reaches the server with its percent-escape as sent, not decoded.
  EXPECT_EQ(request.query, "x=1&y=%20z");
  EXPECT_EQ(request.bodyBytes(), payload);
  EXPECT_EQ(request.header("x-qtr-server-preview"), "preview-key");
  EXPECT_EQ(request.header("X-Server-Info"), "tagging=1; v=2");
  // No Content-Type was given, so this is the value the client adds by itself for a POST.
  EXPECT_EQ(request.header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(request.header("Content-Length"), std::to_string(payload.size()));
  // The request carries no Expect field, and no Accept-Encoding field unless the caller passes one
  // (compare the undecoded-body test).
  EXPECT_FALSE(request.header("Expect"));
  EXPECT_FALSE(request.header("Accept-Encoding"));  // nothing asks the server to compress
}

TEST_F(QPLNetworkTest, PostWithoutHeadersAndEmptyPayloadAndCallerContentType) {
  auto bare = std::make_shared<Outcome>();
  std::string id = network_->postURL(server_.baseURL() + "/sdk-exp", Data{}, queue_, false,
                                     recordInto(bare, queue_, network_));
  EXPECT_FALSE(id.empty());
  finish(bare);
  finish(post(server_.baseURL() + "/json", {{"content-type", "application/json"}}, Data{'{', '}'}));

  std::vector<HttpRequest> requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body, "");
  EXPECT_EQ(requests[0].header("Content-Length"), "0");
  EXPECT_EQ(requests[1].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[1].body, "{}");
}

TEST_F(QPLNetworkTest, EveryStatusReachesTheHandlerWithHeadersAndBody) {
  struct Case {
    int status;
    std::string body;
  };
  // The 200 body is built with an explicit length of 12, so its embedded NUL is kept; the plain
  // C-string constructor would stop at it.
  const Case cases[] = {
      {kQPLNetworkHTTPStatusOK, std::string("config\0bytes", 12)},
      {kQPLNetworkHTTPStatusNoContent, ""},
      {kQPLNetworkHTTPStatusCodeNotModified, ""},
      {kQPLNetworkHTTPStatusCodeNotFound, "not found"},
      {kQPLNetworkHTTPStatusCodeCannotAcceptTraffic, "slow down"},
      {kQPLNetworkHTTPStatusCodeUnavailable, "unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    HttpResponse scripted = HttpResponse::withStatus(c.status, c.body);
    scripted.headers = {{"ETag", "\"etag-" + std::to_string(c.status) + "\""},
                        {"Last-Modified", "Wed, 01 Jan 2025 00:00:00 GMT"}};
    // Each round enqueues one answer for the same path and finishes its request before the next
    // round starts.
    server_.enqueue("/config/app/1%3A123%3Aios%3Aabc", scripted);
    std::string url = server_.baseURL() + "/config/app/1%3A123%3Aios%3Aabc?platform=ios&runtime_version=0";
    auto outcome = get(url, {{"If-None-Match", "\"old\""}});
    finish(outcome);
    EXPECT_FALSE(outcome->error);
    ASSERT_TRUE(outcome->response);
    EXPECT_EQ(outcome->response->statusCode, c.status);
    // The response URL is the full URL that was asked for, query included.
    EXPECT_EQ(outcome->response->url, url);
    // Lookups in a case other than the server's must still find the field.
    EXPECT_EQ(outcome->response->valueForHeader("etag"), "\"etag-" + std::to_string(c.status) + "\"");
    EXPECT_EQ(outcome->response->valueForHeader("LAST-MODIFIED"), "Wed, 01 Jan 2025 00:00:00 GMT");
    EXPECT_FALSE(outcome->response->valueForHeader("X-Absent"));
    EXPECT_EQ(std::string(outcome->body.begin(), outcome->body.end()), c.body);
    // 204 and 304 answers carry no body, so their Content-Length is not compared.
    if (c.status != kQPLNetworkHTTPStatusNoContent && c.status != kQPLNetworkHTTPStatusCodeNotModified) {
      EXPECT_EQ(outcome->response->expectedContentLength(), static_cast<int64_t>(c.body.size()));
    }
  }
  std::vector<HttpRequest> requests = server_.requests();
  ASSERT_EQ(requests.size(), std::size(cases));
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/config/app/1%3A123%3Aios%3Aabc");
  EXPECT_EQ(requests[0].query, "platform=ios&runtime_version=0");
  // Only the first request's fields are checked in detail; every round sent the same GET.
  EXPECT_EQ(requests[0].header("If-None-Match"), "\"old\"");
}

TEST_F(QPLNetworkTest, TransportFailuresReachTheHandlerAsURLErrors) {
  // Nothing listens on a port that was bound and closed again.
  std::string refusedURL = "http://127.0.0.1:" + std::to_string(vlx::test::unusedLocalPort()) + "/a";
  // A POST with a body, so the failure also covers the upload path.
  auto refused = post(refusedURL, {}, Data{1, 2, 3});
  finish(refused);
  EXPECT_FALSE(refused->response);
  EXPECT_TRUE(refused->body.empty());
  ASSERT_TRUE(refused->error);
  EXPECT_EQ(refused->error->domain(), kQPLNetworkURLErrorDomain);
  EXPECT_EQ(refused->error->code(), kQPLNetworkURLErrorCannotConnectToHost);
  // count() is checked first, so a missing key fails the ASSERT below instead of making at()
  // throw.
  const platform::Object* failing = refused->error->userInfo().count(kQPLNetworkErrorFailingURLStringKey)
                                        ? &refused->error->userInfo().at(kQPLNetworkErrorFailingURLStringKey)
                                        : nullptr;
  ASSERT_NE(failing, nullptr);
  EXPECT_EQ(*failing, platform::Object(refusedURL));

  // An answer slower than the time-out.
  HttpResponse slow = HttpResponse::withStatus(200, "late");
  // 120000 ms is two minutes, far beyond the 1.5 s time-out set below.
  slow.delayMs = 120000;  // cut short when the server stops
  server_.enqueue("/slow", slow);
  // Long enough for the request to reach the server on a loaded machine (a sanitizer build
  // under a parallel test run), so that it is the answer that times out.
  network_->setTimeoutInterval(1.5);
  EXPECT_DOUBLE_EQ(network_->timeoutInterval(), 1.5);
  auto timedOut = get(server_.baseURL() + "/slow");
  finish(timedOut);
  EXPECT_FALSE(timedOut->response);
  ASSERT_TRUE(timedOut->error);
  EXPECT_EQ(timedOut->error->domain(), kQPLNetworkURLErrorDomain);
  EXPECT_EQ(timedOut->error->code(), kQPLNetworkURLErrorTimedOut);
  // The server records a request once it has read it, which may come a moment after the client
  // gave up on the answer.
  EXPECT_TRUE(server_.waitForRequests(1, kWait));
  // Exactly one: the timed-out GET was not sent a second time, and the refused POST went to
  // another port.
  EXPECT_EQ(server_.requestCount(), 1u);

  // A peer that takes the connection (the kernel completes it on the listening socket) and never
  // reads or answers: only the time-out ends the request.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  struct CloseOnExit {
    int fd;
    ~CloseOnExit() { ::close(fd); }
  } closeListener{listener};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // A backlog of 4 lets the kernel accept the client's connection although accept() is never
  // called.
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t length = sizeof address;
  // bind() got port 0 in a zeroed address, so the kernel chose the port; getsockname() reads it
  // back.
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  // The connection completes at once, so the 1 s limit can only run out during the transfer.
  network_->setTimeoutInterval(1);
  auto unanswered = post("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/a", {}, Data{7, 8, 9});
  finish(unanswered);
  EXPECT_FALSE(unanswered->response);
  ASSERT_TRUE(unanswered->error);
  EXPECT_EQ(unanswered->error->domain(), kQPLNetworkURLErrorDomain);
  EXPECT_EQ(unanswered->error->code(), kQPLNetworkURLErrorTimedOut) << unanswered->error->description();
}

TEST_F(QPLNetworkTest, TimeoutIntervalFallsBackToTheDefaultForNonsense) {
  EXPECT_DOUBLE_EQ(network_->timeoutInterval(), 60);
  // Zero, a negative value, NaN and infinity, none of them a positive finite number.
  for (double bad : {0.0, -5.0, std::nan(""), HUGE_VAL}) {
    // Setting a valid 12 first shows that a rejected value restores 60 instead of merely keeping
    // the previous setting.
    network_->setTimeoutInterval(12);
    network_->setTimeoutInterval(bad);
    EXPECT_DOUBLE_EQ(network_->timeoutInterval(), 60) << bad;
  }
}

// Lines can arrive from the transport thread, so every access takes mu_. lines() returns a copy,
// so callers iterate without holding the lock.
class RecordingLogger : public QPLNetworkLoggerDelegate {
 public:
  struct Line {
    int level;
    int code;
    std::string message;
    std::vector<platform::Object> contexts;
  };
  void QPLNetwork_logWithLevel(int level, int messageCode, const std::string& message,
                               const std::vector<platform::Object>& contexts) override {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.push_back({level, messageCode, message, contexts});
  }
  std::vector<Line> lines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  std::vector<Line> withCode(int code) const {
    std::vector<Line> out;
    for (auto& l : lines()) {
      if (l.code == code) out.push_back(l);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Line> lines_;
};

TEST_F(QPLNetworkTest, RequestsThatCannotBeSentReturnNoIdentifierAndNeverCallTheHandler) {
  auto logger = std::make_shared<RecordingLogger>();
  network_->setLoggerDelegate(logger);
  // Shared and atomic, so a stray call from any thread would be counted safely.
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto counting = [calls](std::optional<QPLHTTPResponse>, Data, std::optional<platform::Error>) { ++*calls; };

  // Every entry must be refused before anything starts. The last entry gets an explicit length of
  // 20, which keeps the "\0b" after the NUL inside the URL.
  const std::string invalidURLs[] = {
      "",
      "not a url",
      "/a/relative/path",
      "ftp://" + std::string("127.0.0.1/file"),
      "file:///etc/passwd",
      "http://",
      "https://exa mple.test/a",
      std::string("http://127.0.0.1/a\0b", 20),
  };
  for (const std::string& url : invalidURLs) {
    EXPECT_EQ(network_->postURL(url, {}, Data{1}, queue_, false, counting), "") << url;
    EXPECT_EQ(network_->getURL(url, {}, queue_, true, counting), "") << url;
    // A refused request never counts as in flight, not even for a moment.
    EXPECT_FALSE(network_->hasUploadInProgress());
  }
  // A header field that would split the request.
  EXPECT_EQ(network_->getURL(server_.baseURL() + "/a", {{"X-Evil", "a\r\nInjected: 1"}}, queue_, false, counting), "");
  EXPECT_EQ(network_->getURL(server_.baseURL() + "/a", {{"Bad Name", "v"}}, queue_, false, counting), "");
  EXPECT_EQ(network_->getURL(server_.baseURL() + "/a", {{"", "v"}}, queue_, false, counting), "");

  // A request that does go out, on the same queue, after all of the above.
  finish(get(server_.baseURL() + "/barrier"));
  EXPECT_EQ(calls->load(), 0);
  // Only the barrier request reached the server.
  EXPECT_EQ(server_.requestCount(), 1u);
  EXPECT_EQ(logger->withCode(kQPLNetworkMessageCodeInvalidURL).size(), 2 * std::size(invalidURLs));
  EXPECT_EQ(logger->withCode(kQPLNetworkMessageCodeInvalidHeader).size(), 3u);
  for (const auto& line : logger->withCode(kQPLNetworkMessageCodeInvalidURL)) EXPECT_EQ(line.level, 3);
}

TEST_F(QPLNetworkTest, DebugModeLogsStartedRequestsAndResponsesFailuresAlwaysLog) {
  auto logger = std::make_shared<RecordingLogger>();
  network_->setLoggerDelegate(logger);
  finish(get(server_.baseURL() + "/quiet"));
  // Without debug mode, a successful request writes no line at all.
  EXPECT_TRUE(logger->lines().empty());

  network_->setIsDebugModeEnabled(true);
  EXPECT_TRUE(network_->isDebugModeEnabled());
  finish(get(server_.baseURL() + "/loud"));
  ASSERT_EQ(logger->withCode(kQPLNetworkMessageCodeRequestStarted).size(), 1u);
  ASSERT_EQ(logger->withCode(kQPLNetworkMessageCodeResponseReceived).size(), 1u);
  EXPECT_EQ(logger->withCode(kQPLNetworkMessageCodeRequestStarted)[0].level, 7);

  network_->setIsDebugModeEnabled(false);
  finish(get("http://127.0.0.1:" + std::to_string(vlx::test::unusedLocalPort()) + "/a"));
  auto failures = logger->withCode(kQPLNetworkMessageCodeRequestFailed);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].level, 4);
  ASSERT_EQ(failures[0].contexts.size(), 2u);

  // The delegate is held weakly: once it is gone, lines go nowhere.
  logger.reset();
  // After the delegate is released, a failing request must still complete normally, with its line
  // going nowhere.
  finish(get("http://127.0.0.1:" + std::to_string(vlx::test::unusedLocalPort()) + "/a"));
}

TEST_F(QPLNetworkTest, HandlerMayStartTheNextRequestAndRequestsOutliveTheirClient) {
  auto second = std::make_shared<Outcome>();
  auto first = std::make_shared<Outcome>();
  // The handler below captures only a weak reference to the client, plus copies of queue and url,
  // so it keeps nothing alive that the test releases later.
  std::weak_ptr<QPLNetwork> weakNetwork = network_;
  auto queue = queue_;
  // Shared so the handler can store the second identifier where the test reads it after both
  // requests finish.
  auto startSecond = std::make_shared<std::string>();
  std::string url = server_.baseURL();
  auto firstRecorder = recordInto(first, queue_, network_);
  ASSERT_FALSE(network_->postURL(url + "/first", {}, Data{1}, queue_, false,
                                 [=](std::optional<QPLHTTPResponse> r, Data b, std::optional<platform::Error> e) {
                                   // The recorder runs before the second request starts, so its
                                   // in-flight reading covers only the first request.
                                   firstRecorder(std::move(r), std::move(b), std::move(e));
                                   // Starting the next upload from inside the handler, on queue_,
                                   // is what this part checks.
                                   if (auto n = weakNetwork.lock()) {
                                     *startSecond = n->postURL(url + "/second", {}, Data{2}, queue, false,
                                                               recordInto(second, queue, weakNetwork));
                                   }
                                 })
                   .empty());
  finish(first);
  finish(second);
  EXPECT_FALSE(startSecond->empty());

  // A request whose client is released before the answer still completes, once.
  Semaphore release;
  // Replaces the default answers: every later request is held until release is signalled.
  server_.setHandler([release](const HttpRequest&) mutable {
    release.wait(kWait);
    return HttpResponse::withStatus(200, "after");
  });
  auto orphan = std::make_shared<Outcome>();
  ASSERT_FALSE(network_->getURL(url + "/orphan", {}, queue_, true, recordInto(orphan, queue_, network_)).empty());
  // Three requests have reached the server (first, second and orphan), so the client is released
  // while the orphan's answer is still held back.
  ASSERT_TRUE(server_.waitForRequests(3, kWait));
  // Drops the test's only strong reference; the handlers hold the client weakly.
  network_.reset();
  release.signal();
  // finish() is not used: with the client gone, the handler cannot read the in-flight flag, which
  // keeps its initial true.
  ASSERT_TRUE(orphan->done.wait(kWait));
  ASSERT_TRUE(queue_->drain(kWait));
  std::lock_guard<std::mutex> lock(orphan->mu);
  EXPECT_EQ(orphan->calls, 1);
  EXPECT_TRUE(orphan->ranOnQueue);
  ASSERT_TRUE(orphan->response);
  EXPECT_EQ(std::string(orphan->body.begin(), orphan->body.end()), "after");
}

TEST_F(QPLNetworkTest, SessionIdentifiersAreUnique) {
  auto a = std::make_shared<Outcome>();
  auto b = std::make_shared<Outcome>();
  std::string idA = network_->getURL(server_.baseURL() + "/a", {}, queue_, false, recordInto(a, queue_, network_));
  // One ordinary request and one background request, both in flight at once.
  std::string idB = network_->getURL(server_.baseURL() + "/b", {}, queue_, true, recordInto(b, queue_, network_));
  EXPECT_FALSE(idA.empty());
  EXPECT_FALSE(idB.empty());
  EXPECT_NE(idA, idB);
  // false because the other request may still count while this handler runs.
  finish(a, false);
  finish(b, false);
}

TEST_F(QPLNetworkTest, WithoutAQueueTheHandlerRunsOnTheGlobalQueue) {
  auto outcome = std::make_shared<Outcome>();
  auto global = DispatchQueue::global();
  // A null queue means the global queue, so the recorder checks isCurrent() against that queue
  // instead of queue_.
  ASSERT_FALSE(network_->getURL(server_.baseURL() + "/a", {}, nullptr, false, recordInto(outcome, global, network_))
                   .empty());
  // Only done is waited on here, and the in-flight flag is not checked, since the fixture's drain
  // applies to queue_.
  ASSERT_TRUE(outcome->done.wait(kWait));
  std::lock_guard<std::mutex> lock(outcome->mu);
  EXPECT_EQ(outcome->calls, 1);
  EXPECT_TRUE(outcome->ranOnQueue);
}

TEST_F(QPLNetworkTest, HostMapSendsAnHttpsOriginToTheLocalServer) {
  // Requests to both names given here are expected to arrive at server_ below.
  vlx::test::ScopedHostMap map(server_, {"https://measurement.example.test", "config.example.test"});
  server_.enqueue("/a", HttpResponse::withStatus(204));
  std::string url = "https://measurement.example.test/a?k=v";
  auto outcome = post(url, {}, Data{9, 0, 9});
  finish(outcome);
  ASSERT_TRUE(outcome->response) << (outcome->error ? outcome->error->description() : "");
  EXPECT_EQ(outcome->response->statusCode, 204);
  EXPECT_EQ(outcome->response->url, url);  // the caller sees the URL it asked for

  // The host is written in upper case and must still match its entry.
  finish(get("https://CONFIG.example.test/config/app/x"));
  finish(get("https://config.example.test"));

  std::vector<HttpRequest> requests = server_.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].path, "/a");
  EXPECT_EQ(requests[0].query, "k=v");
  EXPECT_EQ(requests[0].bodyBytes(), (Data{9, 0, 9}));
  EXPECT_EQ(requests[1].path, "/config/app/x");
  EXPECT_EQ(requests[2].path, "/");

  // Another host that merely starts with a mapped one is not mapped by that entry (it never
  // reaches the server). It has an entry of its own, to a port where nothing listens, so that the
  // test sends no name lookup off this machine.
  const std::string mapped = platform::ProcessInfo::shared().environmentValue(kQPLNetworkHostMapVariable).value_or("");
  // Appends a third entry. The lookalike host continues with '.' after the mapped origin, not with
  // the end, '/', '?' or '#', so only its own entry can apply.
  platform::ProcessInfo::shared().setEnvironmentValue(
      kQPLNetworkHostMapVariable, mapped + ",https://measurement.example.test.invalid=http://127.0.0.1:" +
                                      std::to_string(vlx::test::unusedLocalPort()));
  // Bounds the wait in case the connection to the unused port neither succeeds nor fails quickly.
  network_->setTimeoutInterval(5);
  auto lookalike = get("https://measurement.example.test.invalid/a");
  finish(lookalike);
  // Restores the earlier value before any ASSERT can return, so later tests do not inherit the
  // extra entry.
  platform::ProcessInfo::shared().setEnvironmentValue(kQPLNetworkHostMapVariable, mapped);
  ASSERT_TRUE(lookalike->error);
  EXPECT_EQ(lookalike->error->code(), kQPLNetworkURLErrorCannotConnectToHost);
  // Still three: the lookalike request never reached server_.
  EXPECT_EQ(server_.requestCount(), 3u);
}

TEST_F(QPLNetworkTest, HostMapIsReadAtEveryRequestAndIgnoresMalformedEntries) {
  auto logger = std::make_shared<RecordingLogger>();
  network_->setLoggerDelegate(logger);
  // Two malformed entries, one without '=' and one with an empty origin, then a valid one whose
  // target ends in '/'. The server must still see /v1/thing with a single slash.
  std::string value = "garbage,=http://x,https://api.example.test=" + server_.baseURL() + "/";
  platform::ProcessInfo::shared().setEnvironmentValue(kQPLNetworkHostMapVariable, value);
  finish(get("https://api.example.test/v1/thing"));
  // nullopt removes the variable, so later tests run with no host map.
  platform::ProcessInfo::shared().setEnvironmentValue(kQPLNetworkHostMapVariable, std::nullopt);

  std::vector<HttpRequest> requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/v1/thing");
  // One warning for each of the two malformed entries.
  EXPECT_EQ(logger->withCode(kQPLNetworkMessageCodeInvalidHostMap).size(), 2u);
}

TEST_F(QPLNetworkTest, ResponseBodiesArePassedOnUndecoded) {
  const std::string original(4000, 'x');
  // Compress with zlib's gzip wrapper.
  z_stream stream{};
  // windowBits 15 + 16 selects zlib's gzip wrapper around a 32 KiB window, with memory level 8.
  ASSERT_EQ(deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // One deflate call with Z_FINISH needs the whole output to fit, hence the bound plus a margin.
  std::string gzipped(deflateBound(&stream, original.size()) + 32, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(original.data()));
  stream.avail_in = static_cast<uInt>(original.size());
  stream.next_out = reinterpret_cast<Bytef*>(gzipped.data());
  stream.avail_out = static_cast<uInt>(gzipped.size());
  ASSERT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  // total_out is the real compressed size, far below the 4000 input bytes for a run of one letter.
  gzipped.resize(stream.total_out);
  deflateEnd(&stream);

  HttpResponse scripted = HttpResponse::withStatus(200, gzipped);
  scripted.headers = {{"Content-Encoding", "gzip"}, {"Content-Type", "application/x-protobuf"}};
  server_.enqueue("/skan", scripted);
  auto outcome = post(server_.baseURL() + "/skan", {{"Accept-Encoding", "gzip"}}, Data{1});
  finish(outcome);
  ASSERT_TRUE(outcome->response);
  EXPECT_EQ(outcome->response->valueForHeader("content-encoding"), "gzip");
  // The handler gets exactly the compressed bytes the server sent.
  EXPECT_EQ(std::string(outcome->body.begin(), outcome->body.end()), gzipped);
  EXPECT_EQ(server_.requests()[0].header("Accept-Encoding"), "gzip");
}

TEST_F(QPLNetworkTest, RedirectsAreFollowedAndReportTheFinalURL) {
  HttpResponse moved = HttpResponse::withStatus(302);
  // A relative Location is resolved against the request URL, which gives server_.baseURL() +
  // "/moved-here".
  moved.headers = {{"Location", "/moved-here"}};
  server_.enqueue("/old", moved);
  server_.enqueue("/moved-here", HttpResponse::withStatus(200, "here"));
  auto outcome = get(server_.baseURL() + "/old");
  finish(outcome);
  ASSERT_TRUE(outcome->response);
  EXPECT_EQ(outcome->response->statusCode, 200);
  EXPECT_EQ(outcome->response->url, server_.baseURL() + "/moved-here");
  EXPECT_EQ(std::string(outcome->body.begin(), outcome->body.end()), "here");
}

class CountingReachabilityDelegate : public QPLNetworkReachabilityDelegate {
 public:
  // Called on whichever queue delivers the notice. onMainQueue starts true and stays false once
  // any call arrives off the main queue.
  void reachabilityDidChange() override {
    ++calls;
    onMainQueue = onMainQueue && DispatchQueue::main()->isCurrent();
  }
  // Atomics, because the test's polling reads them while notices are delivered.
  std::atomic<int> calls{0};
  std::atomic<bool> onMainQueue{true};
};

TEST_F(QPLNetworkTest, ReachabilityChangesReachTheDelegateOnTheMainQueue) {
  // Reachability starts as connected.
  EXPECT_TRUE(network_->isNetworkConnected());
  auto delegate = std::make_shared<CountingReachabilityDelegate>();
  // A second client shows that the state is process-wide and that every client's delegate is told.
  auto other = QPLNetwork::create("other.example.test");
  auto otherDelegate = std::make_shared<CountingReachabilityDelegate>();
  network_->setReachabilityDelegate(delegate);
  other->setReachabilityDelegate(otherDelegate);

  QPLNetwork::setReachabilityForTesting(false);
  EXPECT_FALSE(network_->isNetworkConnected());
  EXPECT_FALSE(other->isNetworkConnected());
  // Notices arrive on the main queue, so the test must run the main queue until both have come.
  ASSERT_TRUE(platform::runMainUntil([&] { return delegate->calls == 1 && otherDelegate->calls == 1; }, kWait));
  EXPECT_TRUE(delegate->onMainQueue);

  // No change, no call.
  QPLNetwork::setReachabilityForTesting(false);
  platform::drainMain(kWait);
  EXPECT_EQ(delegate->calls, 1);

  // A cleared delegate hears nothing; a released client neither.
  other->setReachabilityDelegate(nullptr);
  QPLNetwork::setReachabilityForTesting(true);
  EXPECT_TRUE(network_->isNetworkConnected());
  ASSERT_TRUE(platform::runMainUntil([&] { return delegate->calls == 2; }, kWait));
  platform::drainMain(kWait);
  EXPECT_EQ(otherDelegate->calls, 1);

  other->setReachabilityDelegate(otherDelegate);
  // The client is released while its delegate is still set; its delegate must hear nothing more.
  other.reset();
  delegate.reset();  // held weakly: a destroyed delegate is simply skipped
  QPLNetwork::setReachabilityForTesting(false);
  platform::drainMain(kWait);
  EXPECT_EQ(otherDelegate->calls, 1);
  // Restores the connected default, since the state outlives this test.
  QPLNetwork::setReachabilityForTesting(true);
  platform::drainMain(kWait);
}

TEST(QPLNetworkBackgroundSessionTest, CompletionRunsOnceLaterOnTheMainQueue) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto onMain = std::make_shared<std::atomic<bool>>(false);
  QPLNetwork::handleEventsForBackgroundURLSessionID("vlx.qplnetwork.background-session.1", [calls, onMain] {
    *onMain = DispatchQueue::main()->isCurrent();
    ++*calls;
  });
  // The completion must not run synchronously inside the call.
  EXPECT_EQ(calls->load(), 0);  // never from inside the call
  ASSERT_TRUE(platform::runMainUntil([&] { return calls->load() == 1; }, kWait));
  // Draining after the first call shows that no second call follows.
  platform::drainMain(kWait);
  EXPECT_EQ(calls->load(), 1);
  EXPECT_TRUE(onMain->load());
  // A null std::function converts to an empty completion, which must be ignored without any call.
  QPLNetwork::handleEventsForBackgroundURLSessionID("id", nullptr);  // an empty completion is ignored
  platform::drainMain(kWait);
}

// A keep-alive HTTP/1.1 server on 127.0.0.1 that answers requests one by one as scripted, also
// several on one connection, and can drop a connection at a chosen point of an answer: what the
// shared test server (one request per connection) cannot do. It counts every request it has read.
class DroppingServer {
 public:
  enum class Answer {
    kComplete,         // 200 with a body, connection kept open
    kDropBeforeReply,  // the request is read, then the connection closes without a byte
    kDropInHeaders,    // closes after the status line
    kDropInBody,       // closes after the headers and half the announced body
  };

  // Binds port 0 on loopback so the kernel picks a free port. On failure it records a test failure
  // and starts no thread, and port_ stays 0.
  explicit DroppingServer(std::vector<Answer> script) : script_(std::move(script)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 8) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "cannot listen";
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // stop_ ends every readable() loop within one 20 ms poll. The thread is joined before the
  // listener is closed, so serve() never polls a closed descriptor.
  ~DroppingServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int requests() const { return requests_.load(); }
  int connections() const { return connections_.load(); }

 private:
  // Waits (while the server runs) until `fd` is readable; false when stopped or closed.
  bool readable(int fd) {
    // Polls in 20 ms slices, so stop_ is noticed promptly. A slice with nothing to read (n == 0)
    // just loops.
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      int n = ::poll(&p, 1, 20);
      if (n > 0) return true;
      if (n < 0) return false;
    }
    return false;
  }

  void serve() {
    // Connections are served strictly one after another: the next accept happens only once the
    // current connection has closed or been dropped.
    while (readable(listener_)) {
      int connection = ::accept(listener_, nullptr, nullptr);
      if (connection < 0) continue;
      ++connections_;
      serveConnection(connection);
      ::close(connection);
    }
  }

  void serveConnection(int fd) {
    std::string buffer;
    for (;;) {
      // One request: the header block, then Content-Length bytes of body.
      size_t end;
      // Reads until the blank line that ends the header block, which may take several receives.
      while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
        if (!receive(fd, &buffer)) return;
      }
      size_t bodyLength = 0;
      const std::string head = buffer.substr(0, end);
      // Only these two spellings of the field name are matched; any other leaves bodyLength at 0.
      // "Content-Length: 3" gives 3, because stoul stops at the CR.
      for (const char* name : {"Content-Length: ", "content-length: "}) {
        size_t at = head.find(name);
        if (at != std::string::npos) bodyLength = std::stoul(head.substr(at + std::string(name).size()));
      }
      // end + 4 skips the CRLFCRLF. A header block ending at offset 100 with a 3-byte body needs
      // 107 bytes.
      while (buffer.size() < end + 4 + bodyLength) {
        if (!receive(fd, &buffer)) return;
      }
      // Bytes past this request stay in the buffer for the next request on the same connection.
      buffer.erase(0, end + 4 + bodyLength);
      // fetch_add returns the count before the increment, so index 0 is the first request read on
      // any connection. The script is indexed by request, not by connection.
      const size_t index = static_cast<size_t>(requests_.fetch_add(1));
      const Answer answer = index < script_.size() ? script_[index] : Answer::kComplete;
      // 16 bytes, so kDropInBody sends 8 of them.
      const std::string body = "0123456789abcdef";
      const std::string headers = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                  "\r\nConnection: keep-alive\r\n\r\n";
      switch (answer) {
        case Answer::kComplete:
          send(fd, headers + body);
          break;
        case Answer::kDropBeforeReply:
          return;
        case Answer::kDropInHeaders:
          // Removes the final CRLFCRLF, so the status line and fields go out but the block never
          // ends.
          send(fd, headers.substr(0, headers.size() - 4));  // the header block never ends
          return;
        case Answer::kDropInBody:
          send(fd, headers + body.substr(0, body.size() / 2));
          return;
      }
    }
  }

  // False when the server stops, poll fails, recv fails or the peer closes (recv returns 0).
  bool receive(int fd, std::string* buffer) {
    if (!readable(fd)) return false;
    char chunk[4096];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer->append(chunk, static_cast<size_t>(n));
    return true;
  }

  // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
  // would kill the test process. The result is ignored.
  static void send(int fd, const std::string& bytes) { (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

  const std::vector<Answer> script_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  // Counts every request read, including one answered by a drop, and is read from the test thread.
  std::atomic<int> requests_{0};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// A connection that drops in the middle of an answer ends that request with an error, and the
// request reaches the server exactly once: the transport never sends it again by itself, also
// not on a connection an earlier request had used (where libcurl would resend a request whose
// answer never started) and not for a GET.
TEST_F(QPLNetworkTest, DroppedConnectionFailsTheRequestWhichArrivedExactlyOnce) {
  using Answer = DroppingServer::Answer;
  struct Case {
    const char* name;
    Answer drop;
    bool usePost;
  };
  const Case cases[] = {
      {"dropped before the answer, POST", Answer::kDropBeforeReply, true},
      {"dropped before the answer, GET", Answer::kDropBeforeReply, false},
      {"dropped in the headers", Answer::kDropInHeaders, true},
      {"dropped in the body", Answer::kDropInBody, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A first request that succeeds and leaves its connection open, then the one that is dropped.
    DroppingServer server({Answer::kComplete, c.drop});
    // The first answer keeps its connection open, so the second request could be sent on it.
    auto first = post(server.url("/a"), {}, Data{1, 2, 3});
    finish(first);
    ASSERT_TRUE(first->response);
    EXPECT_EQ(first->response->statusCode, 200);

    // The GET case shows that no resend happens even for a method that changes nothing on the
    // server.
    auto dropped = c.usePost ? post(server.url("/a"), {}, Data{4, 5, 6}) : get(server.url("/config"));
    finish(dropped);
    EXPECT_FALSE(dropped->response);
    ASSERT_TRUE(dropped->error);
    EXPECT_EQ(dropped->error->domain(), kQPLNetworkURLErrorDomain);
    // The same code whether the drop comes before the answer, inside the headers or inside the
    // body.
    EXPECT_EQ(dropped->error->code(), kQPLNetworkURLErrorNetworkConnectionLost) << dropped->error->description();
    // The handler ran after the transport gave the request up: any resend would have come first.
    EXPECT_EQ(server.requests(), 2);
  }
}

TEST(QPLHTTPResponseTest, HeaderLookupIgnoresCaseAndContentLengthParses) {
  QPLHTTPResponse response;
  // The field names are stored in a case other than the one used in the lookups below.
  response.headers = {{"content-length", "123"}, {"ETag", "\"v1\""}};
  EXPECT_EQ(response.valueForHeader("Content-Length"), "123");
  EXPECT_EQ(response.valueForHeader("etag"), "\"v1\"");
  EXPECT_EQ(response.expectedContentLength(), 123);
  // Empty, negative, trailing letters, and 20 digits beyond the int64 range: each must give -1.
  for (const char* bad : {"", "-1", "12a", "99999999999999999999"}) {
    response.headers["content-length"] = bad;
    EXPECT_EQ(response.expectedContentLength(), -1) << bad;
  }
  // With the field gone, the result is -1 as well.
  response.headers.erase("content-length");
  EXPECT_EQ(response.expectedContentLength(), -1);
}

}  // namespace
