// secrets.json in the app directory: its one reader and its one writer.
// Every backend call, vetra.account and vetra.signup read it through
// ReadSecrets, which decodes each version of the file once (secrets_cache.h);
// vetra.signup caches a key in it through RewriteSecrets.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "internal/base/error.h"

namespace vetra::app {

using StringMap = std::map<std::string, std::string>;

// What one version of the file holds.
struct Secrets {
  // Every member by name: a string's text, "" for any other value. Of
  // repeated names the last counts.
  StringMap text;
  // The members that are not strings, as written: a rewrite gives them
  // back unchanged.
  StringMap raw;
  // Set when the file is there but cannot be read or is not a JSON
  // object; it then has no members.
  std::optional<base::Error> unusable;
};

// The file at path, shared: the same pointer comes back while the file is
// unchanged. nullptr when there is no file. One that cannot be read or is
// not a JSON object has no members and says why (unusable); that is also
// warned about in the log, at most once a minute. A read that fails for a
// reason that passes (no descriptor or memory to be had, an I/O error, a
// signal) is an error: a call must then not go as if there were no key.
base::Result<std::shared_ptr<const Secrets>> ReadSecrets(const std::string& path);

// Adds the non-empty values of add whose names the file lacks or holds
// empty, and replaces the file durably (mode 0600, sorted names, two-space
// indentation, final line feed): a crash leaves the old or the new file.
// Members that are not strings are written back as they were. A file that
// is unusable (ReadSecrets) is left alone and the call fails with why.
// Calls in one process are serialised.
base::Status RewriteSecrets(const std::string& path, const StringMap& add);

}  // namespace vetra::app
