// The signal context, in a child process of its own: signals are
// process-wide, and a mistake here ends the process.
#include "cmd/vetra-app/signals.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace vetra::app {
namespace {

// SIGINT and SIGTERM that come while the shutdown is under way, before the
// stop operation runs, do not end the process once stop gives the signals
// back their default effect.
TEST(SignalContextDeathTest, SignalsBeforeStopAreTakenNotDeferred) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int second : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(second);
    EXPECT_EXIT(
        {
          SignalContext sig = notifyContext(base::Context::Background());
          ::kill(::getpid(), SIGTERM);
          sig.ctx.Wait();
          ::kill(::getpid(), second);
          sig.stop();
          ::_exit(sig.ctx.Done() ? 0 : 3);
        },
        testing::ExitedWithCode(0), "");
  }
}

// After stop, the signals have their default effect again.
TEST(SignalContextDeathTest, StopRestoresTheDefaultEffect) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        SignalContext sig = notifyContext(base::Context::Background());
        sig.stop();
        ::kill(::getpid(), SIGTERM);
        ::pause();
        ::_exit(3);
      },
      testing::KilledBySignal(SIGTERM), "");
}

}  // namespace
}  // namespace vetra::app
