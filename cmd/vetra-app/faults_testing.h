// Support for the fault tests of vetra-app: the real binary serving on a
// socket in a temporary directory, raw connections to it, and its log.
#pragma once

#include <dirent.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/vetra-call/call.h"
#include "internal/base/io.h"
#include "internal/testsupport/process.h"
#include "internal/testsupport/tempdir.h"
#include "pkg/ipc/frame.h"

namespace vetra::app::faults {

using Env = std::map<std::string, std::optional<std::string>>;

inline std::string appBinary() { return testsupport::BinaryPath("cmd/vetra-app/vetra-app"); }

// A vetra-app process with its socket, identity file and (when asked for)
// manifest in a temporary directory. The variables that steer the program
// are unset unless the test sets them.
struct App {
  testsupport::TempDir dir;
  std::string socket = dir.file("app.sock");
  std::unique_ptr<testsupport::Process> proc;
  // A command that runs the binary with its arguments after its own, such
  // as {"prlimit", "--as=N", "--"}; empty: the binary is run itself.
  std::vector<std::string> launcher;

  // Starts the binary and waits until it accepts connections.
  void start(const Env& env = {}, const std::vector<std::string>& extra = {}) {
    Env full = env;
    for (const char* name : {"APP", "VETRA_BACKEND_URL", "VETRA_API_KEY", "VETRA_BROKER_URL", "VETRA_LOG_CALLS"}) {
      full.emplace(name, std::nullopt);
    }
    std::vector<std::string> args = {"--socket", socket, "--identity", dir.file("identity.json")};
    args.insert(args.end(), extra.begin(), extra.end());
    if (launcher.empty()) {
      proc = std::make_unique<testsupport::Process>(appBinary(), args, full);
    } else {
      std::vector<std::string> all(launcher.begin() + 1, launcher.end());
      all.push_back(appBinary());
      all.insert(all.end(), args.begin(), args.end());
      proc = std::make_unique<testsupport::Process>(launcher[0], all, full);
    }
    ASSERT_TRUE(testsupport::WaitForSocket(socket)) << proc->err();
  }

  // The log without the start-up line that follows the listening line (it
  // shows the configuration, which oplog_test checks), so that a test
  // states only the lines of its own concern.
  std::vector<std::string> log() const {
    auto lines = fullLog();
    auto startLine = std::find_if(lines.begin(), lines.end(),
                                  [](const std::string& l) { return l.starts_with("vetra-app: version "); });
    if (startLine != lines.end()) lines.erase(startLine);
    return lines;
  }
  std::vector<std::string> fullLog() const { return testsupport::LogLines(proc->err()); }

  // One request on a connection of its own.
  ipc::Envelope call(const std::string& method, const std::string& payload = "", const std::string& reqId = "r1") {
    auto fd = call::Dial(socket);
    EXPECT_TRUE(fd) << fd.error().text();
    if (!fd) return {};
    base::UniqueFd owned(*fd);
    auto answer = call::Call(owned.get(), reqId, method, payload);
    EXPECT_TRUE(answer) << answer.error().text();
    return answer.value_or(ipc::Envelope{});
  }

  // SIGTERM, then the exit status (nullopt when it does not end).
  std::optional<int> stop() {
    proc->signal(SIGTERM);
    return proc->wait(std::chrono::seconds(30));
  }
};

// The bytes of one frame: body length, big-endian, then the body.
inline std::string frame(std::string_view body) {
  uint32_t n = static_cast<uint32_t>(body.size());
  std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                  static_cast<char>(n)};
  out.append(body);
  return out;
}

inline std::string requestFrame(const std::string& reqId, const std::string& method) {
  return frame(R"({"type":"req","req_id":")" + reqId + R"(","method":")" + method + R"("})");
}

// A raw connection to the app. Reads give up after a minute instead of
// hanging the test.
inline base::UniqueFd dial(const std::string& socket) {
  auto fd = call::Dial(socket);
  EXPECT_TRUE(fd) << fd.error().text();
  if (!fd) return {};
  timeval tv{60, 0};
  ::setsockopt(*fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return base::UniqueFd(*fd);
}

// Sends data; the app may have closed the connection already, which is
// not the test's concern here.
inline void sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Reads answer frames until the app closes the connection. A close that
// leaves bytes of ours unread reaches us as a reset, which also counts as
// the end.
inline std::vector<ipc::Envelope> drain(int fd) {
  std::vector<ipc::Envelope> answers;
  base::FdStream conn(fd);
  while (true) {
    auto env = ipc::ReadFrame(conn);
    if (!env) {
      EXPECT_TRUE(base::Is(env.error(), base::kEOF) || base::ErrnoOf(env.error()) == ECONNRESET)
          << env.error().text();
      return answers;
    }
    answers.push_back(std::move(*env));
  }
}

inline size_t count(const std::vector<std::string>& lines, std::string_view line) {
  return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

inline const std::string kConnError = "vetra-app: conn closed with error: ";

// The payload of a vetra.get_decision call.
inline const std::string kDecision = R"({"session_id":"s1"})";

// A field of /proc/PID/status in KiB: VmRSS, VmHWM (the peak resident
// size), RssAnon, ...
inline long statusKiB(pid_t pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
      return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  }
  ADD_FAILURE() << "no " << field << " for pid " << pid;
  return 0;
}

// The descriptor numbers the process has open.
inline std::set<int> openDescriptors(pid_t pid) {
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  std::set<int> fds;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') fds.insert(std::atoi(e->d_name));
    ::closedir(d);
  }
  return fds;
}

}  // namespace vetra::app::faults
