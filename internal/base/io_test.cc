/*
 * Checks ReadFull, UniqueFd and the streams, partly with fakes and partly on real pipes and socket
 * pairs. The fakes give short reads and failing writes at a chosen point; the real descriptors
 * bring what the kernel does: partial writes, end of input, EPIPE and EINTR. Where more is written
 * than the kernel buffers hold, one end runs in a second thread, since a single thread would block
 * for good. Signal actions belong to the whole process, so tests that change one put it back.
 */
#include "internal/base/io.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace vetra::base {
namespace {

// Hands out its input a few bytes per call, then fails or ends.
class ChunkReader : public Reader {
 public:
  ChunkReader(std::string data, size_t chunk, const Error* fail = nullptr)
      : data_(std::move(data)), chunk_(chunk), fail_(fail) {}
  Result<size_t> Read(char* buf, size_t n) override {
    if (pos_ == data_.size() && fail_ != nullptr) return Fail(*fail_);
    size_t count = std::min({n, chunk_, data_.size() - pos_});
    data_.copy(buf, count, pos_);
    pos_ += count;
    return count;
  }

 private:
  std::string data_;
  size_t chunk_;
  size_t pos_ = 0;
  const Error* fail_;
};

struct SocketPair {
  SocketPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    a.reset(fds[0]);
    b.reset(fds[1]);
  }
  UniqueFd a, b;
};

// F_GETFD changes nothing and fails on a closed number; a number reused for another file would
// also count as open.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(IoTest, ReadFullTellsEofFromUnexpectedEof) {
  const Error broken("connection broke");
  const struct {
    std::string name, data;
    size_t want;
    const Error* fail;
    const Error* err;  // nullptr: success
  } cases[] = {
      {"whole in pieces", "abcdef", 6, nullptr, nullptr},
      {"more than asked", "abcdefgh", 6, nullptr, nullptr},
      {"nothing", "", 6, nullptr, &kEOF},
      {"some", "abc", 6, nullptr, &kUnexpectedEOF},
      {"failure passes through", "abc", 6, &broken, &broken},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With pieces of 2, "abc" arrives as 2 bytes, then 1, then 0 with 3 already read, hence
    // kUnexpectedEOF; the empty input gives 0 on the first read, hence kEOF.
    ChunkReader r(c.data, 2, c.fail);
    char buf[6] = {};
    auto st = ReadFull(r, buf, c.want);
    if (c.err == nullptr) {
      ASSERT_TRUE(st.has_value()) << st.error().text();
      EXPECT_EQ(std::string(buf, 6), c.data.substr(0, 6));
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_TRUE(Is(st.error(), *c.err)) << st.error().text();
      EXPECT_EQ(st.error().text(), c.err->text());
    }
  }
}

TEST(IoTest, UniqueFdOwnsOneDescriptor) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  {
    UniqueFd r(fds[0]);
    UniqueFd moved(std::move(r));
    EXPECT_FALSE(r);
    EXPECT_EQ(moved.get(), fds[0]);
    moved.reset(fds[0]);  // the same descriptor again: kept open
    EXPECT_TRUE(isOpen(fds[0]));
    UniqueFd w(fds[1]);
    w = std::move(moved);  // closes the write end it held
    EXPECT_FALSE(isOpen(fds[1]));
    EXPECT_EQ(w.get(), fds[0]);
    // After release w holds -1, so its destructor at the end of the block closes nothing.
    int released = w.release();
    EXPECT_EQ(released, fds[0]);
  }
  EXPECT_TRUE(isOpen(fds[0]));  // released, so not closed
  UniqueFd(fds[0]).reset();
  EXPECT_FALSE(isOpen(fds[0]));
}

TEST(IoTest, FdStreamCarriesLargeWritesOverASocket) {
  SocketPair p;
  std::string data(4 << 20, '\0');  // far beyond the socket buffer: partial writes
  // 7 and 256 share no factor, so the bytes run through all 256 values before they repeat, and a
  // piece out of place shows unless it moved by a multiple of 256.
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 7);
  Status written;
  std::thread writer([&] { written = FdStream(p.a.get()).Write(data); });
  FdStream in(p.b.get());
  std::string got(data.size(), '\0');
  auto st = ReadFull(in, got.data(), got.size());
  writer.join();
  ASSERT_TRUE(st.has_value()) << st.error().text();
  ASSERT_TRUE(written.has_value()) << written.error().text();
  EXPECT_TRUE(got == data);

  p.a.reset();
  char c;
  auto end = in.Read(&c, 1);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(*end, 0u);
}

