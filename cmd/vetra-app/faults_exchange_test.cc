// Faults of single exchanges with the REST backend, through the binary: a
// request that may have reached the service is never sent twice; a slow
// call does not hold up others; a request too large for the HTTP layer
// fails alone; an answer with conflicting lengths is refused. And the idle
// close of the program's transport, in this process, on a clock of its
// own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <set>
#include <thread>

#include "cmd/vetra-app/faults_http_peer.h"
#include "cmd/vetra-app/faults_testing.h"
#include "internal/backend/client.h"
#include "internal/backend/transport.h"
#include "internal/base/context.h"

namespace vetra::app::faults {
namespace {

using namespace std::chrono_literals;

const std::string kDecisionTarget = "/v3/session/s1/decision/";

// Each call below follows a GET that left a kept-alive connection, which
// the next request then reuses: the service reads that request whole and
// closes the connection without answering. libcurl by itself would send
// the request again on a new connection.
TEST(ExchangeFaults, ARequestThatReachedTheServiceIsNotSentAgain) {
  struct Case {
    const char* method;  // of the app
    std::string payload;
    std::string verb;  // of the HTTP request
    std::string target;
    std::string answer;  // the app's answer: an error text, or the reply of the second attempt
  } cases[] = {
      {"vetra.billing_topup", R"({"amount_in_dollars":50})", "POST", "/v3/billing/top-up/",
       "backend: POST /v3/billing/top-up/: connection closed before the service answered"},
      {"vetra.billing_topup", "{}", "POST", "/v3/billing/top-up/",
       "backend: POST /v3/billing/top-up/: connection closed before the service answered"},
      {"vetra.update_webhook", R"({"webhook_url":"https://h.example/w"})", "PATCH", "/v3/webhook/",
       "backend: PATCH /v3/webhook/: connection closed before the service answered"},
      {"vetra.share_session", R"({"session_id":"s1"})", "POST", "/v3/session/s1/share/",
       "backend: POST /v3/session/s1/share/: connection closed before the service answered"},
      // A DELETE that the service processed and whose answer was lost
      // would come back as a 404 the second time.
      {"vetra.delete_workflow", R"({"workflow_id":"w1"})", "DELETE", "/v3/workflows/w1/",
       "backend: DELETE /v3/workflows/w1/: connection closed before the service answered"},
      // A GET goes once more, on a fresh connection.
      {"vetra.get_decision", kDecision, "GET", kDecisionTarget, R"({"again":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.payload);
    HttpPeer peer([](const PeerRequest& r) -> std::optional<std::string> {
      if (r.conn == 0 && r.onConn == 1) return std::nullopt;  // read whole, then closed
      return jsonAnswer(r.onConn == 0 && r.conn == 0 ? "{}" : R"({"again":true})");
    });
    App app;
    app.start({{"VETRA_BACKEND_URL", peer.url()}, {"VETRA_API_KEY", "k"}});
    ASSERT_EQ(app.call("vetra.get_decision", kDecision).Type, "reply");

    ipc::Envelope a = app.call(c.method, c.payload);
    auto requests = peer.requests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[1].method, c.verb);
    EXPECT_EQ(requests[1].target, c.target);
    if (c.verb != "GET") {
      EXPECT_EQ(a.Type, "err");
      EXPECT_EQ(a.Error, c.answer);
      EXPECT_EQ(peer.count(c.verb, c.target), 1u);
      if (c.payload == "{}") {
        EXPECT_EQ(requests[1].body, "{}");
      }
    } else {
      EXPECT_EQ(a.Type, "reply") << a.Error;
      EXPECT_EQ(std::string(a.Payload), c.answer);
      EXPECT_EQ(peer.count(c.verb, c.target), 3u);
    }
    // The process goes on calling the service.
    EXPECT_EQ(app.call("vetra.get_decision", kDecision).Type, "reply");
    EXPECT_EQ(app.stop(), 0);
  }
}

// The broker reads the signup request whole and closes without answering:
// the signup fails, and the broker saw one request.
TEST(ExchangeFaults, TheSignupRequestIsSentOnce) {
  HttpPeer broker([](const PeerRequest&) { return std::nullopt; });
  App app;
  std::string manifest = app.dir.write("manifest.json", "{}");
  const std::string url = broker.origin() + "/vetra/signup";
  app.start({{"VETRA_BROKER_URL", url}}, {"--manifest", manifest});
  ipc::Envelope a = app.call("vetra.signup");
  EXPECT_EQ(a.Type, "err");
  EXPECT_EQ(a.Error, "signup: broker: Post \"" + url + "\": Empty reply from server");
  EXPECT_EQ(broker.count("POST", "/vetra/signup"), 1u);
  EXPECT_EQ(app.stop(), 0);
}

// While a first call waits for a slow answer on the only connection there
// is, calls on six other daemon connections go out on connections of
// their own and are answered: the slow answer is held back until they all
// were.
TEST(ExchangeFaults, QuickCallsDoNotWaitForASlowOne) {
  std::mutex mu;
  std::condition_variable cv;
  bool slowArrived = false, quickDone = false, slowAnswered = false;
  HttpPeer peer([&](const PeerRequest& r) -> std::optional<std::string> {
    if (r.target == "/v3/session/slow/decision/") {
      std::unique_lock lock(mu);
      slowArrived = true;
      cv.notify_all();
      cv.wait_for(lock, 10s, [&] { return quickDone; });
      slowAnswered = true;
      return jsonAnswer(R"({"slow":true})");
    }
    return jsonAnswer(R"({"quick":true})");
  });
  App app;
  app.start({{"VETRA_BACKEND_URL", peer.url()}, {"VETRA_API_KEY", "k"}});

  ipc::Envelope slow;
  std::thread slowCall([&] { slow = app.call("vetra.get_decision", R"({"session_id":"slow"})", "slow"); });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return slowArrived; }));
  }
  std::atomic<int> answeredFirst{0};
  std::vector<std::thread> quick;
  for (int i = 0; i < 6; ++i)
    quick.emplace_back([&] {
      ipc::Envelope a = app.call("vetra.get_decision", kDecision);
      std::lock_guard lock(mu);
      if (a.Type == "reply" && !slowAnswered) ++answeredFirst;
    });
  for (auto& t : quick) t.join();
  {
    std::lock_guard lock(mu);
    quickDone = true;
    cv.notify_all();
  }
  slowCall.join();
  EXPECT_EQ(answeredFirst, 6);
  EXPECT_EQ(std::string(slow.Payload), R"({"slow":true})");
  EXPECT_EQ(app.stop(), 0);
}

