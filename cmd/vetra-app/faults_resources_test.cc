// The real binary starved of memory, descriptors and standard descriptors,
// with a recording HTTP peer as the service and the broker. Each test ends
// with the app still serving an ordinary call and stopping cleanly.
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cmd/vetra-app/faults_testing.h"
#include "internal/testsupport/peers.h"
#include "internal/testsupport/recording_server.h"

namespace vetra::app::faults {
namespace {

using namespace std::chrono_literals;
using testsupport::Always;
using testsupport::RecordingServer;
using testsupport::ScriptedResponse;

// The sanitizers' own memory (shadow, quarantine) takes terabytes of
// address space and keeps freed memory resident: a sanitized binary is
// checked for what it does, not for what it holds.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

const std::vector<std::pair<std::string, std::string>> kJson = {{"Content-Type", "application/json"}};

// Peak resident size from here on: writing 5 to clear_refs resets VmHWM.
void resetPeak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

// Lowers the app's soft descriptor limit to its lowest free number, so
// that it cannot open another; the hard limit stays, and the returned
// limit puts it back.
rlimit fillDescriptorTable(pid_t pid) {
  rlimit old{};
  EXPECT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &old), 0) << std::strerror(errno);
  auto fds = openDescriptors(pid);
  rlim_t lowest = 0;
  while (fds.contains(static_cast<int>(lowest))) ++lowest;
  rlimit full{lowest, old.rlim_max};
  EXPECT_EQ(::prlimit(pid, RLIMIT_NOFILE, &full, nullptr), 0) << std::strerror(errno);
  return old;
}

// n callers, each on a connection of its own, each making one call at the
// same moment; their answers.
std::vector<ipc::Envelope> callAtOnce(App& app, int n, const std::string& method, const std::string& payload) {
  std::vector<base::UniqueFd> conns;
  for (int i = 0; i < n; ++i) conns.push_back(dial(app.socket));
  std::vector<ipc::Envelope> answers(n);
  std::atomic<int> ready{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < n; ++i)
    callers.emplace_back([&, i] {
      ++ready;
      while (ready < n) std::this_thread::yield();
      auto a = call::Call(conns[i].get(), std::to_string(i), method, payload);
      if (a) answers[i] = std::move(*a);
    });
  for (auto& t : callers) t.join();
  return answers;
}

// Under an address-space limit, as a daemon may sandbox what it starts,
// calls that cannot get their memory fail alone: with "out of memory",
// or the frame's own limit where the memory was there, and the process
// goes on.
TEST(ResourceFaults, AnAddressSpaceLimitFailsCallsNotTheProcess) {
  if (kSanitized) GTEST_SKIP() << "a sanitized binary cannot start under an address-space limit";
  RecordingServer backend(Always({200, kJson, "[\"" + std::string(30 << 20, 'a') + "\"]"}));
  App app;
  app.launcher = {"/usr/bin/prlimit", "--as=" + std::to_string(400u << 20), "--"};
  app.start({{"VETRA_BACKEND_URL", backend.url() + "/v3"}, {"VETRA_API_KEY", "k"}});

  // Sixteen 30 MiB answers at once.
  int outOfMemory = 0;
  for (const auto& a : callAtOnce(app, 16, "vetra.get_decision", kDecision)) {
    EXPECT_EQ(a.Type, "err");
    EXPECT_TRUE(a.Error == "ipc: frame exceeds max size" || a.Error == "out of memory: the answer of vetra.get_decision")
        << a.Error.substr(0, 200);
    outOfMemory += a.Error.starts_with("out of memory");
  }
  std::printf("16 answers of 30 MiB: %d out of memory\n", outOfMemory);
  // A hundred 1 MiB request frames at once: each is answered, or its
  // connection closed when the request itself could not be held. An
  // answer that could not get its memory is that call's "out of memory".
  const std::string big = R"({"type":"req","req_id":"big","method":"vetra.nope","payload":")" +
                          std::string((1 << 20) - 100, 'p') + "\"}";
  std::vector<base::UniqueFd> conns;
  for (int i = 0; i < 100; ++i) conns.push_back(dial(app.socket));
  std::vector<std::thread> senders;
  for (auto& c : conns) senders.emplace_back([&] { sendAll(c.get(), frame(big)); });
  for (auto& t : senders) t.join();
  int answered = 0, answeredOutOfMemory = 0;
  for (auto& c : conns) {
    base::FdStream s(c.get());
    auto a = ipc::ReadFrame(s);
    if (a) {
      EXPECT_TRUE(a->Error == "method not found: vetra.nope" || a->Error == "out of memory: the answer of vetra.nope")
          << a->Error.substr(0, 200);
      answeredOutOfMemory += a->Error.starts_with("out of memory");
    }
    answered += a.has_value();
  }
  conns.clear();
  std::printf("100 requests of 1 MiB: %d answered, %d of them out of memory\n", answered, answeredOutOfMemory);

  backend.setScript(Always({200, kJson, R"({"decision":"approved"})"}));
  EXPECT_EQ(app.call("vetra.get_decision", kDecision).Payload, R"({"decision":"approved"})");
  for (const auto& line : app.log())
    EXPECT_TRUE(line.starts_with("vetra-app: listening on ") || line.starts_with(kConnError)) << line;
  EXPECT_EQ(app.stop(), 0);
}

