// The transport when memory runs out: every allocation of a call, failed
// in turn on the caller's thread and on the loop's, fails that call alone,
// and the next call goes through as if nothing had happened.
#include <pthread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <optional>
#include <string>

#include "internal/backend/transport.h"
#include "internal/testsupport/recording_server.h"

namespace vetra::backend {
namespace {

// Allocations that fail on demand: the n-th from now on the thread that
// arms tFailIn, or the n-th on the transport's loop threads once
// gLoopFailIn is armed. Each fails once; -1 is unarmed.
thread_local long tFailIn = -1;
std::atomic<long> gLoopFailIn{-1};

bool onLoopThread() {
  char name[16] = {};
  return pthread_getname_np(pthread_self(), name, sizeof name) == 0 && std::strcmp(name, "vetra-loop") == 0;
}

bool failThisAllocation() {
  if (tFailIn >= 0 && tFailIn-- == 0) return true;
  return gLoopFailIn.load(std::memory_order_relaxed) >= 0 && onLoopThread() &&
         gLoopFailIn.fetch_sub(1, std::memory_order_relaxed) == 0;
}

}  // namespace
}  // namespace vetra::backend

// Out of line, so that the compiler does not take the free of inlined
// deletes for a mismatch with new.
[[gnu::noinline]] void* operator new(std::size_t n) {
  if (vetra::backend::failThisAllocation()) throw std::bad_alloc();
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace vetra::backend {
namespace {

using testsupport::RecordingServer;

enum class Outcome { kAnswered, kOutOfMemory, kFailed };

// A GET through t, with a context whose cancellation is filed as a real
// call's is; arm runs right before it, and disarm right after.
Outcome get(Transport& t, const std::string& url, const std::function<void()>& arm,
            const std::function<void()>& disarm, std::string* error) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  HttpRequest req;
  req.ctx = ctx;
  req.method = "GET";
  req.url = url;
  req.parsed = *base::ParseUrl(url);
  std::optional<base::Result<HttpResponse>> r;
  arm();
  try {
    r.emplace(t.Do(req));
  } catch (const std::bad_alloc&) {
    disarm();
    return Outcome::kOutOfMemory;
  }
  disarm();
  if (!*r) {
    *error = (*r).error().text();
    return Outcome::kFailed;
  }
  EXPECT_EQ((*r)->status, 200);
  return Outcome::kAnswered;
}

// Fails the n-th allocation of one call, for n = 0, 1, ... until the call
// makes fewer, on a new transport each time (its first call also starts
// its loop): arm(n) arms it, armed() tells whether it is armed still.
// Every such call fails as out of memory or is answered, and the
// transport then carries the next call and counts nothing in flight.
void failEachAllocationInTurn(const std::function<void(long)>& arm, const std::function<bool()>& armed,
                              const std::function<void()>& disarm) {
  RecordingServer srv;
  const std::string first = srv.url() + "/first", next = srv.url() + "/next";
  long outOfMemory = 0, failedAt = 0;
  for (long n = 0;; ++n, ++failedAt) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    auto t = Transport::Start(TransportSettings{});
    std::string error;
    bool reached = false;
    Outcome o = get(
        *t, first, [&] { arm(n); },
        [&] {
          reached = !armed();
          disarm();
        },
        &error);
    EXPECT_NE(o, Outcome::kFailed) << error;
    outOfMemory += o == Outcome::kOutOfMemory;
    EXPECT_EQ(get(*t, next, [] {}, [] {}, &error), Outcome::kAnswered) << error;
    EXPECT_EQ(t->handleCounts().inFlight, 0u);
    if (!reached) {
      EXPECT_EQ(o, Outcome::kAnswered);
      break;
    }
    ASSERT_LT(n, 10000) << "a call that never stops allocating";
  }
  std::printf("%ld of the call's allocations failed in turn: %ld calls out of memory\n", failedAt, outOfMemory);
  EXPECT_GT(outOfMemory, 0);
}

TEST(OutOfMemory, EachAllocationOfTheCallersThreadFailsItsCallAlone) {
  failEachAllocationInTurn([](long n) { tFailIn = n; }, [] { return tFailIn >= 0; }, [] { tFailIn = -1; });
}

TEST(OutOfMemory, EachAllocationOfTheLoopFailsItsCallAlone) {
  failEachAllocationInTurn([](long n) { gLoopFailIn = n; }, [] { return gLoopFailIn >= 0; }, [] { gLoopFailIn = -1; });
}

}  // namespace
}  // namespace vetra::backend
