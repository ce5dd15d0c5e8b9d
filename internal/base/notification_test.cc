#include "internal/base/notification.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace vetra::base {
namespace {

using namespace std::chrono_literals;
using Clock = Notification::Clock;

TEST(Notification, AWaitEndsWithTheNoticeOrItsDeadline) {
  Notification n;
  EXPECT_FALSE(n.WaitUntil(Clock::now() + 20ms));
  EXPECT_FALSE(n.WaitUntil(Clock::now() - 1ms));
  n.Notify();
  EXPECT_TRUE(n.WaitUntil(Clock::now() - 1ms));  // given already: no wait
  n.Wait();
  n.Reset();
  EXPECT_FALSE(n.HasBeenNotified());
  EXPECT_FALSE(n.WaitUntil(Clock::now() + 1ms));
}

// Every round's waiter is woken, with what the notifier wrote before,
// whether it sleeps already or comes after the notice.
TEST(Notification, WakesItsWaiterWithWhatWasWrittenBefore) {
  Notification n;
  int value = 0;
  for (int round = 1; round <= 200; ++round) {
    std::thread notifier([&] {
      if (round % 2) std::this_thread::sleep_for(100us);
      value = round;
      n.Notify();
    });
    if (round % 3 == 0) {
      n.Wait();
    } else {
      ASSERT_TRUE(n.WaitUntil(Clock::now() + 10s));
    }
    EXPECT_EQ(value, round);
    notifier.join();
    n.Reset();
  }
}

}  // namespace
}  // namespace vetra::base
