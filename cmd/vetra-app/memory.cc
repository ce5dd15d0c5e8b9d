#include "cmd/vetra-app/memory.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <thread>

#include "internal/base/mutex.h"

namespace vetra::app {

namespace {

// Arenas per core: threads then rarely wait for one, and their number no
// longer grows with the number of connections.
constexpr long kArenasPerCore = 2;
// The second trim after a burst comes this many quiet periods after its
// last call.
constexpr int kLaterTrims = 3;

// The calls in flight, and the thread that waits for them to end.
class Trimmer {
 public:
  explicit Trimmer(std::chrono::milliseconds quiet) : quiet_(quiet) {
    std::thread([this] { run(); }).detach();
  }

  // A call costs one atomic step at each end; only the last call of a
  // burst to end takes the lock, and only the first burst since the last
  // trim wakes the trimming thread: calls that end while it waits for
  // quiet move lastEnd_, which it looks at when that quiet would be over.
  void started() { inFlight_.fetch_add(1, std::memory_order_relaxed); }

  void ended() {
    if (inFlight_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    base::MutexLock lock(mu_);
    lastEnd_ = std::chrono::steady_clock::now();
    if (dirty_) return;
    dirty_ = true;
    cv_.notify_one();
  }

 private:
  void run() {
    base::MutexLock lock(mu_);
    while (true) {
      while (!dirty_) lock.wait(cv_);
      // Quiet since the last call ended, and no call in flight; one in
      // flight now is looked at again a quiet period on.
      auto now = std::chrono::steady_clock::now();
      auto due = lastEnd_ + quiet_;
      if (inFlight_.load() != 0) due = std::max(due, now + quiet_);
      if (now < due) {
        lock.waitUntil(cv_, due);
        continue;
      }
      dirty_ = false;
      lock.unlock();
      malloc_trim(0);
      lock.lock();
      // The backend's transport closes the idle connections that a burst
      // left over its limits a second or two after the calls ended: what
      // they held is given back once more, if no call came meanwhile (one
      // that ends wakes this thread; one still in flight is seen at the
      // end of the wait).
      auto later = lastEnd_ + kLaterTrims * quiet_;
      while (!dirty_ && lock.waitUntil(cv_, later) == std::cv_status::no_timeout) {
      }
      if (dirty_ || inFlight_.load() != 0) continue;
      lock.unlock();
      malloc_trim(0);
      lock.lock();
    }
  }

  const std::chrono::milliseconds quiet_;
  base::Mutex mu_;
  std::condition_variable cv_;
  std::atomic<long> inFlight_{0};
  bool dirty_ GUARDED_BY(mu_) = false;  // a call ended since the last trim
  std::chrono::steady_clock::time_point lastEnd_ GUARDED_BY(mu_);
};

}  // namespace

void BoundArenas() {
  long cores = std::max(1L, sysconf(_SC_NPROCESSORS_ONLN));
  mallopt(M_ARENA_MAX, static_cast<int>(cores * kArenasPerCore));
}

void TrimWhenIdle(ipc::Dispatcher& d, std::chrono::milliseconds quiet) {
  // Lives as long as the process: handlers and the thread use it.
  auto* trimmer = new Trimmer(quiet);
  for (auto& [method, h] : d.handlers) {
    h = [trimmer, inner = std::move(h)](const base::Context& ctx, const ipc::Envelope& req) {
      trimmer->started();
      struct End {
        Trimmer* t;
        ~End() { t->ended(); }
      } end{trimmer};
      return inner(ctx, req);
    };
  }
}

}  // namespace vetra::app
