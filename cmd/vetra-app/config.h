// The app directory, config.json, the manifest's version and secrets.json.
// Nothing here fails or logs: a missing or malformed file falls back to a
// default.
#pragma once

#include <map>
#include <string>

namespace vetra::app {

using StringMap = std::map<std::string, std::string>;

struct appConfig {
  std::string BackendURL;  // "backend_url"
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

}  // namespace vetra::app
