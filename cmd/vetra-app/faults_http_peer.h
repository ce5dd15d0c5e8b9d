// A scripted HTTP/1.1 peer on 127.0.0.1 for the fault tests that need to
// misbehave where an HTTP server library would not: close a connection
// after reading a whole request, answer with conflicting lengths, hold one
// answer back while others go on. Every connection is served on a thread of
// its own; every request (head and Content-Length body) is recorded before
// the script decides what to do with it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cmd/vetra-app/faults_testing.h"
#include "internal/base/ascii.h"
#include "internal/base/io.h"

namespace vetra::app::faults {

struct PeerRequest {
  int conn = 0;        // connections are numbered from 0 in the order accepted
  int onConn = 0;      // requests on one connection are numbered from 0
  std::string method;  // "POST"
  std::string target;  // "/v3/billing/top-up/"
  std::string head;    // the request line and headers
  std::string body;
};

class HttpPeer {
 public:
  // The bytes to answer with (the connection stays open for the next
  // request), or nullopt to close the connection without answering.
  using Script = std::function<std::optional<std::string>(const PeerRequest&)>;

  explicit HttpPeer(Script script) : script_(std::move(script)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!listener_ || ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_.get(), 64) != 0)
      std::abort();
    socklen_t len = sizeof addr;
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~HttpPeer() {
    uint64_t one = 1;
    (void)!::write(stop_.get(), &one, sizeof one);
    acceptor_.join();
    for (auto& t : conns_) t.join();
  }

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string url() const { return origin() + "/v3"; }

  std::vector<PeerRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Waits until the app has closed n connections; false after timeout.
  bool waitClosed(size_t n, std::chrono::seconds timeout) {
    std::unique_lock lock(mu_);
    return closedCv_.wait_for(lock, timeout, [&] { return closedByApp_ >= n; });
  }
  size_t closedByApp() const {
    std::lock_guard lock(mu_);
    return closedByApp_;
  }

  // How many requests came with this method and target.
  size_t count(std::string_view method, std::string_view target) const {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& r : requests_) n += r.method == method && r.target == target;
    return n;
  }

 private:
  void acceptLoop() {
    pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
    for (int conn = 0;; ++conn) {
      if (::poll(fds, 2, -1) < 0 || fds[1].revents != 0) return;
      int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      conns_.emplace_back([this, fd, conn] { serve(base::UniqueFd(fd), conn); });
    }
  }

  // Reads requests until the app closes, the script closes, or the test
  // ends.
  void serve(base::UniqueFd fd, int conn) {
    std::string buf;
    for (int onConn = 0;; ++onConn) {
      size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos)
        if (!readMore(fd.get(), buf)) return;
      PeerRequest r;
      r.conn = conn;
      r.onConn = onConn;
      r.head = buf.substr(0, end + 4);
      buf.erase(0, end + 4);
      size_t sp1 = r.head.find(' '), sp2 = r.head.find(' ', sp1 + 1);
      r.method = r.head.substr(0, sp1);
      r.target = r.head.substr(sp1 + 1, sp2 - sp1 - 1);
      size_t length = 0;
      if (auto at = base::ToLowerAscii(r.head).find("\r\ncontent-length:"); at != std::string::npos)
        length = std::strtoul(r.head.c_str() + at + 17, nullptr, 10);
      while (buf.size() < length)
        if (!readMore(fd.get(), buf)) return;
      r.body = buf.substr(0, length);
      buf.erase(0, length);
      {
        std::lock_guard lock(mu_);
        requests_.push_back(r);
      }
      auto answer = script_(r);
      if (!answer) return;
      sendAll(fd.get(), *answer);
    }
  }

  bool readMore(int fd, std::string& buf) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_.get(), POLLIN, 0}};
    if (::poll(fds, 2, 150000) <= 0 || fds[1].revents != 0) return false;
    char chunk[65536];
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n == 0) {
      std::lock_guard lock(mu_);
      ++closedByApp_;
      closedCv_.notify_all();
    }
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
    return true;
  }

  Script script_;
  base::UniqueFd listener_{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  base::UniqueFd stop_{::eventfd(0, EFD_CLOEXEC)};
  uint16_t port_ = 0;
  std::thread acceptor_;
  std::vector<std::thread> conns_;  // the acceptor's until it ends
  mutable std::mutex mu_;
  std::vector<PeerRequest> requests_;  // guarded by mu_
  size_t closedByApp_ = 0;             // guarded by mu_
  std::condition_variable closedCv_;
};

// A complete answer with a JSON body.
inline std::string jsonAnswer(std::string_view body, std::string_view status = "200 OK") {
  return "HTTP/1.1 " + std::string(status) + "\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

}  // namespace vetra::app::faults
