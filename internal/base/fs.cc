#include "internal/base/fs.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/base/eintr.h"
#include "internal/base/io.h"
#include "internal/base/scope_exit.h"

namespace vetra::base {
namespace {

// The most a file's length reserves before the first read; a longer file
// grows the text as it is read.
constexpr size_t kFirstRead = 1 << 20;

Error pathError(std::string_view op, const std::string& path, int code) {
  return Errno(code, std::string(op) + " " + path);
}

// Writes all of data to fd, going on after partial writes and EINTR.
Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = RetryOnEintr([&] { return ::write(fd, data.data(), data.size()); });
    if (n < 0) return Fail(pathError("write", path, errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Writes data to a freshly opened fd, sets the mode exactly (the umask is
// not meant to apply to a file whose mode the caller chose), flushes it to
// disk and closes it, reporting a failed close too.
Status fillFile(UniqueFd fd, const std::string& path, std::string_view data, mode_t mode) {
  if (::fchmod(fd.get(), mode) != 0) return Fail(pathError("chmod", path, errno));
  if (auto st = writeAll(fd.get(), data, path); !st) return st;
  if (::fsync(fd.get()) != 0) return Fail(pathError("sync", path, errno));
  // close(2) must not be retried on EINTR: the descriptor is gone either way.
  if (::close(fd.release()) != 0) return Fail(pathError("close", path, errno));
  return {};
}

Result<UniqueFd> openFile(const std::string& path, int flags, mode_t mode) {
  int fd = RetryOnEintr([&] { return ::open(path.c_str(), flags | O_CLOEXEC, mode); });
  if (fd < 0) return Fail(pathError("open", path, errno));
  return UniqueFd(fd);
}

}  // namespace

std::string_view FileKind(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFREG: return "a regular file";
    case S_IFDIR: return "a directory";
    case S_IFIFO: return "a FIFO";
    case S_IFSOCK: return "a socket";
    case S_IFLNK: return "a symbolic link";
    case S_IFCHR: return "a character device";
    case S_IFBLK: return "a block device";
    default: return "a file of unknown type";
  }
}

namespace {

FileStamp stampOf(const struct stat& st) {
  return FileStamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

}  // namespace

bool FileStamp::operator==(const FileStamp& o) const {
  return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
         mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
}

Result<FileStamp> StampOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Fail(pathError("stat", path, errno));
  return stampOf(st);
}

Result<std::optional<FileStamp>> StampIfPresent(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return stampOf(st);
  if (errno == ENOENT) return std::nullopt;
  return Fail(pathError("stat", path, errno));
}

Result<StampedText> ReadFileStamped(const std::string& path) {
  // Opening a FIFO for reading waits for a writer, which may never come:
  // O_NONBLOCK makes the open return at once, and the type is judged on
  // the open descriptor, so nothing can be swapped in between. O_NOCTTY
  // keeps a terminal named here from becoming the process's own.
  auto fd = openFile(path, O_RDONLY | O_NONBLOCK | O_NOCTTY, 0);
  if (!fd) return std::unexpected(fd.error());
  struct stat st;
  if (::fstat(fd->get(), &st) != 0) return Fail(pathError("stat", path, errno));
  if (S_ISDIR(st.st_mode)) return Fail(pathError("read", path, EISDIR));
  // A device or a FIFO may block or never end.
  if (!S_ISREG(st.st_mode))
    return Fail("read " + path + ": is " + std::string(FileKind(st.st_mode)) + ", not a regular file");
  StampedText out;
  const FileStamp before = stampOf(st);
  // Read into the text itself, sized by the file's length and grown when
  // the file has grown since: a buffer on the stack would stay resident on
  // the small stack of every connection thread that once read a file.
  std::string& text = out.text;
  size_t used = 0;
  text.resize(std::min<size_t>(static_cast<size_t>(st.st_size), kFirstRead) + 1);
  for (;;) {
    if (used == text.size()) text.resize(text.size() * 2);
    ssize_t n = RetryOnEintr([&] { return ::read(fd->get(), text.data() + used, text.size() - used); });
    if (n < 0) return Fail(pathError("read", path, errno));
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  text.resize(used);
  if (::fstat(fd->get(), &st) != 0) return Fail(pathError("stat", path, errno));
  out.stamp = stampOf(st);
  out.changedWhileRead = !(out.stamp == before);
  return out;
}

Result<std::string> ReadFile(const std::string& path) {
  auto r = ReadFileStamped(path);
  if (!r) return std::unexpected(r.error());
  return std::move(r->text);
}

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::string out;
  if (rooted) out = "/";
  // dotdot marks how much of out ".." may not remove: the root, or leading
  // ".." segments of a relative path.
  size_t dotdot = out.size();
  size_t i = rooted ? 1 : 0;
  while (i < path.size()) {
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view elem = path.substr(i, end - i);
    i = end + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (out.size() > dotdot) {
        size_t slash = out.rfind('/');
        out.resize(slash == std::string::npos || slash < dotdot ? dotdot : slash);
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        dotdot = out.size();
      }
      continue;
    }
    if (!out.empty() && out.back() != '/') out += '/';
    out += elem;
  }
  if (out.empty()) return ".";
  return out;
}

std::string Dir(std::string_view path) {
  size_t slash = path.rfind('/');
  return Clean(slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash + 1));
}

std::string Join(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return Clean(b);
  if (b.empty()) return Clean(a);
  std::string joined(a);
  joined += '/';
  joined += b;
  return Clean(joined);
}

Status MkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(pathError("mkdir", path, ENOTDIR));
  }
  // Parents first; a trailing separator is not a parent.
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  size_t slash = trimmed.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto parent = MkdirAll(trimmed.substr(0, slash), mode); !parent) return parent;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int code = errno;
    // Someone else may have made it meanwhile.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(pathError("mkdir", path, code));
  }
  return {};
}

