// Memory of calls whose backend answer is far larger than a frame: the
// app's peak resident size (VmHWM) and its resident size afterwards
// (VmRSS), over its resident size before, for one call and for three at
// once. The backend is a raw HTTP server of ours on 127.0.0.1 that answers
// 32 MiB and more of NUL bytes, or 31 MiB of valid JSON, by the path.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/harness.h"
#include "bench/measures.h"
#include "pkg/ipc/frame_codec.h"

namespace vetra::bench {
namespace {

constexpr double kMiB = 1024.0;

std::string http200(const std::string& type, const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// Answers every request on a connection of its own with one fixed answer,
// chosen by whether the request line names "nul", "json" or neither.
class BulkPeer {
 public:
  BulkPeer()
      : nul_(http200("application/octet-stream", std::string((32u << 20) + 4096, '\0'))),
        json_(http200("application/json", "[\"" + std::string(31u << 20, 'a') + "\"]")),
        small_(http200("application/json", "{\"status\":\"Approved\"}")) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listener_, 64) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      die("bulk peer: listen: " + std::string(std::strerror(errno)));
    port_ = ntohs(addr.sin_port);
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { loop(); });
  }
  ~BulkPeer() {
    uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof one);
    thread_.join();
    for (auto& t : conns_) t.join();
    ::close(listener_);
    ::close(stop_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v3"; }

 private:
  void loop() {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_, POLLIN, 0}};
    while (::poll(fds, 2, -1) >= 0 && fds[1].revents == 0) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) conns_.emplace_back([this, fd] { serve(fd); });
    }
  }
  void serve(int fd) {
    timeval tv{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    std::string_view line = std::string_view(head).substr(0, head.find('\r'));
    const std::string& answer = line.find("/nul/") != std::string_view::npos    ? nul_
                                : line.find("/json/") != std::string_view::npos ? json_
                                                                                : small_;
    // The app stops reading at its body limit and closes: the send fails then.
    for (std::string_view rest = answer; !rest.empty();) {
      ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      rest.remove_prefix(static_cast<size_t>(n));
    }
    ::close(fd);
  }

  const std::string nul_, json_, small_;
  int listener_ = -1, stop_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::vector<std::thread> conns_;  // the loop's
};

long statusKiB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  }
  die("no " + field + " for pid " + std::to_string(pid));
}

struct Rise {
  double peakKiB = 0, afterKiB = 0;
};

// A fresh app; one small call sets up the transport, then `calls` calls for session
// id `kind` run at once, each on a connection of its own.
Rise measureOnce(const Options& o, const BulkPeer& peer, const std::string& kind, int calls,
                 const std::string& wantError) {
  AppDir dir;
  auto app = startApp(o.app, dir, {{"VETRA_BACKEND_URL", peer.url()}});
  {
    FrameConn warm(dir.socket);
    auto env = ipc::DecodeEnvelope(warm.roundTrip(requestFrame("vetra.get_decision", R"({"session_id":"small"})")));
    if (!env || env->Type != "reply") die("unexpected answer to the small call");
  }
  ::usleep(200 * 1000);
  long before = statusKiB(app->pid(), "VmRSS");
  std::vector<std::thread> threads;
  std::vector<std::string> errors(static_cast<size_t>(calls));
  const std::string request = requestFrame("vetra.get_decision", "{\"session_id\":\"" + kind + "\"}");
  for (int i = 0; i < calls; ++i) {
    threads.emplace_back([&, i] {
      FrameConn conn(dir.socket);
      auto env = ipc::DecodeEnvelope(conn.roundTrip(request));
      errors[static_cast<size_t>(i)] = env ? env->Error : "undecodable answer";
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& e : errors)
    if (e != wantError) die("unexpected answer to a large call: " + e);
  // The connection threads let go of their buffers after writing.
  ::usleep(200 * 1000);
  Rise r;
  r.peakKiB = static_cast<double>(statusKiB(app->pid(), "VmHWM") - before);
  r.afterKiB = static_cast<double>(statusKiB(app->pid(), "VmRSS") - before);
  return r;
}

}  // namespace

void measureHugeAnswers(const Options& o) {
  BulkPeer peer;
  struct Case {
    const char* what;
    std::string kind;
    int calls;
  } cases[] = {
      {"32 MiB+ of NUL bytes, 1 call", "nul", 1},
      {"32 MiB+ of NUL bytes, 3 calls at once", "nul", 3},
      {"31 MiB of valid JSON, 1 call", "json", 1},
      {"31 MiB of valid JSON, 3 calls at once", "json", 3},
  };
  for (const auto& c : cases) {
    std::vector<double> peak, after;
    for (int rep = 0; rep < o.reps; ++rep) {
      Rise r = measureOnce(o, peer, c.kind, c.calls, "ipc: frame exceeds max size");
      peak.push_back(r.peakKiB);
      after.push_back(r.afterKiB);
    }
    // Each call may hold its 32 MiB body and about one frame.
    double peakMiB = median(peak) / kMiB, afterMiB = median(after) / kMiB, bound = 34.0 * c.calls;
    row(std::string("Memory: answer of ") + c.what + ": peak rise (VmHWM)", fixed(peakMiB, 1) + " MiB", "", "",
        "≤ " + fixed(bound, 0) + " MiB", peakMiB <= bound);
    row(std::string("Memory: answer of ") + c.what + ": resident afterwards (VmRSS)", '+' + fixed(afterMiB, 1) + " MiB",
        "", "", "≤ 4 MiB", afterMiB <= 4);
  }
}

}  // namespace vetra::bench
