// A mutex whose use the compiler checks. Members name the mutex that
// guards them (GUARDED_BY), functions the mutexes that they need held
// (REQUIRES) or must not hold (EXCLUDES), and clang's -Wthread-safety
// reports any access or call that breaks that. libstdc++'s std::mutex
// carries no such attributes, hence this small wrapper; with g++ the
// macros are empty and it is a std::mutex.
//
// A wait on a condition variable goes through the lock (MutexLock::wait),
// with the condition tested in a loop around it: the analysis does not look
// into a predicate run by the standard library.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define VETRA_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define VETRA_THREAD_ATTRIBUTE(x)
#endif

#define CAPABILITY(x) VETRA_THREAD_ATTRIBUTE(capability(x))
#define SCOPED_CAPABILITY VETRA_THREAD_ATTRIBUTE(scoped_lockable)
#define GUARDED_BY(x) VETRA_THREAD_ATTRIBUTE(guarded_by(x))
#define REQUIRES(...) VETRA_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) VETRA_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) VETRA_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) VETRA_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))

namespace vetra::base {

class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }

 private:
  friend class MutexLock;
  std::mutex mu_;
};

// Holds a Mutex from its making to the end of its scope; unlock and lock
// let it go for a while and take it again.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : lock_(mu.mu_) {}
  ~MutexLock() RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void unlock() RELEASE() { lock_.unlock(); }
  void lock() ACQUIRE() { lock_.lock(); }

  // Lets the mutex go until cv is notified (or wakes without cause), and
  // holds it again on return.
  void wait(std::condition_variable& cv) { cv.wait(lock_); }
  template <class Clock, class Duration>
  std::cv_status waitUntil(std::condition_variable& cv, const std::chrono::time_point<Clock, Duration>& until) {
    return cv.wait_until(lock_, until);
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace vetra::base