// A query that escapes to more than the HTTP layer can build fails with a
// cause that says so, and the next calls to the same backend go out.
TEST(ExchangeFaults, ARequestTooLargeForTheHttpLayerFailsAlone) {
  HttpPeer peer([](const PeerRequest&) { return jsonAnswer("{}"); });
  App app;
  app.start({{"VETRA_BACKEND_URL", peer.url()}, {"VETRA_API_KEY", "k"}});
  std::string search;
  for (int i = 0; i < 300000; ++i) search += "\xc3\xa9";  // é, escaped as %C3%A9
  ipc::Envelope a = app.call("vetra.list_users", R"({"search":")" + search + R"("})");
  EXPECT_EQ(a.Type, "err");
  EXPECT_THAT(a.Error, testing::MatchesRegex("backend: GET /v3/users/: request line and headers of [0-9]+ bytes "
                                             "exceed the limit of 1048576 bytes"));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(app.call("vetra.list_users", R"({"search":"x"})").Type, "reply");
  EXPECT_EQ(peer.count("GET", "/v3/users/?search=x"), 3u);
  EXPECT_EQ(app.stop(), 0);
}

// An answer whose Content-Length values disagree has no defined end; the
// call fails and its connection is not used again. Repeated equal values
// are one length.
TEST(ExchangeFaults, ConflictingContentLengthsAreRefused) {
  const std::string smuggled = "HTTP/1.1 200 OK\r\nContent-Length: 14\r\n\r\n{\"smuggled\":1}";
  const std::string failed = "backend: GET /v3/session/s1/decision/: ";
  struct Case {
    const char* name;
    std::string answer;
    std::string error;  // empty: a reply with the body {"a":1}
  } cases[] = {
      {"two header lines", "HTTP/1.1 200 OK\r\nContent-Length: 7\r\nContent-Length: 54\r\n\r\n{\"a\":1}" + smuggled,
       failed + "conflicting Content-Length values in the answer"},
      {"a list in one line", "HTTP/1.1 200 OK\r\nContent-Length: 7, 54\r\n\r\n{\"a\":1}" + smuggled,
       failed + "conflicting Content-Length values in the answer"},
      {"not a number", "HTTP/1.1 200 OK\r\nContent-Length: 7x\r\n\r\n{\"a\":1}",
       failed + "invalid Content-Length \"7x\" in the answer"},
      {"the same value twice", "HTTP/1.1 200 OK\r\nContent-Length: 7\r\nContent-Length: 7\r\n\r\n{\"a\":1}", ""},
      {"the same value listed", "HTTP/1.1 200 OK\r\nContent-Length: 7 , 7\r\n\r\n{\"a\":1}", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpPeer peer([&](const PeerRequest& r) { return r.conn == 0 ? c.answer : jsonAnswer(R"({"next":1})"); });
    App app;
    app.start({{"VETRA_BACKEND_URL", peer.url()}, {"VETRA_API_KEY", "k"}});
    ipc::Envelope a = app.call("vetra.get_decision", kDecision);
    if (c.error.empty()) {
      EXPECT_EQ(a.Type, "reply") << a.Error;
      EXPECT_EQ(std::string(a.Payload), R"({"a":1})");
      EXPECT_EQ(app.stop(), 0);
      continue;
    }
    EXPECT_EQ(a.Type, "err");
    EXPECT_EQ(a.Error, c.error);
    // The next call goes out on a new connection.
    ipc::Envelope next = app.call("vetra.get_decision", kDecision);
    EXPECT_EQ(std::string(next.Payload), R"({"next":1})");
    auto requests = peer.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].conn, 1);
    EXPECT_EQ(app.stop(), 0);
  }
}

