/*
 * Drives RetryOnEintr with a scripted call and checks the result, the number of calls and the
 * errno left behind.
 */
#include "internal/base/eintr.h"

#include <gtest/gtest.h>

#include <vector>

namespace vetra::base {
namespace {

// A call that fails with the given errno values one after another, then
// returns 7.
struct Scripted {
  std::vector<int> errors;
  size_t calls = 0;
  long operator()() {
    size_t i = calls++;
    // Success leaves errno alone, as system calls do, which is why the row with two EINTR failures
    // expects 7 with errno still EINTR.
    if (i == errors.size()) return 7;
    errno = errors[i];
    return -1;
  }
};

TEST(RetryOnEintr, RetriesInterruptedCallsOnly) {
  const struct {
    std::vector<int> errors;
    long want;
    size_t calls;
    int errnoAfter;
  } cases[] = {
      {{}, 7, 1, 0},
      {{EINTR, EINTR}, 7, 3, EINTR},
      {{EAGAIN, EINTR}, -1, 1, EAGAIN},
      {{EINTR, EBADF, EINTR}, -1, 2, EBADF},
  };
  // Errors after the first one other than EINTR must stay unused.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.calls);
    Scripted call{c.errors};
    errno = 0;
    EXPECT_EQ(RetryOnEintr([&] { return call(); }), c.want);
    EXPECT_EQ(call.calls, c.calls);
    EXPECT_EQ(errno, c.errnoAfter);
  }
}

}  // namespace
}  // namespace vetra::base
