#include "cmd/vetra-app/config.h"

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "cmd/vetra-app/build_config.h"
#include "cmd/vetra-app/oplog.h"
#include "cmd/vetra-app/secrets_file.h"
#include "internal/base/fs.h"
#include "internal/base/json.h"
#include "internal/base/mutex.h"

namespace vetra::app {
namespace {

// Expansion ends for every input: these bounds stop a value that leads back
// to its own reference. Ordinary templates stay far below them.
constexpr size_t kMaxReplacements = 1 << 16;
constexpr size_t kMaxInsertedBytes = 16 << 20;

// The environment's value of name when set and non-empty. A name holding
// "=" cannot be a variable, though getenv would match a prefix of it.
const char* envValue(const std::string& name) {
  if (name.empty() || name.find('=') != std::string::npos || name.find('\0') != std::string::npos) return nullptr;
  const char* v = std::getenv(name.c_str());
  return v && *v ? v : nullptr;
}

// The file's text, or nullopt when it cannot be read. A file that is there
// but cannot be read is worth a warning (label names it); a missing one is
// the usual case and is not.
std::optional<std::string> readOptional(std::string_view label, const std::string& path) {
  auto text = base::ReadFile(path);
  if (text) return std::move(*text);
  if (base::ErrnoOf(text.error()) != ENOENT) warnUnusableFile(label, path, text.error());
  return std::nullopt;
}

// Reads one text member of a JSON file of the app directory; "" when the
// directory is empty, the file unreadable or malformed, or the member
// missing, null or not a text. An unreadable or malformed file is warned
// about.
std::string readMember(std::string_view label, const std::string& path, std::string_view member) {
  auto text = readOptional(label, path);
  if (!text) return "";
  std::string value;
  const json::Field fields[] = {json::StringField(member, &value)};
  if (auto st = json::DecodeRecord(*text, fields); !st) {
    warnUnusableFile(label, path, base::Wrap(st.error(), "decode " + path));
    return "";
  }
  return value;
}

}  // namespace

std::string appDir(const std::string& manifestPath) {
  if (!manifestPath.empty()) return base::Dir(manifestPath);
  const char* app = std::getenv("APP");
  return app ? app : "";
}

std::string readAppVersion(const std::string& manifestPath) {
  if (manifestPath.empty()) return "unknown";
  std::string version = readMember("the manifest", manifestPath, "app_version");
  return version.empty() ? "unknown" : version;
}

appConfig resolveConfig(const std::string& manifestPath) {
  appConfig cfg{kDefaultBackendURL, "build default"};
  if (std::string dir = appDir(manifestPath); !dir.empty()) {
    std::string url = readMember("config.json", base::Join(dir, "config.json"), "backend_url");
    if (!url.empty()) cfg = {url, "config.json"};
  }
  if (const char* env = envValue("VETRA_BACKEND_URL")) cfg = {env, "environment"};
  return cfg;
}

std::string secretsPath(const std::string& manifestPath) {
  std::string dir = appDir(manifestPath);
  return dir.empty() ? "" : base::Join(dir, "secrets.json");
}

// Each pass replaces the first reference of the whole text and the next
// pass searches from the beginning again. The text before that reference
// holds no "${" and does not change, so instead of searching it again the
// loop keeps it in `done` and only looks at the last byte of `done` (a "$"
// there pairs with a "{" that a value brings). The text still to be looked
// at is kept reversed in `pending`, so a value is put in front of it in
// time proportional to the value alone.
std::string expandSecrets(const std::string& text, const StringMap& secrets, EnvReads* envRead) {
  std::string done;
  std::string pending(text.rbegin(), text.rend());
  size_t replacements = 0, inserted = 0;
  while (!pending.empty()) {
    char c = pending.back();
    pending.pop_back();
    if (c != '{' || done.empty() || done.back() != '$') {
      done.push_back(c);
      continue;
    }
    // A reference begins at done.back(); its name runs to the first "}".
    size_t close = pending.rfind('}');  // pending is reversed: rfind finds the first "}" ahead
    if (close == std::string::npos) {
      done.push_back(c);
      break;  // no "}" after the "${": expansion stops here
    }
    std::string name(pending.rbegin(), pending.rbegin() + static_cast<std::ptrdiff_t>(pending.size() - close - 1));
    pending.resize(close);
    std::string_view value;
    const char* env = envValue(name);
    if (envRead) envRead->emplace_back(name, env ? env : "");
    if (env) {
      value = env;
    } else if (auto it = secrets.find(name); it != secrets.end()) {
      value = it->second;
    }
    done.pop_back();  // the "$"
    pending.append(value.rbegin(), value.rend());
    inserted += value.size();
    if (++replacements >= kMaxReplacements || inserted >= kMaxInsertedBytes) break;
  }
  done.append(pending.rbegin(), pending.rend());
  return done;
}

std::string keySource(const std::string& manifestPath) {
  if (envValue("VETRA_API_KEY")) return "environment";
  // A file that cannot be read now is shown as no key: this is the
  // start-up line, and the calls themselves fail until it can be read.
  std::string path = secretsPath(manifestPath);
  std::shared_ptr<const Secrets> secrets = path.empty() ? nullptr : ReadSecrets(path).value_or(nullptr);
  if (!secrets) return "";
  if (auto it = secrets->text.find("VETRA_API_KEY"); it != secrets->text.end() && !it->second.empty())
    return "secrets.json";
  return "";
}

namespace {

// The headers last worked out, with everything they were made from: which
// secrets.json, which version of its members (the cache hands out the same
// pointer while the file is unchanged) and the value of every variable the
// expansion read. Expansion depends on nothing else, so while all of these
// are the same the kept headers are exactly what expanding afresh would
// give; any difference expands again.
struct ResolvedHeaders {
  std::string manifestPath;
  std::string secretsPath;
  std::shared_ptr<const Secrets> secrets;
  EnvReads envRead;
  StringMap headers;

