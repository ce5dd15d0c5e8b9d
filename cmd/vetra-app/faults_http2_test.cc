// A real nginx over HTTP/2 and TLS closing connections while calls reuse
// them: idle closes at the keep-alive timeout, GOAWAY after a number of
// streams, reloads under load. No call fails for it, and every POST call
// reaches the service exactly once.
#include <gtest/gtest.h>

#include <atomic>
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
};

TEST(Http2Faults, NoCallFailsWhenTheServiceClosesAReusedConnection) {
  Race races[] = {
      {"idle close at the keep-alive timeout", {.keepaliveTimeout = "200ms"}, 1, 120, 200ms, 0},
      {"GOAWAY after five streams", {.keepaliveRequests = 5}, 16, 25, 0ms, 0},
      {"GOAWAY after 50 streams", {.keepaliveRequests = 50}, 64, 50, 0ms, 0},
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
    std::printf("%s: %d calls, %d failed\n", race.name, posts + gets, failed.load());
    EXPECT_EQ(app.stop(), 0);
  }
}

}  // namespace
}  // namespace vetra::app::faults
