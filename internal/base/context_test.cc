/*
 * Checks the context rules that callers lean on: which error a done context reports, how
 * cancellation and deadlines pass down a chain, when waits end, and on which thread and how often
 * callbacks run. Contexts are built from Background() through the With functions, driven by their
 * cancel functions, and then judged mainly through expectErr. Expiry is tested mostly with
 * deadlines already in the past, so few tests have to spend real time waiting.
 */
#include "internal/base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace vetra::base {
namespace {

using namespace std::chrono_literals;

// Generous bound for waits that must end, only so a fault fails instead of
// hanging the run.
constexpr auto kLongWait = 60s;

// Compares by identity, not by text, so a wrapped kCanceled would fail here too. The ASSERT leaves
// only this helper, which is enough to keep the lines below from reading an empty optional; the
// calling test goes on.
void expectErr(const Context& ctx, const Error& want) {
  auto err = ctx.Err();
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(err->same(want)) << err->text();
  EXPECT_TRUE(ctx.Done());
}

TEST(Context, BackgroundIsNeverDone) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Err().has_value());
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Deadline().has_value());
  // The root never becomes done, so only the 1 ms bound can end this wait, and running out of time
  // is reported as false.
  EXPECT_FALSE(bg.WaitUntil(Clock::now() + 1ms));
}

TEST(Context, ErrorTexts) {
  EXPECT_EQ(kCanceled.text(), "context canceled");
  EXPECT_EQ(kDeadlineExceeded.text(), "context deadline exceeded");
}

TEST(Context, CancelTakesEffectOnce) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  EXPECT_FALSE(ctx.Err().has_value());
  int runs = 0;
  ctx.OnCancel([&] { runs++; });
  cancel();
  expectErr(ctx, kCanceled);
  EXPECT_EQ(ctx.Err()->text(), "context canceled");
  EXPECT_EQ(runs, 1);
  // The second call must neither change the error nor run the callback again, so runs stays at 1.
  cancel();
  expectErr(ctx, kCanceled);
  EXPECT_EQ(runs, 1);
}