  bool stillHolds(const std::string& path, const std::shared_ptr<const Secrets>& members) const {
    if (path != secretsPath || members != secrets) return false;
    for (const auto& [name, value] : envRead) {
      const char* now = envValue(name);
      if (value != (now ? now : "")) return false;
    }
    return true;
  }
};

// Kept only when the expansion read few variables, so that checking them
// stays cheap.
constexpr size_t kMaxRememberedVariables = 8;

base::Mutex lastHeadersMu;
std::shared_ptr<const ResolvedHeaders> lastHeaders GUARDED_BY(lastHeadersMu);

}  // namespace

base::Result<StringMap> resolveHeaders(const std::string& manifestPath) {
  static const std::pair<const char*, const char*> kTemplate[] = {{"x-api-key", "${VETRA_API_KEY}"}};
  std::shared_ptr<const ResolvedHeaders> last;
  {
    base::MutexLock lock(lastHeadersMu);
    last = lastHeaders;
  }
  // A manifest path alone gives the file's path; without one, $APP does.
  std::string path = last && !manifestPath.empty() && last->manifestPath == manifestPath ? last->secretsPath
                                                                                          : secretsPath(manifestPath);
  std::shared_ptr<const Secrets> secrets;
  if (!path.empty()) {
    auto read = ReadSecrets(path);
    if (!read) return std::unexpected(read.error());
    secrets = std::move(*read);
  }
  if (last && last->stillHolds(path, secrets)) return last->headers;

  static const StringMap kNoSecrets;
  auto fresh = std::make_shared<ResolvedHeaders>();
  for (const auto& [name, value] : kTemplate)
    fresh->headers[name] = expandSecrets(value, secrets ? secrets->text : kNoSecrets, &fresh->envRead);
  if (fresh->envRead.size() <= kMaxRememberedVariables) {
    fresh->manifestPath = manifestPath;
    fresh->secretsPath = std::move(path);
    fresh->secrets = std::move(secrets);
    base::MutexLock lock(lastHeadersMu);
    lastHeaders = fresh;
  }
  return fresh->headers;
}

}  // namespace vetra::app
