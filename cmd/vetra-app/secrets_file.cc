#include "cmd/vetra-app/secrets_file.h"

#include "cmd/vetra-app/oplog.h"
#include "cmd/vetra-app/secrets_cache.h"
#include "internal/base/fs.h"
#include "internal/base/json.h"
#include "internal/base/mutex.h"

namespace vetra::app {

namespace {

// The members of one version of the file; a text that is not a JSON
// object is unusable.
Secrets decodeSecrets(const std::string& path, const std::string& text) {
  Secrets out;
  auto members = json::Members(text);
  if (!members) {
    out.unusable = base::Wrap(members.error(), "decode " + path);
    return out;
  }
  for (const auto& m : *members) {
    std::string value;
    if (json::KindOf(m.value) == json::Kind::kString) {
      auto decoded = json::DecodeString(m.value);
      if (!decoded) return Secrets{{}, {}, base::Wrap(decoded.error(), "decode " + path)};
      value = std::move(*decoded);
      out.raw.erase(m.name);
    } else {
      out.raw[m.name] = std::string(m.value);
    }
    out.text[m.name] = std::move(value);  // in document order: the last of repeated names wins
  }
  return out;
}

// Serialises read-merge-write of the file across the process: two signups
// finishing together would otherwise share the temporary file and each
// could lose the other's members.
base::Mutex rewriteMu;

}  // namespace

base::Result<std::shared_ptr<const Secrets>> ReadSecrets(const std::string& path) {
  static const SecretsCache cache(decodeSecrets);
  auto read = cache.ReadShared(path);
  if (read && *read && (*read)->unusable) warnUnusableFile("secrets.json", path, *(*read)->unusable);
  return read;
}

base::Status RewriteSecrets(const std::string& path, const StringMap& add) {
  if (add.empty()) return {};
  base::MutexLock lock(rewriteMu);
  auto current = ReadSecrets(path);
  if (!current) return std::unexpected(current.error());
  // Replacing a file that cannot be read, or that is no JSON object,
  // would lose whatever the user keeps there.
  if (*current && (*current)->unusable) return std::unexpected(*(*current)->unusable);
  Secrets next = *current ? **current : Secrets{};
  for (const auto& [name, value] : add) {
    if (value.empty()) continue;
    if (auto it = next.text.find(name); it != next.text.end() && !next.raw.contains(name) && !it->second.empty())
      continue;
    next.text[name] = value;
    next.raw.erase(name);
  }

  std::string doc;
  json::ObjectWriter w(doc);
  for (const auto& [name, text] : next.text) {
    if (auto raw = next.raw.find(name); raw == next.raw.end()) {
      w.String(name, text);
    } else if (auto st = w.Raw(name, raw->second); !st) {
      return st;
    }
  }
  w.Close();
  std::string data = json::Indent(doc) + "\n";

  // The write below reports a directory that could not be made.
  (void)base::MkdirAll(base::Dir(path), 0755);
  return base::ReplaceFile(path, data, 0600);
}

}  // namespace vetra::app
