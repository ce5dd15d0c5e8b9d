// The HTTP client against real peers: redirects through the recording
// server, TLS and HTTP/2 through nginx, proxies through tinyproxy.
#include "internal/backend/transport.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>

#include <barrier>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "internal/backend/client.h"
#include "internal/base/ascii.h"
#include "internal/testsupport/env.h"
#include "internal/testsupport/file_watch.h"
#include "internal/testsupport/peers.h"
#include "internal/testsupport/recording_server.h"

namespace vetra::backend {
namespace {

using std::nullopt;
using testsupport::Always;
using testsupport::Nginx;
using testsupport::NginxOptions;
using testsupport::RecordedRequest;
using testsupport::RecordingServer;
using testsupport::ScopedEnv;
using testsupport::ScriptedResponse;
using testsupport::Tinyproxy;
using namespace std::chrono_literals;

// The tests start their own peers on this machine, send requests through a client from mustNew or
// straight through a Transport, and compare the answers, and often what the peer recorded, with a
// table of cases. Proxies and CA files are taken from the environment, so the scoped variables
// have to be set before a call and stay until it returns. Where one server serves several cases,
// its record is cleared before each, or the log is read from where it stood, so that the counts
// and positions checked belong to one case. Tests that set driver counts or look at connection
// details use TransportSettings or Transport::Do directly.
std::shared_ptr<Client> mustNew(const std::string& base, StringMap auth = {}) {
  Config cfg;
  cfg.BaseURL = base;
  cfg.Headers = std::move(auth);
  auto c = New(std::move(cfg));
  // An ASSERT would return without a value, which gtest allows only in void functions. So the
  // failure is recorded here and the caller gets a null client.
  EXPECT_TRUE(c.has_value()) << c.error().text();
  return c ? *c : nullptr;
}

// No proxy from the test's own environment gets in the way.
struct NoProxyEnv {
  // nullopt leaves a variable unset. Both spellings of each name are covered, since a lower-case
  // one left over would count as well. The settings last as long as the object, so a test declares
  // it before its first call.
  ScopedEnv a{"HTTPS_PROXY", nullopt}, b{"https_proxy", nullopt}, c{"HTTP_PROXY", nullopt},
      d{"http_proxy", nullopt}, e{"NO_PROXY", nullopt}, f{"no_proxy", nullopt}, g{"ALL_PROXY", nullopt},
      h{"all_proxy", nullopt};
};

// The location goes out exactly as given, so the script below can try a relative path, an absolute
// path and a full URL.
ScriptedResponse redirect(int status, const std::string& location) { return {status, {{"Location", location}}, ""}; }

TEST(Redirects, FollowMethodRulesAndKeepTheKeyAtHome) {
  NoProxyEnv noProxy;
  RecordingServer other;
  RecordingServer home;
  const std::string homeUrl = home.url(), otherUrl = other.url();
  const std::string localhostUrl = "http://localhost:" + std::to_string(home.port());
  home.setScript([=](const RecordedRequest& r) -> ScriptedResponse {
    const std::string& p = r.path;
    if (p == "/v3/r301") return redirect(301, "/v3/target");
    if (p == "/v3/r302") return redirect(302, "target");  // relative to /v3/
    if (p == "/v3/r303") return redirect(303, "/v3/target");
    if (p == "/v3/r307") return redirect(307, "/v3/target");
    if (p == "/v3/r308") return redirect(308, homeUrl + "/v3/target");
    if (p == "/v3/away") return redirect(302, otherUrl + "/v3/there");
    if (p == "/v3/host") return redirect(307, localhostUrl + "/v3/target");
    if (p == "/v3/roundtrip") return redirect(302, otherUrl + "/v3/bounce");
    if (p.starts_with("/v3/hops/")) {
      int left = std::stoi(p.substr(9));
      if (left > 0) return redirect(302, "/v3/hops/" + std::to_string(left - 1));
    }
    return {200, {{"Content-Type", "application/json"}}, "{\"at\":\"home\"}"};
  });
  other.setScript([=](const RecordedRequest& r) -> ScriptedResponse {
    if (r.path == "/v3/bounce") return redirect(303, homeUrl + "/v3/target");
    return {200, {{"Content-Type", "application/json"}}, "{\"at\":\"other\"}"};
  });

  auto client = mustNew(home.url() + "/v3", {{"x-api-key", "secret"}});
  const StringMap extra = {{"x-request-id", "r1"}};
  struct Case {
    std::string method, path, body;
    RecordingServer* finalServer;
    std::string wantMethod, wantTarget, wantBody;
    bool wantKey, wantContentType;
    std::string wantResult;
  } cases[] = {
      {"POST", "/r301", "{}", &home, "GET", "/v3/target", "", true, false, "{\"at\":\"home\"}"},
      {"POST", "/r302", "{}", &home, "GET", "/v3/target", "", true, false, "{\"at\":\"home\"}"},
      {"PUT", "/r303", "{}", &home, "GET", "/v3/target", "", true, false, "{\"at\":\"home\"}"},
      {"GET", "/r303", "", &home, "GET", "/v3/target", "", true, false, "{\"at\":\"home\"}"},
      {"POST", "/r307", "{\"a\":1}", &home, "POST", "/v3/target", "{\"a\":1}", true, true, "{\"at\":\"home\"}"},
      {"PATCH", "/r308", "{\"a\":1}", &home, "PATCH", "/v3/target", "{\"a\":1}", true, true, "{\"at\":\"home\"}"},
      {"GET", "/away", "", &other, "GET", "/v3/there", "", false, false, "{\"at\":\"other\"}"},
      {"GET", "/host", "", &home, "GET", "/v3/target", "", false, false, "{\"at\":\"home\"}"},
      {"POST", "/roundtrip", "{}", &home, "GET", "/v3/target", "", true, false, "{\"at\":\"home\"}"},
      {"GET", "/hops/10", "", &home, "GET", "/v3/hops/0", "", true, false, "{\"at\":\"home\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    home.clear();
    other.clear();
    auto r = client->Do(base::Context::Background(), c.method, c.path, nullptr, &extra, c.body);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->body, c.wantResult);
    auto reqs = c.finalServer->requests();
    ASSERT_FALSE(reqs.empty());
    const RecordedRequest& last = reqs.back();
    EXPECT_EQ(last.method, c.wantMethod);
    EXPECT_EQ(last.target, c.wantTarget);
    EXPECT_EQ(last.body, c.wantBody);
    EXPECT_EQ(last.has("X-Api-Key"), c.wantKey);
    EXPECT_EQ(last.has("Content-Type"), c.wantContentType);
    EXPECT_EQ(last.header("X-Request-Id"), "r1");
    for (const auto& req : other.requests()) EXPECT_FALSE(req.has("X-Api-Key")) << req.target;
  }

  home.clear();
  auto r = client->Do(base::Context::Background(), "GET", "/hops/11", nullptr, nullptr, "");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "backend: GET /v3/hops/11: stopped after 10 redirects");
  EXPECT_EQ(home.requests().size(), 11u);
}

TEST(Pool, ReusesConnectionsAcrossRequestsAndThreads) {
  NoProxyEnv noProxy;
  RecordingServer srv;
  auto client = mustNew(srv.url() + "/v3");
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(client->Do(base::Context::Background(), "GET", "/x", nullptr, nullptr, ""));
  std::vector<std::thread> threads;
  // Plain http is never multiplexed, so each thread looks for a driver that nobody drives, and
  // calls made at the same time need separate connections. A thread waits for its answer before it
  // asks again, so at most four requests are in flight.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) EXPECT_TRUE(client->Do(base::Context::Background(), "GET", "/y", nullptr, nullptr, ""));
    });
  for (auto& t : threads) t.join();
  // The other threads have ended, so this thread finds the driver it used last free and returns to
  // it, and with it to the same connection cache.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(client->Do(base::Context::Background(), "GET", "/z", nullptr, nullptr, ""));
  auto reqs = srv.requests();
  // 5 + 4 * 5 + 5 requests. The phases do not overlap, so the record holds them in order: 0 to 4
  // from the first loop, 5 to 24 from the threads, 25 to 29 from the last loop.
  ASSERT_EQ(reqs.size(), 30u);
  // The sequential requests came over one connection ...
  for (int i = 1; i < 5; ++i) EXPECT_EQ(reqs[i].remotePort, reqs[0].remotePort);
  // ... and the threads share the pool: at most one connection each ...
  std::set<int> ports;
  for (const auto& r : reqs) ports.insert(r.remotePort);
  // The connection of the first loop plus at most one new one for each of the four threads.
  EXPECT_LE(ports.size(), 5u);
  // ... and once they are done, sequential requests share one again.
  for (int i = 26; i < 30; ++i) EXPECT_EQ(reqs[i].remotePort, reqs[25].remotePort);
}

