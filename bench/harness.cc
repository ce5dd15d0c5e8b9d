/*
 * Provides the pieces a benchmark run is built from: child processes and their files, framed
 * socket traffic, a load generator, statistics and table output. A typical run starts a server,
 * wraps a FrameConn round trip in an operation, passes that to runLoad, and reduces the results
 * with median and percentile before row prints them. Failures go through die, which ends the whole
 * process, so callers get no error values to check from the connection and load code.
 */
#include "bench/harness.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#include "internal/base/eintr.h"
#include "internal/base/fs.h"

namespace vetra::bench {

using Clock = std::chrono::steady_clock;

void die(const std::string& why) {
  std::fprintf(stderr, "vetra-bench: %s\n", why.c_str());
  std::fflush(stderr);
  // Skips destructors and exit handlers, so a worker thread can end the process while others still
  // run.
  std::_Exit(1);
}

void stop(Process& child) {
  child.signal(SIGTERM);
  child.wait(std::chrono::seconds(10));
}

std::string selfPath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) die("cannot find /proc/self/exe");
  return p.string();
}

AppDir::AppDir() {
  manifest = dir.write("manifest.json", "{\"app_version\":\"1.0.0\"}\n");
  dir.write("secrets.json",
            "{\n  \"VETRA_ACCOUNT_EMAIL\": \"bench@example.com\",\n  \"VETRA_API_KEY\": \"vk_bench_0123456789\"\n}\n");
  identity = dir.file("identity.json");
  socket = dir.file("app.sock");
}

void waitForSettledSecrets(const AppDir& dir) {
  auto stamp = base::StampOf(dir.dir.file("secrets.json"));
  if (!stamp) die("secrets.json: " + stamp.error().text());
  auto changed = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(stamp->ctime.tv_sec) + std::chrono::nanoseconds(stamp->ctime.tv_nsec)));
  // Counts from the file's change time, not from now: a file already 1.1 s old causes no wait.
  std::this_thread::sleep_until(changed + std::chrono::milliseconds(1100));
}

std::unique_ptr<Process> startApp(const std::string& appBin, const AppDir& dir, const Env& env) {
  auto app = std::make_unique<Process>(
      appBin, std::vector<std::string>{"--socket", dir.socket, "--manifest", dir.manifest, "--identity", dir.identity},
      env, "", Process::Output::kStreamErr);
  if (!app->waitForErr("vetra-app: listening on", std::chrono::seconds(30)))
    die("vetra-app did not start:\n" + app->err());
  return app;
}

std::string frame(std::string_view body) {
  // The length must fit 32 bits. A body of 300 bytes gets the prefix 0, 0, 1, 44, since 300 = 1 *
  // 256 + 44.
  uint32_t n = static_cast<uint32_t>(body.size());
  std::string f = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                   static_cast<char>(n)};
  f.append(body);
  return f;
}

std::string requestFrame(std::string_view method, std::string_view payload) {
  // Nothing is escaped here: the method must need no JSON escaping and the payload must already be
  // JSON. An empty payload leaves the key out altogether.
  std::string body = "{\"type\":\"req\",\"req_id\":\"1\",\"method\":\"" + std::string(method) + "\"";
  if (!payload.empty()) body += ",\"payload\":" + std::string(payload);
  body += "}";
  return frame(body);
}

FrameConn::FrameConn(const std::string& socketPath) : buf_(4096, '\0') {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socketPath.size() >= sizeof addr.sun_path) die("socket path too long: " + socketPath);
  std::memcpy(addr.sun_path, socketPath.data(), socketPath.size());
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) die("socket: " + std::string(std::strerror(errno)));
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    die("connect " + socketPath + ": " + std::strerror(errno));
}

FrameConn::~FrameConn() {
  if (fd_ >= 0) ::close(fd_);
}

// The source is left with -1 so that its destructor does not close the descriptor now owned here.
// The offsets move along with the buffer, keeping bytes that were received but not yet consumed.
FrameConn::FrameConn(FrameConn&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), buf_(std::move(o.buf_)), start_(o.start_), end_(o.end_) {}

void FrameConn::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error for die to report instead of a
    // SIGPIPE. The call may accept only part of the bytes, hence the loop.
    ssize_t n = base::RetryOnEintr([&] { return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); });
    if (n < 0) die("send: " + std::string(std::strerror(errno)));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

std::string_view FrameConn::readFrame() {
  auto body = tryReadFrame();
  if (!body) die("the peer closed the connection");
  return *body;
}

// Works in two steps, first the 4 length bytes, then the whole frame. One recv may bring in more
// than one frame; the surplus stays between start_ and end_ for the next call.
std::optional<std::string_view> FrameConn::tryReadFrame() {
  // false: the peer closed the connection before the first byte wanted.
  auto fill = [&](size_t want) {
    while (end_ - start_ < want) {
      // Unread bytes move to the front only when the frame would not fit behind start_. With 4096
      // bytes, start_ at 4000 and 204 wanted, just 96 remain, so they move; the buffer grows only
      // if it is too small even then.
      if (buf_.size() - start_ < want) {
        std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
        if (buf_.size() < want) buf_.resize(want);
      }
      ssize_t n = base::RetryOnEintr([&] { return ::recv(fd_, buf_.data() + end_, buf_.size() - end_, 0); });
      if (n < 0) die("recv: " + std::string(std::strerror(errno)));
      if (n == 0) {
        if (end_ == start_) return false;
        die("the peer closed the connection inside a frame");
      }
      end_ += static_cast<size_t>(n);
    }
    return true;
  };
  if (!fill(4)) return std::nullopt;
  // Read as unsigned, because a length byte of 0x80 or more would otherwise be sign-extended and
  // spoil the sum.
  const auto* h = reinterpret_cast<const unsigned char*>(buf_.data() + start_);
  size_t n = (size_t{h[0]} << 24) | (size_t{h[1]} << 16) | (size_t{h[2]} << 8) | h[3];
  // The result needs no check: the 4 length bytes are still unread, so a close at this point dies
  // inside fill. The call may move or reallocate the buffer, so the body's address is taken
  // afterwards.
  fill(4 + n);
  std::string_view body(buf_.data() + start_ + 4, n);
  start_ += 4 + n;
  return body;
}

