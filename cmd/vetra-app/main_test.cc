// Tests that run the real vetra-app binary and talk to it over its socket.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "cmd/vetra-app/build_config.h"
#include "cmd/vetra-call/call.h"
#include "internal/base/io.h"
#include "internal/base/version.h"
#include "internal/testsupport/process.h"
#include "internal/testsupport/tempdir.h"

namespace vetra::app {
namespace {

using testsupport::LogLines;
using testsupport::Process;

std::string appBinary() { return testsupport::BinaryPath("cmd/vetra-app/vetra-app"); }

// The line after the listening line when nothing is configured.
std::string defaultStartLine() {
  // Holds only if the app is started without a manifest and with the backend, API key and broker
  // variables unset, which RunningApp sees to by default.
  return "vetra-app: version " + base::Version() + ", no app dir, backend " + kDefaultBackendURL +
         " from build default, broker " + kDefaultBrokerURL + " from build default, no API key yet";
}

// Uses lstat so that the path itself is tested: a symbolic link counts as present even if its
// target is gone.
bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// A running vetra-app on a socket in a temporary directory.
struct RunningApp {
  // The order of the members matters. The socket path is made from dir, so dir must come first,
  // and proc, declared last, is destroyed before the directory it works in.
  testsupport::TempDir dir;
  std::string socket = dir.file("app.sock");
  std::unique_ptr<Process> proc;

  explicit RunningApp(std::vector<std::string> extra = {},
                      std::map<std::string, std::optional<std::string>> env = {{"APP", std::nullopt}}) {
    std::vector<std::string> args = {"--socket", socket, "--identity", dir.file("identity.json")};
    args.insert(args.end(), extra.begin(), extra.end());
    for (const char* name : {"VETRA_BACKEND_URL", "VETRA_API_KEY", "VETRA_BROKER_URL", "VETRA_LOG_CALLS"}) {
      // emplace leaves an existing key alone, so a value passed in by a test wins. The other
      // variables are cleared, which keeps the developer's own settings out of the results.
      env.emplace(name, std::nullopt);
    }
    proc = std::make_unique<Process>(appBinary(), args, env);
    // Waits until the socket is there, so a test can connect as soon as the constructor returns.
    // It is an EXPECT because the ASSERT macros cannot be used in a constructor.
    EXPECT_TRUE(testsupport::WaitForSocket(socket)) << proc->err();
  }

  // Opens a new connection for each call and closes it on return, so no connection is left over
  // from one call to the next.
  ipc::Envelope call(const std::string& method, const std::string& payload = "") {
    auto fd = call::Dial(socket);
    EXPECT_TRUE(fd) << fd.error().text();
    base::UniqueFd owned(*fd);
    auto answer = call::Call(owned.get(), "r1", method, payload);
    EXPECT_TRUE(answer) << answer.error().text();
    return answer.value_or(ipc::Envelope{});
  }
};

TEST(VetraApp, MissingSocketIsFatal) {
  // A missing flag, an empty argument and an empty value after "=" all leave the socket path empty
  // and must end in the same way.
  for (std::vector<std::string> args : {std::vector<std::string>{}, {"--socket", ""}, {"--socket="}}) {
    testsupport::TempDir dir;
    args.push_back("--identity");
    args.push_back(dir.file("identity.json"));
    Process p(appBinary(), args);
    EXPECT_EQ(p.wait(), 1);
    EXPECT_EQ(LogLines(p.err()), std::vector<std::string>{"vetra-app: --socket is required (the calyx daemon supplies it)"});
    // main checks the socket before it creates the signer, so a failed start must not leave an
    // identity file behind.
    EXPECT_FALSE(exists(dir.file("identity.json")));
  }
}

TEST(VetraApp, FlagErrorsAndHelp) {
  Process bad(appBinary(), {"--bogus"});
  // Status 2 marks a bad command line, as against 1 for a fatal error at start-up. Asking for help
  // is no error and gives 0, though its text goes to stderr as well.
  EXPECT_EQ(bad.wait(), 2);
  EXPECT_TRUE(bad.err().starts_with("flag provided but not defined: -bogus\nUsage of vetra-app:\n")) << bad.err();
  Process help(appBinary(), {"-h"});
  EXPECT_EQ(help.wait(), 0);
  EXPECT_TRUE(help.err().starts_with("Usage of vetra-app:\n  -addr string\n")) << help.err();
}

TEST(VetraApp, EveryProgramPrintsItsVersion) {
  for (const char* program : {"vetra-app", "vetra-call", "vetra-sandbox"}) {
    for (const char* flag : {"--version", "-version"}) {
      SCOPED_TRACE(std::string(program) + " " + flag);
      Process p(testsupport::BinaryPath(std::string("cmd/") + program + "/" + program), {flag});
      EXPECT_EQ(p.wait(), 0);
      EXPECT_EQ(p.out(), base::VersionLine(program));
      EXPECT_EQ(p.err(), "");
    }
  }
  // Compares only the beginning, so the version may carry more text after the project version.
  EXPECT_TRUE(base::Version().starts_with(VETRA_PROJECT_VERSION)) << base::Version();
}

TEST(VetraApp, ServesAndStopsOnSignals) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    // The unknown --bogus does no harm here because it follows a plain argument, where flag
    // parsing ends. In FlagErrorsAndHelp it comes first and is refused.
    RunningApp app({"--addr", "x", "--db", "y", "--cap-state", "z", "ignored-arg", "--bogus"});
    ipc::Envelope answer = app.call("vetra.nope");
    EXPECT_EQ(answer.Type, "err");
    EXPECT_EQ(answer.ReqID, "r1");
    EXPECT_EQ(answer.Error, "method not found: vetra.nope");

