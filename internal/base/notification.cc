/*
 * Keeps the whole notice in one atomic word, which waiters mark before they sleep and Notify swaps
 * for the final state. Both public waits share one loop that goes by the word, not by why the
 * sleep ended.
 */
#include "internal/base/notification.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>

namespace vetra::base {

namespace {

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free,
              "a futex word is a plain 32-bit word");

uint32_t* word(std::atomic<uint32_t>& a) { return reinterpret_cast<uint32_t*>(&a); }

}  // namespace

void Notification::Notify() {
  // One exchange both publishes the notice and reads the mark, so a waiter marking later fails its
  // compare-exchange and rereads. INT_MAX wakes all sleepers, as the mark does not count them.
  if (state_.exchange(kNotified, std::memory_order_release) == kWaiting)
    ::syscall(SYS_futex, word(state_), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

void Notification::Wait() { (void)wait(nullptr); }

bool Notification::WaitUntil(Clock::time_point deadline) { return wait(&deadline); }

bool Notification::wait(const Clock::time_point* deadline) {
  while (true) {
    uint32_t s = state_.load(std::memory_order_acquire);
    if (s == kNotified) return true;
    // The notifier wakes the word only when it finds a waiter announced.
    if (s == kPending && !state_.compare_exchange_weak(s, kWaiting, std::memory_order_acquire)) continue;
    timespec at{};
    if (deadline) {
      // Tested after the state, so a notice already given beats a past deadline.
      if (*deadline <= Clock::now()) return false;
      // steady_clock counts from CLOCK_MONOTONIC's epoch, the clock of a
      // FUTEX_WAIT_BITSET's absolute time.
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline->time_since_epoch()).count();
      // 2500000000 ns becomes 2 s and 500000000 ns.
      at.tv_sec = static_cast<time_t>(ns / 1000000000);
      at.tv_nsec = static_cast<long>(ns % 1000000000);
    }
    // Sleeps only while the word still equals kWaiting, so a notice given just before this call is
    // not missed.
    long r = ::syscall(SYS_futex, word(state_), FUTEX_WAIT_BITSET_PRIVATE, kWaiting, deadline ? &at : nullptr,
                       nullptr, FUTEX_BITSET_MATCH_ANY);
    // The notice may arrive as time runs out; other returns loop.
    if (r != 0 && errno == ETIMEDOUT) return HasBeenNotified();
  }
}

}  // namespace vetra::base
