// The request signer: Ed25519 signatures over a canonical text of the
// request, for the broker to check against the caller's public key.

#include <chrono>
#include <memory>
#include <sodium.h>
#include <string>

#include "internal/backend/signer.h"
#include "internal/base/base64.h"

namespace vetra::backend {
namespace {

std::string base64NoPad(std::string_view bytes) { return base::EncodeBase64(bytes, base::Base64Pad::kNo); }

}  // namespace

// The body enters only through its digest, so the signed text stays short however large the body
// is. Nothing is escaped or normalised: the checking side must build the same bytes.
std::string canonical(std::string_view method, std::string_view path, std::string_view ts,
                      std::string_view body) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(body.data()), body.size());
  std::string out;
  // 46 is three newlines plus 43 characters, the unpadded base64 of a 32-byte digest.
  out.reserve(method.size() + path.size() + ts.size() + 46);
  out.append(method).append("\n").append(path).append("\n").append(ts).append("\n");
  out.append(base64NoPad({reinterpret_cast<const char*>(digest), sizeof digest}));
  return out;
}

// privateKey must hold all 64 bytes: only its pointer is passed on, so its length is not checked
// here.
std::string ed25519Sign(std::string_view privateKey, std::string_view msg) {
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(msg.data()), msg.size(),
                       reinterpret_cast<const unsigned char*>(privateKey.data()));
  return std::string(reinterpret_cast<const char*>(sig), sizeof sig);
}

Result<Signer> NewSigner(const std::string& path) {
  auto key = loadIdentity(path);
  if (!key) return std::unexpected(key.error());
  // Identity loading may not have needed libsodium (a stored 64-byte key);
  // signing does.
  if (sodium_init() < 0) return base::Fail("managed adapter: libsodium could not be initialised");
  // Copies of the Signer share this one key, which lives as long as the last of them.
  auto privateKey = std::make_shared<const std::string>(std::move(*key));
  std::string caller = base64NoPad(std::string_view(*privateKey).substr(32));
  return Signer([privateKey, caller](const std::string& method, const std::string& path,
                                     std::string_view body) {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    std::string ts = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now).count());
    // The same ts is signed and sent; reading the clock twice could make the header disagree with
    // the signature.
    std::string sig = ed25519Sign(*privateKey, canonical(method, path, ts, body));
    return std::map<std::string, std::string>{
        {"X-Calyx-Caller", caller},
        {"X-Calyx-Timestamp", ts},
        {"X-Calyx-Signature", base64NoPad(sig)},
    };
  });
}

}  // namespace vetra::backend
