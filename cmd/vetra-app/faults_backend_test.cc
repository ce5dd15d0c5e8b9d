// Faults of the REST backend and of the peer that waits for its answer:
// refused and reset connections, garbage and oversized answers, stalls past
// the deadline, a requester that vanishes, SIGTERM during a call. Each ends
// in an error answer or a logged connection end, never in a stuck or dead
// process.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "cmd/vetra-app/faults_testing.h"
#include "cmd/vetra-app/forward.h"
#include "cmd/vetra-app/routes.h"
#include "internal/backend/client.h"
#include "internal/base/context.h"
#include "internal/base/json.h"
#include "internal/base/scope_exit.h"
#include "internal/testsupport/recording_server.h"

namespace vetra::app::faults {
namespace {

using namespace std::chrono_literals;
using testsupport::Always;
using testsupport::RecordingServer;
using testsupport::ScriptedResponse;

const std::string kDecisionFrame =
    frame(R"({"type":"req","req_id":"d","method":"vetra.get_decision","payload":{"session_id":"s1"}})");

base::UniqueFd tcpSocket(uint16_t* port) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
  socklen_t len = sizeof addr;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}

// A TCP peer on 127.0.0.1 for the faults that an HTTP server library does
// not commit: it reads each request head, hands the connection to act and
// closes it afterwards. One connection at a time, on a thread of its own.
class RawPeer {
 public:
  explicit RawPeer(std::function<void(int)> act) : act_(std::move(act)), listener_(tcpSocket(&port_)) {
    if (::listen(listener_.get(), 16) != 0) std::abort();
    thread_ = std::thread([this] { loop(); });
  }
  ~RawPeer() {
    uint64_t one = 1;
    (void)!::write(stop_.get(), &one, sizeof one);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v3"; }

 private:
  void loop() {
    pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
    while (true) {
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents != 0) return;
      base::UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn) continue;
      timeval tv{30, 0};
      ::setsockopt(conn.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(conn.get(), buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      act_(conn.get());
    }
  }

  std::function<void(int)> act_;
  uint16_t port_ = 0;
  base::UniqueFd listener_;
  base::UniqueFd stop_{::eventfd(0, EFD_CLOEXEC)};
  std::thread thread_;
};

void answerWith(int fd, std::string_view bytes) { sendAll(fd, bytes); }

// A reset instead of an orderly close.
void reset(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

TEST(BackendFaults, BrokenBackendsGiveErrorAnswers) {
  uint16_t deadPort;
  base::UniqueFd bound = tcpSocket(&deadPort);  // bound, never listening: connections are refused
  const std::string path = "backend: GET /v3/session/s1/decision/: ";
  // What went wrong in the answer is told in libcurl's words, which each
  // release words its own way: those cases hold the program's part of the
  // text, and libcurl's must follow on the same line.
  constexpr bool kLibcurlWords = true;
  struct Case {
    const char* name;
    std::function<void(int)> act;  // empty: the refusing port
    std::string error;
    bool thenLibcurlWords = false;
  } cases[] = {
      {"refuses", nullptr,
       path + "could not connect to 127.0.0.1:" + std::to_string(deadPort) + ": connection refused"},
      {"resets", reset, path, kLibcurlWords},
      {"closes without answering", [](int) {}, path, kLibcurlWords},
      {"answers garbage", [](int fd) { answerWith(fd, std::string("\x00\x01garbage\xff\r\n\r\n", 14)); }, path,
       kLibcurlWords},
      {"bad status line", [](int fd) { answerWith(fd, "HTTP/1.1 abc\r\n\r\n"); }, path, kLibcurlWords},
      {"cuts the body",
       [](int fd) {
         answerWith(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"a\":");
       },
       "backend: read body: unexpected EOF"},
      {"bad chunk",
       [](int fd) { answerWith(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"); },
       "backend: read body: ", kLibcurlWords},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<RawPeer> peer;
    std::string url = "http://127.0.0.1:" + std::to_string(deadPort) + "/v3";
    if (c.act) {
      peer = std::make_unique<RawPeer>(c.act);
      url = peer->url();
    }
    App app;
    app.start({{"VETRA_BACKEND_URL", url}, {"VETRA_API_KEY", "k"}});
    ipc::Envelope a = app.call("vetra.get_decision", kDecision);
    EXPECT_EQ(a.Type, "err");
    if (c.thenLibcurlWords) {
      EXPECT_TRUE(a.Error.starts_with(c.error)) << a.Error;
      EXPECT_GT(a.Error.size(), c.error.size() + 5) << a.Error;
      EXPECT_EQ(a.Error.find('\n'), std::string::npos) << a.Error;
    } else {
      EXPECT_EQ(a.Error, c.error);
    }
    // The connection and the process go on.
    EXPECT_EQ(app.call("vetra.nope").Error, "method not found: vetra.nope");
    EXPECT_EQ(app.log(), std::vector<std::string>{"vetra-app: listening on " + app.socket});
    EXPECT_EQ(app.stop(), 0);
  }
}

// Answers that cannot travel in one frame come back as an error answer in
// their place, however large the backend's answer (the client reads at
// most 32 MiB of it).
TEST(BackendFaults, AnswersTooLargeForAFrame) {
  const std::string over32 = "[\"" + std::string((32u << 20) + 100, 'a') + "\"]";
  struct Case {
    const char* name;
    ScriptedResponse response;
    std::string errorStart;  // "": the result cannot travel; else the error is cut after this
  } cases[] = {
      {"2 MiB of JSON", {200, {{"Content-Type", "application/json"}}, "[" + std::string(2 << 20, '1') + "]"}, ""},
      {"more than 32 MiB", {200, {{"Content-Type", "application/json"}}, over32}, ""},
      {"an error status with more than 32 MiB", {500, {{"Content-Type", "text/plain"}}, over32},
       "backend: GET /v3/session/s1/decision/ -> 500: [\"aaaa"},
      {"a 2 MiB HTML page with a 401",
       {401, {{"Content-Type", "text/html"}}, "<html><body>" + std::string(2 << 20, 'x') + "</body></html>"},
       "backend: GET /v3/session/s1/decision/ -> 401: <html><body>xxxx"},
      {"a 422 whose JSON echoes 1.1 MiB of input",
       {422, {{"Content-Type", "application/json"}}, R"({"error":"invalid","input":")" + std::string(1100 << 10, 'i') + "\"}"},
       "backend: GET /v3/session/s1/decision/ -> 422: {\"error\":\"invalid\",\"input\":\"iiii"},
  };
  RecordingServer backend;
  App app;
  app.start({{"VETRA_BACKEND_URL", backend.url() + "/v3"}, {"VETRA_API_KEY", "k"}});
  base::UniqueFd fd = dial(app.socket);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend.setScript(Always(c.response));
    sendAll(fd.get(), kDecisionFrame);
    base::FdStream s(fd.get());
    auto a = ipc::ReadFrame(s);
    ASSERT_TRUE(a) << a.error().text();
    EXPECT_EQ(a->Type, "err");
    EXPECT_EQ(a->ReqID, "d");
    if (c.errorStart.empty()) {
      EXPECT_EQ(a->Error, "ipc: frame exceeds max size");
      continue;
    }
    // The status and the start of the body, as much as fits in the frame,
    // and how much more there was.
    ASSERT_TRUE(a->Error.starts_with(c.errorStart)) << a->Error.substr(0, 200);
    auto mark = a->Error.rfind(" [cut: ");
    ASSERT_NE(mark, std::string::npos);
    size_t body = std::min(c.response.body.size(), size_t{32} << 20);  // the read limit
    size_t whole = std::string_view("backend: GET /v3/session/s1/decision/ -> 500: ").size() + body;
    EXPECT_EQ(a->Error.substr(mark), " [cut: " + std::to_string(whole - mark) + " more bytes]");
    EXPECT_GT(mark, (1u << 20) - 200);
  }
  fd.reset();
  EXPECT_EQ(app.call("vetra.nope").Error, "method not found: vetra.nope");
  EXPECT_EQ(app.log(), std::vector<std::string>{"vetra-app: listening on " + app.socket});
  EXPECT_EQ(app.stop(), 0);
}

// Answers far larger than a frame are found too large without being built
// (the non-JSON wrapper would write each NUL byte as six), so a call costs
// the body that libcurl hands over and little more. A body that is large
// only by its white space still fits and comes back compact.
TEST(BackendFaults, HugeAnswersAreRefusedWithoutBeingBuilt) {
  auto http200 = [](std::string type, std::string body) {
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    return head + body;
  };
  struct Case {
    const char* name;
    std::string answer;  // the whole HTTP answer
    std::string type;    // of the app's answer
    std::string payload, error;
  } cases[] = {
      {"32 MiB and more of NUL bytes", http200("application/octet-stream", std::string((32u << 20) + 4096, '\0')),
       "err", "", "ipc: frame exceeds max size"},
      {"31 MiB of valid JSON", http200("application/json", "[\"" + std::string(31u << 20, 'a') + "\"]"), "err", "",
       "ipc: frame exceeds max size"},
      {"31 MiB of white space around {}", http200("application/json", "{}" + std::string(31u << 20, ' ')), "reply",
       "{}", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer peer([&](int fd) { answerWith(fd, c.answer); });
    App app;
    app.start({{"VETRA_BACKEND_URL", peer.url()}, {"VETRA_API_KEY", "k"}});
    pid_t pid = app.proc->pid();
    long before = statusKiB(pid, "VmHWM");
    for (int i = 0; i < 2; ++i) {
      SCOPED_TRACE(i);
      ipc::Envelope a = app.call("vetra.get_decision", kDecision);
      EXPECT_EQ(a.Type, c.type);
      EXPECT_EQ(a.ReqID, "r1");
      EXPECT_EQ(a.Payload, c.payload);
      EXPECT_EQ(a.Error, c.error);
    }
    // The peak of both calls, libcurl's loading included: the body takes
    // 32 MiB, building the wrapper of the NUL bytes took over 500 MiB.
    // ThreadSanitizer's shadow memory alone adds more than the bound.
#ifndef __SANITIZE_THREAD__
    EXPECT_LT(statusKiB(pid, "VmHWM") - before, 160 << 10);
#else
    (void)before;
#endif
    EXPECT_EQ(app.call("vetra.nope").Error, "method not found: vetra.nope");
    EXPECT_EQ(app.log(), std::vector<std::string>{"vetra-app: listening on " + app.socket});
    EXPECT_EQ(app.stop(), 0);
  }
}

// Values nested almost as deep as the JSON reader allows pass through a
// connection thread's small stack both ways; one level deeper, the
// backend's answer is no longer JSON and comes back wrapped.
TEST(BackendFaults, DeeplyNestedValuesTravelBothWays) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  constexpr int kDeep = 9990;  // the envelope and the payload object add their own levels
  RecordingServer backend(Always({200, {{"Content-Type", "application/json"}}, nested(kDeep)}));
  App app;
  app.start({{"VETRA_BACKEND_URL", backend.url() + "/v3"}, {"VETRA_API_KEY", "k"}});
  ipc::Envelope a = app.call("vetra.create_session", "{\"x\": " + nested(kDeep) + "}");
  EXPECT_EQ(a.Type, "reply") << a.Error;
  EXPECT_EQ(a.Payload, nested(kDeep));
  auto reqs = backend.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, "{\"x\":" + nested(kDeep) + "}");

  backend.setScript(Always({200, {{"Content-Type", "application/json"}}, nested(json::kMaxDepth + 1)}));
  a = app.call("vetra.create_session");
  EXPECT_EQ(a.Type, "reply") << a.Error;
  EXPECT_EQ(a.Payload, R"({"content_type":"application/json","content":")" + nested(json::kMaxDepth + 1) + "\"}");
  EXPECT_EQ(app.log(), std::vector<std::string>{"vetra-app: listening on " + app.socket});
  EXPECT_EQ(app.stop(), 0);
}

// A backend answer that waits an hour before its headers.
ScriptedResponse silentForAnHour() {
  return {200, {{"Content-Type", "application/json"}}, "{}", std::chrono::hours(1)};
}

// A backend answer that stops for an hour 5 bytes into its body.
ScriptedResponse stalledInsideTheBody() {
  ScriptedResponse r{200, {{"Content-Type", "application/json"}}, R"({"decision":"approved"})"};
  r.stallAt = 5;
  r.stall = std::chrono::hours(1);
  return r;
}

// The cloud routes run under a 60-second deadline; here the real route of
// vetra.get_decision runs in-process with a short one against a backend
// that stalls before its headers or inside its body.
TEST(BackendFaults, StallPastTheDeadlineEndsTheCall) {
  const ScriptedResponse silent = silentForAnHour(), stalled = stalledInsideTheBody();
  struct Case {
    const char* name;
    ScriptedResponse response;
    std::string error;
  } cases[] = {
      {"before the headers", silent, "backend: GET /v3/session/s1/decision/: context deadline exceeded"},
      {"inside the body", stalled, "backend: read body: context deadline exceeded"},
  };
  const route* r = nullptr;
  for (const auto& cr : cloudRoutes()) {
    if (std::string_view(cr.name) == "vetra.get_decision") r = &cr.r;
  }
  ASSERT_NE(r, nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingServer backend(Always(c.response));
    backend::Config cfg;
    cfg.BaseURL = backend.url() + "/v3";
    auto client = backend::New(std::move(cfg));
    ASSERT_TRUE(client) << client.error().text();
    // Long enough for the answer's headers to come first even under
    // ThreadSanitizer, whose first exchange in a process takes over 200 ms.
    ipc::Handler h = forward(*client, *r, 1s);
    ipc::Envelope req;
    req.Type = "req";
    req.ReqID = "1";
    req.Method = "vetra.get_decision";
    req.Payload = kDecision;
    auto got = h(base::Context::Background(), req);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.error);
    EXPECT_TRUE(base::Is(got.error(), base::kDeadlineExceeded));
  }
}