// An easy handle serves one exchange after another, kept configured or
// reset: each request goes out as its own, with nothing of the one before
// (method, body, headers, a fresh connection), over the one connection.
TEST(Pool, EachRequestGoesOutAsItsOwnOnAKeptHandle) {
  NoProxyEnv noProxy;
  ScopedEnv file("SSL_CERT_FILE", nullopt), dir("SSL_CERT_DIR", nullopt);
  RecordingServer srv;
  auto t = Transport::Start(TransportSettings{});
  struct Case {
    std::string method;
    std::optional<std::string> body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string wantLength;  // Content-Length sent, "" for none
    std::set<std::string> wantNames;  // every header name sent, in lower case
  } cases[] = {
      {"GET", nullopt, {{"X-Api-Key", "k1"}}, "", {"host", "user-agent", "x-api-key"}},
      {"POST", R"({"a":1})", {{"X-Api-Key", "k1"}}, "7", {"host", "user-agent", "x-api-key", "content-length"}},
      {"GET", nullopt, {{"X-Api-Key", "k1"}}, "", {"host", "user-agent", "x-api-key"}},
      {"HEAD", nullopt, {}, "", {"host", "user-agent"}},
      {"GET", nullopt, {}, "", {"host", "user-agent"}},
      {"PUT", nullopt, {{"Content-Type", "application/json"}}, "0",
       {"host", "user-agent", "content-type", "content-length"}},
      {"DELETE", nullopt, {{"Accept", "application/json"}}, "", {"host", "user-agent", "accept"}},
      {"GET", nullopt, {{"X-Api-Key", "k2"}, {"User-Agent", "caller/1"}}, "", {"host", "user-agent", "x-api-key"}},
      {"GET", nullopt, {{"X-Api-Key", "k2"}, {"User-Agent", "caller/1"}}, "", {"host", "user-agent", "x-api-key"}},
      {"PATCH", "[]", {}, "2", {"host", "user-agent", "content-length"}},
      {"POST", std::string(3 << 19, 'x'), {}, "1572864", {"host", "user-agent", "content-length"}},
      {"GET", nullopt, {}, "", {"host", "user-agent"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " with " + std::to_string(c.headers.size()) + " headers");
    srv.clear();
    HttpRequest req;
    req.method = c.method;
    req.url = srv.url() + "/v3/x";
    req.parsed = *base::ParseUrl(req.url);
    req.body = c.body;
    for (const auto& [name, value] : c.headers) req.headers.Set(name, value);
    auto r = t->Do(req);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    auto reqs = srv.requests();
    ASSERT_EQ(reqs.size(), 1u);
    const RecordedRequest& got = reqs[0];
    EXPECT_EQ(got.method, c.method);
    EXPECT_EQ(got.body, c.body.value_or(""));
    EXPECT_EQ(got.header("Content-Length"), c.wantLength);
    std::set<std::string> names;
    for (const auto& [name, value] : got.headers) {
      std::string lower = base::ToLowerAscii(name);
      // The recording server's own notes on the connection.
      if (!lower.starts_with("local_") && !lower.starts_with("remote_")) names.insert(lower);
    }
    EXPECT_EQ(names, c.wantNames);
    for (const auto& [name, value] : c.headers) EXPECT_EQ(got.header(name), value) << name;
    EXPECT_EQ(got.header("User-Agent"), req.headers.Has("User-Agent") ? req.headers.Get("User-Agent") : "vetra-app");
    EXPECT_EQ(r->newConnection, &c == &cases[0]);
  }
}

// Callers whose answers come together hand their handles back together and
// take them again for their next calls: while other calls are in flight, no
// handle is freed to be made again, and once the calls end, no more than a
// few stay kept.
TEST(Pool, KeepsHandlesForTheCallsInFlightAndFewOnceTheyEnd) {
  NoProxyEnv noProxy;
  constexpr size_t kHeld = 16, kCallers = 32, kRounds = 8;
  // The held calls stay in flight until the rounds are over.
  std::mutex mu;
  std::condition_variable releasedCv;
  bool released = false;
  RecordingServer srv([&](const RecordedRequest& r) {
    if (r.path == "/v3/held") {
      std::unique_lock lock(mu);
      releasedCv.wait_for(lock, 20s, [&] { return released; });
    }
    return ScriptedResponse{200, {}, "{}"};
  });
  auto t = Transport::Start(TransportSettings{});
  auto call = [&](const std::string& path) {
    HttpRequest req;
    req.method = "GET";
    req.url = srv.url() + path;
    req.parsed = *base::ParseUrl(req.url);
    auto r = t->Do(req);
    EXPECT_TRUE(r.has_value()) << r.error().text();
  };
  std::vector<std::thread> held;
  for (size_t i = 0; i < kHeld; ++i) held.emplace_back(call, "/v3/held");
  while (srv.requests().size() < kHeld) std::this_thread::sleep_for(1ms);
  // Every round's calls have ended, and their handles gone back, before
  // the next round's begin.
  std::barrier roundEnd(kCallers);
  std::vector<std::thread> callers;
  for (size_t i = 0; i < kCallers; ++i)
    callers.emplace_back([&] {
      for (size_t n = 0; n < kRounds; ++n) {
        call("/v3/x");
        roundEnd.arrive_and_wait();
      }
    });
  for (auto& c : callers) c.join();
  // A handle for each call in flight at once, and one for the loop's
  // sweep of idle connections.
  EXPECT_LE(t->handleCounts().made, kHeld + kCallers + 2);
  {
    std::lock_guard lock(mu);
    released = true;
  }
  releasedCv.notify_all();
  for (auto& h : held) h.join();
  EXPECT_LE(t->handleCounts().kept, 16u);
}

// The loop carries two exchanges at once, and each ends as its own
// request and context say, whichever ends first.
TEST(Driving, EveryExchangeEndsAsItsOwnContextSays) {
  NoProxyEnv noProxy;
  RecordingServer srv([](const RecordedRequest& r) {
    ScriptedResponse resp{200, {{"Content-Type", "application/json"}}, "{\"path\":\"" + r.path + "\"}"};
    if (r.path == "/v3/fast") resp.delay = 50ms;
    if (r.path == "/v3/slow") resp.delay = 300ms;
    if (r.path == "/v3/hang") resp.delay = 60s;
    return resp;
  });
  auto client = mustNew(srv.url() + "/v3");
  enum class End { kAnswer, kCancel, kDeadline };
  struct Call {
    std::string path;
    End end;
    std::string want;  // the result, or the error text
  };
  struct Case {
    const char* name;
    Call first, second;  // the second comes while the first is in flight
  } cases[] = {
      {"first ends first, the other goes on", {"/fast", End::kAnswer, R"({"path":"/v3/fast"})"},
       {"/slow", End::kAnswer, R"({"path":"/v3/slow"})"}},
      {"second cancelled while the first waits", {"/slow", End::kAnswer, R"({"path":"/v3/slow"})"},
       {"/hang", End::kCancel, "backend: GET /v3/hang: context canceled"}},
      {"second's deadline while the first waits", {"/slow", End::kAnswer, R"({"path":"/v3/slow"})"},
       {"/hang", End::kDeadline, "backend: GET /v3/hang: context deadline exceeded"}},
      {"first cancelled, the other goes on", {"/hang", End::kCancel, "backend: GET /v3/hang: context canceled"},
       {"/slow", End::kAnswer, R"({"path":"/v3/slow"})"}},
      {"first's deadline, the other goes on", {"/hang", End::kDeadline, "backend: GET /v3/hang: context deadline exceeded"},
       {"/slow", End::kAnswer, R"({"path":"/v3/slow"})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    client->http = Transport::Start(TransportSettings{});
    srv.clear();
    std::vector<std::function<void()>> cancels;
    auto start = [&](const Call& call) {
      base::Context ctx = base::Context::Background();
      if (call.end == End::kCancel) {
        auto p = base::WithCancel(ctx);
        cancels.push_back(p.cancel);
        ctx = p.ctx;
      } else if (call.end == End::kDeadline) {
        auto p = base::WithTimeout(ctx, 200ms);
        cancels.push_back(p.cancel);
        ctx = p.ctx;
      }
      return std::async(std::launch::async,
                        [&client, ctx, path = call.path] { return client->Do(ctx, "GET", path, nullptr, nullptr, ""); });
    };
    auto first = start(c.first);
    srv.waitForRequests(1);
    auto second = start(c.second);
    srv.waitForRequests(2);
    // Both are in flight now: the cancelled one ends while the other runs.
    if (c.first.end == End::kCancel || c.second.end == End::kCancel) cancels.front()();
    for (auto& [call, f] : {std::pair<const Call*, std::future<Result<Answer>>*>{&c.first, &first},
                            std::pair<const Call*, std::future<Result<Answer>>*>{&c.second, &second}}) {
      ASSERT_EQ(f->wait_for(60s), std::future_status::ready);
      auto got = f->get();
      if (call->end == End::kAnswer) {
        ASSERT_TRUE(got) << got.error().text();
        EXPECT_EQ(got->body, call->want);
      } else {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().text(), call->want);
      }
    }
    for (auto& cancel : cancels) cancel();
  }
}

class NginxTest : public ::testing::Test {
 protected:
  // The fixture is built before the test body and destroyed after it, so no proxy variable is set
  // at any time during the test.
  NoProxyEnv noProxy;
};

TEST_F(NginxTest, TrustsTheCaNamedBySslCertFile) {
  Nginx nginx;
  struct Case {
    const char* name;
    std::optional<std::string> certFile, certDir;
    std::string want, wantErr;
  } cases[] = {
      {"SSL_CERT_FILE", nginx.caFile(), nullopt, "{\"ok\":true}", ""},
      {"SSL_CERT_DIR", nullopt, nginx.caDir(), "{\"ok\":true}", ""},
      {"system CAs only", nullopt, nullopt, "",
       "backend: GET /v3/x: SSL certificate problem: unable to get local issuer certificate"},
      {"empty SSL_CERT_FILE", "", nullopt, "",
       "backend: GET /v3/x: SSL certificate problem: unable to get local issuer certificate"},
      {"SSL_CERT_FILE again", nginx.caFile(), nullopt, "{\"ok\":true}", ""},
      {"SSL_CERT_FILE and SSL_CERT_DIR", nginx.caFile(), nginx.caDir(), "{\"ok\":true}", ""},
      {"system CAs again", nullopt, nullopt, "",
       "backend: GET /v3/x: SSL certificate problem: unable to get local issuer certificate"},
  };
  // One client: a kept easy handle follows the environment of each call.
  auto client = mustNew(nginx.url() + "/v3");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv file("SSL_CERT_FILE", c.certFile), dir("SSL_CERT_DIR", c.certDir);
    auto r = client->Do(base::Context::Background(), "GET", "/x", nullptr, nullptr, "");
    if (c.wantErr.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().text();
      EXPECT_EQ(r->body, c.want);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text(), c.wantErr);
    }
  }
}

