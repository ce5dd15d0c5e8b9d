// The app directory, config.json, the manifest's version and secrets.json.
// Nothing here fails: a missing, unreadable or malformed file falls back to
// a default. One that is there but cannot be read or decoded is also
// warned about in the log, at most once a minute for each file.
#pragma once

#include <map>
#include <string>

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
StringMap loadSecrets(const std::string& manifestPath);
// The text members of a secrets file; other values read as "", and a file
// that is missing, unreadable or no JSON object gives an empty map.
StringMap readSecretsFile(const std::string& path);
std::string expandSecrets(const std::string& text, const StringMap& secrets);
StringMap resolveHeaders(const std::string& manifestPath);

// Where the next cloud request would take its API key from: "environment"
// ($VETRA_API_KEY), "secrets.json", or "" when neither has one. Not the
// key itself: that is never shown.
std::string keySource(const std::string& manifestPath);

}  // namespace vetra::app