// Twenty calls at once leave twenty connections to one host; when they
// are idle, the four idle longest are closed and sixteen stay for reuse.
TEST(ExchangeFaults, AtMostSixteenIdleConnectionsToOneHost) {
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  HttpPeer peer([&](const PeerRequest&) {
    std::unique_lock lock(mu);
    ++arrived;
    cv.notify_all();
    cv.wait_for(lock, 20s, [&] { return arrived >= 20; });
    return jsonAnswer("{}");
  });
  App app;
  app.start({{"VETRA_BACKEND_URL", peer.url()}, {"VETRA_API_KEY", "k"}});
  std::vector<std::thread> calls;
  for (int i = 0; i < 20; ++i) calls.emplace_back([&] { EXPECT_EQ(app.call("vetra.get_decision", kDecision).Type, "reply"); });
  for (auto& t : calls) t.join();

  EXPECT_TRUE(peer.waitClosed(4, 30s));
  // The rest stay open, and the next call reuses one of them.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(peer.closedByApp(), 4u);
  EXPECT_EQ(app.call("vetra.get_decision", kDecision).Type, "reply");
  auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 21u);
  EXPECT_LT(requests.back().conn, 20);
  EXPECT_EQ(app.stop(), 0);
}

// More calls in flight than idle connections may be kept: a call's
// connection serves a later call, as it would with fewer.
TEST(ExchangeFaults, ConnectionsInUseAreNotCountedAsIdle) {
  constexpr int kCallers = 48, kCallsEach = 4;
  HttpPeer peer([](const PeerRequest&) {
    std::this_thread::sleep_for(30ms);
    return jsonAnswer("{}");
  });
  App app;
  app.start({{"VETRA_BACKEND_URL", peer.url()}, {"VETRA_API_KEY", "k"}});
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i)
    callers.emplace_back([&] {
      for (int k = 0; k < kCallsEach; ++k) EXPECT_EQ(app.call("vetra.get_decision", kDecision).Type, "reply");
    });
  for (auto& t : callers) t.join();
  auto requests = peer.requests();
  ASSERT_EQ(requests.size(), size_t{kCallers * kCallsEach});
  // Once the first calls have found how many connections the load takes,
  // the last two calls of each caller go out on about one connection per
  // caller, not on a new one each.
  std::set<int> conns;
  for (size_t i = requests.size() - 2 * kCallers; i < requests.size(); ++i) conns.insert(requests[i].conn);
  EXPECT_LE(conns.size(), size_t{kCallers + kCallers / 4});
  EXPECT_EQ(app.stop(), 0);
}

// A connection left idle is closed after 90 seconds, though no call comes
// that would look at it. The transport is the program's (its client's
// settings, 90 s), in this process, with the clock of its idle limits
// moved on instead of waited for.
TEST(ExchangeFaults, AnIdleConnectionIsClosedAfterNinetySeconds) {
  HttpPeer peer([](const PeerRequest&) { return jsonAnswer("{}"); });
  backend::Config cfg;
  cfg.BaseURL = peer.url();
  auto client = backend::New(cfg);
  ASSERT_TRUE(client) << client.error().text();
  std::atomic<int64_t> aheadMs{0};
  backend::TransportSettings settings;
  settings.idleClock = [&] { return base::Clock::now() + std::chrono::milliseconds(aheadMs.load()); };
  (*client)->http = backend::Transport::Start(settings);
  ASSERT_TRUE((*client)->Do(base::Context::Background(), "GET", "/session/s1/decision/", nullptr, nullptr, ""));
  auto idleSince = base::Clock::now();
  auto idleByTheClock = [&] { return base::Clock::now() - idleSince + std::chrono::milliseconds(aheadMs.load()); };
  aheadMs = 86'000;
  EXPECT_FALSE(peer.waitClosed(1, 2s));
  EXPECT_LT(idleByTheClock(), 90s);
  aheadMs = 90'000;
  EXPECT_TRUE(peer.waitClosed(1, 10s));
  EXPECT_GE(idleByTheClock(), 90s);
}

}  // namespace
}  // namespace vetra::app::faults