Status WriteNewFile(const std::string& path, std::string_view data, mode_t mode) {
  // The content goes to a temporary file first and is linked in at path
  // only when whole: link(2) fails when path exists, as O_EXCL would, and
  // no reader or crash ever finds path empty or half written.
  std::string tmp = path + ".new-XXXXXX";
  UniqueFd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (!fd) return Fail(pathError("open", path, errno));
  ScopeExit removeTmp([&] { ::unlink(tmp.c_str()); });
  if (auto st = fillFile(std::move(fd), path, data, mode); !st) return st;
  if (::link(tmp.c_str(), path.c_str()) != 0) return Fail(pathError("open", path, errno));
  const std::string dir = Dir(path);
  auto dfd = openFile(dir, O_RDONLY | O_DIRECTORY, 0);
  if (!dfd) return std::unexpected(dfd.error());
  if (::fsync(dfd->get()) != 0) return Fail(pathError("sync", dir, errno));
  return {};
}

Status ReplaceFile(const std::string& path, std::string_view data, mode_t mode) {
  // mkostemp creates the file with O_CREAT|O_EXCL (mode 0600 until
  // fillFile sets mode), which never follows a link and never opens a file
  // that is already there: a name someone could predict and plant a link at
  // would let this write land wherever the link points.
  std::string tmp = path + ".tmp-XXXXXX";
  UniqueFd fd(::mkostemp(tmp.data(), O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return Fail(pathError("open", path, errno));
  bool renamed = false;
  ScopeExit removeTmp([&] {
    if (!renamed) ::unlink(tmp.c_str());  // the old file stays; a half-written copy helps nobody
  });
  if (auto st = fillFile(std::move(fd), path, data, mode); !st) return st;
  if (::rename(tmp.c_str(), path.c_str()) != 0) return Fail(pathError("rename", path, errno));
  renamed = true;
  // The rename is durable only once the directory entry is on disk.
  const std::string dir = Dir(path);
  auto dfd = openFile(dir, O_RDONLY | O_DIRECTORY, 0);
  if (!dfd) return std::unexpected(dfd.error());
  if (::fsync(dfd->get()) != 0) return Fail(pathError("sync", dir, errno));
  return {};
}

}  // namespace vetra::base
