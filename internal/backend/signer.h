// The app's Ed25519 identity file and the signer of broker requests.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace vetra::backend {

using base::Result;

// Given the HTTP method, the URL path and the exact body of a request,
// returns the X-Calyx-Caller, X-Calyx-Timestamp and X-Calyx-Signature
// headers. Safe to call from several threads at once.
using Signer = std::function<std::map<std::string, std::string>(
    const std::string& method, const std::string& path, std::string_view body)>;

// Loads the identity file at path, creating it when missing.
Result<Signer> NewSigner(const std::string& path);

// method \n path \n ts \n base64(sha256(body)) without padding.
std::string canonical(std::string_view method, std::string_view path, std::string_view ts,
                      std::string_view body);

// Identity file operations (the key is 64 bytes: seed then public key).
Result<std::string> loadIdentity(const std::string& path);
Result<std::string> createIdentity(const std::string& path);
Result<std::string> toPrivateKey(std::string_view key, const std::string& path);
Result<std::string> decodeKey(std::string_view s);

// The plain Ed25519 signature (64 bytes) of msg under a 64-byte private key.
std::string ed25519Sign(std::string_view privateKey, std::string_view msg);

}  // namespace vetra::backend