// The system's CA bundle is parsed once, not for every new connection: at
// 25 ms of the loop's CPU each on Debian 12, a burst of new HTTP/1.1
// connections would hold every exchange on the loop for seconds. So it is
// when SSL_CERT_FILE names that very bundle.
TEST_F(NginxTest, TheSystemCaBundleIsNotReadAgainForEveryConnection) {
  Nginx nginx;
  const char* bundle = curl_version_info(CURLVERSION_NOW)->cainfo;
  ASSERT_NE(bundle, nullptr) << "libcurl names no CA bundle";
  for (std::optional<std::string> certFile : {std::optional<std::string>(), std::optional<std::string>(bundle)}) {
    SCOPED_TRACE(certFile ? "SSL_CERT_FILE=" + *certFile : "no SSL_CERT_FILE");
    ScopedEnv file("SSL_CERT_FILE", certFile), dir("SSL_CERT_DIR", nullopt);
    // The opens by any process: tests beside this one may read the bundle
    // too, so what counts is the calls that saw none.
    testsupport::FileWatch opens(bundle, IN_OPEN, IN_CLOSE_NOWRITE);
    auto client = mustNew(nginx.url() + "/v3");
    // nginx's certificate is not signed by a system CA: every call fails
    // its handshake, and the next one takes a new connection.
    constexpr int kCalls = 8;
    int callsThatOpened = 0;
    for (int i = 0; i < kCalls; i++) {
      int before = opens.seen();
      auto r = client->Do(base::Context::Background(), "GET", "/x", nullptr, nullptr, "");
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text(),
                "backend: GET /v3/x: SSL certificate problem: unable to get local issuer certificate");
      callsThatOpened += opens.seen() > before;
    }
    EXPECT_LE(callsThatOpened, 3) << bundle << " was opened during " << callsThatOpened << " of " << kCalls
                                  << " calls, each on a new connection";
  }
}

