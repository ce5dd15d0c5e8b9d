// vetra.signup and vetra.account, and the secrets-file operations they use.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>

#include "internal/backend/signer.h"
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

ipc::Handler brokerSignupHandler(brokerSignupConfig bc, backend::Signer signer, std::string manifestPath,
                                 std::chrono::nanoseconds timeout);
ipc::Handler accountHandler(accountConfig ac, std::string manifestPath);

std::string signupAppDir(const std::string& manifestPath);
std::map<std::string, std::string> signupReadSecrets(const std::string& path);
base::Status signupMergeSecrets(const std::string& path, const std::map<std::string, std::string>& add);
std::string signupSnippet(std::string_view raw);

}  // namespace vetra::app