    // A connection waiting for a frame does not hold up the shutdown.
    auto idle = call::Dial(app.socket);
    ASSERT_TRUE(idle);
    // Keeps the connection open until the process has ended; closed any earlier, it would no
    // longer test a shutdown with a waiting peer.
    base::UniqueFd idleFd(*idle);

    // Every connection thread must be waiting for a frame when the signal
    // comes: one still between frames would notice the cancellation and
    // log it.
    ASSERT_TRUE(testsupport::WaitIdle(app.proc->pid()));
    app.proc->signal(sig);
    EXPECT_EQ(app.proc->wait(), 0);
    EXPECT_FALSE(exists(app.socket));
    EXPECT_EQ(LogLines(app.proc->err()),
              (std::vector<std::string>{"vetra-app: listening on " + app.socket, defaultStartLine()}));
  }
}

// What an earlier run leaves at the path, a socket nobody listens on or an
// empty directory, is replaced by the new socket.
TEST(VetraApp, ReplacesAStaleSocketOrAnEmptyDirectory) {
  for (bool staleSocket : {true, false}) {
    SCOPED_TRACE(staleSocket ? "a stale socket" : "an empty directory");
    testsupport::TempDir dir;
    std::string socket = dir.file("app.sock");
    if (staleSocket) {
      // bind creates the socket file, and closing the descriptor at the end of this block does not
      // remove it. Without a listen call, the path is just what a crashed run leaves behind.
      base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      // Copies one byte less than the field holds. addr starts out zeroed, so the path always ends
      // in a null byte.
      socket.copy(addr.sun_path, sizeof addr.sun_path - 1);
      ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    } else {
      ASSERT_EQ(::mkdir(socket.c_str(), 0700), 0);
    }
    Process p(appBinary(), {"--socket", socket, "--identity", dir.file("id.json")});
    ASSERT_TRUE(testsupport::WaitForSocket(socket)) << p.err();
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(), 0);
    EXPECT_FALSE(exists(socket));
  }
}

TEST(VetraApp, SocketPathTooLongIsFatal) {
  testsupport::TempDir dir;
  // On Linux a socket address has room for 108 bytes of path, so 120 characters in the file name
  // alone are too many, whatever the temporary directory is called.
  std::string socket = dir.path() + "/" + std::string(120, 's');
  Process p(appBinary(), {"--socket", socket, "--identity", dir.file("id.json")});
  EXPECT_EQ(p.wait(), 1);
  auto lines = LogLines(p.err());
  // A single line also shows that the listening message was not logged before the bind failed.
  ASSERT_EQ(lines.size(), 1u) << p.err();
  EXPECT_EQ(lines[0], "vetra-app: serve: listen " + socket + ": bind: invalid argument");
}

TEST(VetraApp, LogsConnectionsThatEndInsideAFrame) {
  RunningApp app;
  {
    auto quiet = call::Dial(app.socket);  // connects, sends nothing, closes
    ASSERT_TRUE(quiet);
    ::close(*quiet);
  }
  {
    auto fd = call::Dial(app.socket);
    ASSERT_TRUE(fd);
    // Two bytes are not a whole frame, so the close that follows cuts the frame short. The quiet
    // connection above ended between frames and must leave no line in the log.
    ASSERT_EQ(::write(*fd, "\x00\x00", 2), 2);
    ::close(*fd);
  }
  // The line comes from a connection thread, so wait for it before sending the signal; otherwise
  // the process could exit before it is written.
  ASSERT_TRUE(testsupport::WaitFor([&] { return app.proc->err().find("conn closed") != std::string::npos; }));
  app.proc->signal(SIGTERM);
  EXPECT_EQ(app.proc->wait(), 0);
  EXPECT_EQ(LogLines(app.proc->err()),
            (std::vector<std::string>{"vetra-app: listening on " + app.socket, defaultStartLine(),
                                      "vetra-app: conn closed with error: ipc serve: read: unexpected EOF"}));
}

TEST(VetraApp, ManyConnectionsAtOnce) {
  RunningApp app;
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 16; i++) {
    threads.emplace_back([&] {
      for (int k = 0; k < 20; k++) {
        auto fd = call::Dial(app.socket);
        if (!fd) continue;
        base::UniqueFd owned(*fd);
        auto answer = call::Call(owned.get(), std::to_string(k), "m", "");
        // Each connection sends its own number as the request ID and must get it back, so an
        // answer sent to the wrong connection is likely to be noticed. Failures just leave the
        // count short of 16 * 20 = 320.
        if (answer && answer->ReqID == std::to_string(k) && answer->Error == "method not found: m") ok++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 16 * 20);
}

}  // namespace
}  // namespace vetra::app
