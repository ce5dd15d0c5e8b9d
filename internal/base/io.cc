#include "internal/base/io.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace vetra::base {

Status ReadFull(Reader& r, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    auto read = r.Read(buf + got, n - got);
    if (!read) return std::unexpected(read.error());
    if (*read == 0) return Fail(got == 0 ? kEOF : kUnexpectedEOF);
    got += *read;
  }
  return {};
}

void UniqueFd::reset(int fd) {
  // close(2) is not retried on EINTR: on Linux the descriptor is released
  // even then, and a retry could close one that another thread just opened.
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

Result<size_t> FdStream::Read(char* buf, size_t n) {
  for (;;) {
    ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return Fail(Errno(errno, "read"));
  }
}

Status FdStream::Write(std::string_view data) {
  // send(MSG_NOSIGNAL) turns a vanished peer into EPIPE instead of SIGPIPE;
  // a pipe or file has no send(), so it falls back to write(2) for good.
  bool socket = true;
  while (!data.empty()) {
    ssize_t n = socket ? ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL)
                       : ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (socket && errno == ENOTSOCK) {
        socket = false;
        continue;
      }
      return Fail(Errno(errno, "write"));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status Writer::WriteParts(std::span<const std::string_view> parts, size_t* failed) {
  for (size_t i = 0; i < parts.size(); ++i) {
    if (auto st = Write(parts[i]); !st) {
      *failed = i;
      return st;
    }
  }
  return {};
}

Status FdStream::WriteParts(std::span<const std::string_view> parts, size_t* failed) {
  // A few parts fit on the stack; more go through the plain loop.
  constexpr size_t kMaxParts = 8;
  if (parts.size() > kMaxParts) return Writer::WriteParts(parts, failed);
  iovec iov[kMaxParts];
  size_t count = 0;
  for (auto p : parts) iov[count++] = {const_cast<char*>(p.data()), p.size()};
  size_t next = 0;  // the first part not yet written in full
  auto skipDone = [&] {
    while (next < count && iov[next].iov_len == 0) ++next;
  };
  skipDone();
  bool socket = true;
  while (next < count) {
    msghdr msg{};
    msg.msg_iov = iov + next;
    msg.msg_iovlen = count - next;
    ssize_t n = socket ? ::sendmsg(fd_, &msg, MSG_NOSIGNAL) : ::writev(fd_, iov + next, static_cast<int>(count - next));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (socket && errno == ENOTSOCK) {
        socket = false;
        continue;
      }
      *failed = next;
      return Fail(Errno(errno, "write"));
    }
    // Step over what was written, part by part.
    auto left = static_cast<size_t>(n);
    while (left > 0) {
      size_t k = std::min(left, iov[next].iov_len);
      iov[next].iov_base = static_cast<char*>(iov[next].iov_base) + k;
      iov[next].iov_len -= k;
      left -= k;
      if (iov[next].iov_len == 0) ++next;
    }
    skipDone();
  }
  return {};
}

Result<size_t> StringReader::Read(char* buf, size_t n) {
  size_t count = std::min(n, data_.size() - pos_);
  std::memcpy(buf, data_.data() + pos_, count);
  pos_ += count;
  return count;
}

Status StringWriter::Write(std::string_view data) {
  writes_++;
  data_.append(data);
  return {};
}

}  // namespace vetra::base
