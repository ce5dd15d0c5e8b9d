// Faults on the daemon's socket, through the real vetra-app binary: broken
// and hostile frames, connection storms, running out of descriptors, and
// what stands at the socket's path.
// Whatever arrives, each connection ends in answers or in one logged line,
// and the process goes on serving.
#include <cstring>
#include <dirent.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <set>
#include <thread>

#include "cmd/vetra-app/faults_testing.h"
#include "internal/base/fs.h"
#include "internal/testsupport/recording_server.h"

namespace vetra::app::faults {
namespace {

const std::string kAsk = R"({"type":"req","req_id":"t","method":"vetra.nope"})";

// Each prefix of a valid request, sent on a connection of its own that is
// then closed: the log names exactly the prefixes that end inside a frame.
TEST(SocketFaults, TruncatedFrameAtEveryLength) {
  App app;
  app.start();
  const std::string whole = frame(kAsk);
  std::vector<std::string> want = {"vetra-app: listening on " + app.socket};
  for (size_t n = 0; n < whole.size(); n++) {
    base::UniqueFd fd = dial(app.socket);
    sendAll(fd.get(), whole.substr(0, n));
    ::shutdown(fd.get(), SHUT_WR);
    EXPECT_TRUE(drain(fd.get()).empty()) << n;
    // The line is written before the app closes its end, so it is there now.
    if (n >= 1 && n <= 3) want.push_back(kConnError + "ipc serve: read: unexpected EOF");
    if (n >= 5) want.push_back(kConnError + "ipc serve: read: ipc: read body: unexpected EOF");
    ASSERT_EQ(app.log(), want) << "prefix of " << n << " bytes";
  }
  EXPECT_EQ(app.call("vetra.nope").Error, "method not found: vetra.nope");
  EXPECT_EQ(app.stop(), 0);
}

// Frames the app cannot read: no answer, the connection ends, one line says why.
TEST(SocketFaults, UnreadableFramesEndTheConnectionWithOneLine) {
  const std::string next = requestFrame("next", "vetra.nope");  // never reached
  struct Case {
    const char* name;
    std::string input;
    std::string line;
  } cases[] = {
      {"zero length", std::string(4, '\0') + next, "ipc serve: read: ipc: zero-length frame"},
      {"one byte over the limit", std::string("\x00\x10\x00\x01", 4) + std::string(4096, 'x'),
       "ipc serve: read: ipc: frame exceeds max size"},
      {"largest length", std::string(4, '\xff') + next, "ipc serve: read: ipc: frame exceeds max size"},
      {"array", frame("[]") + next, "ipc serve: read: ipc: unmarshal envelope: cannot decode array into record"},
      {"number", frame("7") + next, "ipc serve: read: ipc: unmarshal envelope: cannot decode number into record"},
      {"cut object", frame(R"({"type":"req")") + next,
       "ipc serve: read: ipc: unmarshal envelope: unexpected end of JSON input"},
      {"two values", frame(R"({"type":"req"} {})") + next,
       "ipc serve: read: ipc: unmarshal envelope: invalid character '{' after top-level value"},
      {"NUL byte", frame(std::string("\0", 1)) + next,
       "ipc serve: read: ipc: unmarshal envelope: invalid character '\\x00' looking for beginning of value"},
      {"req_id a number", frame(R"({"type":"req","req_id":7,"method":"vetra.nope"})") + next,
       "ipc serve: read: ipc: unmarshal envelope: cannot decode number into text field \"req_id\""},
      {"nesting beyond the limit", frame(R"({"type":"req","payload":)" + std::string(20000, '[')) + next,
       "ipc serve: read: ipc: unmarshal envelope: exceeded max depth"},
      {"binary noise", frame("\x89PNG\r\n\x1a\n") + next,
       "ipc serve: read: ipc: unmarshal envelope: invalid character '\\u0089' looking for beginning of value"},
  };
  App app;
  app.start();
  std::vector<std::string> want = {"vetra-app: listening on " + app.socket};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::UniqueFd fd = dial(app.socket);
    sendAll(fd.get(), c.input);
    EXPECT_TRUE(drain(fd.get()).empty());
    want.push_back(kConnError + c.line);
    ASSERT_EQ(app.log(), want);
  }
  EXPECT_EQ(app.call("vetra.nope").Error, "method not found: vetra.nope");
  EXPECT_EQ(app.stop(), 0);
}

// An answer longer than a frame is replaced by a short error answer; when
// even that cannot fit (a request id that grows by escaping), the
// connection ends with one line.
TEST(SocketFaults, AnswersThatCannotBeSent) {
  App app;
  app.start();
  base::UniqueFd fd = dial(app.socket);
  // Each "<" is written as the six bytes \u003c.
  sendAll(fd.get(), requestFrame("long-method", std::string(200000, '<')));
  base::FdStream s(fd.get());
  auto a = ipc::ReadFrame(s);
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->Type, "err");
  EXPECT_EQ(a->ReqID, "long-method");
  // An error text too long for a frame comes as much of it as fits.
  const std::string whole = "method not found: " + std::string(200000, '<');
  auto mark = a->Error.rfind(" [cut: ");
  ASSERT_NE(mark, std::string::npos);
  EXPECT_EQ(a->Error.substr(0, mark), whole.substr(0, mark));
  EXPECT_EQ(a->Error.substr(mark), " [cut: " + std::to_string(whole.size() - mark) + " more bytes]");
  EXPECT_GT(mark, 170000u);  // six bytes a "<": the frame is nearly full

