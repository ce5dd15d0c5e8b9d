// vetra.account and the secrets-file operations shared with vetra.signup.

#include "cmd/vetra-app/signup.h"

#include <cerrno>
#include <cstdlib>

#include "cmd/vetra-app/config.h"
#include "internal/base/fs.h"
#include "internal/base/json.h"
#include "internal/base/mutex.h"
#include "internal/base/space.h"

namespace vetra::app {

using base::Result;

namespace {

using base::FailWrap;

// One member of secrets.json as the merge keeps it: a string's text, or any
// other value raw, so that a rewrite gives it back unchanged.
struct SecretValue {
  bool isString = false;
  std::string text;  // the decoded string when isString
  std::string raw;   // the value as written otherwise
};

// Serialises read-merge-write of secrets.json across the process: two
// signups finishing together would otherwise share the temporary file and
// each could lose the other's members.
base::Mutex secretsMu;

// The file's members for a rewrite. Unlike signupReadSecrets this refuses a
// file it cannot read or that is not a JSON object: replacing it would lose
// whatever the user keeps there.
Result<std::map<std::string, SecretValue>> readSecretsForMerge(const std::string& path) {
  std::map<std::string, SecretValue> out;
  auto content = base::ReadFile(path);
  if (!content) {
    if (base::ErrnoOf(content.error()) == ENOENT) return out;
    return std::unexpected(content.error());
  }
  auto members = json::Members(*content);
  if (!members) return FailWrap(members.error(), "decode " + path);
  for (const auto& m : *members) {
    SecretValue v;
    if (json::KindOf(m.value) == json::Kind::kString) {
      auto text = json::DecodeString(m.value);
      if (!text) return FailWrap(text.error(), "decode " + path);
      v.isString = true;
      v.text = std::move(*text);
    } else {
      v.raw = std::string(m.value);
    }
    out[m.name] = std::move(v);  // the last of repeated names wins
  }
  return out;
}

// A view into m, which must outlive it.
std::string_view lookup(const std::map<std::string, std::string>& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? std::string_view() : std::string_view(it->second);
}

}  // namespace

std::string signupAppDir(const std::string& manifestPath) { return appDir(manifestPath); }

Result<std::map<std::string, std::string>> signupReadSecrets(const std::string& path) { return readSecretsFile(path); }

base::Status signupMergeSecrets(const std::string& path, const std::map<std::string, std::string>& add) {
  if (add.empty()) return {};
  base::MutexLock lock(secretsMu);
  auto current = readSecretsForMerge(path);
  if (!current) return std::unexpected(current.error());
  for (const auto& [key, value] : add) {
    if (value.empty()) continue;
    auto it = current->find(key);
    if (it != current->end() && it->second.isString && !it->second.text.empty()) continue;
    (*current)[key] = SecretValue{true, value, {}};
  }

  std::string doc;
  json::ObjectWriter w(doc);
  for (const auto& [key, v] : *current) {
    if (v.isString) {
      w.String(key, v.text);
    } else if (auto st = w.Raw(key, v.raw); !st) {
      return st;
    }
  }
  w.Close();
  std::string data = json::Indent(doc) + "\n";

  // The write below reports a directory that could not be made.
  (void)base::MkdirAll(base::Dir(path), 0755);
  return base::ReplaceFile(path, data, 0600);
}

std::string signupSnippet(std::string_view raw) {
  raw = base::TrimSpace(raw);
  if (raw.size() > 300) raw = raw.substr(0, 300);
  return std::string(raw);
}

Result<std::string> signupResult(const std::map<std::string, std::string>& m) {
  std::string out;
  json::ObjectWriter w(out);
  for (const auto& [key, raw] : m) {
    if (auto st = w.Raw(key, raw); !st) return std::unexpected(st.error());
  }
  w.Close();
  return out;
}

ipc::Handler accountHandler(accountConfig ac, std::string manifestPath) {
  // A manifest path alone gives the file's path; without one, $APP does,
  // as it stands at each call.
  std::string fixedPath = manifestPath.empty() ? "" : secretsPath(manifestPath);
  return [ac = std::move(ac), manifestPath = std::move(manifestPath), fixedPath = std::move(fixedPath)](
             const base::Context&, const ipc::Envelope&) -> Result<ipc::Reply> {
    std::string pathFromApp;
    if (manifestPath.empty()) pathFromApp = secretsPath(manifestPath);
    const std::string& path = manifestPath.empty() ? pathFromApp : fixedPath;
    // The account never fails: a file that cannot be read now shows as
    // no account, as a missing one does.
    std::shared_ptr<const StringMap> secrets;
    if (!path.empty()) secrets = readSecretsShared(path).value_or(nullptr);
    static const StringMap kNone;
    const StringMap& members = secrets ? *secrets : kNone;
    std::string_view key = lookup(members, ac.secretKey);
    std::string_view email = lookup(members, ac.emailKey);
    std::string out;
    // The names, quotes and punctuation take at most 43 bytes; room for a
    // little escaping saves the string growing while it is written.
    out.reserve(64 + key.size() + email.size());
    json::ObjectWriter w(out);
    w.String("api_key", key).String("email", email).Bool("signed_up", !key.empty());
    w.Close();
    // Written compact already: the envelope copies it without another pass.
    return ipc::Reply::Compact(std::move(out));
  };
}

}  // namespace vetra::app
