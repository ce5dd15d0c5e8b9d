#include "cmd/vetra-app/config.h"

#include <cstdlib>

#include "cmd/vetra-app/build_config.h"
#include "internal/base/fs.h"
#include "internal/base/json.h"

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

// Reads one text member of a JSON file of the app directory; "" when the
// directory is empty, the file unreadable or malformed, or the member
// missing, null or not a text.
std::string readMember(const std::string& path, std::string_view member) {
  auto text = base::ReadFile(path);
  if (!text) return "";
  std::string value;
  const json::Field fields[] = {json::StringField(member, &value)};
  if (!json::DecodeRecord(*text, fields)) return "";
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
  std::string version = readMember(manifestPath, "app_version");
  return version.empty() ? "unknown" : version;
}

appConfig resolveConfig(const std::string& manifestPath) {
  appConfig cfg{kDefaultBackendURL};
  if (std::string dir = appDir(manifestPath); !dir.empty()) {
    std::string url = readMember(base::Join(dir, "config.json"), "backend_url");
    if (!url.empty()) cfg.BackendURL = url;
  }
  if (const char* env = envValue("VETRA_BACKEND_URL")) cfg.BackendURL = env;
  return cfg;
}

StringMap loadSecrets(const std::string& manifestPath) {
  std::string dir = appDir(manifestPath);
  if (dir.empty()) return {};
  return readSecretsFile(base::Join(dir, "secrets.json"));
}

StringMap readSecretsFile(const std::string& path) {
  StringMap secrets;
  auto text = base::ReadFile(path);
  if (!text) return secrets;
  auto members = json::Members(*text);
  if (!members) return secrets;
  for (const auto& m : *members) {
    std::string value;
    if (json::KindOf(m.value) == json::Kind::kString) {
      auto decoded = json::DecodeString(m.value);
      if (decoded) value = std::move(*decoded);
    }
    secrets[m.name] = std::move(value);  // in document order: the last duplicate wins
  }
  return secrets;
}

// Each pass replaces the first reference of the whole text and the next
// pass searches from the beginning again. The text before that reference
// holds no "${" and does not change, so instead of searching it again the
// loop keeps it in `done` and only looks at the last byte of `done` (a "$"
// there pairs with a "{" that a value brings). The text still to be looked
// at is kept reversed in `pending`, so a value is put in front of it in
// time proportional to the value alone.
std::string expandSecrets(const std::string& text, const StringMap& secrets) {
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
    if (const char* env = envValue(name)) {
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

StringMap resolveHeaders(const std::string& manifestPath) {
  const StringMap tmpl = {{"x-api-key", "${VETRA_API_KEY}"}};
  StringMap secrets = loadSecrets(manifestPath);
  StringMap headers;
  for (const auto& [name, value] : tmpl) headers[name] = expandSecrets(value, secrets);
  return headers;
}

}  // namespace vetra::app
