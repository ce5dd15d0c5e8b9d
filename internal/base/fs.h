// File-system helpers: whole-file reads, durable writes and lexical paths.
//
// Errors carry the errno code (ErrnoOf) and read like
// "open /a/b: no such file or directory".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>

#include "internal/base/error.h"

namespace vetra::base {

// Reads the whole file. A missing file gives an error whose ErrnoOf is
// ENOENT; a directory gives EISDIR. Only a regular file is read: anything
// else (a FIFO, a device, a socket) fails at once with "read PATH: is a
// FIFO, not a regular file" and the like, and is never waited on.
Result<std::string> ReadFile(const std::string& path);

// What tells one version of a file's content from another: the file
// (device and inode), its size, and its modification and change times to
// the nanosecond. Any write, truncation, rename over it or change of its
// times changes the change time at least.
struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  timespec ctime{};
  bool operator==(const FileStamp& o) const;
};

// The stamp of the file at path (following symbolic links); errors as
// ReadFile's open ("stat PATH: no such file or directory").
Result<FileStamp> StampOf(const std::string& path);
// StampOf, but nullopt when nothing is at path (ENOENT): that answer
// builds no error, for callers that look at a file on every call.
Result<std::optional<FileStamp>> StampIfPresent(const std::string& path);

// ReadFile, with the stamp of the file that was read, taken from the open
// descriptor after the last byte: a writer that changed the file while it
// was read left a stamp different from the one taken before, and
// changedWhileRead says so.
struct StampedText {
  std::string text;
  FileStamp stamp;
  bool changedWhileRead = false;
};
Result<StampedText> ReadFileStamped(const std::string& path);

// What a file of this mode is, as a phrase: "a regular file", "a
// directory", "a FIFO", "a socket", "a symbolic link", ...
std::string_view FileKind(mode_t mode);

// The directory part of a path, cleaned: "." when it has no separator.
std::string Dir(std::string_view path);
// Joins with one separator and cleans; empty elements are skipped.
std::string Join(std::string_view a, std::string_view b);
// Lexical cleaning: repeated separators and "." removed, ".." resolved, no
// trailing separator; "" gives ".".
std::string Clean(std::string_view path);

// Creates a directory and its missing parents with the given mode.
Status MkdirAll(const std::string& path, mode_t mode);

// Writes data to a new file created exclusively with mode and flushes it to
// disk. Fails with EEXIST when the file is already there. The file appears
// with all of data or not at all, even if the process dies meanwhile (a
// temporary file beside it may then be left).
// Here and in ReplaceFile the file gets exactly mode: the umask does not
// narrow it.
Status WriteNewFile(const std::string& path, std::string_view data, mode_t mode);

// Replaces path with data so that a crash leaves the old or the new file,
// never a torn one: writes a temporary file of a fresh name beside it
// (path + ".tmp-" and six random characters, created exclusively, so no
// link or file planted there is ever opened), flushes it, renames it over
// path and flushes the directory. On failure the old file stays as it was
// and the temporary file is removed; only a crash can leave one behind.
// Errors name path, as in "write /a/secrets.json: file too large".
Status ReplaceFile(const std::string& path, std::string_view data, mode_t mode);

}  // namespace vetra::base