// With every descriptor in use, a secrets.json that must be read afresh
// cannot be: the call fails naming the file, and nothing goes to the
// service without a key, nor to the broker for a second account.
// vetra.account still answers. Once descriptors are free all is as before.
TEST(ResourceFaults, AFullDescriptorTableIsNoMissingKey) {
  RecordingServer peer;
  App app;
  const std::string secrets = app.dir.file("secrets.json");
  app.start({{"VETRA_BACKEND_URL", peer.url() + "/v3"}, {"VETRA_BROKER_URL", peer.url() + "/vetra/signup"}},
            {"--manifest", app.dir.file("manifest.json")});
  const pid_t pid = app.proc->pid();
  base::UniqueFd fd = dial(app.socket);
  auto call = [&](const std::string& method, const std::string& payload) {
    auto a = call::Call(fd.get(), "r", method, payload);
    EXPECT_TRUE(a) << a.error().text();
    return a.value_or(ipc::Envelope{});
  };
  // A kept connection to the peer, and a key written just now, so that
  // each call reads the file again.
  app.dir.write("secrets.json", R"({"VETRA_API_KEY":"k-1","VETRA_ACCOUNT_EMAIL":"a@x.example"})");
  ASSERT_EQ(call("vetra.get_decision", kDecision).Type, "reply");
  app.dir.write("secrets.json", R"({"VETRA_API_KEY":"k-2","VETRA_ACCOUNT_EMAIL":"a@x.example"})");
  ASSERT_TRUE(testsupport::WaitIdle(pid));
  peer.clear();

  rlimit old = fillDescriptorTable(pid);
  ipc::Envelope cloud = call("vetra.get_decision", kDecision);
  EXPECT_EQ(cloud.Error, "backend: GET /v3/session/s1/decision/: open " + secrets + ": too many open files");
  ipc::Envelope signup = call("vetra.signup", "");
  EXPECT_EQ(signup.Error, "signup: open " + secrets + ": too many open files");
  EXPECT_EQ(call("vetra.account", "").Type, "reply");
  EXPECT_TRUE(peer.requests().empty());
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &old, nullptr), 0);

  ASSERT_EQ(call("vetra.get_decision", kDecision).Type, "reply");
  auto reqs = peer.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("X-Api-Key"), "k-2");
  EXPECT_TRUE(call("vetra.signup", "").Payload.starts_with(R"({"already":true,)"));
  EXPECT_EQ(peer.requests().size(), 1u);
  EXPECT_EQ(app.log(), std::vector<std::string>{"vetra-app: listening on " + app.socket});
  EXPECT_EQ(app.stop(), 0);
}

