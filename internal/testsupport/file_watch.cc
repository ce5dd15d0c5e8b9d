/*
 * Tallies inotify events that match a mask and, if given, a name. waitFor() and seen() both draw
 * on take(), which reads one buffer of queued events into seen_, so the count runs over the whole
 * life of the watch.
 */
#include "internal/testsupport/file_watch.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace vetra::testsupport {

FileWatch::FileWatch(const std::string& path, uint32_t mask, uint32_t apart, std::string name)
    : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)), mask_(mask), name_(std::move(name)) {
  if (!fd_ || ::inotify_add_watch(fd_.get(), path.c_str(), mask | apart) < 0) {
    std::fprintf(stderr, "FileWatch: cannot watch %s: %s\n", path.c_str(), std::strerror(errno));
    std::abort();
  }
}

bool FileWatch::take() {
  alignas(inotify_event) char buf[4096];
  ssize_t len = ::read(fd_.get(), buf, sizeof buf);
  if (len <= 0) return false;
  for (ssize_t at = 0; at < len;) {
    auto* e = reinterpret_cast<inotify_event*>(buf + at);
    if ((e->mask & mask_) && (name_.empty() || (e->len > 0 && name_ == e->name))) seen_++;
    // e->len includes the padding after the name, so this lands on the next event.
    at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
  }
  return true;
}

bool FileWatch::waitFor(int n) {
  while (seen_ < n) {
    pollfd p{fd_.get(), POLLIN, 0};
    // Events of the apart kinds wake poll() too and start the minute anew.
    if (::poll(&p, 1, 60000) <= 0) return false;
    take();
  }
  return true;
}

int FileWatch::seen() {
  while (take()) {
  }
  return seen_;
}

}  // namespace vetra::testsupport