// A service that has gone away, after its connection was kept: the error
// is the connect that failed, never what became of the old connection.
TEST_F(NginxTest, AServiceThatWentAwayIsAFailedConnect) {
  for (bool http2 : {true, false}) {
    SCOPED_TRACE(http2 ? "HTTP/2" : "HTTP/1.1");
    std::optional<Nginx> nginx(std::in_place, NginxOptions{.http2 = http2});
    ScopedEnv file("SSL_CERT_FILE", nginx->caFile());
    const int port = nginx->port();
    auto client = mustNew(nginx->url() + "/v3");
    ASSERT_TRUE(client->Do(base::Context::Background(), "GET", "/x", nullptr, nullptr, ""));
    nginx.reset();
    auto r = client->Do(base::Context::Background(), "GET", "/x", nullptr, nullptr, "");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "backend: GET /v3/x: could not connect to 127.0.0.1:" + std::to_string(port) +
                                    ": connection refused");
  }
}

TEST_F(NginxTest, NegotiatesHttp2AndReusesOneConnection) {
  Nginx nginx;
  ScopedEnv file("SSL_CERT_FILE", nginx.caFile());
  auto client = mustNew(nginx.url() + "/v3");

  // The first request goes through the client's own transport, because Client::Do returns only the
  // body, while this result also tells the HTTP version and whether the connection was new. The
  // later calls share that transport and its connections.
  HttpRequest req;
  req.method = "GET";
  req.url = nginx.url() + "/v3/first";
  req.parsed = *base::ParseUrl(req.url);
  auto first = client->http->Do(req);
  ASSERT_TRUE(first.has_value()) << first.error().text();
  EXPECT_EQ(first->httpVersion, CURL_HTTP_VERSION_2_0);
  EXPECT_TRUE(first->newConnection);
  EXPECT_EQ(first->body, "{\"ok\":true}");

  for (int i = 0; i < 4; ++i)
    ASSERT_TRUE(client->Do(base::Context::Background(), "GET", "/next", nullptr, nullptr, ""));
  auto log = nginx.accessLog(5);
  ASSERT_EQ(log.size(), 5u);
  for (size_t i = 0; i < log.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(log[i].protocol, "HTTP/2.0");
    EXPECT_EQ(log[i].connection, log[0].connection);
    // nginx counts the requests on a connection from 1, so the five entries must read 1 to 5.
    EXPECT_EQ(log[i].connectionRequests, static_cast<long>(i + 1));
  }
}

