/*
 * Checks that a signup was signed by the key it names and then hands out the account for that key.
 * Signup passes the request to VerifySignup, which checks the headers in turn, rebuilds the signed
 * text with CanonicalText and verifies the signature over it with libsodium. Only a caller id that
 * comes back from there reaches the store, so a refused request creates no account.
 */
#include "cmd/vetra-sandbox/broker.h"

#include <sodium.h>

#include <charconv>

#include "internal/base/base64.h"

namespace vetra::sandbox {
namespace {

using base::Fail;

// Decodes unpadded standard base64 into exactly n bytes.
bool DecodeExact(std::string_view text, size_t n, std::string& out) {
  // The exact length matters to the callers: libsodium takes keys and signatures as bare pointers
  // and reads a fixed number of bytes from them.
  auto bytes = base::DecodeBase64(text, base::Base64Pad::kNo);
  if (!bytes || bytes->size() != n) return false;
  out = std::move(*bytes);
  return true;
}

}  // namespace

std::string CanonicalText(std::string_view method, std::string_view path, std::string_view timestamp,
                          std::string_view body) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(body.data()), body.size());
  std::string out;
  out.append(method).append("\n").append(path).append("\n").append(timestamp).append("\n");
  // The digest is binary and may hold zero bytes, so its size is passed along. Its 32 bytes become
  // 43 characters without padding.
  out += base::EncodeBase64(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest), base::Base64Pad::kNo);
  return out;
}

base::Result<std::string> VerifySignup(const SignedHeaders& h, std::string_view method, std::string_view path,
                                       std::string_view body, int64_t now) {
  if (h.caller.empty()) return Fail("missing X-Calyx-Caller header");
  if (h.timestamp.empty()) return Fail("missing X-Calyx-Timestamp header");
  if (h.signature.empty()) return Fail("missing X-Calyx-Signature header");
  std::string key;
  if (!DecodeExact(h.caller, crypto_sign_PUBLICKEYBYTES, key)) return Fail("X-Calyx-Caller is not an Ed25519 public key");
  int64_t ts = 0;
  auto [end, ec] = std::from_chars(h.timestamp.data(), h.timestamp.data() + h.timestamp.size(), ts);
  // The parse must use up the whole header, so "12x" is refused. from_chars would accept a minus
  // sign, hence the separate test; reading the first character is fine because an empty header was
  // turned away above.
  if (ec != std::errc() || end != h.timestamp.data() + h.timestamp.size() || h.timestamp[0] == '-')
    return Fail("X-Calyx-Timestamp is not a number");
  // Both ends are allowed: with now at 1000, times from 700 to 1300 pass.
  if (ts < now - kSignatureWindowSeconds || ts > now + kSignatureWindowSeconds)
    return Fail("X-Calyx-Timestamp is more than 5 minutes away from the broker's clock");
  std::string sig;
  if (!DecodeExact(h.signature, crypto_sign_BYTES, sig)) return Fail("X-Calyx-Signature is not an Ed25519 signature");
  // Uses the timestamp as it was sent and not the parsed number, since the signature covers those
  // exact characters: "0100" and "100" are different texts.
  std::string text = CanonicalText(method, path, h.timestamp, body);
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                                  reinterpret_cast<const unsigned char*>(key.data())) != 0)
    return Fail("signature does not match the request");
  // The id is the key in the base64 form of the header, and Signup mints the account under it.
  return h.caller;
}

Reply Signup(Store& store, const SignedHeaders& h, std::string_view method, std::string_view path,
             std::string_view body, int64_t now) {
  auto caller = VerifySignup(h, method, path, body, now);
  if (!caller) return Fail(401, caller.error().text());
  Minted m = store.Mint(*caller, now);
  std::string out;
  json::ObjectWriter w(out);
  w.String("email", m.email);
  w.String("api_key", m.apiKey);
  w.Bool("created", m.created);
  w.Close();
  // The status follows m.created, so it agrees with the "created" member of the body.
  return Json(m.created ? 201 : 200, std::move(out));
}

}  // namespace vetra::sandbox
