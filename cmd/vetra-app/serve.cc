#include "cmd/vetra-app/serve.h"

#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "internal/base/io.h"
#include "internal/base/log.h"

namespace vetra::app {

namespace {

using namespace std::chrono_literals;

// The listening socket, closed by the watcher thread on cancellation and by
// serve on return, whichever comes first.
class Listener {
 public:
  Listener(base::UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

  int fd() const { return fd_.get(); }

  // Removes the socket file (on the first close only) and shuts the socket
  // down, which makes a pending accept fail at once. The descriptor itself
  // is released only by the destructor, so no other thread can be handed
  // the same number while accept still uses it.
  void Close() {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    ::unlink(path_.c_str());
    ::shutdown(fd_.get(), SHUT_RDWR);
  }

 private:
  base::UniqueFd fd_;
  std::string path_;
  std::mutex mu_;
  bool closed_ = false;  // guarded by mu_
};

void removePath(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && (errno == EISDIR || errno == EPERM)) ::rmdir(path.c_str());
}

base::Result<base::UniqueFd> listenUnix(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return base::Fail(base::Errno(EINVAL, "bind"));
  std::memcpy(addr.sun_path, path.data(), path.size());
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return base::Fail(base::Errno(errno, "socket"));
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return base::Fail(base::Errno(errno, "bind"));
  }
  if (::listen(fd.get(), SOMAXCONN) != 0) return base::Fail(base::Errno(errno, "listen"));
  return fd;
}

// Failures of accept that say the system is short of something for a
// moment; the server waits and accepts again.
bool transient(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM || err == ECONNABORTED ||
         err == EINTR || err == EAGAIN || err == EPROTO;
}

struct ConnJob {
  base::Context ctx;
  const ipc::Dispatcher* d;
  int fd;
};

void runConnection(ConnJob job) {
  base::UniqueFd fd(job.fd);
  base::FdStream conn(fd.get());
  auto st = ipc::Serve(job.ctx, conn, *job.d);
  if (!st) base::Log("vetra-app: conn closed with error: " + st.error().text());
}

// Starts a detached thread with a small stack; the descriptor is closed
// here when no thread can be started.
base::Status startConnection(ConnJob job) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kConnThreadStack);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto* heapJob = new ConnJob(std::move(job));
  pthread_t tid;
  int rc = pthread_create(
      &tid, &attr,
      [](void* p) -> void* {
        std::unique_ptr<ConnJob> j(static_cast<ConnJob*>(p));
        runConnection(std::move(*j));
        return nullptr;
      },
      heapJob);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    ::close(heapJob->fd);
    delete heapJob;
    return base::Fail(base::Errno(rc, "start connection thread"));
  }
  return {};
}

}  // namespace

base::Status serve(const base::Context& ctx, const std::string& socketPath, const ipc::Dispatcher& d,
                   const std::function<void()>& listening) {
  removePath(socketPath);
  auto fd = listenUnix(socketPath);
  if (!fd) return base::FailWrap(fd.error(), "listen " + socketPath);
  auto listener = std::make_shared<Listener>(std::move(*fd), socketPath);
  struct Cleanup {
    const std::string& path;
    Listener& l;
    ~Cleanup() {
      removePath(path);
      l.Close();
    }
  } cleanup{socketPath, *listener};

  std::thread([ctx, listener] {
    ctx.Wait();
    listener->Close();
  }).detach();

  base::Log("vetra-app: listening on " + socketPath);
  if (listening) listening();

  auto backoff = 5ms;
  while (true) {
    int conn = ::accept4(listener->fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      int err = errno;
      if (ctx.Done()) return {};
      if (!transient(err)) return base::FailWrap(base::Errno(err), "accept");
      ctx.WaitUntil(base::Clock::now() + backoff);
      backoff = std::min<std::chrono::milliseconds>(backoff * 2, 1000ms);
      continue;
    }
    backoff = 5ms;
    if (auto st = startConnection(ConnJob{ctx, &d, conn}); !st) {
      base::Log("vetra-app: conn closed with error: " + st.error().text());
    }
  }
}

}  // namespace vetra::app
