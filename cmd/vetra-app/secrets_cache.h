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
// Thread-safety: Read may be called from any thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/base/fs.h"

namespace vetra::app {

using StringMap = std::map<std::string, std::string>;

class SecretsCache {
 public:
  // Turns a file's text into its members; nullopt when the text is not
  // usable (that is not kept: the next call reads the file again).
  using Decode = std::function<std::optional<StringMap>(const std::string& path, const std::string& text)>;
  explicit SecretsCache(Decode decode) : decode_(std::move(decode)) {}

  // The members of the file at path: kept ones while its stamp is
  // unchanged, else decode's of its text. A file that cannot be read is
  // readError's result; one that is missing gives an empty map.
  StringMap Read(const std::string& path, const std::function<void(const base::Error&)>& readError) const;
  // Read without copying: the members, shared, or nullptr for none. While
  // the file is unchanged every call gives the same pointer; a version
  // that is not kept comes in a new one each time.
  std::shared_ptr<const StringMap> ReadShared(const std::string& path,
                                              const std::function<void(const base::Error&)>& readError) const;

 private:
  struct Kept {
    base::FileStamp stamp;
    std::shared_ptr<const StringMap> members;
  };
  Decode decode_;
  mutable std::mutex mu_;
  mutable std::map<std::string, Kept, std::less<>> kept_;  // by path, guarded by mu_
};

}  // namespace vetra::app
