// A real nginx over HTTP/2 and TLS closing connections while calls reuse
// them: idle closes at the keep-alive timeout, GOAWAY after a number of
// streams, reloads under load. No call fails for it, every POST call
// reaches the service exactly once, and a connection that goes away is
// replaced by one, not by one for every call in flight.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "cmd/vetra-app/faults_testing.h"
#include "internal/testsupport/peers.h"

namespace vetra::app::faults {
namespace {

using namespace std::chrono_literals;
using testsupport::Nginx;
using testsupport::NginxOptions;

struct Race {
  const char* name;
  NginxOptions nginx;
  int callers;
  int callsEach;                      // 0: until the reloads are done
  std::chrono::milliseconds spacing;  // between one caller's calls, give or take 10 ms
  int reloads;                        // reloads of nginx, 300 ms apart, while the callers call
  // The most connections nginx may see (0: not counted). A connection
  // that goes away is replaced by one that the calls share: each call
  // that comes meanwhile does not open one of its own.
  size_t maxConnections = 0;
};

TEST(Http2Faults, NoCallFailsWhenTheServiceClosesAReusedConnection) {
  Race races[] = {
      {"idle close at the keep-alive timeout", {.keepaliveTimeout = "200ms"}, 1, 120, 200ms, 0},
      // 80 and 64 connections at the least.
      {"GOAWAY after five streams", {.keepaliveRequests = 5}, 16, 25, 0ms, 0, 120},
      {"GOAWAY after 50 streams", {.keepaliveRequests = 50}, 64, 50, 0ms, 0, 128},
      // More calls in flight than a connection carries streams: the calls
      // that find the connections full share the next one, 8 connections
      // for all 64 at once.
      {"8 streams a connection", {.maxConcurrentStreams = 8}, 64, 25, 0ms, 0, 12},
      {"reloads under load", {.masterProcess = true}, 8, 0, 5ms, 10},
  };
  for (const auto& race : races) {
    SCOPED_TRACE(race.name);
    Nginx nginx(race.nginx);
    App app;
    app.start({{"VETRA_BACKEND_URL", nginx.url() + "/v3"}, {"VETRA_API_KEY", "k"}, {"SSL_CERT_FILE", nginx.caFile()}});

    std::atomic<bool> reloading{race.reloads > 0};
    std::atomic<int> posts{0}, gets{0}, failed{0};
    std::mutex mu;
    std::vector<std::string> failures;
    std::vector<std::thread> callers;
    for (int c = 0; c < race.callers; ++c)
      callers.emplace_back([&, c] {
        for (int i = 0; race.callsEach ? i < race.callsEach : reloading.load(); ++i) {
          bool post = (i + c) % 2 == 0;
          ipc::Envelope a = post ? app.call("vetra.billing_topup", R"({"amount_in_dollars":50})")
                                 : app.call("vetra.get_decision", R"({"session_id":"s1"})");
          ++(post ? posts : gets);
          if (a.Type != "reply") {
            ++failed;
            std::lock_guard lock(mu);
            failures.push_back(a.Error);
          }
          std::this_thread::sleep_for(race.spacing + std::chrono::milliseconds((i * 7 + c) % 21) - 10ms);
        }
      });
    for (int r = 0; r < race.reloads; ++r) {
      std::this_thread::sleep_for(300ms);
      nginx.reload();
    }
    reloading = false;
    for (auto& t : callers) t.join();

    EXPECT_EQ(failed, 0) << (failures.empty() ? "" : failures.front());
    auto log = nginx.accessLog(static_cast<size_t>(posts + gets), 20s);
    size_t postsServed = 0;
    for (const auto& line : log) postsServed += line.method == "POST" && line.uri == "/v3/billing/top-up/";
    EXPECT_EQ(postsServed, static_cast<size_t>(posts.load()));
    std::set<long> connections;
    for (const auto& line : log) connections.insert(line.connection);
    if (race.maxConnections) {
      EXPECT_LE(connections.size(), race.maxConnections);
    }
    std::printf("%s: %d calls, %d failed, %zu connections\n", race.name, posts + gets, failed.load(),
                connections.size());
    EXPECT_EQ(app.stop(), 0);
  }
}

// The service closes a kept connection after a second of quiet, as
// servers do, and each POST comes after two: it is answered, and reaches
// the service once, over HTTP/1.1 and HTTP/2, direct and through a proxy.
TEST(Http2Faults, NoPostIsLostToAnIdleClose) {
  testsupport::Tinyproxy proxy;
  struct Case {
    const char* name;
    bool http2, viaProxy;
  } cases[] = {
      {"HTTP/1.1", false, false},
      {"HTTP/2", true, false},
      {"HTTP/1.1 through a proxy", false, true},
      {"HTTP/2 through a proxy", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Nginx nginx({.http2 = c.http2, .keepaliveTimeout = "1s"});
    App app;
    // Loopback is never proxied: through the proxy the service is 0.0.0.0.
    std::string host = c.viaProxy ? "https://0.0.0.0:" + std::to_string(nginx.port()) : nginx.url();
    Env env = {{"VETRA_BACKEND_URL", host + "/v3"}, {"VETRA_API_KEY", "k"}, {"SSL_CERT_FILE", nginx.caFile()},
               {"NO_PROXY", std::nullopt}, {"no_proxy", std::nullopt}, {"HTTP_PROXY", std::nullopt},
               {"http_proxy", std::nullopt}, {"HTTPS_PROXY", std::nullopt}, {"https_proxy", std::nullopt}};
    if (c.viaProxy) env["HTTPS_PROXY"] = proxy.url();
    app.start(env);
    constexpr int kPosts = 3;
    for (int i = 0; i < kPosts; ++i) {
      if (i > 0) std::this_thread::sleep_for(2s);
      ipc::Envelope a = app.call("vetra.billing_topup", R"({"amount_in_dollars":50})");
      EXPECT_EQ(a.Type, "reply") << i << ": " << a.Error;
    }
    size_t posts = 0;
    for (const auto& line : nginx.accessLog(kPosts, 10s)) posts += line.method == "POST";
    EXPECT_EQ(posts, static_cast<size_t>(kPosts));
    EXPECT_EQ(app.stop(), 0);
  }
}

}  // namespace
}  // namespace vetra::app::faults
