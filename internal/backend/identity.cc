// The identity file: loading, first-start creation and key decoding.

#include <cerrno>
#include <optional>
#include <sodium.h>
#include <string>
#include <string_view>

#include "internal/backend/signer.h"
#include "internal/base/base64.h"
#include "internal/base/fs.h"
#include "internal/base/json.h"
#include "internal/base/space.h"

namespace vetra::backend {
namespace {

using base::Error;
using base::Fail;
using base::FailWrap;

// The 6-bit value of a standard base64 character, or -1.
int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Decodes standard base64, skipping CR and LF anywhere. libsodium insists
// that the unused low bits of the last character are zero; key texts from
// other encoders need not be that tidy, so those bits are cleared first.
std::optional<std::string> base64Decode(std::string_view s, base::Base64Pad pad) {
  // Only the alphabet, "=" and line breaks get through to libsodium: it
  // would skip NUL bytes (they match the end of its ignore list), and
  // libsodium 1.0.18 reads every byte from 0x80 up as the digit "/".
  for (char c : s) {
    if (base64Value(c) < 0 && c != '=' && c != '\r' && c != '\n') return std::nullopt;
  }
  std::string text(s);
  size_t data = 0, last = std::string::npos;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n' || c == '=') continue;
    ++data;
    last = i;
  }
  if (last != std::string::npos) {
    int v = base64Value(text[last]);
    int unused = data % 4 == 2 ? 4 : data % 4 == 3 ? 2 : 0;
    if (v >= 0 && unused > 0) {
      static constexpr char kAlphabet[] =
          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
      text[last] = kAlphabet[v & ~((1 << unused) - 1)];
    }
  }
  return base::DecodeBase64(text, pad, "\r\n");
}

// The key of an identity file that was read: the text of its JSON record's
// private_key when the file is such a record with a non-empty one, else the
// whole content.
Result<std::string> parseIdentity(const std::string& path, std::string_view content) {
  std::string privateKey;
  const json::Field fields[] = {json::StringField("private_key", &privateKey)};
  if (json::DecodeRecord(content, fields) && !privateKey.empty()) {
    auto key = decodeKey(privateKey);
    if (!key) return FailWrap(key.error(), "managed adapter: identity " + path + ": private_key");
    return toPrivateKey(*key, path);
  }
  auto key = decodeKey(content);
  if (!key) return FailWrap(key.error(), "managed adapter: identity " + path);
  return toPrivateKey(*key, path);
}

}  // namespace

Result<std::string> loadIdentity(const std::string& path) {
  if (path.empty()) return Fail("managed adapter: --identity is required (the daemon supplies it)");
  auto content = base::ReadFile(path);
  if (!content) {
    if (base::ErrnoOf(content.error()) == ENOENT) return createIdentity(path);
    return FailWrap(content.error(), "managed adapter: read identity " + path);
  }
  return parseIdentity(path, *content);
}

Result<std::string> createIdentity(const std::string& path) {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  if (sodium_init() < 0 || crypto_sign_keypair(pk, sk) != 0)
    return FailWrap(Error("libsodium could not generate a key pair"), "managed adapter: generate identity");
  std::string privateKey(reinterpret_cast<const char*>(sk), sizeof sk);
  std::string publicKey(reinterpret_cast<const char*>(pk), sizeof pk);
  sodium_memzero(sk, sizeof sk);

  std::string doc;
  json::ObjectWriter w(doc);
  w.String("private_key", base::EncodeBase64(privateKey, base::Base64Pad::kYes));
  w.String("public_key", base::EncodeBase64(publicKey, base::Base64Pad::kYes));
  w.Close();
  std::string data = json::Indent(doc) + "\n";

  // Created exclusively and flushed before the key is used: a second
  // process starting at the same moment must not truncate the file this one
  // (or it) is about to rely on. If it won the race, its key is the identity.
  auto written = base::WriteNewFile(path, data, 0600);
  if (!written) {
    if (base::ErrnoOf(written.error()) == EEXIST) {
      auto content = base::ReadFile(path);
      if (!content) return FailWrap(content.error(), "managed adapter: read identity " + path);
      return parseIdentity(path, *content);
    }
    return FailWrap(written.error(), "managed adapter: persist identity " + path);
  }
  return privateKey;
}

Result<std::string> toPrivateKey(std::string_view key, const std::string& path) {
  if (key.size() == crypto_sign_SEEDBYTES) {
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    if (sodium_init() < 0 ||
        crypto_sign_seed_keypair(pk, sk, reinterpret_cast<const unsigned char*>(key.data())) != 0)
      return Fail("managed adapter: identity " + path + ": cannot expand the seed");
    std::string out(reinterpret_cast<const char*>(sk), sizeof sk);
    sodium_memzero(sk, sizeof sk);
    return out;
  }
  if (key.size() == crypto_sign_SECRETKEYBYTES) return std::string(key);
  return Fail("managed adapter: identity " + path + ": unexpected key length " + std::to_string(key.size()));
}

Result<std::string> decodeKey(std::string_view s) {
  s = base::TrimSpace(s);
  if (auto out = base64Decode(s, base::Base64Pad::kYes)) return std::move(*out);
  if (auto out = base64Decode(s, base::Base64Pad::kNo)) return std::move(*out);
  return Fail("not valid base64 or hex");
}

}  // namespace vetra::backend
