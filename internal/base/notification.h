// A notice that one thread gives and another waits for, such as the end
// of a piece of work handed to another thread. It is one futex word: a
// thread that waits sleeps with one system call and is woken with one,
// and neither side makes one when the notice came before the wait. A
// condition variable with its mutex makes a third (glibc's wait takes the
// mutex back as contended, so the unlock after it makes a futex call even
// when nobody waits), and the notifier can block on the mutex while the
// waiter holds it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace vetra::base {

class Notification {
 public:
  using Clock = std::chrono::steady_clock;  // base::Clock, without all of context.h

  // Gives the notice and wakes the threads that wait for it. What the
  // notifier wrote before is seen by them once they return.
  void Notify();
  bool HasBeenNotified() const { return state_.load(std::memory_order_acquire) == kNotified; }
  // Waits for the notice.
  void Wait();
  // Waits for the notice until deadline; false when it has not come by
  // then.
  bool WaitUntil(Clock::time_point deadline);
  // Takes the notice back, for another round; nobody may be waiting.
  void Reset() { state_.store(kPending, std::memory_order_relaxed); }

 private:
  static constexpr uint32_t kPending = 0, kWaiting = 1, kNotified = 2;
  bool wait(const Clock::time_point* deadline);
  std::atomic<uint32_t> state_{kPending};
};

}  // namespace vetra::base
