// vetra-bench-load: the callers of bench/load. N connections to vetra-app's
// socket, each keeping exactly one call in flight (send a request, wait for
// its answer, send the next), for a warm-up and then a timed window; then
// no new calls, and at most --drain seconds for the calls still in flight.
//
//   vetra-bench-load --socket PATH --conns N --app-pid PID --backend-port PORT
//                    [--warmup 1] [--seconds 3] [--drain 10]
//                    [--method vetra.get_decision] [--payload '{"session_id":"s1"}']
//
// Prints one line of key=value fields (see the end of main). Calls that
// end inside the window are counted and timed; errors (err answers,
// answers of another shape, connections the app closed, calls left
// unanswered after the drain) are counted over the whole run, warm-up
// included, and the first error text goes to standard error.
//
// The callers are one thread with epoll over non-blocking sockets, so that
// a thousand of them cost a few microseconds of CPU per call rather than a
// thousand threads waking up: the client must never be what limits the
// rate. What the app's /proc says is read by a second thread at the window's
// edges and every 100 ms, because reading the status of a thousand threads
// takes milliseconds that the callers' loop must not stall for.
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "vetra-bench-load: %s\n", why.c_str());
  std::exit(1);
}

std::string frame(const std::string& body) {
  uint32_t n = static_cast<uint32_t>(body.size());
  std::string f = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                   static_cast<char>(n)};
  return f + body;
}

// --- What /proc says about the app -----------------------------------------

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The number after "Name:" in a /proc status file, or -1.
long statusField(const std::string& text, const char* name) {
  size_t at = text.find(std::string("\n") + name + ":");
  if (at == std::string::npos) return -1;
  return std::strtol(text.c_str() + at + std::strlen(name) + 2, nullptr, 10);
}

// User and system CPU seconds of all the app's threads, the ended ones too,
// in clock ticks of 10 ms.
double cpuSeconds(pid_t pid) {
  std::string text = slurp("/proc/" + std::to_string(pid) + "/stat");
  size_t close = text.rfind(')');  // the command name may hold blanks
  if (close == std::string::npos) die("no /proc/" + std::to_string(pid) + "/stat");
  std::istringstream f(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && (f >> field); ++i)
    if (i >= 14) ticks += std::stod(field);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Summed over the live threads: CPU seconds from each one's schedstat, in
// nanoseconds (at 1 call per 20 ms a window holds 150 calls, and the 10 ms
// ticks of /proc/PID/stat would be 67 µs per call), and voluntary and
// involuntary context switches (the process's own status counts its main
// thread only).
struct ThreadTotals {
  double cpuSeconds = 0;
  long switches = 0;
};
ThreadTotals threadTotals(pid_t pid) {
  ThreadTotals t;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::string dir = task.path().string();
    t.cpuSeconds += std::strtod(slurp(dir + "/schedstat").c_str(), nullptr) / 1e9;
    std::string text = slurp(dir + "/status");
    t.switches += std::max(0L, statusField(text, "voluntary_ctxt_switches")) +
                  std::max(0L, statusField(text, "nonvoluntary_ctxt_switches"));
  }
  return t;
}

// Established TCP connections of the app to the backend's port. /proc/net/tcp
// lists every socket of the network namespace, not the process's, so it is
// matched against the inodes of the app's own socket descriptors.
long backendConnections(pid_t pid, int port) {
  std::unordered_set<std::string> mine;
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    auto target = std::filesystem::read_symlink(fd.path(), ec);
    if (ec) continue;  // closed meanwhile
    std::string t = target.string();
    if (t.rfind("socket:[", 0) == 0) mine.insert(t.substr(8, t.size() - 9));
  }
  char remote[16];
  std::snprintf(remote, sizeof remote, ":%04X", port);
  long n = 0;
  std::istringstream lines(slurp("/proc/net/tcp"));
  std::string line;
  std::getline(lines, line);  // the heading
  while (std::getline(lines, line)) {
    // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
    std::istringstream f(line);
    std::string sl, local, rem, st, skip, inode;
    f >> sl >> local >> rem >> st >> skip >> skip >> skip >> skip >> skip >> inode;
    if (st == "01" && rem.size() > 5 && rem.compare(rem.size() - 5, 5, remote) == 0 && mine.count(inode)) ++n;
  }
  return n;
}

// --- The callers -----------------------------------------------------------

struct Caller {
  int fd = -1;
  std::string request;  // the frame it sends each time
  std::string buf;      // bytes received and not yet parsed
  Clock::time_point sent;
  bool inFlight = false;
};

struct Counts {
  long ok = 0, errAnswers = 0, badAnswers = 0, closed = 0, unanswered = 0;
  std::string firstError;
  long errors() const { return errAnswers + badAnswers + closed + unanswered; }
  void note(const std::string& what) {
    if (firstError.empty()) firstError = what;
  }
};

