#include "cmd/vetra-app/secrets_cache.h"

#include <cerrno>
#include <ctime>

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

}  // namespace

StringMap SecretsCache::Read(const std::string& path,
                             const std::function<void(const base::Error&)>& readError) const {
  auto stamp = base::StampOf(path);
  if (!stamp && base::ErrnoOf(stamp.error()) == ENOENT) return {};
  if (stamp) {
    std::shared_ptr<const StringMap> members;
    {
      std::lock_guard lock(mu_);
      if (auto it = kept_.find(path); it != kept_.end() && it->second.stamp == *stamp) members = it->second.members;
    }
    // Copied outside the lock, which concurrent calls share.
    if (members) return *members;
  }
  auto read = base::ReadFileStamped(path);
  if (!read) {
    if (base::ErrnoOf(read.error()) != ENOENT) readError(read.error());
    return {};
  }
  auto members = decode_(path, read->text);
  if (!members) return {};
  std::lock_guard lock(mu_);
  if (!read->changedWhileRead && settled(read->stamp))
    kept_[path] = Kept{read->stamp, std::make_shared<const StringMap>(*members)};
  else
    kept_.erase(path);
  return std::move(*members);
}

}  // namespace vetra::app