LoadResult runLoad(int threads, double seconds, const std::function<std::function<void()>(int thread)>& makeOp,
                   bool latencies, pid_t server) {
  constexpr double warmup = 0.2;
  std::atomic<int> phase{0};  // 0 warming up, 1 measuring, 2 stopping
  std::vector<uint64_t> counts(static_cast<size_t>(threads));
  std::vector<std::vector<double>> lat(static_cast<size_t>(threads));
  std::vector<std::function<void()>> ops;
  // Operations are made one after another on the calling thread before any worker starts, so
  // connecting is not part of the measured load.
  for (int i = 0; i < threads; ++i) ops.push_back(makeOp(i));
  std::vector<std::thread> workers;
  for (int i = 0; i < threads; ++i) {
    workers.emplace_back([&, i] {
      auto& op = ops[static_cast<size_t>(i)];
      auto& mine = lat[static_cast<size_t>(i)];
      // Room for about a million samples up front, so that the vector does not reallocate during
      // the window until that is used up.
      if (latencies) mine.reserve(1 << 20);
      uint64_t n = 0;
      for (;;) {
        auto t0 = Clock::now();
        op();
        // The phase is read after the operation, so one begun in the warm-up but ending in the
        // window counts with its full latency, and one ending after the window is dropped. Relaxed
        // order suffices because results are read only after join.
        int ph = phase.load(std::memory_order_relaxed);
        if (ph == 2) break;
        if (ph == 1) {
          ++n;
          if (latencies) mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
      }
      counts[static_cast<size_t>(i)] = n;
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(warmup));
  double cpu0 = server > 0 ? cpuSeconds(server) : 0;
  phase = 1;
  auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  phase = 2;
  // The rate uses the measured span, since the sleep may overrun the requested seconds.
  auto t1 = Clock::now();
  double cpu1 = server > 0 ? cpuSeconds(server) : 0;
  for (auto& w : workers) w.join();
  LoadResult r;
  uint64_t total = 0;
  for (auto c : counts) total += c;
  r.perSecond = static_cast<double>(total) / std::chrono::duration<double>(t1 - t0).count();
  // For example, 0.5 s of CPU time over 20,000 operations gives 25 µs each.
  if (server > 0 && total > 0) r.serverCpuUsPerOp = (cpu1 - cpu0) * 1e6 / static_cast<double>(total);
  if (latencies)
    for (auto& l : lat) r.latencyUs.insert(r.latencyUs.end(), l.begin(), l.end());
  return r;
}

double median(std::vector<double> v) { return percentile(std::move(v), 50); }

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // For four values the 50th percentile has rank 2, so a median is the lower middle value, not an
  // average. For ten values the 99th has rank ceil(9.9) = 10, the largest.
  size_t rank = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(v.size())));
  return v[std::clamp<size_t>(rank, 1, v.size()) - 1];
}

std::string grouped(double v) {
  auto n = static_cast<long long>(std::llround(v));
  std::string digits = std::to_string(n < 0 ? -n : n);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in where a multiple of three digits remains: 1234 has three left at index 1,
    // giving 1,234. Testing i prevents a leading comma for 123.
    if (i && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return (n < 0 ? "-" : "") + out;
}

std::string fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

void row(const std::string& measurement, const std::string& figure, const std::string& limit,
         const std::string& ratio, const std::string& target, std::optional<bool> met) {
  std::printf("| %s | %s | %s | %s | %s | %s |\n", measurement.c_str(), figure.c_str(), limit.c_str(), ratio.c_str(),
              target.c_str(), met ? (*met ? "yes" : "**no**") : "");
  // Flushed per row because die exits without flushing stdout.
  std::fflush(stdout);
}

long rssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  die("no VmRSS for pid " + std::to_string(pid));
}

// Sums both counters, and yields 0 when the file has no such lines or cannot be read.
long privateKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  long kib = 0;
  while (std::getline(in, line)) {
    if (line.rfind("Private_Clean:", 0) == 0 || line.rfind("Private_Dirty:", 0) == 0)
      kib += std::strtol(line.c_str() + line.find(':') + 1, nullptr, 10);
  }
  return kib;
}

double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name in parentheses may hold blanks: fields are counted
  // from the last ')'. utime and stime are fields 14 and 15.
  auto close = text.rfind(')');
  if (close == std::string::npos) die("no stat for pid " + std::to_string(pid));
  // Skips the parenthesis and the blank after it, so the first word read is field 3, which is
  // where the count starts.
  std::istringstream f(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && (f >> field); ++i)
    if (i >= 14) ticks += std::stod(field);
  static const double hz = static_cast<double>(::sysconf(_SC_CLK_TCK));
  return ticks / hz;
}

long raiseFdLimit() {
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  // Raising the soft limit as far as the hard one needs no privilege.
  rl.rlim_cur = rl.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) die("setrlimit: " + std::string(std::strerror(errno)));
  return static_cast<long>(rl.rlim_cur);
}

}  // namespace vetra::bench
