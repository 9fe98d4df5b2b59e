/*
 * Tests HttpServer and its helpers through httplib's own client. It covers request recording, the
 * order in which scripted answers are chosen, body bytes that arrive unchanged, a delay cut short
 * when the server is destroyed, the closed port from unusedLocalPort, and ScopedHostMap setting
 * and restoring the host map variable. Each test builds its own server, so queues and records
 * never carry over from one test to another.
 */
#include "tests/support/http_server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/process_info.h"
#include "platform/utilities/QPLNetwork.h"

namespace vlx::test {
namespace {

// Real seconds to wait in tests that expect a request to arrive.
constexpr double kWait = 30;

// An independent client (the server library's own) talking to the server.
httplib::Client clientFor(const HttpServer& server) {
  httplib::Client client("127.0.0.1", server.port());
  // With decompression off, the tests see body bytes exactly as the server sent them.
  client.set_decompress(false);
  client.set_read_timeout(60, 0);
  return client;
}

TEST(HttpServerTest, RecordsEveryPartOfTheRequest) {
  HttpServer server;
  EXPECT_GT(server.port(), 0);
  EXPECT_EQ(server.baseURL(), "http://127.0.0.1:" + std::to_string(server.port()));

  // Built with an explicit length of 11, so the embedded zero bytes and the CR LF stay in the
  // body.
  const std::string body("\x00\x01\xff\x00 bytes\r\n", 11);
  auto client = clientFor(server);
  // The encoded slash must stay encoded in the recorded path, and the query must be recorded raw.
  auto posted = client.Post("/up%2Fload/a?x=1&y=two%20words", {{"X-Custom", "value"}}, body, "application/x-test");
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->status, 200);
  ASSERT_TRUE(client.Get("/second"));

  std::vector<HttpRequest> requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/up%2Fload/a");
  EXPECT_EQ(requests[0].query, "x=1&y=two%20words");
  EXPECT_EQ(requests[0].body, body);
  EXPECT_EQ(requests[0].bodyBytes().size(), body.size());
  // Lookups in a different case still find the fields. REMOTE_ADDR, which httplib adds on its own,
  // must not appear in the record.
  EXPECT_EQ(requests[0].header("x-custom"), "value");
  EXPECT_EQ(requests[0].header("CONTENT-TYPE"), "application/x-test");
  EXPECT_FALSE(requests[0].header("REMOTE_ADDR"));
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].path, "/second");
  EXPECT_EQ(requests[1].query, "");
  EXPECT_EQ(server.requestCount(), 2u);
}

TEST(HttpServerTest, AnswersFromPathQueueThenAnyQueueThenHandlerThenDefault) {
  HttpServer server;
  HttpResponse first = HttpResponse::withStatus(503, "first");
  first.headers = {{"Retry-After", "10"}};
  server.enqueue("/a", first);
  server.enqueue("/a", HttpResponse::withStatus(429, "second"));
  server.enqueue(HttpResponse::withStatus(201, "any"));
  server.setDefaultResponse(HttpResponse::withStatus(404, "default"));

  auto client = clientFor(server);
  struct Step {
    std::string path;
    int status;
    std::string body;
  };
  // Traced: /a takes the first /a entry (503). /b has no queue of its own and takes the any-path
  // entry (201). /a takes the second /a entry (429). Then both queues are empty and no handler is
  // set, so /a and /b both get the default 404.
  const Step before[] = {{"/a", 503, "first"}, {"/b", 201, "any"}, {"/a", 429, "second"},
                         {"/a", 404, "default"}, {"/b", 404, "default"}};
  for (const Step& step : before) {
    auto res = client.Get(step.path.c_str());
    ASSERT_TRUE(res) << step.path;
    EXPECT_EQ(res->status, step.status) << step.path;
    EXPECT_EQ(res->body, step.body) << step.path;
  }
  // Every request is recorded, whichever source answered it.
  auto retried = server.requests();
  ASSERT_EQ(retried.size(), std::size(before));

  server.setHandler([](const HttpRequest& request) {
    return HttpResponse::withStatus(200, request.method + " " + request.path + " " + request.body);
  });
  // A path entry still wins over the handler. The handler then answers the next /c request with
  // the method, path and body.
  server.enqueue("/c", HttpResponse::withStatus(304));
  auto scripted = client.Get("/c");
  ASSERT_TRUE(scripted);
  EXPECT_EQ(scripted->status, 304);
  auto handled = client.Post("/c", "payload", "text/plain");
  ASSERT_TRUE(handled);
  EXPECT_EQ(handled->status, 200);
  EXPECT_EQ(handled->body, "POST /c payload");
}

