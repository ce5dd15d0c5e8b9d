/*
 * Listens on a Unix socket and gives each accepted connection a detached thread that loops over
 * reading a frame, optionally performing a backend GET, and sending a shared prebuilt answer. The
 * loop ends when the peer closes between frames.
 */
#include "bench/echo.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include "bench/direct_client.h"
#include "bench/harness.h"
#include "internal/base/eintr.h"

namespace vetra::bench {

void runEcho(const std::string& socketPath, size_t replyBytes, const std::string& relayUrl) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The size must stay below the array's, which leaves at least one zero byte from the initializer
  // as terminator.
  if (socketPath.size() >= sizeof addr.sun_path) die("socket path too long: " + socketPath);
  std::memcpy(addr.sun_path, socketPath.data(), socketPath.size());
  ::unlink(socketPath.c_str());
  int lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (lfd < 0 || ::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(lfd, SOMAXCONN) != 0)
    die("echo: listen " + socketPath + ": " + std::strerror(errno));
  // The answer is made once: the server's only work per request is to read
  // the frame and send these bytes with one call.
  const std::string reply = frame(std::string(replyBytes, 'x'));
  // Printed only after listen has succeeded, so a parent waiting for this line can connect at
  // once.
  std::fprintf(stderr, "echo: listening on %s\n", socketPath.c_str());
  std::fflush(stderr);
  for (;;) {
    int fd = base::RetryOnEintr([&] { return ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC); });
    if (fd < 0) {
      if (errno == ECONNABORTED) continue;
      die("echo: accept: " + std::string(std::strerror(errno)));
    }
    // The threads may borrow reply and relayUrl because this function never returns.
    std::thread([fd, &reply, &relayUrl] {
      FrameConn conn(fd);
      std::unique_ptr<DirectClient> backend;
      if (!relayUrl.empty()) backend = std::make_unique<DirectClient>(relayUrl);
      while (conn.tryReadFrame()) {
        if (backend) backend->get();
        conn.send(reply);
      }
    }).detach();
  }
}

}  // namespace vetra::bench