TEST(IoTest, FdStreamWritesToPipes) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd r(fds[0]), w(fds[1]);
  FdStream out(w.get());
  // send fails with ENOTSOCK on a pipe and the call goes on with write(2). That choice lasts for
  // one WriteParts call, so the second Write tries send again, whereas the reading side remembers
  // it in readsSocket_.
  ASSERT_TRUE(out.Write("through ").has_value());
  ASSERT_TRUE(out.Write("a pipe").has_value());
  char buf[14];
  FdStream in(r.get());
  ASSERT_TRUE(ReadFull(in, buf, sizeof buf).has_value());
  EXPECT_EQ(std::string(buf, sizeof buf), "through a pipe");
}

TEST(IoTest, WriteToVanishedPeerIsEpipeNotSignal) {
  // With SIGPIPE at its default action a signal would end this process.
  auto old = std::signal(SIGPIPE, SIG_DFL);
  SocketPair p;
  p.b.reset();
  auto st = FdStream(p.a.get()).Write("anyone there?");
  // Restored before the checks, because a failing ASSERT leaves the test at once.
  std::signal(SIGPIPE, old);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "write: broken pipe");
  EXPECT_EQ(ErrnoOf(st.error()), EPIPE);
}

TEST(IoTest, FdStreamErrorsCarryErrno) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd r(fds[0]), w(fds[1]);
  char c;
  // Reading the write end of a pipe, writing its read end.
  auto rd = FdStream(w.get()).Read(&c, 1);
  // recv finds an open descriptor that is no socket (ENOTSOCK); the EBADF comes from the read(2)
  // tried after it, so the fallback must report its own errno.
  ASSERT_FALSE(rd.has_value());
  EXPECT_EQ(rd.error().text(), "read: bad file descriptor");
  EXPECT_EQ(ErrnoOf(rd.error()), EBADF);
  auto wr = FdStream(r.get()).Write("x");
  ASSERT_FALSE(wr.has_value());
  EXPECT_EQ(wr.error().text(), "write: bad file descriptor");
}

// Fails every Write from the n-th call on (counting from 0).
class FailingWriter : public Writer {
 public:
  explicit FailingWriter(size_t failAt) : failAt_(failAt) {}
  Status Write(std::string_view data) override {
    if (calls_++ >= failAt_) return Fail("boom");
    data_.append(data);
    return {};
  }
  std::string data_;

 private:
  size_t failAt_;
  size_t calls_ = 0;
};

TEST(IoTest, WritePartsWritesInOrderAndTellsWhichPartFailed) {
  // FailingWriter overrides only Write, so this runs the loop in Writer::WriteParts. The empty
  // part costs a call too: with failAt 1 the head goes through and the empty part fails, so failed
  // is 1.
  const std::string_view parts[] = {"head", "", "body"};
  struct Case {
    const char* name;
    size_t failAt;
    bool ok;
    size_t failed;
    std::string written;
  } cases[] = {
      {"all written", 99, true, 0, "headbody"},
      {"first part fails", 0, false, 0, ""},
      {"empty part fails", 1, false, 1, "head"},
      {"last part fails", 2, false, 2, "head"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FailingWriter w(c.failAt);
    size_t failed = 99;
    auto st = w.WriteParts(parts, &failed);
    EXPECT_EQ(st.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(st.error().text(), "boom");
      EXPECT_EQ(failed, c.failed);
    }
    EXPECT_EQ(w.data_, c.written);
  }
}

TEST(IoTest, FdStreamWritesPartsToSocketsAndPipes) {
  // Parts far beyond the socket buffer make the sendmsg calls partial.
  std::string big(3 << 20, '\0');
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>(i * 7);
  const std::string want = "head" + big + "tail";
  // Parts apart in memory, and parts next to each other (one piece).
  const std::string_view apart[] = {"head", "", big, "tail"};
  const std::string_view w(want);
  // These four views follow one another inside want, so FdStream skips the empty one and merges
  // the rest into a single piece of 3,145,736 bytes for send or write; the parts above stay three
  // pieces and start with sendmsg or writev.
  const std::string_view adjacent[] = {w.substr(0, 4), w.substr(4, 0), w.substr(4, big.size()), w.substr(4 + big.size())};
  using Parts = std::span<const std::string_view>;
  for (auto [socket, parts] : {std::pair<bool, Parts>{true, apart}, {false, apart}, {true, adjacent}, {false, adjacent}}) {
    SCOPED_TRACE(std::string(socket ? "socket" : "pipe") + (parts.data() == apart ? ", apart" : ", adjacent"));
    int fds[2];
    ASSERT_EQ(socket ? ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) : ::pipe2(fds, O_CLOEXEC), 0);
    // A pipe has a direction, fds[0] to read and fds[1] to write, so a is the writing end in both
    // cases; in a socket pair either end would do.
    UniqueFd a(fds[socket ? 0 : 1]), b(fds[socket ? 1 : 0]);
    Status written;
    size_t failed = 99;
    std::thread writer([&] { written = FdStream(a.get()).WriteParts(parts, &failed); });
    FdStream in(b.get());
    std::string got(want.size(), '\0');
    auto st = ReadFull(in, got.data(), got.size());
    writer.join();
    ASSERT_TRUE(st.has_value()) << st.error().text();
    ASSERT_TRUE(written.has_value()) << written.error().text();
    EXPECT_TRUE(got == want);
  }
}