// Memory that a burst of concurrent calls used comes back once they are
// over, burst after burst.
TEST(ResourceFaults, ResidentMemoryComesBackAfterBursts) {
  testsupport::Nginx nginx;
  App app;
  app.start({{"VETRA_BACKEND_URL", nginx.url() + "/v3"}, {"VETRA_API_KEY", "k"}, {"SSL_CERT_FILE", nginx.caFile()}});
  const pid_t pid = app.proc->pid();
  ASSERT_EQ(app.call("vetra.get_decision", kDecision).Type, "reply");  // libcurl loaded
  std::this_thread::sleep_for(1500ms);
  const long before = statusKiB(pid, "VmRSS");
  for (int burst = 0; burst < 3; ++burst) {
    SCOPED_TRACE(burst);
    for (const auto& a : callAtOnce(app, 500, "vetra.get_decision", kDecision)) EXPECT_EQ(a.Type, "reply") << a.Error;
    // The heap is trimmed a second after the last call.
    if (!kSanitized) {
      EXPECT_TRUE(testsupport::WaitFor([&] { return statusKiB(pid, "VmRSS") <= before + (16 << 10); }, 5s))
          << statusKiB(pid, "VmRSS") << " KiB against " << before << " KiB before";
    }
    std::printf("burst %d: %ld KiB resident at rest (%ld anonymous), %ld before\n", burst, statusKiB(pid, "VmRSS"),
                statusKiB(pid, "RssAnon"), before);
  }
  EXPECT_EQ(app.stop(), 0);
}

// A 50 MiB secrets.json read by sixteen callers at once costs a few
// copies of the file, not one per caller: while the version is too young
// to keep and once it is kept.
TEST(ResourceFaults, ALargeSecretsFileIsReadOnceForConcurrentCallers) {
  App app;
  app.start({}, {"--manifest", app.dir.file("manifest.json")});
  const pid_t pid = app.proc->pid();
  constexpr long kFileKiB = 50 << 10;
  app.dir.write("secrets.json", R"({"VETRA_API_KEY":"k","padding":")" + std::string(kFileKiB << 10, 'p') + "\"}");
  ASSERT_TRUE(testsupport::WaitIdle(pid));
  for (const char* when : {"in the first second", "once kept"}) {
    SCOPED_TRACE(when);
    if (std::string_view(when) == "once kept") std::this_thread::sleep_for(1200ms);
    const long rest = statusKiB(pid, "VmRSS");
    resetPeak(pid);
    for (const auto& a : callAtOnce(app, 16, "vetra.account", ""))
      EXPECT_EQ(a.Payload, R"({"api_key":"k","email":"","signed_up":true})") << a.Error;
    long grew = statusKiB(pid, "VmHWM") - rest;
    std::printf("%s: peak %ld KiB above rest, file %ld KiB\n", when, grew, kFileKiB);
    if (!kSanitized) {
      EXPECT_LE(grew, 5 * kFileKiB);
    }
  }
  EXPECT_EQ(app.call("vetra.nope").Error, "method not found: vetra.nope");
  EXPECT_EQ(app.stop(), 0);
}

// Started with standard input, output and error closed, the app opens
// them on /dev/null before anything else, so that no socket or file of its
// own takes their numbers and its log lines go nowhere they should not.
TEST(ResourceFaults, ClosedStandardDescriptorsAreOpenedOnDevNull) {
  App app;
  app.launcher = {"/bin/sh", "-c", "exec \"$@\" <&- >&- 2>&-", "sh"};
  app.start();
  const pid_t pid = app.proc->pid();
  for (int fd = 0; fd <= 2; ++fd) {
    char target[64] = {};
    std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    ASSERT_GT(::readlink(link.c_str(), target, sizeof target - 1), 0) << fd;
    EXPECT_STREQ(target, "/dev/null") << fd;
  }
  // A connection that ends inside a frame makes a log line.
  base::UniqueFd broken = dial(app.socket);
  sendAll(broken.get(), std::string("\0\0\0\x10{", 5));
  broken.reset();
  EXPECT_EQ(app.call("vetra.nope").Error, "method not found: vetra.nope");
  EXPECT_EQ(app.stop(), 0);
}

}  // namespace
}  // namespace vetra::app::faults