TEST(Context, ConcurrentCancelsRunCallbacksOnce) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Atomic because the callbacks run on whichever thread cancels, and the test cannot tell which
  // of the eight that is.
  std::atomic<int> runs{0};
  for (int i = 0; i < 5; i++) ctx.OnCancel([&] { runs++; });
  std::vector<std::thread> threads;
  // Each thread calls its own copy of the cancel function. The copies share one state, so eight
  // calls compete while each of the five callbacks may run just once: 5 in total, not 40.
  for (int i = 0; i < 8; i++) threads.emplace_back([c = cancel] { c(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(runs.load(), 5);
  expectErr(ctx, kCanceled);
}

TEST(Context, ChildrenAreCancelledWithTheirParent) {
  auto parent = WithCancel(Context::Background());
  auto child = WithCancel(parent.ctx);
  // The hour is far off, so the error seen below can come only from the cancellation two levels
  // up.
  auto grandchild = WithTimeout(child.ctx, 1h);
  int runs = 0;
  grandchild.ctx.OnCancel([&] { runs++; });
  parent.cancel();
  expectErr(child.ctx, kCanceled);
  expectErr(grandchild.ctx, kCanceled);
  EXPECT_EQ(runs, 1);
  // Both are already cancelled through the parent; their own cancel calls must not run the
  // callback a second time.
  child.cancel();
  grandchild.cancel();
  EXPECT_EQ(runs, 1);
}

TEST(Context, ChildOfCancelledParentStartsCancelled) {
  auto parent = WithCancel(Context::Background());
  parent.cancel();
  // Deriving from a cancelled parent still yields a usable pair, but its context is done from the
  // start with the parent's error.
  auto child = WithCancel(parent.ctx);
  expectErr(child.ctx, kCanceled);
  child.cancel();
}

TEST(Context, CancellingAChildLeavesParentAndSiblingsAlone) {
  auto parent = WithCancel(Context::Background());
  auto child = WithCancel(parent.ctx);
  auto sibling = WithCancel(parent.ctx);
  int parentRuns = 0;
  parent.ctx.OnCancel([&] { parentRuns++; });
  child.cancel();
  expectErr(child.ctx, kCanceled);
  EXPECT_FALSE(parent.ctx.Err().has_value());
  EXPECT_FALSE(sibling.ctx.Err().has_value());
  EXPECT_EQ(parentRuns, 0);
  // The released child is forgotten by the parent: cancelling the parent
  // later still works and reaches the sibling.
  parent.cancel();
  expectErr(sibling.ctx, kCanceled);
  EXPECT_EQ(parentRuns, 1);
  sibling.cancel();
}

TEST(Context, DeadlineIsTheEarliestOfTheChain) {
  const auto now = Clock::now();
  auto parent = WithDeadline(Context::Background(), now + 1h);
  // A child's deadline is the earlier of its own and its parent's. With the parent at 1h, asking
  // for 2h gives 1h, asking for 30min gives 30min, and asking for none gives 1h.
  struct Case {
    const char* name;
    CancelPair child;
    Clock::time_point want;
  } cases[] = {
      {"later child deadline", WithDeadline(parent.ctx, now + 2h), now + 1h},
      {"earlier child deadline", WithDeadline(parent.ctx, now + 30min), now + 30min},
      {"no own deadline", WithCancel(parent.ctx), now + 1h},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.child.ctx.Deadline().has_value());
    EXPECT_EQ(*c.child.ctx.Deadline(), c.want);
    EXPECT_FALSE(c.child.ctx.Err().has_value());
    c.child.cancel();
  }
  // The 30min child must not have shortened the deadline of its parent.
  EXPECT_EQ(*parent.ctx.Deadline(), now + 1h);
  auto timeout = WithTimeout(Context::Background(), 1h);
  ASSERT_TRUE(timeout.ctx.Deadline().has_value());
  // Only a lower bound can be checked, because the timeout is counted from a clock reading taken
  // later than now.
  EXPECT_GE(*timeout.ctx.Deadline(), now + 1h);
  EXPECT_FALSE(WithCancel(Context::Background()).ctx.Deadline().has_value());
  timeout.cancel();
  parent.cancel();
}

TEST(Context, PassedDeadlineReportsDeadlineExceeded) {
  // A deadline one second in the past makes the context done at once, without any waiting.
  auto expired = WithDeadline(Context::Background(), Clock::now() - 1s);
  expectErr(expired.ctx, kDeadlineExceeded);
  EXPECT_EQ(expired.ctx.Err()->text(), "context deadline exceeded");
  // Children inherit the expiry, also when their own deadline is later.
  auto child = WithTimeout(expired.ctx, 1h);
  expectErr(child.ctx, kDeadlineExceeded);
  auto plain = WithCancel(expired.ctx);
  expectErr(plain.ctx, kDeadlineExceeded);
  // Releasing a context whose deadline has passed keeps the deadline error.
  expired.cancel();
  expectErr(expired.ctx, kDeadlineExceeded);
  child.cancel();
  plain.cancel();
}

TEST(Context, CancelBeforeDeadlineReportsCanceled) {
  auto ctx = WithTimeout(Context::Background(), 1h);
  ctx.cancel();
  expectErr(ctx.ctx, kCanceled);
}

TEST(Context, WaitEndsAtTheDeadline) {
  auto ctx = WithTimeout(Context::Background(), 20ms);
  ctx.ctx.Wait();
  expectErr(ctx.ctx, kDeadlineExceeded);
  auto child = WithCancel(ctx.ctx);
  // The child has no deadline of its own and nobody cancels it; the expired deadline it inherits
  // ends the wait long before the bound.
  EXPECT_TRUE(child.ctx.WaitUntil(Clock::now() + kLongWait));
  child.cancel();
  ctx.cancel();
}

TEST(Context, WaitUntilReturnsFalseWhileLive) {
  auto ctx = WithCancel(Context::Background());
  EXPECT_FALSE(ctx.ctx.WaitUntil(Clock::now() + 1ms));
  // A bound already in the past makes the call a plain check of the state: false while live, and
  // true after the cancellation below.
  EXPECT_FALSE(ctx.ctx.WaitUntil(Clock::now() - 1s));
  ctx.cancel();
  EXPECT_TRUE(ctx.ctx.WaitUntil(Clock::now() - 1s));
}

TEST(Context, WaitersAreWokenByCancelFromAnotherThread) {
  auto parent = WithCancel(Context::Background());
  auto child = WithTimeout(parent.ctx, 1h);
  // One flag for each waiter, so that a failure shows whether the parent's wait, the child's wait
  // or the bounded wait was not woken.
  std::atomic<bool> parentWoke{false}, childWoke{false}, childUntilWoke{false};
  std::thread a([&] {
    parent.ctx.Wait();
    parentWoke = true;
  });
  std::thread b([&] {
    child.ctx.Wait();
    childWoke = true;
  });
  std::thread c([&] { childUntilWoke = child.ctx.WaitUntil(Clock::now() + kLongWait); });
  // Nothing makes the waiters block before this thread cancels. Either order must pass, since a
  // wait that starts after the cancellation has to return at once.
  std::thread canceller([&] { parent.cancel(); });
  canceller.join();
  a.join();
  b.join();
  c.join();
  EXPECT_TRUE(parentWoke);
  EXPECT_TRUE(childWoke);
  EXPECT_TRUE(childUntilWoke);
  expectErr(child.ctx, kCanceled);
  child.cancel();
}

TEST(Context, OnCancelRunsAtOnceWhenAlreadyCancelled) {
  auto ctx = WithCancel(Context::Background());
  ctx.cancel();
  int runs = 0;
  std::thread::id ranOn;
  ctx.ctx.OnCancel([&] {
    runs++;
    ranOn = std::this_thread::get_id();
  });
  EXPECT_EQ(runs, 1);
  // With the context already cancelled, the callback runs inside OnCancel itself, on the
  // registering thread, before the call returns.
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  ctx.cancel();
  EXPECT_EQ(runs, 1);
}

TEST(Context, OnCancelRunsOnTheCancellingThread) {
  auto ctx = WithCancel(Context::Background());
  std::thread::id ranOn;
  ctx.ctx.OnCancel([&] { ranOn = std::this_thread::get_id(); });
  std::thread t([&] { ctx.cancel(); });
  // The id has to be read before join(), after which the thread object no longer stands for a
  // thread and returns an empty id.
  const auto canceller = t.get_id();
  t.join();
  EXPECT_EQ(ranOn, canceller);
}

TEST(Context, RemoveCallbackPreventsIt) {
  auto ctx = WithCancel(Context::Background());
  int removed = 0, kept = 0;
  uint64_t id = ctx.ctx.OnCancel([&] { removed++; });
  ctx.ctx.OnCancel([&] { kept++; });
  ctx.ctx.RemoveCallback(id);
  ctx.ctx.RemoveCallback(id);  // a second removal is harmless
  ctx.cancel();
  EXPECT_EQ(removed, 0);
  EXPECT_EQ(kept, 1);
  ctx.ctx.RemoveCallback(id);  // and so is one after the cancellation
}

TEST(Context, CallbackCanRemoveAnotherPendingCallback) {
  auto ctx = WithCancel(Context::Background());
  int later = 0;
  uint64_t laterId = 0;
  // Relies on callbacks running in the order they were registered: this one runs first and removes
  // the next while it is still pending. laterId is captured by reference because it is assigned
  // only afterwards.
  ctx.ctx.OnCancel([&] { ctx.ctx.RemoveCallback(laterId); });
  laterId = ctx.ctx.OnCancel([&] { later++; });
  ctx.cancel();
  EXPECT_EQ(later, 0);
}

TEST(Context, CallbackCanRemoveItself) {
  auto ctx = WithCancel(Context::Background());
  int runs = 0;
  uint64_t id = 0;
  id = ctx.ctx.OnCancel([&] {
    runs++;
    // RemoveCallback promises that the callback is not running once it returns. Called from the
    // callback itself, it must not wait for that, or cancel() would never return.
    ctx.ctx.RemoveCallback(id);
  });
  ctx.cancel();
  EXPECT_EQ(runs, 1);
}

TEST(Context, CallbacksAreNotRunByDeadlineExpiry) {
  auto ctx = WithDeadline(Context::Background(), Clock::now() - 1s);
  int runs = 0;
  uint64_t id = ctx.ctx.OnCancel([&] { runs++; });
  EXPECT_EQ(runs, 0);
  // Removed before the release, so the test does not settle whether cancelling an expired context
  // would run a callback still registered.
  ctx.ctx.RemoveCallback(id);
  ctx.cancel();
  EXPECT_EQ(runs, 0);
}

}  // namespace
}  // namespace vetra::base
