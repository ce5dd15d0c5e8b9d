// Byte streams: the reader and writer interfaces that the frame codec uses,
// and a file-descriptor stream that retries EINTR in one place.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace vetra::base {

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to n bytes; 0 means end of input.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of data, going on after partial writes, or fails.
  virtual Status Write(std::string_view data) = 0;
  // Writes the parts one after another as Write would write their
  // concatenation. On failure *failed is the index of the first part not
  // written in full (the parts before it were written). This one makes one
  // Write call per part; a stream that can hand all parts to the system at
  // once does so instead.
  virtual Status WriteParts(std::span<const std::string_view> parts, size_t* failed);
};

// Reads exactly n bytes: kEOF when the stream ends before the first byte,
// kUnexpectedEOF when it ends after some of them; other failures as they are.
Status ReadFull(Reader& r, char* buf, size_t n);

// A connection: read and written by one thread at a time.
class Stream : public Reader, public Writer {};

// A move-only owner of a file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// A stream over a socket or pipe descriptor it does not own. Reads use
// recv on sockets. Writes use send(MSG_NOSIGNAL) on sockets, so a vanished
// peer is an error (EPIPE), never a signal. WriteParts gives all parts to
// one sendmsg (writev on a pipe), or one send when they lie next to each
// other in memory, so a frame's header and body leave in one system call.
class FdStream : public Stream {
 public:
  explicit FdStream(int fd) : fd_(fd) {}
  Result<size_t> Read(char* buf, size_t n) override;
  Status Write(std::string_view data) override;
  Status WriteParts(std::span<const std::string_view> parts, size_t* failed) override;

 private:
  int fd_;
  bool readsSocket_ = true;  // until recv says the descriptor is no socket
};

// In-memory streams for tests and tools.
class StringReader : public Reader {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(char* buf, size_t n) override;

 private:
  std::string data_;
  size_t pos_ = 0;
};

class StringWriter : public Writer {
 public:
  Status Write(std::string_view data) override;
  std::string& data() { return data_; }
  size_t writes() const { return writes_; }

 private:
  std::string data_;
  size_t writes_ = 0;
};

// Reads from a fixed input and collects what is written.
class MemoryStream : public Stream {
 public:
  explicit MemoryStream(std::string input) : in_(std::move(input)) {}
  Result<size_t> Read(char* buf, size_t n) override { return in_.Read(buf, n); }
  Status Write(std::string_view data) override { return out_.Write(data); }
  std::string& output() { return out_.data(); }

 private:
  StringReader in_;
  StringWriter out_;
};

}  // namespace vetra::base
