// The app directory, config.json, the manifest's version and secrets.json.
// A missing, unreadable or malformed file falls back to a default. One that
// is there but cannot be read or decoded is also warned about in the log,
// at most once a minute for each file. Only a read of secrets.json that
// fails for a reason that passes (no descriptor or memory to be had, an
// I/O error) fails: a call must then not go as if there were no key.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace vetra::app {

using StringMap = std::map<std::string, std::string>;

struct appConfig {
  std::string BackendURL;  // "backend_url"
  std::string backendFrom;  // where BackendURL came from: "environment", "config.json" or "build default"
};

// The manifest path's directory when it is non-empty, else $APP (possibly
// empty: then the app has no files).
std::string appDir(const std::string& manifestPath);

std::string readAppVersion(const std::string& manifestPath);
appConfig resolveConfig(const std::string& manifestPath);
// The path of secrets.json in the app directory (read and written by
// secrets_file.h); "" when there is none.
std::string secretsPath(const std::string& manifestPath);
// The variables an expansion read, in order, each with its value ("" for
// unset or empty).
using EnvReads = std::vector<std::pair<std::string, std::string>>;
// text with each ${NAME} replaced by the environment's non-empty $NAME,
// else the secret NAME, else nothing, a value's own references in turn;
// envRead, when given, learns which variables were read.
std::string expandSecrets(const std::string& text, const StringMap& secrets, EnvReads* envRead = nullptr);
base::Result<StringMap> resolveHeaders(const std::string& manifestPath);

// Where the next cloud request would take its API key from: "environment"
// ($VETRA_API_KEY), "secrets.json", or "" when neither has one. Not the
// key itself: that is never shown.
std::string keySource(const std::string& manifestPath);

}  // namespace vetra::app
