/*
 * Checks the signer from the bottom up: key expansion and raw signatures against published
 * vectors, then the canonical text, then the headers that NewSigner's function returns for an
 * identity file. The header tests cannot fix the clock, so they bound the timestamp or read it
 * back from the answer and rebuild the signed text with it. Tests that need a file use a temporary
 * directory of their own.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "internal/backend/signer.h"
#include "internal/base/ascii.h"
#include "internal/testsupport/tempdir.h"

namespace vetra::backend {
namespace {

using testsupport::TempDir;

// Takes two digits at a time, so "af82" gives two bytes and "" gives none; an odd last digit would
// be dropped.
std::string fromHex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// RFC 8032, section 7.1, tests 1 to 3: seed, public key, message, signature.
struct Vector {
  // All four are hex: 32 bytes of seed, 32 of public key, a message that may be empty, and 64 of
  // signature.
  const char* seed;
  const char* pub;
  const char* msg;
  const char* sig;
};
constexpr Vector kVectors[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe"
     "24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302a"
     "eeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed2"
     "8dc027beceea1ec40a"},
};

TEST(Signer, Rfc8032SeedExpansionAndSignatures) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.seed);
    auto key = toPrivateKey(fromHex(v.seed), "p");
    ASSERT_TRUE(key);
    // The expanded key must be the seed followed by the public key, the layout that NewSigner
    // relies on when it takes the caller id from byte 32 on.
    EXPECT_EQ(base::ToHex(*key), std::string(v.seed) + v.pub);
    EXPECT_EQ(base::ToHex(ed25519Sign(*key, fromHex(v.msg))), v.sig);
  }
}

TEST(Signer, CanonicalText) {
  struct Case {
    const char* method;
    const char* path;
    const char* ts;
    // A std::string rather than a C string, because one body is a single NUL byte, which has to be
    // hashed and not taken for the end.
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {"POST", "/vetra/signup", "1700000000", "{}",
       "POST\n/vetra/signup\n1700000000\nRBNvo1WzZ4oRRq0W9+hknpT7T8If536DEMBg9hyq/4o"},
      {"POST", "/vetra/signup", "1700000000", "",
       "POST\n/vetra/signup\n1700000000\n47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU"},
      // Method and path exactly as passed: no case change, no normalisation.
      {"post", "/a/./b//c/../%2F", "0", std::string("\0", 1),
       "post\n/a/./b//c/../%2F\n0\nbjQLnP+zepicpUTmu3gKLHiQHT+zNzh2hRGjBhevoB0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(canonical(c.method, c.path, c.ts, c.body), c.want);
  }
}

TEST(Signer, HeadersFromTheIdentityFile) {
  TempDir dir;
  // The public_key entry is not a key at all, so the expected caller id can only come from the
  // private one.
  const std::string path = dir.write(
      "identity.json",
      "{\"private_key\": \"nWPbaj/6RsK2hTi5vpzfpVAQwQd1YceYdGnqXjlxr8S=\", \"public_key\": \"ignored\"}\n");
  auto signer = NewSigner(path);
  ASSERT_TRUE(signer) << signer.error().text();

  // The two clock readings enclose the call, so the timestamp must lie between them even when a
  // second passes meanwhile.
  const int64_t before = nowSeconds();
  auto h = (*signer)("POST", "/vetra/signup", "{}");
  const int64_t after = nowSeconds();

  ASSERT_EQ(h.size(), 3u);
  EXPECT_EQ(h["X-Calyx-Caller"], "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo");
  const std::string ts = h["X-Calyx-Timestamp"];
  ASSERT_FALSE(ts.empty());
  // Digits only, checked before std::stoll, which would throw on other text and accept a sign or
  // leading spaces.
  ASSERT_EQ(ts.find_first_not_of("0123456789"), std::string::npos) << ts;
  EXPECT_GE(std::stoll(ts), before);
  EXPECT_LE(std::stoll(ts), after);
  const std::string sig = h["X-Calyx-Signature"];
  // 64 bytes take 86 base64 characters without the two padding signs.
  ASSERT_EQ(sig.size(), 86u);
  EXPECT_EQ(sig.find('='), std::string::npos);
  auto key = loadIdentity(path).value();
  // Signed again over the timestamp from the header, since the expected signature changes every
  // second.
  const std::string expected = ed25519Sign(key, canonical("POST", "/vetra/signup", ts, "{}"));
  EXPECT_EQ(decodeKey(sig).value(), expected);

  // A known answer over a fixed timestamp, computed independently.
  EXPECT_EQ(decodeKey("uiX7jd5OuPi8MVUaJZQl6/r8qjc4isYsvO0audPM4YeFt76wmHVuk209+nCLMQhSVN4Go/u0TekikYePfM03BA==")
                .value(),
            ed25519Sign(key, canonical("POST", "/vetra/signup", "1700000000", "{}")));
}

TEST(Signer, SameSecondSameSignature) {
  TempDir dir;
  auto signer = NewSigner(dir.file("identity.json")).value();
  // Ed25519 signatures are deterministic, so equal text gives equal headers. Two calls may still
  // fall into different seconds, hence up to five attempts before the test gives up.
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto a = signer("POST", "/vetra/signup", "{}");
    auto b = signer("POST", "/vetra/signup", "{}");
    if (a["X-Calyx-Timestamp"] != b["X-Calyx-Timestamp"]) continue;  // crossed a second boundary
    EXPECT_EQ(a, b);
    return;
  }
  FAIL() << "never two calls in one second";
}

TEST(Signer, CallerIdFollowsTheIdentityFile) {
  TempDir dir;
  const std::string path = dir.file("identity.json");
  // The first call finds no file and creates the identity; the second must load the same one. auto
  // copies the header value, so it outlives the temporary map.
  auto first = NewSigner(path).value()("POST", "/", "")["X-Calyx-Caller"];
  auto again = NewSigner(path).value()("POST", "/", "")["X-Calyx-Caller"];
  auto fresh = NewSigner(dir.file("other.json")).value()("POST", "/", "")["X-Calyx-Caller"];
  // 43 characters are the unpadded base64 of a 32-byte public key.
  EXPECT_EQ(first.size(), 43u);
  EXPECT_EQ(first.find('='), std::string::npos);
  EXPECT_EQ(first, again);
  EXPECT_NE(first, fresh);
  // The caller id is the public half of the stored key.
  EXPECT_EQ(decodeKey(first).value(), loadIdentity(path).value().substr(32));
}

TEST(Signer, ErrorIsTheIdentityErrorUnchanged) {
  auto signer = NewSigner("");
  ASSERT_FALSE(signer);
  EXPECT_EQ(signer.error().text(), "managed adapter: --identity is required (the daemon supplies it)");
  TempDir dir;
  const std::string path = dir.write("id", "#not a key#");
  signer = NewSigner(path);
  ASSERT_FALSE(signer);
  // The message names the file and carries nothing added by NewSigner, which passes the loader's
  // error on as it is.
  EXPECT_EQ(signer.error().text(), "managed adapter: identity " + path + ": not valid base64 or hex");
}

}  // namespace
}  // namespace vetra::backend
