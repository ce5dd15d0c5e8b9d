// Runs the project's binaries as child processes in tests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vetra::testsupport {

// The path of a binary built by this project, such as
// BinaryPath("cmd/vetra-app/vetra-app"); taken from $VETRA_BUILD_DIR, which
// CTest sets.
std::string BinaryPath(const std::string& relative);

// A child process with its standard output and error captured to files.
// The destructor kills it (SIGKILL) if it still runs.
class Process {
 public:
  // env entries are added to (or, with an empty optional, removed from) the
  // test's own environment.
  Process(const std::string& path, const std::vector<std::string>& args,
          const std::map<std::string, std::optional<std::string>>& env = {}, const std::string& stdinData = "");
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int sig) const;
  // Waits for the exit; returns the exit status (128+N for a signal), or
  // nullopt on timeout.
  std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool running();

  std::string out() const;  // what it wrote to standard output so far
  std::string err() const;  // ... and to standard error

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string outPath_, errPath_, dir_;
};

// Waits until a Unix socket accepts connections at path (true) or the
// timeout passes (false).
bool WaitForSocket(const std::string& path, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Polls pred until it holds (true) or the timeout passes (false): for
// effects that another process shows only in its output.
bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Waits until every thread of process pid sleeps (none runnable): the
// process has finished what it was doing and waits for input.
bool WaitIdle(pid_t pid, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Removes the "YYYY/MM/DD HH:MM:SS " prefix of each log line.
std::vector<std::string> LogLines(const std::string& text);

}  // namespace vetra::testsupport
