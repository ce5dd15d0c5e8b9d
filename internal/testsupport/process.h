// Runs the project's binaries as child processes, in the tests and in the
// benchmarks.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vetra::testsupport {

// The path of a binary built by this project, such as
// BinaryPath("cmd/vetra-app/vetra-app"); taken from $VETRA_BUILD_DIR, which
// CTest sets.
std::string BinaryPath(const std::string& relative);

// A child process with its standard output and error captured. The
// destructor kills it (SIGKILL) if it still runs.
class Process {
 public:
  // Where the output goes.
  enum class Output {
    // Standard output and error to files (the child writes to them
    // directly), standard input from stdinData.
    kFiles,
    // Standard error through a pipe that a thread of ours reads as the
    // child writes; standard input and output are /dev/null (stdinData must
    // be empty) and out() is empty. Nothing touches the disk and
    // waitForErr wakes on the write itself: for timing a start. The
    // destructor waits until no process holds the pipe (a child's own
    // children that outlive it would keep it open).
    kStreamErr,
  };

  // env entries are added to (or, with an empty optional, removed from) the
  // test's own environment.
  Process(const std::string& path, const std::vector<std::string>& args,
          const std::map<std::string, std::optional<std::string>>& env = {}, const std::string& stdinData = "",
          Output output = Output::kFiles);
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
  // Waits until standard error holds needle (true), or the process ends
  // without writing it or the timeout passes (false).
  bool waitForErr(std::string_view needle, std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  struct ErrStream;

  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string outPath_, errPath_, dir_;   // Output::kFiles
  std::unique_ptr<ErrStream> errStream_;  // Output::kStreamErr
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
