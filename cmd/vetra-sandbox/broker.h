// The platform broker's signup endpoint, as the sandbox plays it.
//
// A signup is a POST whose three headers prove who calls: X-Calyx-Caller is
// the caller's Ed25519 public key (standard base64, no padding),
// X-Calyx-Timestamp the time of signing in seconds since the epoch, and
// X-Calyx-Signature the Ed25519 signature (standard base64, no padding) of
// the canonical text
//
//   METHOD "\n" PATH "\n" TIMESTAMP "\n" base64-no-padding(SHA-256(body))
//
// The broker mints one account per caller: a repeated signup returns the
// same e-mail address and API key.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "cmd/vetra-sandbox/reply.h"
#include "cmd/vetra-sandbox/store.h"
#include "internal/base/error.h"

namespace vetra::sandbox {

// How far the signing time may lie from the broker's clock, either way.
inline constexpr int64_t kSignatureWindowSeconds = 300;

// The canonical text that a signup's signature covers.
std::string CanonicalText(std::string_view method, std::string_view path, std::string_view timestamp,
                          std::string_view body);

// The three signature headers of a request, "" when absent.
struct SignedHeaders {
  std::string caller;
  std::string timestamp;
  std::string signature;
};

// Checks the headers of a request against its method, path and body at
// time now. Returns the caller id. Error texts: "missing X-Calyx-Caller
// header" (and likewise for the other two), "X-Calyx-Caller is not an
// Ed25519 public key", "X-Calyx-Timestamp is not a number", "X-Calyx-Timestamp
// is more than 5 minutes away from the broker's clock", "X-Calyx-Signature
// is not an Ed25519 signature", "signature does not match the request".
base::Result<std::string> VerifySignup(const SignedHeaders& h, std::string_view method, std::string_view path,
                                       std::string_view body, int64_t now);

// Serves one signup: 401 {"detail": ...} for a bad signature, otherwise
// 201 for a new account and 200 for an existing one, with
// {"email", "api_key", "created"}.
Reply Signup(Store& store, const SignedHeaders& h, std::string_view method, std::string_view path,
             std::string_view body, int64_t now);

}  // namespace vetra::sandbox
