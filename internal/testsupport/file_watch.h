// Counting file system events (inotify) on a path, for tests that must
// see what a program does to a file: rewrites it, creates one, opens it.
#pragma once

#include <cstdint>
#include <string>

#include "internal/base/io.h"

namespace vetra::testsupport {

// Counts events of the kinds in mask on path (a directory or a file), on
// one name in a directory or on any. The kernel folds an event into the
// one queued before it when both are alike and still unread, so two quick
// renames, or two opens, could count as one: the kinds in apart are
// watched only to lie between counted ones and keep them apart (the
// creation of a rewrite's temporary file between two renames, the close
// between two opens). Aborts the test program if the watch cannot be set.
class FileWatch {
 public:
  FileWatch(const std::string& path, uint32_t mask, uint32_t apart, std::string name = "");

  // Waits until n events have been counted in all; false after a minute
  // without one.
  bool waitFor(int n);
  // The events counted so far, with those queued now, without waiting.
  int seen();

 private:
  // Counts the events queued now; false when none is.
  bool take();

  base::UniqueFd fd_;
  uint32_t mask_;
  std::string name_;
  int seen_ = 0;
};

}  // namespace vetra::testsupport