// Concurrent requests share one connection; past the calls in flight
// that keep one loop busy (in all, or as HTTP/2 streams once the service
// has answered over HTTP/2), a second loop takes the rest on a connection
// of its own.
TEST_F(NginxTest, ConcurrentRequestsShareOneConnectionPerLoop) {
  constexpr size_t kRequests = 20;
  struct Case {
    const char* name;
    size_t loopBusyAbove, loopStreamsBusyAbove;
    bool answeredBefore;  // one request was answered before the others
    size_t wantConnections;
  } cases[] = {
      {"one loop carries them all", 1000, 1000, true, 1},
      {"a second loop past half of them", kRequests / 2, 1000, false, 2},
      {"a second loop past half of them as streams", 1000, kRequests / 2, true, 2},
      {"no stream bound before an answer over HTTP/2", 1000, kRequests / 2, false, 1},
  };
  if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "one core: the transport runs one loop";
  // The upstream holds every request until all of them have arrived, so
  // they are all in flight at once; the one before them is answered at
  // once.
  RecordingServer upstream;
  upstream.setScript([&](const RecordedRequest& r) -> ScriptedResponse {
    if (r.target == "/v3/before") return {200, {{"Content-Type", "application/json"}}, "{}"};
    bool all = upstream.waitForRequests(kRequests, 30s).size() >= kRequests;
    return {all ? 200 : 503, {{"Content-Type", "application/json"}}, "{\"together\":true}"};
  });
  Nginx nginx(NginxOptions{upstream.url()});
  ScopedEnv file("SSL_CERT_FILE", nginx.caFile());
  size_t logged = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = mustNew(nginx.url() + "/v3", {{"x-api-key", "k"}});
    client->http = Transport::Start(TransportSettings{
        .maxLoops = 2, .loopBusyAbove = c.loopBusyAbove, .loopStreamsBusyAbove = c.loopStreamsBusyAbove});
    if (c.answeredBefore) {
      auto r = client->Do(base::Context::Background(), "GET", "/before", nullptr, nullptr, "");
      ASSERT_TRUE(r.has_value()) << r.error().text();
      logged++;
    }
    upstream.clear();

    std::vector<std::future<Result<Answer>>> results;
    for (size_t i = 0; i < kRequests; ++i)
      results.push_back(std::async(std::launch::async, [&, i] {
        return client->Do(base::Context::Background(), "GET", "/c/" + std::to_string(i) + "%2Fx/./y", nullptr,
                          nullptr, "");
      }));
    for (auto& f : results) {
      ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
      auto r = f.get();
      ASSERT_TRUE(r.has_value()) << r.error().text();
      EXPECT_EQ(r->body, "{\"together\":true}");
    }
    logged += kRequests;
    auto log = nginx.accessLog(logged);
    ASSERT_EQ(log.size(), logged);
    std::set<long> connections;
    for (size_t i = logged - kRequests; i < logged; ++i) {
      connections.insert(log[i].connection);
      EXPECT_EQ(log[i].protocol, "HTTP/2.0");
    }
    EXPECT_EQ(connections.size(), c.wantConnections);
    // The path went through TLS, HTTP/2 and nginx as written.
    std::set<std::string> targets;
    for (const auto& r : upstream.requests()) {
      targets.insert(r.target);
      EXPECT_EQ(r.header("X-Api-Key"), "k");
    }
    EXPECT_TRUE(targets.count("/v3/c/7%2Fx/./y")) << *targets.begin();
  }
}

