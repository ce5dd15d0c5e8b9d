#include "cmd/vetra-app/secrets_cache.h"

#include <cerrno>
#include <ctime>
#include <new>

namespace vetra::app {

namespace {

// How old a version must be before it is kept: well above the tick of the
// clock that file times come from.
constexpr time_t kSettledSeconds = 1;

// Whether the file's change time is far enough behind the wall clock that
// no later write can share it.
bool settled(const base::FileStamp& stamp) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return stamp.ctime.tv_sec + kSettledSeconds < now.tv_sec ||
         (stamp.ctime.tv_sec + kSettledSeconds == now.tv_sec && stamp.ctime.tv_nsec <= now.tv_nsec);
}

// Failures that say the system is short of something for a moment, or was
// interrupted, and nothing about the file.
bool passing(const base::Error& err) {
  int e = base::ErrnoOf(err);
  return e == EMFILE || e == ENFILE || e == ENOMEM || e == EIO || e == EINTR;
}

}  // namespace

base::Result<SecretsCache::Members> SecretsCache::ReadShared(const std::string& path) const {
  auto found = base::StampIfPresent(path);
  if (found && !*found) return nullptr;
  if (!found && passing(found.error())) return std::unexpected(found.error());
  // Another failure of the stat leaves it to the read to tell.
  const std::optional<base::FileStamp> stamp = found ? *found : std::nullopt;
  base::MutexLock lock(mu_);
  // Reads begun from here on begin after this call's stat.
  const uint64_t begunBefore = flightsBegun_;
  while (true) {
    if (stamp)
      if (auto it = kept_.find(path); it != kept_.end() && it->second.stamp == *stamp) return it->second.members;
    auto at = flights_.find(path);
    if (at == flights_.end()) break;
    std::shared_ptr<Flight> f = at->second;
    // A read begun after this call's stat sees what reading now would. So
    // does one begun before that ends after it, when it read the version
    // that the stat found, untouched.
    bool later = f->id > begunBefore;
    bool endsAfterStat = !f->readDone;
    while (!f->done) lock.wait(flightDone_);
    if (f->outOfMemory) throw std::bad_alloc();
    if (later || !f->result) return f->result;
    if (endsAfterStat && f->fresh && (!f->stamp || (stamp && *f->stamp == *stamp))) return f->result;
    // Otherwise the read that ended is older than this call: read again,
    // or share the read that another such call has begun.
  }
  auto f = std::make_shared<Flight>();
  f->id = ++flightsBegun_;
  flights_.emplace(path, f);
  lock.unlock();
  return readAsOwner(path, f);
}

base::Result<SecretsCache::Members> SecretsCache::readAsOwner(const std::string& path,
                                                               const std::shared_ptr<Flight>& f) const {
  // Ends the flight whatever happens, so that no waiting call waits for
  // ever; an allocation that failed fails theirs too.
  auto finish = [&](base::Result<Members> result, bool outOfMemory) {
    base::MutexLock lock(mu_);
    f->readDone = f->done = true;
    f->outOfMemory = outOfMemory;
    f->result = std::move(result);
    if (auto at = flights_.find(path); at != flights_.end() && at->second == f) flights_.erase(at);
    flightDone_.notify_all();
  };
  try {
    auto read = base::ReadFileStamped(path);
    {
      base::MutexLock lock(mu_);
      f->readDone = true;
    }
    if (!read) {
      int e = base::ErrnoOf(read.error());
      if (passing(read.error())) {
        finish(std::unexpected(read.error()), false);
        return std::unexpected(read.error());
      }
      Members none = e == ENOENT ? nullptr : std::make_shared<const Secrets>(Secrets{{}, {}, read.error()});
      finish(none, false);
      return none;
    }
    auto members = std::make_shared<const Secrets>(decode_(path, read->text));
    std::string().swap(read->text);
    {
      base::MutexLock lock(mu_);
      if (!members->unusable && !read->changedWhileRead && settled(read->stamp))
        kept_[path] = Kept{read->stamp, members};
      else
        kept_.erase(path);
      f->stamp = read->stamp;
      f->fresh = !read->changedWhileRead;
    }
    finish(members, false);
    return members;
  } catch (const std::bad_alloc&) {
    finish(nullptr, true);
    throw;
  }
}

}  // namespace vetra::app
