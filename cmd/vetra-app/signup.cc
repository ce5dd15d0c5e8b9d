// vetra.account, and what vetra.signup shares with it.

#include "cmd/vetra-app/signup.h"

#include "cmd/vetra-app/config.h"
#include "cmd/vetra-app/secrets_file.h"
#include "internal/base/json.h"
#include "internal/base/space.h"

namespace vetra::app {

using base::Result;

namespace {

// A view into m, which must outlive it.
std::string_view lookup(const std::map<std::string, std::string>& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? std::string_view() : std::string_view(it->second);
}

}  // namespace

std::string signupAppDir(const std::string& manifestPath) { return appDir(manifestPath); }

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
    std::shared_ptr<const Secrets> secrets;
    if (!path.empty()) secrets = ReadSecrets(path).value_or(nullptr);
    static const StringMap kNone;
    const StringMap& members = secrets ? secrets->text : kNone;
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
