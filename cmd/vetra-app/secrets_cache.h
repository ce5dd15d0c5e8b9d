// secrets.json's members, decoded once per version of the file.
//
// Every backend call and every vetra.account reads secrets.json, so that a
// key cached or changed by anyone is used from the next call on. Reading
// and decoding the file was most of what vetra.account cost. Now a call
// costs one stat while the file is unchanged: the decoded members are kept
// with the file's stamp (device, inode, size, modification and change
// times in nanoseconds, base::FileStamp) and used again while stat gives
// the same stamp. That is the same as reading the file afresh: a file that
// changed in any way, rewritten in place or replaced, has another stamp
// and is read again on the next call.
//
// One thing could hide a change: Linux before 6.13 takes file times from a
// clock that ticks every few milliseconds, so a write in the same tick as
// the read that was kept could leave the stamp as it was. A version whose
// change time is less than a second old when it is read is therefore not
// kept: it is read again on every call until it is older.
//
// Calls that find no kept version share one read of the file: one reads
// and decodes it, and the others take the same members when that is what
// reading the file themselves would have given: the read began after
// their stat, or it ended after their stat and found the version that
// their stat found. Any other call waits for that read to end and then
// reads the file anew, once for all that waited.
// So however many calls come at once, the file's text and members are held
// in a few copies, not one per call.
//
// Thread-safety: ReadShared may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "cmd/vetra-app/secrets_file.h"
#include "internal/base/error.h"
#include "internal/base/fs.h"
#include "internal/base/mutex.h"

namespace vetra::app {

class SecretsCache {
 public:
  // Turns a file's text into its members; one that is unusable is not
  // kept (the next call reads the file again).
  using Decode = std::function<Secrets(const std::string& path, const std::string& text)>;
  explicit SecretsCache(Decode decode) : decode_(std::move(decode)) {}

  // The members of the file at path, shared: kept ones while its stamp is
  // unchanged, else decode's of its text. While the file is unchanged
  // every call gives the same pointer. nullptr when the file is missing;
  // one that cannot be read is unusable. A read that fails for a reason
  // that passes (no descriptor or memory to be had, an I/O error, a
  // signal) is an error: a caller must not take it for a file without
  // secrets.
  base::Result<std::shared_ptr<const Secrets>> ReadShared(const std::string& path) const;

 private:
  using Members = std::shared_ptr<const Secrets>;
  struct Kept {
    base::FileStamp stamp;
    Members members;
  };
  // One read of the file and what came of it; guarded by mu_.
  struct Flight {
    uint64_t id = 0;        // flightsBegun_ when it began
    bool readDone = false;  // the file has been read (it may still be decoding)
    bool done = false;      // result, stamp and fresh are set
    bool outOfMemory = false;
    std::optional<base::FileStamp> stamp;  // of what was read, when the file was there
    bool fresh = false;     // nothing changed the file while it was read
    base::Result<Members> result{nullptr};
  };
  base::Result<Members> readAsOwner(const std::string& path, const std::shared_ptr<Flight>& f) const;

  Decode decode_;
  mutable base::Mutex mu_;
  mutable std::condition_variable flightDone_;
  mutable std::map<std::string, Kept, std::less<>> kept_ GUARDED_BY(mu_);                       // by path
  mutable std::map<std::string, std::shared_ptr<Flight>, std::less<>> flights_ GUARDED_BY(mu_);  // by path
  mutable uint64_t flightsBegun_ GUARDED_BY(mu_) = 0;
};

}  // namespace vetra::app