double percentile(std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  size_t rank = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(sorted.size())));
  return sorted[std::clamp<size_t>(rank, 1, sorted.size()) - 1];
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> flags = {{"warmup", "1"},
                                              {"seconds", "3"},
                                              {"drain", "10"},
                                              {"method", "vetra.get_decision"},
                                              {"payload", "{\"session_id\":\"s1\"}"},
                                              {"app-pid", "0"},
                                              {"backend-port", "0"}};
  if ((argc - 1) % 2 != 0) die("every flag needs a value");
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string name = argv[i];
    if (name.rfind("--", 0) != 0) die("bad argument " + name);
    flags[name.substr(2)] = argv[i + 1];
  }
  const std::string socketPath = flags["socket"];
  const int conns = std::atoi(flags["conns"].c_str());
  const pid_t app = static_cast<pid_t>(std::atol(flags["app-pid"].c_str()));
  const int backendPort = std::atoi(flags["backend-port"].c_str());
  const auto warmup = std::chrono::duration<double>(std::stod(flags["warmup"]));
  const auto window = std::chrono::duration<double>(std::stod(flags["seconds"]));
  const auto drain = std::chrono::duration<double>(std::stod(flags["drain"]));
  if (socketPath.empty() || conns < 1 || app <= 0) die("--socket, --conns and --app-pid are required");

  // A descriptor per caller, and some to spare.
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur < static_cast<rlim_t>(conns) + 64) {
    rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, static_cast<rlim_t>(conns) + 64);
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socketPath.size() >= sizeof addr.sun_path) die("socket path too long: " + socketPath);
  std::memcpy(addr.sun_path, socketPath.data(), socketPath.size());
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  std::vector<Caller> callers(static_cast<size_t>(conns));
  for (int i = 0; i < conns; ++i) {
    Caller& c = callers[static_cast<size_t>(i)];
    // Connected while still blocking: a connect that finds the app's backlog
    // full waits for the app to accept instead of failing.
    c.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (c.fd < 0) die("socket: " + std::string(std::strerror(errno)));
    if (::connect(c.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      die("connect " + socketPath + " (caller " + std::to_string(i) + "): " + std::strerror(errno));
    ::fcntl(c.fd, F_SETFL, ::fcntl(c.fd, F_GETFL) | O_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.u32 = static_cast<uint32_t>(i);
    if (::epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev) != 0) die("epoll_ctl: " + std::string(std::strerror(errno)));
    c.request = frame("{\"type\":\"req\",\"req_id\":\"" + std::to_string(i) + "\",\"method\":\"" + flags["method"] +
                      "\",\"payload\":" + flags["payload"] + "}");
    c.buf.reserve(4096);
  }

  const auto start = Clock::now();
  const auto windowStart = start + std::chrono::duration_cast<Clock::duration>(warmup);
  const auto windowEnd = windowStart + std::chrono::duration_cast<Clock::duration>(window);
  const auto drainEnd = windowEnd + std::chrono::duration_cast<Clock::duration>(drain);

  // The app's side, read by the sampler thread.
  struct Sample {
    double statCpu0 = 0, statCpu1 = 0;
    ThreadTotals t0, t1;
    long maxThreads = 0, maxConns = 0, endConns = 0, hwmKiB = 0, rssKiB = 0;
  } s;
  std::thread sampler([&] {
    auto look = [&] {
      std::string status = slurp("/proc/" + std::to_string(app) + "/status");
      s.maxThreads = std::max(s.maxThreads, statusField(status, "Threads"));
      if (backendPort > 0) s.maxConns = std::max(s.maxConns, backendConnections(app, backendPort));
    };
    std::this_thread::sleep_until(windowStart);
    s.statCpu0 = cpuSeconds(app);
    s.t0 = threadTotals(app);
    for (auto next = Clock::now(); next < windowEnd; next += std::chrono::milliseconds(100)) {
      std::this_thread::sleep_until(std::min(next, windowEnd));
      look();
    }
    std::this_thread::sleep_until(windowEnd);
    s.statCpu1 = cpuSeconds(app);
    s.t1 = threadTotals(app);
    look();
    if (backendPort > 0) s.endConns = backendConnections(app, backendPort);
    std::string status = slurp("/proc/" + std::to_string(app) + "/status");
    s.hwmKiB = statusField(status, "VmHWM");
    s.rssKiB = statusField(status, "VmRSS");
  });

  Counts counts;
  std::vector<double> latencyUs;
  latencyUs.reserve(1 << 20);
  long inFlight = 0;
  auto send = [&](Caller& c) {
    c.sent = Clock::now();
    // One call in flight: the app has read the previous request before it
    // answered, so the socket's buffer has room for the whole frame.
    ssize_t n = ::send(c.fd, c.request.data(), c.request.size(), MSG_NOSIGNAL);
    if (n != static_cast<ssize_t>(c.request.size()))
      die("short send to the app: " + std::string(n < 0 ? std::strerror(errno) : "partial"));
    c.inFlight = true;
    ++inFlight;
  };
  auto drop = [&](Caller& c, const std::string& why) {
    if (c.inFlight) {
      ++counts.closed;
      counts.note(why);
      c.inFlight = false;
      --inFlight;
    }
    ::epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
    ::close(c.fd);
    c.fd = -1;
  };
  for (auto& c : callers) send(c);

  rusage ru0{}, ru1{};
  bool measuring = false;
  std::vector<epoll_event> events(static_cast<size_t>(std::min(conns, 1024)));
  char chunk[65536];
  for (;;) {
    auto now = Clock::now();
    if (!measuring && now >= windowStart) {
      ::getrusage(RUSAGE_THREAD, &ru0);
      measuring = true;
    }
    if (now >= windowEnd && inFlight == 0) break;
    if (now >= drainEnd) break;
    auto edge = now < windowStart ? windowStart : now < windowEnd ? windowEnd : drainEnd;
    int timeoutMs = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(edge - now).count());
    int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), std::max(timeoutMs, 0));
    if (n < 0 && errno != EINTR) die("epoll_wait: " + std::string(std::strerror(errno)));
    for (int k = 0; k < n; ++k) {
      Caller& c = callers[events[static_cast<size_t>(k)].data.u32];
      if (c.fd < 0) continue;
      ssize_t got = ::recv(c.fd, chunk, sizeof chunk, 0);
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (got <= 0) {
        drop(c, got == 0 ? "the app closed a connection" : "recv: " + std::string(std::strerror(errno)));
        continue;
      }
      c.buf.append(chunk, static_cast<size_t>(got));
      while (c.buf.size() >= 4) {
        const auto* h = reinterpret_cast<const unsigned char*>(c.buf.data());
        size_t len = (size_t{h[0]} << 24) | (size_t{h[1]} << 16) | (size_t{h[2]} << 8) | h[3];
        if (c.buf.size() < 4 + len) break;
        auto end = Clock::now();
        std::string_view body(c.buf.data() + 4, len);
        if (!c.inFlight) {
          ++counts.badAnswers;
          counts.note("an answer to no request");
        } else if (body.starts_with("{\"type\":\"reply\"")) {
          ++counts.ok;
        } else if (body.starts_with("{\"type\":\"err\"")) {
          ++counts.errAnswers;
          counts.note(std::string(body));
        } else {
          ++counts.badAnswers;
          counts.note("unexpected answer: " + std::string(body.substr(0, 200)));
        }
        if (c.inFlight && end >= windowStart && end < windowEnd)
          latencyUs.push_back(std::chrono::duration<double, std::micro>(end - c.sent).count());
        c.buf.erase(0, 4 + len);
        if (c.inFlight) {
          c.inFlight = false;
          --inFlight;
        }
        if (end < windowEnd) send(c);
      }
    }
  }
  ::getrusage(RUSAGE_THREAD, &ru1);
  counts.unanswered = inFlight;
  if (inFlight > 0) counts.note(std::to_string(inFlight) + " calls without an answer " + flags["drain"] +
                                " s after the window");
  sampler.join();
  for (auto& c : callers)
    if (c.fd >= 0) ::close(c.fd);

  auto tv = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  double clientCpu = tv(ru1.ru_utime) + tv(ru1.ru_stime) - tv(ru0.ru_utime) - tv(ru0.ru_stime);
  double secs = std::chrono::duration<double>(window).count();
  double calls = static_cast<double>(latencyUs.size());
  std::sort(latencyUs.begin(), latencyUs.end());
  if (!counts.firstError.empty()) std::fprintf(stderr, "vetra-bench-load: first error: %s\n", counts.firstError.c_str());
  // cpu_us from the threads' schedstat, cpu_stat_us from /proc/PID/stat's
  // ticks (which also counts threads that ended in the window). client_cpu:
  // the share of one CPU that the callers' loop used in the
  // window (the drain after it is included), to show it was not the limit.
  std::printf(
      "calls=%.0f rate=%.1f p50=%.1f p99=%.1f p999=%.1f cpu_us=%.2f cpu_stat_us=%.2f csw=%.3f hwm_kib=%ld rss_kib=%ld threads=%ld "
      "conns=%ld conns_end=%ld ok=%ld err_answers=%ld bad_answers=%ld closed=%ld unanswered=%ld errors=%ld "
      "client_cpu=%.3f\n",
      calls, calls / secs, percentile(latencyUs, 50), percentile(latencyUs, 99), percentile(latencyUs, 99.9),
      calls > 0 ? (s.t1.cpuSeconds - s.t0.cpuSeconds) * 1e6 / calls : 0,
      calls > 0 ? (s.statCpu1 - s.statCpu0) * 1e6 / calls : 0,
      calls > 0 ? static_cast<double>(s.t1.switches - s.t0.switches) / calls : 0,
      s.hwmKiB, s.rssKiB, s.maxThreads, s.maxConns, s.endConns, counts.ok, counts.errAnswers, counts.badAnswers,
      counts.closed, counts.unanswered, counts.errors(), clientCpu / secs);
  return 0;
}
