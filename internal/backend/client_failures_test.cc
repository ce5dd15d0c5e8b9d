/*
 * Drives Client::Do against a local recording server through the ways a request can fail, and
 * checks the text, kind and HTTP status of the error that comes back. The text shows how far the
 * request got: no prefix when it could not be built, method and path when no answer came,
 * "backend: read body" when the answer broke off after its status. Calls that must be disturbed
 * while in flight run on a second thread, and the test thread waits for the server to hold the
 * request before it acts.
 */
#include "internal/backend/client.h"
#include "internal/backend/client_testing.h"
#include <curl/curl.h>

#include "internal/backend/curl_global.h"

#include <gtest/gtest.h>


#include <future>
#include <optional>

#include "internal/base/url.h"
#include "internal/testsupport/recording_server.h"

namespace vetra::backend {
namespace {

using std::nullopt;
using testsupport::Always;
using testsupport::RecordedRequest;
using testsupport::RecordingServer;
using testsupport::ScriptedResponse;
using namespace std::chrono_literals;
using client_testing::config;
using client_testing::finishes;
using client_testing::mustNew;

// Do checks the method first and then the URL, and returns either error before do_ runs, which is
// where the "backend: METHOD PATH" prefix is added.
TEST(Do, RequestsThatCannotBeMadeFailUnwrapped) {
  RecordingServer srv;
  auto client = mustNew(config(srv.url() + "/v3"));
  // The server's port differs from run to run, so the URL rows take their expected text from
  // ParseUrl on the whole URL. Do itself parses with ParseUrlAfter from the parsed base, so these
  // rows also hold both parsers to the same wording.
  struct Case {
    std::string method, path, wantErr;
  } cases[] = {
      {"GET X", "/x", "invalid method \"GET X\""},
      {"", "/x", "invalid method \"\""},
      {"G\xc3\x89T", "/x", "invalid method \"G\xc3\x89T\""},
      {"GET", "/%zz", base::ParseUrl(srv.url() + "/v3/%zz").error().text()},
      {"GET", "/a\nb", base::ParseUrl(srv.url() + "/v3/a\nb").error().text()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto r = client->Do(base::Context::Background(), c.method, c.path, nullptr, nullptr, "");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.wantErr);
    EXPECT_EQ(base::KindOf(r.error()), base::ErrorKind::kRefused);
  }
  EXPECT_TRUE(srv.requests().empty());
}

// The path in the text is that of the parsed URL, base path included: base "/v3" and path "/x"
// give "/v3/x", and the relative base "api/v3" gives "api/v3/x" without a leading slash.
TEST(Do, FailedExchangesNameMethodAndPath) {
  RecordingServer srv;
  // The inner server is destroyed at the end of its block, which leaves a port where it no longer
  // listens. srv is already running and holds another port, so the two cannot be the same.
  int deadPort;
  {
    RecordingServer gone;
    deadPort = gone.port();
  }
  struct Case {
    const char* name;
    std::string base;
    // auth goes into the Config and is added by do_, while extra is passed to Do; bad values must
    // be refused by either way in.
    StringMap auth;
    StringMap extra;
    std::string wantErr;
    // The default fits the rows that are refused before sending; the refused connection is the one
    // row that names another kind.
    base::ErrorKind wantKind = base::ErrorKind::kRefused;
  } cases[] = {
      {"connection refused", "http://127.0.0.1:" + std::to_string(deadPort) + "/v3", {}, {},
       "backend: GET /v3/x: could not connect to 127.0.0.1:" + std::to_string(deadPort) + ": connection refused",
       base::ErrorKind::kConnection},
      {"key with a line break", srv.url() + "/v3", {{"x-api-key", "abc\r\nX-Evil: 1"}}, {},
       "backend: GET /v3/x: invalid header field value for \"X-Api-Key\""},
      {"key with NUL", srv.url() + "/v3", {{"x-api-key", std::string("a\0b", 3)}}, {},
       "backend: GET /v3/x: invalid header field value for \"X-Api-Key\""},
      {"extra header with LF", srv.url() + "/v3", {}, {{"x-trace", "a\nb"}},
       "backend: GET /v3/x: invalid header field value for \"X-Trace\""},
      {"header name with a space", srv.url() + "/v3", {}, {{"x trace", "a"}},
       "backend: GET /v3/x: invalid header field name \"x trace\""},
      {"unsupported scheme", "ftp://127.0.0.1/v3", {}, {}, "backend: GET /v3/x: unsupported protocol scheme \"ftp\""},
      {"relative base URL", "api/v3", {}, {}, "backend: GET api/v3/x: unsupported protocol scheme \"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // New accepts the ftp and the relative base because it only parses them, so an unsupported
    // scheme shows up at the first request.
    auto client = mustNew(config(c.base, c.auth));
    auto r = client->Do(base::Context::Background(), "GET", "/x", nullptr, &c.extra, "");
    ASSERT_FALSE(r.has_value());
    // The time a failed connect took varies.
    EXPECT_EQ(r.error().text(), c.wantErr);
    EXPECT_EQ(base::KindOf(r.error()), c.wantKind);
    EXPECT_EQ(base::HttpStatusOf(r.error()), 0);  // no answer came
  }
  EXPECT_TRUE(srv.requests().empty());  // a refused header sends nothing
}

TEST(Do, DeadlineAndCancellationEndARequest) {
  RecordingServer srv(Always({200, {}, "{}", std::chrono::hours(1)}));
  auto client = mustNew(config(srv.url() + "/v3"));
  struct Case {
    const char* name;
    // Makes the request's context; `fire` is run once the server holds the
    // request.
    std::function<base::Context(std::function<void()>& fire)> context;
    // Points at the shared error constant, which serves both the identity check with base::Is and
    // the expected kind.
    const base::Error* cause;
    std::string wantErr;
  } cases[] = {
      {"deadline",
       [](std::function<void()>&) { return base::WithTimeout(base::Context::Background(), 300ms).ctx; },
       &base::kDeadlineExceeded, "backend: GET /v3/slow: context deadline exceeded"},
      {"cancelled",
       [](std::function<void()>& fire) {
         auto p = base::WithCancel(base::Context::Background());
         // The context pair is local to this lambda, so its cancel function is handed out for the
         // test to call later.
         fire = p.cancel;
         return p.ctx;
       },
       &base::kCanceled, "backend: GET /v3/slow: context canceled"},
      {"process-wide cancellation at shutdown",
       [](std::function<void()>& fire) {
         auto process = base::WithCancel(base::Context::Background());
         fire = process.cancel;
         // The cancellation has to pass from the parent to this child context. The child's own
         // deadline is still far off, so the expected cause is kCanceled.
         return base::WithTimeout(process.ctx, 60s).ctx;  // the handler's 60-second deadline
       },
       &base::kCanceled, "backend: GET /v3/slow: context canceled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the previous row's request, so that the wait below is for this row's own.
    srv.clear();
    std::function<void()> fire;
    base::Context ctx = c.context(fire);
    // Do blocks until the exchange ends, so it needs its own thread. The lambda borrows ctx and
    // client; the future is declared after them, and its destructor waits for the call, so they
    // outlive it even when an assertion returns early.
    auto result = std::async(std::launch::async,
                             [&] { return client->Do(ctx, "GET", "/slow", nullptr, nullptr, ""); });
    ASSERT_EQ(srv.waitForRequests(1).size(), 1u);
    // The deadline row leaves fire empty, and calling an empty std::function throws.
    if (fire) fire();
    ASSERT_EQ(result.wait_for(60s), std::future_status::ready);
    auto r = result.get();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.wantErr);
    EXPECT_TRUE(base::Is(r.error(), *c.cause));
    EXPECT_EQ(base::KindOf(r.error()), c.cause->kind());  // kCanceled or kTimeout
  }
}

// Do does not look at the context itself but passes it on with the request, so these errors come
// from the transport and carry the usual prefix.
TEST(Do, EndedContextSendsNothing) {
  RecordingServer srv;
  auto client = mustNew(config(srv.url() + "/v3"));
  auto cancelled = base::WithCancel(base::Context::Background());
  cancelled.cancel();
  auto expired = base::WithDeadline(base::Context::Background(), base::Clock::now() - 1s);
  auto r1 = client->Do(cancelled.ctx, "GET", "/x", nullptr, nullptr, "");
  auto r2 = client->Do(expired.ctx, "GET", "/x", nullptr, nullptr, "");
  ASSERT_FALSE(r1.has_value());
  ASSERT_FALSE(r2.has_value());
  EXPECT_EQ(r1.error().text(), "backend: GET /v3/x: context canceled");
  EXPECT_EQ(r2.error().text(), "backend: GET /v3/x: context deadline exceeded");
  // Cancelled only after the call, so the deadline alone can have caused r2's error.
  expired.cancel();
  EXPECT_TRUE(srv.requests().empty());
}

TEST(Do, DeadlineDuringTheBodyIsAReadError) {
  ScriptedResponse stalled{200, {{"Content-Type", "application/json"}}, "{\"a\":\"" + std::string(1000, 'x') + "\"}"};
  // The body is 1008 bytes long and stops after 10, so the deadline strikes while it is being
  // read.
  stalled.stallAt = 10;
  stalled.stall = std::chrono::hours(1);
  RecordingServer srv(Always(stalled));
  auto client = mustNew(config(srv.url() + "/v3"));
  // libcurl is set up before the clock starts (under ThreadSanitizer on a
  // busy machine that takes longer than the deadline), and the deadline is
  // long enough for the headers to come first.
  ASSERT_TRUE(InitCurl());
  auto ctx = base::WithTimeout(base::Context::Background(), 1s);
  auto r = finishes([&] { return client->Do(ctx.ctx, "GET", "/x", nullptr, nullptr, ""); });
  ASSERT_FALSE(r->has_value());
  EXPECT_EQ(r->error().text(), "backend: read body: context deadline exceeded");
  EXPECT_TRUE(base::Is(r->error(), base::kDeadlineExceeded));
  // do_ offers kConnection for a body that broke off, but the deadline's own kind must survive, or
  // a caller would take a timeout for a lost connection.
  EXPECT_EQ(base::KindOf(r->error()), base::ErrorKind::kTimeout);
  EXPECT_EQ(base::HttpStatusOf(r->error()), 200);  // the answer's status came first
  ctx.cancel();
}

TEST(Do, ExchangeLimitEndsARequestWithoutDeadline) {
  RecordingServer srv(Always({200, {}, "{}", std::chrono::hours(1)}));
  // The background context has no deadline, so only the Config's Timeout, which New turns into the
  // transport's exchange limit, can end this request.
  auto client = mustNew(config(srv.url() + "/v3", {}, nullptr, 300ms));
  auto r = finishes([&] { return client->Do(base::Context::Background(), "GET", "/x", nullptr, nullptr, ""); });
  ASSERT_FALSE(r->has_value());
  // The text names the limit instead of kDeadlineExceeded, though the kind is the same.
  EXPECT_EQ(r->error().text(), "backend: GET /v3/x: exchange limit of 300ms exceeded");
  EXPECT_EQ(base::KindOf(r->error()), base::ErrorKind::kTimeout);
}

TEST(Do, ConnectionLostMidBodyIsAReadError) {
  // The answer declares more bytes than it sends before the server goes.
  ScriptedResponse cut{200, {{"Content-Type", "application/json"}}, "[" + std::string(100, '1') + "]"};
  // Stops after 20 of the body's 102 bytes.
  cut.stallAt = 20;
  cut.stall = std::chrono::hours(1);
  // Held by pointer so that the test can destroy the server while the request is in flight.
  auto srv = std::make_unique<RecordingServer>(Always(cut));
  auto client = mustNew(config(srv->url() + "/v3"));
  auto result = std::async(std::launch::async,
                           [&] { return client->Do(base::Context::Background(), "GET", "/x", nullptr, nullptr, ""); });
  // Without this wait the server could be gone before the client connects, and the error would be
  // a failed connect.
  srv->waitForRequests(1);
  srv.reset();  // stops the stall and closes the connection
  ASSERT_EQ(result.wait_for(60s), std::future_status::ready);
  auto r = result.get();
  ASSERT_FALSE(r.has_value());
  // Only the prefix is compared; the cause after it is left open and printed on failure.
  EXPECT_EQ(r.error().text().rfind("backend: read body: ", 0), 0u) << r.error().text();
  EXPECT_EQ(base::KindOf(r.error()), base::ErrorKind::kConnection);
  EXPECT_EQ(base::HttpStatusOf(r.error()), 200);
}

// A caller learns the answer's status from the result: a 2xx answer's
// with its body, any other's from the error, of kind kServiceStatus.
TEST(Do, TheStatusComesWithTheAnswerOrInTheError) {
  RecordingServer srv;
  auto client = mustNew(config(srv.url() + "/v3"));
  for (int status : {200, 201, 204, 301, 404, 422, 503}) {
    SCOPED_TRACE(status);
    // The 204 has no body, which do_ turns into "{}", so it still succeeds.
    srv.setScript(Always({status, {{"Content-Type", "application/json"}}, status == 204 ? "" : "{\"s\":1}"}));
    auto r = client->Do(base::Context::Background(), "GET", "/x", nullptr, nullptr, "");
    // The list starts at 200, so this splits it just as do_ does with its range of 200 to 299; the
    // 301 falls on the error side.
    if (status < 300) {
      ASSERT_TRUE(r.has_value()) << r.error().text();
      EXPECT_EQ(r->status, status);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(base::KindOf(r.error()), base::ErrorKind::kServiceStatus);
      EXPECT_EQ(base::HttpStatusOf(r.error()), status);
    }
  }
}

}  // namespace
}  // namespace vetra::backend
