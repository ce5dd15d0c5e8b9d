/*
 * Exercises identity loading, creation and key decoding with real files in temporary directories
 * and a published Ed25519 key pair. A start goes through loadIdentity, which reads the file or,
 * when there is none, hands over to createIdentity; content read by either passes through
 * decodeKey and then toPrivateKey, so a seed and a full key end as the same 64 bytes. Whole error
 * texts are compared, because their prefixes tell which step failed. Tests of a lost race or of a
 * single step call the inner functions directly.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "internal/backend/signer.h"
#include "internal/base/fs.h"
#include "internal/testsupport/tempdir.h"

namespace vetra::backend {
namespace {

using testsupport::TempDir;

// Takes two digits at a time, so "9d61" gives the bytes 0x9d and 0x61. An odd last digit is
// dropped, and std::stoi throws when a pair does not start with a hex digit.
std::string fromHex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// RFC 8032, section 7.1, test 1.
const std::string kSeed = fromHex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
const std::string kPublic = fromHex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
// libsodium's 64-byte secret key is the 32-byte seed followed by the 32-byte public key. The two
// constants must stay above this one, since initialization runs in order of definition.
const std::string kPrivate = kSeed + kPublic;
const std::string kSeedB64 = "nWGxne/9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A=";
const std::string kPrivateB64 =
    "nWGxne/9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2DXWpgBgrEKt9VL/tPJZAc6DuFy89qmIyWvAhpo9wdRGg==";

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so a stray one of
  // those also fails a comparison with 0600.
  return st.st_mode & 07777;
}

TEST(Identity, EmptyPathFailsBeforeAnyFileAccess) {
  auto key = loadIdentity("");
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().text(), "managed adapter: --identity is required (the daemon supplies it)");
}

TEST(Identity, MissingFileIsCreatedOnceWithItsLayoutAndMode0600) {
  TempDir dir;
  const std::string path = dir.file("identity.json");
  auto key = loadIdentity(path);
  ASSERT_TRUE(key) << key.error().text();
  ASSERT_EQ(key->size(), 64u);

  auto content = base::ReadFile(path);
  ASSERT_TRUE(content);
  // {"private_key": 88 base64 characters, "public_key": 44}, indented.
  const std::string head = "{\n  \"private_key\": \"", mid = "\",\n  \"public_key\": \"", tail = "\"\n}\n";
  // Stops the test on a wrong size, since the fixed offsets below would cut out the wrong text or
  // make substr throw.
  ASSERT_EQ(content->size(), head.size() + 88 + mid.size() + 44 + tail.size()) << *content;
  EXPECT_EQ(content->substr(0, head.size()), head);
  EXPECT_EQ(content->substr(head.size() + 88, mid.size()), mid);
  EXPECT_TRUE(content->ends_with(tail));
  const std::string privateText = content->substr(head.size(), 88);
  const std::string publicText = content->substr(head.size() + 88 + mid.size(), 44);
  // 64 bytes are 21 groups of three and one byte over: 88 characters, the last two of them "=".
  // The public key's 32 bytes leave two over: 44 characters with one "=".
  EXPECT_TRUE(privateText.ends_with("==") && privateText.find('=') == 86) << privateText;
  EXPECT_TRUE(publicText.ends_with("=") && publicText.find('=') == 43) << publicText;
  EXPECT_EQ(decodeKey(privateText).value(), *key);
  // The stored public key must equal the second half of the private key.
  EXPECT_EQ(decodeKey(publicText).value(), key->substr(32));
  EXPECT_EQ(modeOf(path), 0600u);
  // The public half belongs to the seed.
  EXPECT_EQ(toPrivateKey(key->substr(0, 32), path).value(), *key);

  // The next start loads the same key and leaves the file alone.
  EXPECT_EQ(loadIdentity(path).value(), *key);
  EXPECT_EQ(base::ReadFile(path).value(), *content);
  // A second fresh file is a new identity.
  EXPECT_NE(loadIdentity(dir.file("other.json")).value(), *key);
}

TEST(Identity, MissingParentDirectoryIsNotCreated) {
  TempDir dir;
  const std::string path = dir.file("nodir/identity.json");
  // The read fails with ENOENT, which leads on to creation; that fails with ENOENT too, not
  // EEXIST, so the error says "persist" instead of "read".
  auto key = loadIdentity(path);
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().text(),
            "managed adapter: persist identity " + path + ": open " + path + ": no such file or directory");
  struct stat st {};
  EXPECT_NE(::stat(dir.file("nodir").c_str(), &st), 0);
}

TEST(Identity, AFileCreatedMeanwhileIsLoadedNotReplaced) {
  // Another process won the race between our failed read and our create.
  TempDir dir;
  const std::string content = "{\"private_key\": \"" + kPrivateB64 + "\"}";
  const std::string path = dir.write("identity.json", content);
  // Called directly, because loadIdentity would find the file and never reach the exclusive
  // create. The EEXIST branch then has to read the existing key.
  auto key = createIdentity(path);
  ASSERT_TRUE(key) << key.error().text();
  EXPECT_EQ(*key, kPrivate);
  EXPECT_EQ(base::ReadFile(path).value(), content);
}

TEST(Identity, DirectoryIsAReadError) {
  TempDir dir;
  // The path exists, so the error is not ENOENT and must be reported as a failed read without any
  // attempt to create a file.
  auto key = loadIdentity(dir.path());
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().text(),
            "managed adapter: read identity " + dir.path() + ": read " + dir.path() + ": is a directory");
}

TEST(Identity, FileForms) {
  // Drops the single "=" at the end of the 44 characters, which only the second, unpadded attempt
  // of decodeKey accepts.
  const std::string seedUnpadded = kSeedB64.substr(0, 43);
  const std::string key48 = std::string(64, 'A');  // 48 bytes of zero
  struct Case {
    const char* name;
    std::string content;
    std::string key;    // expected key, or
    std::string error;  // expected error with P for the path
  };
  // A record without a usable private_key is decoded as bare text, where "{" is outside the
  // alphabet; so its error lacks the "private_key:" part. Once a private_key is found, there is no
  // such fallback. Text made only of base64 characters does decode and fails later by length: 64
  // characters give 48 bytes, and "null" gives 3.
  const Case cases[] = {
      {"record with 64-byte key", "{\"private_key\":\"" + kPrivateB64 + "\",\"public_key\":\"x\"}", kPrivate, ""},
      {"record with padded seed", "{\"private_key\":\"" + kSeedB64 + "\"}", kPrivate, ""},
      {"record with unpadded seed", "{\"private_key\":\"" + seedUnpadded + "\"}", kPrivate, ""},
      {"member name in other case", "{\"Private_Key\":\"" + kSeedB64 + "\"}", kPrivate, ""},
      {"member text with line breaks", "{\"private_key\":\"" + kPrivateB64.substr(0, 40) + "\\r\\n" +
                                           kPrivateB64.substr(40) + "\"}",
       kPrivate, ""},
      {"bare key with line feed", kPrivateB64 + "\n", kPrivate, ""},
      {"bare key in spaces", "  \t" + kPrivateB64 + " \r\n", kPrivate, ""},
      {"bare key in Unicode spaces", "\u3000" + kSeedB64 + "\u00a0\u2028", kPrivate, ""},
      {"bare key over lines", kPrivateB64.substr(0, 60) + "\n" + kPrivateB64.substr(60), kPrivate, ""},
      {"halves not checked", std::string(88, 'A').replace(86, 2, "=="), std::string(64, '\0'), ""},
      {"empty file", "", "", "managed adapter: identity P: unexpected key length 0"},
      {"only public_key", "{\"public_key\":\"" + kSeedB64 + "\"}", "",
       "managed adapter: identity P: not valid base64 or hex"},
      {"private_key not a string", "{\"private_key\":5}", "", "managed adapter: identity P: not valid base64 or hex"},
      {"private_key not base64", "{\"private_key\":\"!!!\"}", "",
       "managed adapter: identity P: private_key: not valid base64 or hex"},
      {"private_key of 48 bytes", "{\"private_key\":\"" + key48 + "\"}", "",
       "managed adapter: identity P: unexpected key length 48"},
      {"bare text of 48 bytes", key48, "", "managed adapter: identity P: unexpected key length 48"},
      {"64 hex digits are base64", std::string(64, 'a'), "", "managed adapter: identity P: unexpected key length 48"},
      {"JSON null is bare text", "null", "", "managed adapter: identity P: unexpected key length 3"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.write("id", c.content);
    auto key = loadIdentity(path);
    if (c.error.empty()) {
      ASSERT_TRUE(key) << key.error().text();
      EXPECT_EQ(*key, c.key);
    } else {
      ASSERT_FALSE(key);
      std::string want = c.error;
      // Replaces the first capital P only, so an expected text must not hold another one before
      // the placeholder.
      want.replace(want.find('P'), 1, path);
      EXPECT_EQ(key.error().text(), want);
    }
    // A file that exists is never replaced.
    EXPECT_EQ(base::ReadFile(path).value(), c.content);
  }
}

TEST(Identity, DecodeKey) {
  struct Case {
    std::string text;
    bool ok;
    std::string bytes;
  };
  // In "QR==" two characters carry 12 bits for one byte, leaving 4 over: R is 17, clearing its low
  // 4 bits gives 16, which is Q, and "QQ==" is "A". In "QUJ" 2 bits are left over, so J, 9,
  // becomes I, 8. "QQ=" fails both attempts: it has too little padding for the first and some
  // where the second allows none.
  const Case cases[] = {
      {"", true, ""},
      {"QQ==", true, "A"},
      {"QQ", true, "A"},
      {"QR==", true, "A"},  // leftover bits need not be zero
      {"QUI=", true, "AB"},
      {"QUJ", true, "AB"},
      {"QUJD", true, "ABC"},
      {"Q\r\nU\nJD", true, "ABC"},
      {" QUJD\n", true, "ABC"},
      {"QUJD=", false, ""},
      {"Q===", false, ""},
      {"QQ=", false, ""},
      {"Q", false, ""},
      {"QU JD", false, ""},
      {std::string("QU\0JD", 5), false, ""},
      {"QU-_", false, ""},
      {"QUJ\xff", false, ""},  // libsodium alone reads bytes from 0x80 up as "/"
      {"\xc3\xa9QUJD", false, ""},
  };
  for (const auto& c : cases) {
    // PrintToString escapes the NUL and non-ASCII bytes, which keeps the trace of such a case
    // readable.
    SCOPED_TRACE(testing::PrintToString(c.text));
    auto got = decodeKey(c.text);
    if (c.ok) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, c.bytes);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), "not valid base64 or hex");
    }
  }
}

TEST(Identity, ToPrivateKeyLengths) {
  EXPECT_EQ(toPrivateKey(kSeed, "p").value(), kPrivate);
  EXPECT_EQ(toPrivateKey(kPrivate, "p").value(), kPrivate);
  // One byte more than a seed: only the exact lengths 32 and 64 are taken, and nothing is cut or
  // filled up to fit.
  auto bad = toPrivateKey(std::string(33, 'x'), "/a/id");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "managed adapter: identity /a/id: unexpected key length 33");
}

}  // namespace
}  // namespace vetra::backend
