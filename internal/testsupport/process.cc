/*
 * Spawns child processes with a chosen environment and input, and lets a test wait for their exit,
 * their error text or a quiet state. The constructor starts the child, and wait() reaps it and
 * keeps its status, which running() and the destructor build on. In file mode the output is read
 * from disk again at each call. In stream mode a reader thread appends to a text shared under a
 * mutex and wakes waitForErr(). The socket, predicate and idle waits at the end poll against a
 * steady-clock deadline.
 */
#include "internal/testsupport/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "internal/base/eintr.h"

extern char** environ;

namespace vetra::testsupport {

std::string BinaryPath(const std::string& relative) {
  const char* dir = std::getenv("VETRA_BUILD_DIR");
  // Without the variable the path is relative to the working directory.
  std::string base = dir != nullptr ? dir : "build";
  return base + "/" + relative;
}

namespace {

// A file that cannot be opened reads as "", the same as an empty one.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

// The reading end of the child's standard error, drained by a thread into
// text until every writer has closed it.
struct Process::ErrStream {
  std::thread reader;
  std::mutex mu;
  std::condition_variable changed;
  std::string text;    // guarded by mu
  bool ended = false;  // guarded by mu

  explicit ErrStream(int fd) {
    // Started in the body, not in the initializer list: mu, changed and text are declared after
    // reader and must exist before the thread uses them.
    reader = std::thread([this, fd] {
      char buf[4096];
      for (;;) {
        ssize_t n = base::RetryOnEintr([&] { return ::read(fd, buf, sizeof buf); });
        // Locked only once read has returned, so err() is not held up while the child is silent.
        std::lock_guard lock(mu);
        // A read error ends the stream just as end of file does, so waiters are released either
        // way.
        if (n <= 0) {
          ended = true;
          changed.notify_all();
          break;
        }
        text.append(buf, static_cast<size_t>(n));
        changed.notify_all();
      }
      ::close(fd);
    });
  }
  ~ErrStream() { reader.join(); }
};

Process::Process(const std::string& path, const std::vector<std::string>& args,
                 const std::map<std::string, std::optional<std::string>>& env, const std::string& stdinData,
                 Output output) {
  int errPipe[2] = {-1, -1};
  std::string inPath = "/dev/null";
  if (output == Output::kFiles) {
    char tmpl[] = "/tmp/vetra-proc-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    dir_ = tmpl;
    outPath_ = dir_ + "/out";
    errPath_ = dir_ + "/err";
    inPath = dir_ + "/in";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the child opens it.
    std::ofstream(inPath, std::ios::binary) << stdinData;
  } else if (!stdinData.empty() || ::pipe2(errPipe, O_CLOEXEC) != 0) {
    std::abort();
  }

  // A map holds one value per name, so an entry of env replaces the inherited one instead of
  // standing beside it.
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; e++) {
    std::string kv = *e;
    size_t eq = kv.find('=');
    // Split at the first '=': "A=b=c" gives the name A and the value "b=c".
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) {
    if (v)
      vars[k] = *v;
    else
      vars.erase(k);
  }
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : vars) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // The pointers lead into envStrings, which must not grow from here on: a reallocation would
  // leave them dangling.
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argStrings{path};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argStrings) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, inPath.c_str(), O_RDONLY, 0);
  if (output == Output::kFiles) {
    posix_spawn_file_actions_addopen(&fa, 1, outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    // The copy made by dup2 has no close-on-exec flag, so it survives in the child while the two
    // pipe descriptors close at exec.
    posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
  }
  // The child starts with default signal handling and no blocked signals,
  // whatever the test runner set.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // The mask and the default set take effect only with their flags.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  int rc = posix_spawn(&pid_, path.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself, hence strerror(rc) and not errno.
  if (rc != 0) {
    std::fprintf(stderr, "cannot start %s: %s\n", path.c_str(), std::strerror(rc));
    std::abort();
  }
  if (output == Output::kStreamErr) {
    ::close(errPipe[1]);  // the child's copy is the only writer left
    errStream_ = std::make_unique<ErrStream>(errPipe[0]);
  }
}

Process::~Process() {
  // Once a status is kept the child has been reaped and its pid may belong to another process, so
  // the kill is only for a child without one.
  if (!status_) {
    ::kill(pid_, SIGKILL);
    wait(std::chrono::seconds(10));
  }
  errStream_.reset();  // the child is gone, so its standard error has ended
  if (!dir_.empty()) {
    std::string cmd = "rm -rf '" + dir_ + "'";
    (void)!std::system(cmd.c_str());
  }
}

void Process::signal(int sig) const { ::kill(pid_, sig); }

std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
  // A reaped child cannot be waited for again, so later calls answer from the kept status.
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // An exit with code 3 gives 3; death by SIGKILL (9) gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    // Tested after waitpid, so that a timeout of zero still makes one attempt; running() depends
    // on this.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    // Polling a child's exit: there is no descriptor to wait on here.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

bool Process::running() { return !wait(std::chrono::milliseconds(0)).has_value(); }

std::string Process::out() const { return errStream_ ? "" : readAll(outPath_); }

std::string Process::err() const {
  if (!errStream_) return readAll(errPath_);
  std::lock_guard lock(errStream_->mu);
  return errStream_->text;
}

bool Process::waitForErr(std::string_view needle, std::chrono::milliseconds timeout) {
  if (!errStream_) {
    // A file gives no wake-up on a write: look at it every few ms.
    WaitFor([&] { return err().find(needle) != std::string::npos || !running(); }, timeout);
    // Read once more, because the child may have written needle and exited between the two checks
    // of the predicate.
    return err().find(needle) != std::string::npos;
  }
  std::unique_lock lock(errStream_->mu);
  // The predicate is tested before sleeping, so text that has already come returns at once. The
  // lock is released during the sleep, which lets the reader append.
  errStream_->changed.wait_for(lock, timeout, [&] {
    return errStream_->text.find(needle) != std::string::npos || errStream_->ended;
  });
  return errStream_->text.find(needle) != std::string::npos;
}

bool WaitForSocket(const std::string& path, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // addr starts zeroed and the copy stops one byte short, so sun_path stays null-terminated.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // pred runs before the deadline is looked at, so it is called at least once even with a timeout
  // of zero.
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

bool WaitIdle(pid_t pid, std::chrono::milliseconds timeout) {
  auto allSleeping = [pid] {
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator(dir, ec)) {
      std::string stat = readAll(task.path().string() + "/stat");
      // The state follows the command name, which is in parentheses.
      size_t close = stat.rfind(')');
      // The last ')' is sought because a name may hold one itself: in "12 (a) b) S 1" the state S
      // is two bytes after it. A thread that ended meanwhile reads as "" and is skipped.
      if (close == std::string::npos || close + 2 >= stat.size()) continue;
      if (stat[close + 2] != 'S') return false;
    }
    // A directory that cannot be listed counts as not idle, so a process that is gone leads to the
    // timeout and false.
    return !ec;
  };
  // Twice in a row, so that a thread between two blocking calls is not
  // mistaken for an idle one.
  return WaitFor([&] { return allSleeping() && allSleeping(); }, timeout);
}

std::vector<std::string> LogLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // "2026/12/15 09:05:07 " is 20 bytes.
    if (line.size() >= 20 && line[4] == '/' && line[7] == '/' && line[13] == ':' && line[16] == ':') {
      // "2026/12/15 09:05:07 ready" becomes "ready"; a line without the four separators in place
      // is kept whole.
      line = line.substr(20);
    }
    lines.push_back(line);
  }
  return lines;
}

}  // namespace vetra::testsupport
