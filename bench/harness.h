// What the system benchmarks share: child processes (vetra-app and the
// benchmark's own peers), a raw frame client, closed-loop load with latency
// samples, small statistics and the rows of the figures table.
//
// The harness is a measuring tool: on a failure that makes a figure
// meaningless (a peer that does not start, a wrong answer) it prints the
// reason and ends the program with status 1.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vetra::bench {

[[noreturn]] void die(const std::string& why);

// A fresh directory under $TMPDIR (or /tmp), removed with its files when the
// object goes. Short paths, so that socket paths fit sun_path.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  std::string write(const std::string& name, const std::string& data) const;

 private:
  std::string path_;
};

// A child process started with posix_spawn; its standard error is read by a
// thread of ours and kept, standard output goes to /dev/null. The
// destructor sends SIGTERM, then SIGKILL if it has not ended within a
// second, and reaps it.
class Child {
 public:
  // env entries are added to (or replace those of) our own environment.
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // Waits until standard error holds needle (true) or the stream ends or
  // the timeout passes (false).
  bool waitForText(std::string_view needle, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::string errText();
  // Stops the child (SIGTERM) and waits for it; its exit status.
  int stop();

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string err_;     // guarded by mu_
  bool errEnded_ = false;  // guarded by mu_
};

// The path of this program, to start itself as a peer (the echo server).
std::string selfPath();

// An app directory for vetra-app: manifest.json and secrets.json with an
// API key and an account address.
struct AppDir {
  TempDir dir;
  std::string manifest, identity, socket;
  AppDir();
};

// vetra-app on a socket of dir, started and accepting; env as for Child.
std::unique_ptr<Child> startApp(const std::string& appBin, const AppDir& dir,
                                const std::map<std::string, std::string>& env = {});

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