// Blocks backend answers until opened.
class Gate {
 public:
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;  // guarded by mu_
};

TEST(BackendFaults, RequesterVanishesWhileItsCallIsInFlight) {
  Gate gate;
  RecordingServer backend([&](const testsupport::RecordedRequest&) {
    gate.wait();
    return ScriptedResponse{200, {{"Content-Type", "application/json"}}, "{}"};
  });
  base::ScopeExit opener([&] { gate.open(); });  // before the server is destroyed, whatever happens
  App app;
  app.start({{"VETRA_BACKEND_URL", backend.url() + "/v3"}, {"VETRA_API_KEY", "k"}});
  {
    base::UniqueFd fd = dial(app.socket);
    sendAll(fd.get(), kDecisionFrame);
    ASSERT_EQ(backend.waitForRequests(1).size(), 1u);
  }  // gone
  gate.open();
  const std::string line = kConnError + "ipc serve: write: ipc: write length: write: broken pipe";
  ASSERT_TRUE(testsupport::WaitFor([&] { return app.log().size() == 2; })) << app.proc->err();
  EXPECT_EQ(app.log(), (std::vector<std::string>{"vetra-app: listening on " + app.socket, line}));
  EXPECT_EQ(app.call("vetra.get_decision", kDecision).Payload, "{}");
  EXPECT_EQ(app.stop(), 0);
}

