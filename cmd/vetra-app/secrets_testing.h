// For the tests: secrets.json's text members as the app reads them.
#pragma once

#include <string>

#include "cmd/vetra-app/secrets_file.h"

namespace vetra::app {

// The string members of the file at path (other values as ""); empty when
// there is none or it is unusable.
inline base::Result<StringMap> secretsText(const std::string& path) {
  auto read = ReadSecrets(path);
  if (!read) return std::unexpected(read.error());
  return *read ? (*read)->text : StringMap{};
}

}  // namespace vetra::app
