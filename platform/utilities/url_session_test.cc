/*
 * Runs URLSession against a local test HTTP server. A POST's method, body and headers must reach
 * the server, and its answer must complete once on the delegate queue. Unreachable hosts and
 * unstartable URLs must complete with errors, and two requests started back to back must each keep
 * their own time-out. Each completion writes into a shared Outcome, which the test waits on and
 * then reads under its mutex.
 */
#include "platform/utilities/url_session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "tests/support/http_server.h"
#include "tests/support/platform_fixture.h"

namespace platform {
namespace {

// Seconds that waitForCall waits before it gives up.
constexpr double kWait = 30;

// What one completion saw; shared with the completion so that it outlives a waiter that gave up.
struct Outcome {
  std::mutex mutex;
  std::condition_variable changed;
  int calls = 0;
  bool onDelegateQueue = false;
  std::optional<HTTPURLResponse> response;
  Data body;
  std::optional<Error> error;

  // Returns false when no completion arrived within kWait; the predicate also catches a call made
  // before the wait began.
  bool waitForCall() {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::duration<double>(kWait), [&] { return calls > 0; });
  }
};

URLSession::Completion recorder(const std::shared_ptr<Outcome>& outcome) {
  return [outcome](std::optional<HTTPURLResponse> response, Data body, std::optional<Error> error) {
    std::lock_guard<std::mutex> lock(outcome->mutex);
    ++outcome->calls;
    // Checked inside the completion, since only there does the current queue show which queue runs
    // it.
    outcome->onDelegateQueue = URLSession::sharedSession()->delegateQueue()->isCurrent();
    outcome->response = std::move(response);
    outcome->body = std::move(body);
    outcome->error = std::move(error);
    outcome->changed.notify_all();
  };
}

class URLSessionTest : public vlx::test::PlatformTest {
 protected:
  vlx::test::HttpServer server_;
};

TEST_F(URLSessionTest, PostsTheRequestAndCompletesOnceOnTheSessionQueue) {
  server_.enqueue("/api/v1/", vlx::test::HttpResponse::withStatus(201, "{\"a\":1}"));
  URLRequest request;
  request.url = server_.baseURL() + "/api/v1/";
  request.httpMethod = "POST";
  request.headers = {{"Content-Type", "text/plain"}, {"cache-control", "no-cache"}};
  request.body = Data{'t', 'o', 'k'};
  request.timeoutInterval = 10;
  auto outcome = std::make_shared<Outcome>();
  ASSERT_TRUE(URLSession::sharedSession()->dataTask(request, recorder(outcome)));
  ASSERT_TRUE(outcome->waitForCall());

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body, "tok");
  EXPECT_EQ(requests[0].header("Content-Type"), "text/plain");
  EXPECT_EQ(requests[0].header("cache-control"), "no-cache");
  // A second completion would show up once the session's queue has drained.
  URLSession::sharedSession()->delegateQueue()->sync([] {});
  std::lock_guard<std::mutex> lock(outcome->mutex);
  EXPECT_EQ(outcome->calls, 1);
  EXPECT_TRUE(outcome->onDelegateQueue);
  ASSERT_TRUE(outcome->response);
  EXPECT_EQ(outcome->response->statusCode, 201);
  EXPECT_EQ(std::string(outcome->body.begin(), outcome->body.end()), "{\"a\":1}");
  EXPECT_FALSE(outcome->error);
}

TEST_F(URLSessionTest, TransportFailuresAndUnstartableRequestsCompleteWithAnError) {
  struct Case {
    std::string url;
    int64_t code;
  };
  // The port with no listener fails in the transport with cannot-connect; the ftp scheme and the
  // empty URL never start and get the bad-URL code.
  const Case cases[] = {
      {"http://127.0.0.1:" + std::to_string(vlx::test::unusedLocalPort()) + "/", kQPLNetworkURLErrorCannotConnectToHost},
      {"ftp://example.invalid/file", kQPLNetworkURLErrorBadURL},
      {"", kQPLNetworkURLErrorBadURL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    URLRequest request;
    request.url = c.url;
    auto outcome = std::make_shared<Outcome>();
    URLSession::sharedSession()->dataTask(request, recorder(outcome));
    ASSERT_TRUE(outcome->waitForCall());
    URLSession::sharedSession()->delegateQueue()->sync([] {});
    std::lock_guard<std::mutex> lock(outcome->mutex);
    EXPECT_EQ(outcome->calls, 1);
    EXPECT_TRUE(outcome->onDelegateQueue);
    EXPECT_FALSE(outcome->response);
    ASSERT_TRUE(outcome->error);
    EXPECT_EQ(outcome->error->domain(), kQPLNetworkURLErrorDomain);
    EXPECT_EQ(outcome->error->code(), c.code);
  }
}

TEST_F(URLSessionTest, EachRequestKeepsItsOwnTimeOut) {
  vlx::test::HttpResponse slow = vlx::test::HttpResponse::withStatus(200, "late");
  // The 3 s delay far exceeds the slow request's 0.2 s time-out. The fast request, started right
  // after it with 30 s, must not pick up the 0.2 s value.
  slow.delayMs = 3000;
  server_.enqueue("/slow", slow);
  server_.enqueue("/fast", vlx::test::HttpResponse::withStatus(200, "ok"));
  URLRequest slowRequest;
  slowRequest.url = server_.baseURL() + "/slow";
  slowRequest.timeoutInterval = 0.2;
  URLRequest fastRequest;
  fastRequest.url = server_.baseURL() + "/fast";
  fastRequest.timeoutInterval = 30;
  auto slowOutcome = std::make_shared<Outcome>();
  auto fastOutcome = std::make_shared<Outcome>();
  URLSession::sharedSession()->dataTask(slowRequest, recorder(slowOutcome));
  URLSession::sharedSession()->dataTask(fastRequest, recorder(fastOutcome));
  ASSERT_TRUE(slowOutcome->waitForCall());
  ASSERT_TRUE(fastOutcome->waitForCall());
  {
    std::lock_guard<std::mutex> lock(slowOutcome->mutex);
    ASSERT_TRUE(slowOutcome->error);
    EXPECT_EQ(slowOutcome->error->code(), kQPLNetworkURLErrorTimedOut);
  }
  std::lock_guard<std::mutex> lock(fastOutcome->mutex);
  EXPECT_FALSE(fastOutcome->error);
  EXPECT_EQ(std::string(fastOutcome->body.begin(), fastOutcome->body.end()), "ok");
}

}  // namespace
}  // namespace platform