// SIGTERM while a call waits on a backend that would take an hour: the
// process ends at once with status 0, and the waiting requester sees its
// connection end (with the call's cancellation error if the answer won the
// race against the exit).
TEST(BackendFaults, SigtermWhileACallWaitsOnASlowBackend) {
  const ScriptedResponse silent = silentForAnHour(), stalled = stalledInsideTheBody();
  struct Case {
    const char* name;
    ScriptedResponse response;
    std::vector<std::string> errors;  // the answer's error text is one of these
  } cases[] = {
      {"before the headers", silent, {"backend: GET /v3/session/s1/decision/: context canceled"}},
      // The signal may overtake the first body bytes on their way: then the
      // call ends before the answer's headers were read.
      {"inside the body",
       stalled,
       {"backend: read body: context canceled", "backend: GET /v3/session/s1/decision/: context canceled"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingServer backend(Always(c.response));
    App app;
    app.start({{"VETRA_BACKEND_URL", backend.url() + "/v3"}, {"VETRA_API_KEY", "k"}});
    base::UniqueFd fd = dial(app.socket);
    sendAll(fd.get(), kDecisionFrame);
    ASSERT_EQ(backend.waitForRequests(1).size(), 1u);
    app.proc->signal(SIGTERM);
    EXPECT_EQ(app.proc->wait(std::chrono::seconds(30)), 0);
    auto answers = drain(fd.get());
    ASSERT_LE(answers.size(), 1u);
    if (!answers.empty()) {
      EXPECT_THAT(c.errors, testing::Contains(answers[0].Error));
    }
    struct stat st;
    EXPECT_NE(::lstat(app.socket.c_str(), &st), 0);
    auto lines = app.log();
    ASSERT_GE(lines.size(), 1u);
    EXPECT_EQ(lines[0], "vetra-app: listening on " + app.socket);
    for (size_t i = 1; i < lines.size(); i++) EXPECT_EQ(lines[i], kConnError + "context canceled");
  }
}

}  // namespace
}  // namespace vetra::app::faults
