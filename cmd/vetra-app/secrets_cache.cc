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
  // Copied outside the cache's lock, which concurrent calls share.
  auto members = ReadShared(path, readError);
  return members ? *members : StringMap{};
}

std::shared_ptr<const StringMap> SecretsCache::ReadShared(
    const std::string& path, const std::function<void(const base::Error&)>& readError) const {
  auto stamp = base::StampOf(path);
  if (!stamp && base::ErrnoOf(stamp.error()) == ENOENT) return nullptr;
  if (stamp) {
    std::lock_guard lock(mu_);
    if (auto it = kept_.find(path); it != kept_.end() && it->second.stamp == *stamp) return it->second.members;
  }
  auto read = base::ReadFileStamped(path);
  if (!read) {
    if (base::ErrnoOf(read.error()) != ENOENT) readError(read.error());
    return nullptr;
  }
  auto decoded = decode_(path, read->text);
  if (!decoded) return nullptr;
  auto members = std::make_shared<const StringMap>(std::move(*decoded));
  std::lock_guard lock(mu_);
  if (!read->changedWhileRead && settled(read->stamp))
    kept_[path] = Kept{read->stamp, members};
  else
    kept_.erase(path);
  return members;
}

}  // namespace vetra::app
