#include "internal/base/io.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "internal/base/eintr.h"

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
  // recv(2) takes a shorter way through the kernel than read(2); a pipe or
  // file has no recv(), so it falls back to read(2) for good.
  ssize_t got = RetryOnEintr([&] { return readsSocket_ ? ::recv(fd_, buf, n, 0) : ::read(fd_, buf, n); });
  if (got < 0 && readsSocket_ && errno == ENOTSOCK) {
    readsSocket_ = false;
    return Read(buf, n);
  }
  if (got < 0) return Fail(Errno(errno, "read"));
  return static_cast<size_t>(got);
}

Status FdStream::Write(std::string_view data) {
  size_t failed = 0;
  return WriteParts(std::span<const std::string_view>(&data, 1), &failed);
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

namespace {

// The index of the first part not written in full after `written` bytes.
size_t firstUnwritten(std::span<const std::string_view> parts, size_t written) {
  size_t i = 0;
  for (; i < parts.size() && parts[i].size() <= written; ++i) written -= parts[i].size();
  return i;
}

}  // namespace

Status FdStream::WriteParts(std::span<const std::string_view> parts, size_t* failed) {
  // send(MSG_NOSIGNAL) turns a vanished peer into EPIPE instead of SIGPIPE;
  // a pipe or file has no send(), so it falls back to write(2) for good.
  // A few parts fit on the stack; more go through the plain loop. Parts
  // that lie next to each other in memory (a frame encoded behind room for
  // its header) become one piece, and a single piece goes with send, which
  // costs the kernel less than sendmsg.
  constexpr size_t kMaxParts = 8;
  if (parts.size() > kMaxParts) return Writer::WriteParts(parts, failed);
  iovec iov[kMaxParts];
  size_t count = 0;
  for (auto p : parts) {
    if (p.empty()) continue;
    if (count > 0 && static_cast<const char*>(iov[count - 1].iov_base) + iov[count - 1].iov_len == p.data())
      iov[count - 1].iov_len += p.size();
    else
      iov[count++] = {const_cast<char*>(p.data()), p.size()};
  }
  size_t next = 0;     // the first piece not yet written in full
  size_t written = 0;  // bytes written so far, for the index of a failed part
  bool socket = true;
  while (next < count) {
    ssize_t n = RetryOnEintr([&] {
      if (next + 1 == count) {
        return socket ? ::send(fd_, iov[next].iov_base, iov[next].iov_len, MSG_NOSIGNAL)
                      : ::write(fd_, iov[next].iov_base, iov[next].iov_len);
      }
      msghdr msg{};
      msg.msg_iov = iov + next;
      msg.msg_iovlen = count - next;
      return socket ? ::sendmsg(fd_, &msg, MSG_NOSIGNAL) : ::writev(fd_, iov + next, static_cast<int>(count - next));
    });
    if (n < 0) {
      if (socket && errno == ENOTSOCK) {
        socket = false;
        continue;
      }
      *failed = firstUnwritten(parts, written);
      return Fail(Errno(errno, "write"));
    }
    // Step over what was written, piece by piece.
    auto left = static_cast<size_t>(n);
    written += left;
    while (left > 0) {
      size_t k = std::min(left, iov[next].iov_len);
      iov[next].iov_base = static_cast<char*>(iov[next].iov_base) + k;
      iov[next].iov_len -= k;
      left -= k;
      if (iov[next].iov_len == 0) ++next;
    }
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