TEST(IoTest, FdStreamWritePartsTellsWhichPartFailed) {
  auto old = std::signal(SIGPIPE, SIG_DFL);
  {
    // The peer is gone before anything is written: the first part failed.
    SocketPair p;
    p.b.reset();
    const std::string_view parts[] = {"head", "body"};
    size_t failed = 99;
    auto st = FdStream(p.a.get()).WriteParts(parts, &failed);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), "write: broken pipe");
    EXPECT_EQ(failed, 0u);
  }
  // The peer takes the head and goes while the body is still on its way;
  // the same when head and body lie next to each other and go as one piece.
  const std::string frame = "head" + std::string(4 << 20, 'x');
  // body points into frame, so the second head below, the first 4 bytes of frame, touches it and
  // the two are merged, while the literal head stays a piece of its own.
  const std::string_view body = std::string_view(frame).substr(4);
  for (std::string_view head : {std::string_view("head"), std::string_view(frame).substr(0, 4)}) {
    SCOPED_TRACE(head.data() == frame.data() ? "adjacent" : "apart");
    SocketPair p;
    const std::string_view parts[] = {head, body};
    std::thread reader([&] {
      char buf[4];
      FdStream in(p.b.get());
      EXPECT_TRUE(ReadFull(in, buf, 4).has_value());
      // The body is too large for the socket buffer, so the writer is still sending when this end
      // closes.
      p.b.reset();
    });
    size_t failed = 99;
    auto st = FdStream(p.a.get()).WriteParts(parts, &failed);
    reader.join();
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), "write: broken pipe");
    // The index comes from the byte count, not from the piece: at least the 4 bytes of the head
    // were taken, which firstUnwritten steps over, and what remains is less than the 4,194,304
    // bytes of the body, so the answer is 1 even when both went as one piece.
    EXPECT_EQ(failed, 1u);
  }
  std::signal(SIGPIPE, old);
}

std::atomic<int> interrupts{0};
void onInterrupt(int) { interrupts++; }

TEST(IoTest, ReadIsNotEndedByASignal) {
  // A handler without SA_RESTART makes a blocked read(2) fail with EINTR.
  struct sigaction sa = {}, old = {};
  sa.sa_handler = onInterrupt;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);
  SocketPair p;
  Result<size_t> got = 0;
  char buf[8];
  std::atomic<bool> started{false}, done{false};
  std::thread reader([&] {
    started = true;
    // Nothing has been written yet, so this blocks; a read that gave up on EINTR would return an
    // error and set done.
    got = FdStream(p.b.get()).Read(buf, sizeof buf);
    done = true;
  });
  while (!started) sched_yield();
  interrupts = 0;
  // Repeated because a single signal could land before the reader is inside the call. The thread
  // is joined only after the loop, so its handle stays valid even if it has finished.
  while (!done && interrupts < 20) {
    ::pthread_kill(reader.native_handle(), SIGUSR1);
    sched_yield();
  }
  ASSERT_TRUE(FdStream(p.a.get()).Write("data").has_value());
  reader.join();
  ::sigaction(SIGUSR1, &old, nullptr);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(std::string(buf, *got), "data");
}

TEST(IoTest, MemoryStreamsReadInputAndCountWrites) {
  MemoryStream m("hello");
  char buf[8];
  auto n = m.Read(buf, 3);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string(buf, *n), "hel");
  n = m.Read(buf, sizeof buf);
  EXPECT_EQ(std::string(buf, *n), "lo");
  EXPECT_EQ(m.Read(buf, sizeof buf).value(), 0u);

  StringWriter w;
  ASSERT_TRUE(w.Write("ab").has_value());
  // An empty write adds no data but still counts as a call, hence 3 below.
  ASSERT_TRUE(w.Write("").has_value());
  ASSERT_TRUE(w.Write("c").has_value());
  EXPECT_EQ(w.data(), "abc");
  EXPECT_EQ(w.writes(), 3u);
  ASSERT_TRUE(m.Write("out").has_value());
  EXPECT_EQ(m.output(), "out");
}

}  // namespace
}  // namespace vetra::base
