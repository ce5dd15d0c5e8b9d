/*
 * Checks the log line format, that one call makes one write, and that Fatal ends the process
 * without running exit handlers. The tests change state of the whole process, namely the TZ
 * variable and descriptor 2, so tzset must follow a change of TZ before a local time is formatted.
 */
#include "internal/base/log.h"

#include <gtest/gtest.h>

#include <ctime>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "internal/base/io.h"
#include "internal/testsupport/env.h"

namespace vetra::base {
namespace {

TEST(LogTest, PrefixIsLocalTime) {
  // In a POSIX TZ value the sign is reversed: "IST-5:30" is ahead of UTC, so 09:05 becomes 14:35,
  // and "PST8" is behind, giving 01:05.
  const struct {
    std::string tz, want;
  } cases[] = {
      {"UTC0", "2026/12/15 09:05:07 "},
      {"IST-5:30", "2026/12/15 14:35:07 "},
      {"PST8", "2026/12/15 01:05:07 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    testsupport::ScopedEnv tz("TZ", c.tz);
    ::tzset();
    EXPECT_EQ(LogPrefix(1797325507), c.want);
  }
  ::tzset();
}

// Points standard error at a datagram socket for the scope of a test, so
// that each write(2) arrives as one message.
class CaptureStderr {
 public:
  CaptureStderr() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    in_.reset(fds[0]);
    // Keeps a duplicate of the real standard error, which the next line would otherwise lose.
    saved_.reset(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0));
    EXPECT_EQ(::dup2(fds[1], STDERR_FILENO), STDERR_FILENO);
    ::close(fds[1]);
  }
  // Members are destroyed after this body, so saved_ is still open here.
  ~CaptureStderr() { ::dup2(saved_.get(), STDERR_FILENO); }

  // The next message, or "" when there is none.
  std::string next() {
    char buf[4096];
    // Without MSG_DONTWAIT the check for "nothing more" would block forever.
    ssize_t n = ::recv(in_.get(), buf, sizeof buf, MSG_DONTWAIT);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }

 private:
  UniqueFd in_, saved_;
};

TEST(LogTest, LogWritesOneLinePerCall) {
  testsupport::ScopedEnv tz("TZ", "UTC0");
  ::tzset();
  CaptureStderr capture;
  const struct {
    std::string text, line;
  } cases[] = {
      {"vetra-app: listening", "vetra-app: listening\n"},
      {"ends in newline\n", "ends in newline\n"},
      {"two\nlines", "two\nlines\n"},
      {"", "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The clock may tick during the call, so a prefix for either reading is accepted.
    std::time_t before = std::time(nullptr);
    Log(c.text);
    std::time_t after = std::time(nullptr);
    std::string got = capture.next();
    EXPECT_TRUE(got == LogPrefix(before) + c.line || got == LogPrefix(after) + c.line) << got;
    EXPECT_EQ(capture.next(), "");  // nothing more: one write call
  }
  ::tzset();
}

TEST(LogDeathTest, FatalLogsAndExitsAtOnce) {
  // The statement runs in a child process whose standard error is matched; the closing $ rejects
  // output from the exit handler.
  EXPECT_EXIT(
      {
        // Exit handlers must not run: _exit, not exit.
        std::atexit([] { ::write(STDERR_FILENO, "clean-up ran\n", 13); });
        Fatal("vetra-app: listen: address in use");
      },
      ::testing::ExitedWithCode(1),
      "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} vetra-app: listen: address in use\n$");
}

}  // namespace
}  // namespace vetra::base
