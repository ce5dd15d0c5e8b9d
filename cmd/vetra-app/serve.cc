#include "cmd/vetra-app/serve.h"

#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "cmd/vetra-app/connection.h"
#include "internal/base/fs.h"
#include "internal/base/io.h"
#include "internal/base/log.h"
#include "internal/base/mutex.h"
#include "internal/base/scope_exit.h"

namespace vetra::app {

namespace {

using namespace std::chrono_literals;

// The socket file this process made, known by device and inode: another
// instance started on the same path later replaces it with its own, which
// this one must then leave alone.
struct SocketFile {
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;

  // Removes the file if it is still this process's socket. The check and
  // the unlink are two steps; the inode cannot be reused in between while
  // the listener is open, as the bound socket keeps it alive.
  void Remove() const {
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == dev && st.st_ino == ino)
      ::unlink(path.c_str());
  }
};

// The listening socket, closed by the watcher thread on cancellation and by
// serve on return, whichever comes first.
class Listener {
 public:
  Listener(base::UniqueFd fd, SocketFile file) : fd_(std::move(fd)), file_(std::move(file)) {}

  int fd() const { return fd_.get(); }

  // Removes the socket file (on the first close only, and only while it is
  // still this process's) and shuts the socket down, which makes a pending
  // accept fail at once. The descriptor itself is released only by the
  // destructor, so no other thread can be handed the same number while
  // accept still uses it.
  void Close() {
    base::MutexLock lock(mu_);
    if (closed_) return;
    closed_ = true;
    file_.Remove();
    ::shutdown(fd_.get(), SHUT_RDWR);
  }

 private:
  base::UniqueFd fd_;
  SocketFile file_;
  base::Mutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;
};

// Makes room for the socket at path. Only what an earlier run leaves there
// is removed: a socket, or an empty directory. Anything else is somebody's
// file and stays; the error says what it is.
base::Status clearSocketPath(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return {};  // nothing there, or bind says what is wrong
  if (S_ISSOCK(st.st_mode)) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::Fail(base::Errno(errno, "remove old socket"));
    return {};
  }
  if (S_ISDIR(st.st_mode)) {
    if (::rmdir(path.c_str()) == 0 || errno == ENOENT) return {};
    if (errno == ENOTEMPTY || errno == EEXIST) return base::Fail("a directory that is not empty is in the way");
    return base::Fail(base::Errno(errno, "remove empty directory"));
  }
  return base::Fail(std::string(base::FileKind(st.st_mode)) + " is in the way");
}

struct BoundSocket {
  base::UniqueFd fd;
  SocketFile file;
};

base::Result<BoundSocket> listenUnix(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return base::Fail(base::Errno(EINVAL, "bind"));
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (auto st = clearSocketPath(path); !st) return std::unexpected(st.error());
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return base::Fail(base::Errno(errno, "socket"));
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return base::Fail(base::Errno(errno, "bind"));
  }
  // Whoever connects can read the API key (vetra.account), so the socket
  // is the owner's alone, whatever the umask. Nobody can connect before
  // listen, so setting the mode in between leaves no gap.
  BoundSocket b{std::move(fd), SocketFile{path}};
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return base::Fail(base::Errno(errno, "stat"));
  b.file.dev = st.st_dev;
  b.file.ino = st.st_ino;
  if (::chmod(path.c_str(), 0600) != 0) {
    int err = errno;
    b.file.Remove();
    return base::Fail(base::Errno(err, "chmod"));
  }
  if (::listen(b.fd.get(), SOMAXCONN) != 0) {
    int err = errno;
    b.file.Remove();
    return base::Fail(base::Errno(err, "listen"));
  }
  return b;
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
  uint64_t number;  // 1 for the first connection accepted, and so on
};

// The one log line of a connection that ended with an error. Under
// memory pressure the line itself may not be had: then there is none.
void logConnError(const std::string& why) noexcept {
  try {
    base::Log("vetra-app: conn closed with error: " + why);
  } catch (...) {
  }
}

// The edge of a connection's thread: nothing thrown goes beyond it. A call
// that runs out of memory is answered as such where it ran out (ipc::Serve);
// what is caught here ends this connection alone.
void runConnection(ConnJob job) noexcept {
  base::UniqueFd fd(job.fd);
  ConnectionScope number(job.number);
  try {
    // The connection's calls hang their deadlines and cancellation on a
    // context of its own, which one thread uses: on the server's, shared
    // by every connection, they would queue for its lock.
    auto [ctx, cancel] = base::WithCancel(job.ctx);
    base::ScopeExit endContext([&cancel] { cancel(); });
    base::FdStream conn(fd.get());
    auto st = ipc::Serve(ctx, conn, *job.d);
    if (!st) logConnError(st.error().text());
  } catch (const std::bad_alloc&) {
    logConnError("out of memory");
  } catch (const std::exception& e) {
    logConnError(e.what());
  }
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
  auto bound = listenUnix(socketPath);
  if (!bound) return base::FailWrap(bound.error(), "listen " + socketPath);
  auto listener = std::make_shared<Listener>(std::move(bound->fd), std::move(bound->file));
  base::ScopeExit cleanup([&] { listener->Close(); });

  std::thread([ctx, listener] {
    ctx.Wait();
    listener->Close();
  }).detach();

  base::Log("vetra-app: listening on " + socketPath);
  if (listening) listening();

  auto backoff = 5ms;
  uint64_t accepted = 0;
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
    accepted++;
    try {
      if (auto st = startConnection(ConnJob{ctx, &d, conn, accepted}); !st) logConnError(st.error().text());
    } catch (const std::bad_alloc&) {
      // No memory for the connection's record: it is closed unserved,
      // and the server goes on accepting.
      ::close(conn);
      logConnError("out of memory");
    }
  }
}

}  // namespace vetra::app