// 0.0.0.0 reaches this machine like 127.0.0.1 but is no loopback address,
// so requests to it may go through a proxy.
// A proxy that cannot be reached is named in the error, not the service.
TEST(Proxy, AProxyThatCannotBeReachedIsNamed) {
  NoProxyEnv clean;
  int deadPort;
  {
    RecordingServer gone;
    deadPort = gone.port();
  }
  ScopedEnv h("HTTP_PROXY", "127.0.0.1:" + std::to_string(deadPort));
  auto client = mustNew("http://0.0.0.0:1/v3");
  auto r = client->Do(base::Context::Background(), "GET", "/plain", nullptr, nullptr, "");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "backend: GET /v3/plain: could not connect to the proxy 127.0.0.1:" +
                                  std::to_string(deadPort) + ": connection refused");
}

TEST(Proxy, EnvironmentChoosesTheProxy) {
  // Each case sets only the upper-case names on top of this, so the lower-case ones and ALL_PROXY
  // stay unset throughout.
  NoProxyEnv clean;
  Tinyproxy proxy;
  RecordingServer srv;
  Nginx nginx;
  // A CONNECT tunnel passes TLS through to nginx untouched, so the client needs this CA in the
  // proxied https row as well as in the direct one.
  ScopedEnv file("SSL_CERT_FILE", nginx.caFile());
  const std::string plain = "http://0.0.0.0:" + std::to_string(srv.port()) + "/v3";
  const std::string tls = "https://0.0.0.0:" + std::to_string(nginx.port()) + "/v3";
  const std::string loop = srv.url() + "/v3";
  struct Case {
    const char* name;
    std::string base;
    std::optional<std::string> httpProxy, httpsProxy, noProxy;
    // For http the proxy is sent the full URL in the request line; for https it sees only the host
    // and port to connect to.
    std::string wantLog;  // a line tinyproxy logs, or "" when it must see nothing
  } cases[] = {
      {"HTTP_PROXY for http", plain, proxy.url(), nullopt, nullopt, "GET " + plain + "/plain HTTP/1.1"},
      {"HTTPS_PROXY tunnels https", tls, nullopt, proxy.url(), nullopt,
       "CONNECT 0.0.0.0:" + std::to_string(nginx.port()) + " HTTP/1.1"},
      {"HTTPS_PROXY is not for http", plain, nullopt, proxy.url(), nullopt, ""},
      {"NO_PROXY bypasses", plain, proxy.url(), nullopt, "example.test,0.0.0.0", ""},
      {"NO_PROXY with the port bypasses", tls, nullopt, proxy.url(), "0.0.0.0:" + std::to_string(nginx.port()), ""},
      {"loopback never proxied", loop, proxy.url(), nullopt, nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv h("HTTP_PROXY", c.httpProxy), s("HTTPS_PROXY", c.httpsProxy), n("NO_PROXY", c.noProxy);
    // One proxy serves all the cases and its log only grows, so what lies beyond this length
    // belongs to the current case.
    size_t logBefore = proxy.log().size();
    srv.clear();
    auto client = mustNew(c.base);
    auto r = client->Do(base::Context::Background(), "GET", "/plain", nullptr, nullptr, "");
    ASSERT_TRUE(r.has_value()) << r.error().text();
    std::string log = proxy.log().substr(logBefore);
    if (c.wantLog.empty()) {
      EXPECT_EQ(log.find("Request"), std::string::npos) << log;
    } else {
      EXPECT_NE(log.find(c.wantLog), std::string::npos) << log;
    }
    // The https rows go to nginx, so the recording server has nothing to show for them.
    if (c.base != tls) {
      auto reqs = srv.requests();
      ASSERT_EQ(reqs.size(), 1u);
      // tinyproxy adds a Via header to what it forwards, so the server's own record confirms which
      // way the request came, independently of the proxy's log.
      EXPECT_EQ(reqs[0].has("Via"), !c.wantLog.empty());
    }
  }
}

}  // namespace
}  // namespace vetra::backend
