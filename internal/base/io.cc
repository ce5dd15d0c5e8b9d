#include "internal/base/io.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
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