  sendAll(fd.get(), requestFrame(std::string(200000, '<'), "vetra.nope"));
  EXPECT_TRUE(drain(fd.get()).empty());
  EXPECT_EQ(app.log(), (std::vector<std::string>{"vetra-app: listening on " + app.socket,
                                                 kConnError + "ipc serve: write: ipc: frame exceeds max size"}));
  EXPECT_EQ(app.call("vetra.nope").Error, "method not found: vetra.nope");
  EXPECT_EQ(app.stop(), 0);
}

// Every byte of a request replaced by each of several hostile bytes, and
// random garbage, each followed by a valid request: a connection either
// gets answers or is closed with exactly one line, never both, never
// neither, and the process never stops.
TEST(SocketFaults, CorruptedAndRandomInputEndsInAnswersOrOneLine) {
  const std::string whole = frame(kAsk);
  const std::string follow = requestFrame("after", "vetra.nope");
  std::vector<std::string> inputs;
  for (size_t at = 0; at < whole.size(); at++) {
    for (char bad : {'\x00', '\xff', '\x80', '"', '{', '}', '\\', 'x'}) {
      if (whole[at] == bad) continue;
      std::string s = whole;
      s[at] = bad;
      inputs.push_back(s);
    }
  }
  std::mt19937 rng(20240917);
  for (int i = 0; i < 400; i++) {
    std::string s(1 + rng() % 80, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    // Half of them announce a small length, so that the body is parsed.
    if (i % 2 == 0 && s.size() > 4) s.replace(0, 4, frame(std::string(s.size() - 4, ' ')).substr(0, 4));
    inputs.push_back(s);
  }

  App app;
  app.start();
  size_t silent = 0;
  for (size_t i = 0; i < inputs.size(); i++) {
    base::UniqueFd fd = dial(app.socket);
    sendAll(fd.get(), inputs[i] + follow);
    ::shutdown(fd.get(), SHUT_WR);
    auto answers = drain(fd.get());
    if (answers.empty()) silent++;
    for (const auto& a : answers) EXPECT_TRUE(a.Type == "err" || a.Type == "reply") << i;
    auto lines = app.log();
    ASSERT_EQ(lines.size(), 1 + silent) << "input " << i << " got " << answers.size() << " answers";
    if (answers.empty()) {
      EXPECT_TRUE(lines.back().starts_with(kConnError)) << lines.back();
    }
  }
  EXPECT_GT(silent, 0u);
  EXPECT_LT(silent, inputs.size());
  EXPECT_EQ(app.call("vetra.nope").Error, "method not found: vetra.nope");
  EXPECT_EQ(app.stop(), 0);
}

// Thousands of short connections from several threads at once: closed at
// once, closed inside a header, closed before reading the answer, or
// served normally.
TEST(SocketFaults, ConnectionStormFromSeveralThreads) {
  App app;
  app.start();
  constexpr int kThreads = 4, kPerThread = 1000;
  std::atomic<int> answered{0}, cutHeaders{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; i++) {
        auto fd = call::Dial(app.socket);
        if (!fd) {
          ADD_FAILURE() << fd.error().text();
          return;
        }
        base::UniqueFd owned(*fd);
        switch ((i + t) % 4) {
          case 0:  // connect and go
            break;
          case 1:
            sendAll(owned.get(), std::string_view("\x00\x00", 2));
            cutHeaders++;
            break;
          case 2:  // ask and vanish without reading
            sendAll(owned.get(), requestFrame(std::to_string(i), "vetra.nope"));
            break;
          case 3:
            if (auto a = call::Call(owned.get(), std::to_string(i), "vetra.nope", "");
                a && a->ReqID == std::to_string(i) && a->Error == "method not found: vetra.nope")
              answered++;
            break;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(answered.load(), kThreads * kPerThread / 4);

  const std::string cut = kConnError + "ipc serve: read: unexpected EOF";
  ASSERT_TRUE(testsupport::WaitFor([&] { return count(app.log(), cut) == static_cast<size_t>(cutHeaders.load()); },
                                   std::chrono::seconds(60)))
      << count(app.log(), cut) << " of " << cutHeaders.load();
  EXPECT_EQ(app.call("vetra.nope").Error, "method not found: vetra.nope");
  // An asker that vanished leaves a failed write (gone before the answer)
  // or a reset (gone with the answer unread), or nothing; nothing else.
  const std::vector<std::string> allowed = {
      cut,
      kConnError + "ipc serve: write: ipc: write length: write: broken pipe",
      kConnError + "ipc serve: write: ipc: write body: write: broken pipe",
      kConnError + "ipc serve: read: read: connection reset by peer",
  };
  auto lines = app.log();
  EXPECT_EQ(lines[0], "vetra-app: listening on " + app.socket);
  for (size_t i = 1; i < lines.size(); i++) {
    EXPECT_NE(std::find(allowed.begin(), allowed.end(), lines[i]), allowed.end()) << lines[i];
  }
  EXPECT_EQ(app.stop(), 0);
}

// A supervisor's SIGTERM and the terminal's SIGINT arriving together: the
// second comes while the first is being handled and is taken with it, so
// the process still ends with status 0.
TEST(SocketFaults, TwoSignalsAtOnceStillEndWithStatusZero) {
  for (int round = 0; round < 5; round++) {
    SCOPED_TRACE(round);
    App app;
    app.start();
    app.proc->signal(SIGTERM);
    app.proc->signal(SIGINT);
    EXPECT_EQ(app.proc->wait(std::chrono::seconds(30)), 0);
    // The connection that probed the socket at start may find the context
    // cancelled before it reads anything.
    auto lines = app.log();
    ASSERT_GE(lines.size(), 1u);
    EXPECT_EQ(lines[0], "vetra-app: listening on " + app.socket);
    for (size_t i = 1; i < lines.size(); i++) EXPECT_EQ(lines[i], kConnError + "context canceled");
  }
}

// An impatient terminal: after SIGTERM, SIGINT comes again and again until
// the process is gone, some of them while it exits. None ends it with
// another status than 0.
TEST(SocketFaults, SignalsUntilTheProcessIsGoneStillEndWithStatusZero) {
  for (int round = 0; round < 20; round++) {
    SCOPED_TRACE(round);
    App app;
    app.start();
    const pid_t pid = app.proc->pid();
    app.proc->signal(SIGTERM);
    // WNOWAIT leaves the ended process unreaped, so its pid cannot name
    // another process while the signals go on.
    auto gone = [pid] {
      siginfo_t info{};
      return ::waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
    };
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!gone() && std::chrono::steady_clock::now() < deadline) ::kill(pid, SIGINT);
    EXPECT_EQ(app.proc->wait(std::chrono::seconds(30)), 0);
  }
}

// Whether every descriptor number below limit is in use.
bool allInUse(pid_t pid, int limit) {
  auto fds = openDescriptors(pid);
  return std::distance(fds.begin(), fds.lower_bound(limit)) == limit;
}

bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

// With its descriptor limit lowered so that only a few connections fit,
// the app accepts what fits, waits while accept fails for want of
// descriptors (and answers a cloud call that cannot open its connection
// with an error), and serves everything, cloud calls too, once descriptors
// are free again.
TEST(SocketFaults, SurvivesRunningOutOfDescriptors) {
  testsupport::RecordingServer backend;
  App app;
  app.start({{"VETRA_BACKEND_URL", backend.url() + "/v3"}, {"VETRA_API_KEY", "k"}});
  const pid_t pid = app.proc->pid();
  // The limit bounds descriptor numbers: choose it so that exactly kFree
  // numbers below it are free.
  constexpr size_t kFree = 10, kConns = 30;
  // The connection that found the socket ready must be gone before the
  // descriptors are counted, or one more number frees up afterwards.
  ASSERT_TRUE(testsupport::WaitIdle(pid));
  const std::set<int> before = openDescriptors(pid);
  ASSERT_FALSE(before.empty());
  int limit = 0;
  for (size_t free = 0; free < kFree; limit++) {
    if (!before.contains(limit)) free++;
  }
  rlimit low{static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &low, nullptr), 0) << std::strerror(errno);

  std::vector<base::UniqueFd> conns;
  for (size_t i = 0; i < kConns; i++) {
    conns.push_back(dial(app.socket));  // waits in the listen queue when not accepted
    sendAll(conns.back().get(), requestFrame(std::to_string(i), "vetra.nope"));
  }
  ASSERT_TRUE(testsupport::WaitFor([&] { return allInUse(pid, limit); }));

  // The queue is served in order: the first kFree connections are in, the
  // rest wait, and no descriptor is released while they are held.
  for (size_t i = 0; i < kFree; i++) {
    base::FdStream s(conns[i].get());
    auto a = ipc::ReadFrame(s);
    ASSERT_TRUE(a) << i << ": " << a.error().text();
    EXPECT_EQ(a->ReqID, std::to_string(i));
  }
  for (size_t i = kFree; i < kConns; i++) EXPECT_FALSE(readable(conns[i].get())) << i;
  {
    // A cloud call needs a descriptor for its connection too.
    auto a = call::Call(conns[0].get(), "cloud", "vetra.get_decision", R"({"session_id":"s1"})");
    ASSERT_TRUE(a) << a.error().text();
    EXPECT_EQ(a->Error, "backend: GET /v3/session/s1/decision/: could not connect to 127.0.0.1:" +
                            std::to_string(backend.port()) + ": too many open files");
  }
  EXPECT_TRUE(backend.requests().empty());
  EXPECT_TRUE(app.proc->running());

  for (size_t i = 0; i < kFree; i++) conns[i].reset();
  for (size_t i = kFree; i < kConns; i++) {
    base::FdStream s(conns[i].get());
    auto a = ipc::ReadFrame(s);
    ASSERT_TRUE(a) << i << ": " << a.error().text();
    EXPECT_EQ(a->ReqID, std::to_string(i));
    EXPECT_EQ(a->Error, "method not found: vetra.nope");
    conns[i].reset();
  }
  EXPECT_EQ(app.call("vetra.get_decision", R"({"session_id":"s1"})").Payload, "{}");
  EXPECT_EQ(backend.requests().size(), 1u);
  EXPECT_EQ(app.log(), std::vector<std::string>{"vetra-app: listening on " + app.socket});
  EXPECT_EQ(app.stop(), 0);
}

// A file that is not a socket at the socket path is somebody's: start-up
// fails with one line that says what stands there, and leaves it alone.
TEST(SocketFaults, SomethingElseAtTheSocketPathIsLeftAlone) {
  struct Case {
    const char* name;
    std::function<void(testsupport::TempDir& dir, const std::string& at)> plant;
    std::string cause;
  } cases[] = {
      {"a regular file", [](auto& dir, auto&) { dir.write("app.sock", "the user's notes"); },
       "a regular file is in the way"},
      {"a directory with a file in it",
       [](auto& dir, auto& at) {
         ASSERT_EQ(::mkdir(at.c_str(), 0700), 0);
         dir.write("app.sock/inside", "kept");
       },
       "a directory that is not empty is in the way"},
      {"a link to a file",
       [](auto& dir, auto& at) { ASSERT_EQ(::symlink(dir.write("target", "kept").c_str(), at.c_str()), 0); },
       "a symbolic link is in the way"},
      {"a link to nowhere", [](auto&, auto& at) { ASSERT_EQ(::symlink("/nonexistent/x", at.c_str()), 0); },
       "a symbolic link is in the way"},
      {"a FIFO", [](auto&, auto& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, "a FIFO is in the way"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    const std::string socket = dir.file("app.sock");
    c.plant(dir, socket);
    struct stat before;
    ASSERT_EQ(::lstat(socket.c_str(), &before), 0);
    testsupport::Process p(appBinary(), {"--socket", socket, "--identity", dir.file("identity.json")});
    EXPECT_EQ(p.wait(), 1);
    EXPECT_EQ(testsupport::LogLines(p.err()),
              std::vector<std::string>{"vetra-app: serve: listen " + socket + ": " + c.cause});
    struct stat after;
    ASSERT_EQ(::lstat(socket.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    if (S_ISREG(after.st_mode)) {
      EXPECT_EQ(base::ReadFile(socket).value(), "the user's notes");
    } else if (S_ISDIR(after.st_mode)) {
      EXPECT_EQ(base::ReadFile(socket + "/inside").value(), "kept");
    } else if (S_ISLNK(after.st_mode) && std::filesystem::exists(socket)) {
      EXPECT_EQ(base::ReadFile(socket).value(), "kept");
    }
  }
}

// The socket is the owner's alone whatever the umask the daemon starts the
// app with: whoever connects can read the API key.
TEST(SocketFaults, SocketIsOwnerOnlyWhateverTheUmask) {
  for (mode_t mask : {0000, 0022, 0077}) {
    SCOPED_TRACE(mask);
    App app;
    mode_t old = ::umask(mask);  // inherited by the child
    app.start();
    ::umask(old);
    struct stat st;
    ASSERT_EQ(::lstat(app.socket.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(app.stop(), 0);
  }
}

// A second instance on the same path takes it over; the first one's exit
// then leaves the second one's socket where it is.
TEST(SocketFaults, ExitLeavesTheSocketOfAnInstanceThatTookThePathOver) {
  App first;
  first.start();
  struct stat firstSocket;
  ASSERT_EQ(::lstat(first.socket.c_str(), &firstSocket), 0);
  testsupport::Process second(appBinary(), {"--socket", first.socket, "--identity", first.dir.file("identity.json")});
  const std::string serving = "vetra-app: listening on " + first.socket;
  ASSERT_TRUE(testsupport::WaitFor([&] {
    auto lines = testsupport::LogLines(second.err());
    return !lines.empty() && lines[0] == serving;
  }))
      << second.err();
  struct stat secondSocket;
  ASSERT_EQ(::lstat(first.socket.c_str(), &secondSocket), 0);
  ASSERT_NE(secondSocket.st_ino, firstSocket.st_ino);

  EXPECT_EQ(first.stop(), 0);
  struct stat now;
  ASSERT_EQ(::lstat(first.socket.c_str(), &now), 0);
  EXPECT_EQ(now.st_ino, secondSocket.st_ino);
  EXPECT_EQ(first.call("vetra.nope").Error, "method not found: vetra.nope");  // answered by the second

  second.signal(SIGTERM);
  EXPECT_EQ(second.wait(), 0);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(first.socket)));
  EXPECT_EQ(first.log(), std::vector{serving});
}

}  // namespace
}  // namespace vetra::app::faults