TEST(HttpServerTest, SendsTheScriptedBytesUnchangedEvenToAClientThatAcceptsGzip) {
  HttpServer server;
  // A long run of one letter, which the server library would compress if the request's
  // Accept-Encoding were kept.
  const std::string text(2000, 'a');  // very compressible
  HttpResponse plain = HttpResponse::withStatus(200, text);
  plain.headers = {{"Content-Type", "text/plain"}};
  server.enqueue("/text", plain);
  // Three raw bytes with no Content-Type, to check both that they arrive unaltered and that the
  // default type is added.
  server.enqueue("/bytes", HttpResponse::withStatus(200, std::string("\x1f\x8b\x00", 3)));

  auto client = clientFor(server);
  httplib::Headers acceptGzip = {{"Accept-Encoding", "gzip, deflate"}};
  auto res = client.Get("/text", acceptGzip);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, text);
  EXPECT_FALSE(res->has_header("Content-Encoding"));
  auto bytes = client.Get("/bytes", acceptGzip);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->body, std::string("\x1f\x8b\x00", 3));
  EXPECT_EQ(bytes->get_header_value("Content-Type"), "application/octet-stream");
  // The request is recorded as it arrived.
  EXPECT_EQ(server.requests()[0].header("Accept-Encoding"), "gzip, deflate");
}

TEST(HttpServerTest, StoppingCutsAPendingDelayShortAndWaitingTimesOut) {
  auto server = std::make_unique<HttpServer>();
  HttpResponse slow = HttpResponse::withStatus(200, "late");
  // Ten minutes, so the test can only finish quickly if stopping the server cuts the delay short.
  slow.delayMs = 10 * 60 * 1000;
  server->enqueue("/slow", slow);
  // No request has been sent yet, so this waits out the 0.01 s and returns false.
  EXPECT_FALSE(server->waitForRequests(1, 0.01));

  httplib::Client client("127.0.0.1", server->port());
  client.set_read_timeout(600, 0);
  // The client blocks in its own thread while the server holds back the answer.
  std::thread caller([&client] { (void)client.Get("/slow"); });
  ASSERT_TRUE(server->waitForRequests(1, kWait));
  // Destroys the server while serve() is waiting out the delay; the destructor wakes it and joins
  // the listening thread.
  server.reset();  // returns without waiting out the ten minutes
  caller.join();
}

TEST(HttpServerTest, UnusedLocalPortRefusesConnections) {
  int port = unusedLocalPort();
  ASSERT_GT(port, 0);
  httplib::Client client("127.0.0.1", port);
  // A short connect timeout keeps the test quick even if the refusal is not immediate.
  client.set_connection_timeout(5, 0);
  auto res = client.Get("/");
  EXPECT_FALSE(res);
  // A refused connection is reported as a connection error, not as a read error or a timeout.
  EXPECT_EQ(res.error(), httplib::Error::Connection);
}

TEST(HttpServerTest, ScopedHostMapSetsAndRestoresTheVariable) {
  HttpServer server;
  auto& process = platform::ProcessInfo::shared();
  // A value already in the variable, which the scoped map must keep after its own entries.
  process.setEnvironmentValue(kQPLNetworkHostMapVariable, "https://kept.example=http://127.0.0.1:1");
  {
    ScopedHostMap map(server, {"https://one.example", "two.example"});
    EXPECT_EQ(process.environmentValue(kQPLNetworkHostMapVariable),
              "https://one.example=" + server.baseURL() + ",https://two.example=" + server.baseURL() +
                  ",https://kept.example=http://127.0.0.1:1");
  }
  EXPECT_EQ(process.environmentValue(kQPLNetworkHostMapVariable), "https://kept.example=http://127.0.0.1:1");
  // With the variable unset, the map holds only the new entry, and the variable is unset again
  // when the scope ends.
  process.setEnvironmentValue(kQPLNetworkHostMapVariable, std::nullopt);
  {
    ScopedHostMap map(server, {"https://one.example"});
    EXPECT_EQ(process.environmentValue(kQPLNetworkHostMapVariable), "https://one.example=" + server.baseURL());
  }
  EXPECT_EQ(process.environmentValue(kQPLNetworkHostMapVariable), std::nullopt);
}

}  // namespace
}  // namespace vlx::test
