// What the system benchmarks share: vetra-app and the benchmark's own peers
// as child processes (started, in temporary directories, by the tests' own
// helpers in internal/testsupport, with standard error streamed so that
// nothing but the child itself is timed), a raw frame client, closed-loop
// load with latency samples, small statistics and the rows of the figures
// table.
//
// The harness is a measuring tool: on a failure that makes a figure
// meaningless (a peer that does not start, a wrong answer) it prints the
// reason and ends the program with status 1.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/testsupport/process.h"
#include "internal/testsupport/tempdir.h"

namespace vetra::bench {

using testsupport::Process;
using testsupport::TempDir;

// Environment entries added to (or, with nullopt, removed from) our own for
// a child.
using Env = std::map<std::string, std::optional<std::string>>;

[[noreturn]] void die(const std::string& why);

// Stops a child with SIGTERM, as a user would, and waits for its end; the
// destructor kills it outright if it has not ended in 10 s.
void stop(Process& child);

// The path of this program, to start itself as a peer (the echo server).
std::string selfPath();

// An app directory for vetra-app: manifest.json and secrets.json with an
// API key and an account address.
struct AppDir {
  TempDir dir;
  std::string manifest, identity, socket;
  AppDir();
};

// Returns once dir's secrets.json is over a second old: the app reads a
// younger version afresh on every call (its change time could still be
// within one tick of the file clock), so steady-state figures wait.
void waitForSettledSecrets(const AppDir& dir);

// vetra-app on a socket of dir, started and accepting.
std::unique_ptr<Process> startApp(const std::string& appBin, const AppDir& dir, const Env& env = {});

// A 4-byte big-endian length and the body.
std::string frame(std::string_view body);
// The request frame of an envelope of type "req".
std::string requestFrame(std::string_view method, std::string_view payload);

// A connection that speaks raw frames: one send per request, buffered reads.
class FrameConn {
 public:
  explicit FrameConn(const std::string& socketPath);  // dies when it cannot connect
  explicit FrameConn(int acceptedFd) : fd_(acceptedFd), buf_(4096, '\0') {}  // takes the descriptor
  ~FrameConn();
  FrameConn(FrameConn&& o) noexcept;
  FrameConn(const FrameConn&) = delete;
  FrameConn& operator=(const FrameConn&) = delete;

  void send(std::string_view bytes);
  // Reads one frame; its body (valid until the next call). nullopt when the
  // peer closed the connection between frames; dies on anything else.
  std::optional<std::string_view> tryReadFrame();
  // tryReadFrame, dying when the peer has closed the connection.
  std::string_view readFrame();
  std::string_view roundTrip(std::string_view requestFrame) {
    send(requestFrame);
    return readFrame();
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::string buf_;
  size_t start_ = 0, end_ = 0;  // unread bytes of buf_
};

// Closed-loop load: `threads` threads each call op(thread) back to back.
// After a warm-up of 0.2 s the window of `seconds` opens; operations that
// end in it are counted and, when latencies is set, timed. When server is
// a pid, the CPU time that process used in the window is taken too.
struct LoadResult {
  double perSecond = 0;
  std::vector<double> latencyUs;  // of all threads, unsorted
  double serverCpuUsPerOp = 0;    // CPU µs of the server per counted operation
};
LoadResult runLoad(int threads, double seconds, const std::function<std::function<void()>(int thread)>& makeOp,
                   bool latencies = false, pid_t server = -1);

double median(std::vector<double> v);
// Nearest-rank percentile, p in (0, 100].
double percentile(std::vector<double> v, double p);

// "41,230"
std::string grouped(double v);
std::string fixed(double v, int decimals);

// One row of the figures table, in Markdown.
void row(const std::string& measurement, const std::string& figure, const std::string& limit,
         const std::string& ratio, const std::string& target, std::optional<bool> met);

// Resident set size of a process in KiB, from /proc/PID/status (VmRSS).
long rssKiB(pid_t pid);
// The part of it that no other process shares (Private_Clean and
// Private_Dirty of /proc/PID/smaps_rollup), in KiB.
long privateKiB(pid_t pid);

// CPU time (user and system, all threads, in seconds) that a process has
// used so far, from /proc/PID/stat.
double cpuSeconds(pid_t pid);

// Raises our descriptor limit to the hard limit; children inherit it.
long raiseFdLimit();

}  // namespace vetra::bench
