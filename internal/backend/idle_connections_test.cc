#include "internal/backend/idle_connections.h"

#include <gtest/gtest.h>

namespace vetra::backend {
namespace {

using namespace std::chrono_literals;
using Clock = IdleConnections::Clock;

// Sockets here are numbers; socket fd has local port 1000 + fd.
int portOf(int fd) { return 1000 + fd; }
uint64_t use(IdleConnections& book, int fd) {
  auto u = book.used(portOf(fd));
  EXPECT_TRUE(u && u->fd == fd);
  return u ? u->id : 0;
}

// Only a connection that carried a transfer to its end and sat idle is
// kept for reuse: one that another transfer opened, or is using, is not,
// whatever it has to read (an HTTP/2 server's first SETTINGS, say).
TEST(IdleConnections, TellsAKeptIdleConnectionFromOneInUse) {
  IdleConnections book(16, 90s, portOf);
  const auto t0 = Clock::time_point{} + 1000s;
  book.opened(7, "https://a:443", t0);
  auto first = book.used(portOf(7));
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->keptIdle);  // new
  auto joined = book.used(portOf(7));
  ASSERT_TRUE(joined);
  EXPECT_FALSE(joined->keptIdle);  // in use by the first
  book.released(7, first->id, false, t0 + 1s);
  book.released(7, joined->id, false, t0 + 1s);
  auto later = book.used(portOf(7));
  ASSERT_TRUE(later);
  EXPECT_TRUE(later->keptIdle);
  EXPECT_FALSE(later->multiplexed);
}

// Exchanges to a host that answers over HTTP/2 wait while a connection
// to it is being set up, as one that replaces a connection going away
// is; an HTTP/1 host, another host, or a setup that takes too long is not
// waited for.
TEST(IdleConnections, SaysWhenAConnectionToShareIsBeingSetUp) {
  IdleConnections book(16, 90s, portOf);
  const auto t0 = Clock::time_point{} + 1000s;
  const std::string h2 = "https://a:443", h1 = "https://b:443";
  book.opened(1, h2, t0);
  book.opened(2, h1, t0);
  // Before any answer, nothing is known to multiplex.
  EXPECT_FALSE(book.anyAwaited());
  EXPECT_FALSE(book.awaitingConnection(h2, t0));
  uint64_t a = use(book, 1), b = use(book, 2);
  book.released(1, a, true, t0 + 1s);
  book.released(2, b, false, t0 + 1s);
  EXPECT_FALSE(book.anyAwaited());

  use(book, 1);
  book.opened(3, h2, t0 + 2s);  // the one that replaces it
  book.opened(4, h1, t0 + 2s);
  EXPECT_TRUE(book.anyAwaited());
  EXPECT_TRUE(book.awaitingConnection(h2, t0 + 1s));
  EXPECT_FALSE(book.awaitingConnection(h2, t0 + 3s));  // set up for too long
  EXPECT_FALSE(book.awaitingConnection(h1, t0));
  EXPECT_FALSE(book.awaitingConnection("https://c:443", t0));
  book.closed(1);  // the old one drained: still known to multiplex
  EXPECT_TRUE(book.awaitingConnection(h2, t0));
  use(book, 3);  // up: the others join it
  EXPECT_FALSE(book.awaitingConnection(h2, t0));
  EXPECT_FALSE(book.anyAwaited());

  // A setup that fails is not waited for either.
  book.opened(5, h2, t0 + 3s);
  EXPECT_TRUE(book.awaitingConnection(h2, t0));
  book.closed(5);
  EXPECT_FALSE(book.awaitingConnection(h2, t0));
  // A host that went back to HTTP/1.1 is not waited for.
  uint64_t c = use(book, 3);
  book.released(3, c, false, t0 + 4s);
  book.opened(6, h2, t0 + 4s);
  EXPECT_FALSE(book.awaitingConnection(h2, t0));
}

TEST(IdleConnections, ShutsDownTheLongestIdleOverThePerHostLimit) {
  IdleConnections book(2, 90s, portOf);
  const auto t0 = Clock::time_point{} + 1000s;
  uint64_t ids[6];
  for (int fd = 0; fd < 4; ++fd) book.opened(fd, "http://a:80", t0);
  book.opened(4, "http://b:80", t0);
  for (int fd = 0; fd < 5; ++fd) ids[fd] = use(book, fd);

  book.released(2, ids[2], false, t0 + 1s);
  book.released(0, ids[0], false, t0 + 2s);
  book.released(4, ids[4], false, t0 + 3s);  // another host
  EXPECT_EQ(book.overLimit(t0 + 3s), std::vector<int>{});
  book.released(3, ids[3], false, t0 + 4s);
  EXPECT_EQ(book.overLimit(t0 + 4s), std::vector<int>{2});
  EXPECT_EQ(book.overLimit(t0 + 4s), std::vector<int>{});  // once
  EXPECT_EQ(book.idleTo("http://a:80"), 2u);
  // A connection in use by two transfers is idle once both let go.
  ids[1] = use(book, 1);
  book.released(1, ids[1], false, t0 + 5s);
  EXPECT_EQ(book.overLimit(t0 + 5s), std::vector<int>{});
  book.released(1, ids[1], false, t0 + 6s);
  EXPECT_EQ(book.overLimit(t0 + 6s), std::vector<int>{0});
}

// Calls that end together leave their connections idle for a moment: one
// over the limit goes only once it has been idle for a second.
TEST(IdleConnections, CountsAConnectionForTheLimitOnceIdleForASecond) {
  IdleConnections book(1, 90s, portOf);
  const auto t0 = Clock::time_point{} + 1000s;
  book.opened(0, "h", t0);
  book.opened(1, "h", t0);
  uint64_t a = use(book, 0), b = use(book, 1);
  book.released(0, a, false, t0 + 100ms);
  book.released(1, b, false, t0 + 200ms);
  EXPECT_EQ(book.overLimit(t0 + 300ms), std::vector<int>{});
  EXPECT_EQ(book.nextLimitCheck(), t0 + 1100ms);
  // Taken again before then: nothing is over the limit.
  a = use(book, 0);
  EXPECT_EQ(book.overLimit(t0 + 1100ms), std::vector<int>{});
  EXPECT_EQ(book.nextLimitCheck(), std::nullopt);
  book.released(0, a, false, t0 + 1200ms);
  EXPECT_EQ(book.overLimit(t0 + 2200ms), std::vector<int>{1});
}

TEST(IdleConnections, LeavesHttp2ConnectionsOutOfThePerHostLimit) {
  IdleConnections book(1, 90s, portOf);
  const auto t0 = Clock::time_point{} + 1000s;
  for (int fd = 0; fd < 3; ++fd) book.opened(fd, "h", t0);
  for (int fd = 0; fd < 3; ++fd) book.released(fd, use(book, fd), fd != 2, t0 + std::chrono::seconds(fd));
  EXPECT_EQ(book.overLimit(t0 + 3s), std::vector<int>{});
  EXPECT_TRUE(book.nextSweep());  // they are still swept once idle too long
  // Each is counted once, however many transfers it carried, until closed.
  EXPECT_EQ(book.multiplexed(), 2u);
  book.released(0, use(book, 0), true, t0 + 4s);
  EXPECT_EQ(book.multiplexed(), 2u);
  book.closed(0);
  book.closed(2);
  EXPECT_EQ(book.multiplexed(), 1u);
}

TEST(IdleConnections, ASocketNumberTakenAgainIsANewConnection) {
  IdleConnections book(1, 90s, portOf);
  const auto t0 = Clock::time_point{} + 1000s;
  book.opened(7, "h", t0);
  uint64_t old = use(book, 7);
  book.closed(7);
  book.opened(7, "h", t0 + 1s);
  uint64_t now = use(book, 7);
  EXPECT_NE(old, now);
  // The old connection's transfer lets go: the new one stays in use.
  book.released(7, old, false, t0 + 2s);
  EXPECT_EQ(book.idleTo("h"), 0u);
  EXPECT_EQ(book.nextSweep(), std::nullopt);
}

TEST(IdleConnections, SweepsWhenTheFirstIdleConnectionIsDue) {
  IdleConnections book(16, 90s, portOf);
  const auto t0 = Clock::time_point{} + 1000s;
  EXPECT_EQ(book.nextSweep(), std::nullopt);
  book.opened(1, "h", t0);
  book.opened(2, "h", t0);
  uint64_t a = use(book, 1), b = use(book, 2);
  book.released(2, b, false, t0 + 5s);
  book.released(1, a, false, t0 + 10s);
  ASSERT_TRUE(book.nextSweep());
  // libcurl closes a connection once its idle seconds exceed the limit.
  EXPECT_GT(*book.nextSweep(), t0 + 5s + 91s);
  EXPECT_LT(*book.nextSweep(), t0 + 5s + 93s);
  // A sweep that came too soon after libcurl looked is followed by another.
  book.swept(t0 + 100s);
  EXPECT_GT(*book.nextSweep(), t0 + 100s);
  EXPECT_LT(*book.nextSweep(), t0 + 103s);
}

}  // namespace
}  // namespace vetra::backend
