// vetra.signup and vetra.account, and the secrets-file operations they use.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "internal/backend/signer.h"
#include "internal/backend/transport.h"
#include "internal/base/error.h"
#include "pkg/ipc/server.h"

namespace vetra::app {

struct brokerSignupConfig {
  std::string brokerURL;
  std::string secretKey;  // "VETRA_API_KEY"
  std::string emailKey;   // "VETRA_ACCOUNT_EMAIL"
};

struct accountConfig {
  std::string secretKey;
  std::string emailKey;
};

// The broker URL: $VETRA_BROKER_URL when set and non-empty, else the build's
// default.
std::string brokerURL();

// vetra.signup: asks the broker for an account through http, unless
// secrets.json holds a key; bounded by timeout.
ipc::Handler brokerSignupHandler(brokerSignupConfig bc, backend::Signer signer, std::string manifestPath,
                                 std::chrono::nanoseconds timeout, std::shared_ptr<backend::Transport> http);
ipc::Handler accountHandler(accountConfig ac, std::string manifestPath);

std::string signupAppDir(const std::string& manifestPath);
// raw trimmed of white space, cut to its first 300 bytes.
std::string signupSnippet(std::string_view raw);
// The compact JSON object of m, whose values are raw JSON values.
base::Result<std::string> signupResult(const std::map<std::string, std::string>& m);

}  // namespace vetra::app
