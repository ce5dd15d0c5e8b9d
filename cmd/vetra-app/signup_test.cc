/*
 * Checks the secrets file's rewrite and read paths, the account handler built on them, and the
 * small helpers for paths, snippets, results and the broker URL. Tests that need a file work on a
 * real one in a temporary directory, since what matters is the bytes, mode bits and directory
 * entries left behind. Rewrites are checked both by reading the raw bytes back and by reading
 * through the same cached reader the app uses. Many tests run a table of cases, with a trace
 * naming the failing row. Environment variables and the file-size limit belong to the whole
 * process, so tests that change them confine the change to a scope or put it back.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "cmd/vetra-app/build_config.h"
#include "cmd/vetra-app/secrets_testing.h"
#include "cmd/vetra-app/signup.h"
#include "internal/base/fs.h"
#include "internal/testsupport/env.h"
#include "internal/testsupport/tempdir.h"

namespace vetra::app {
namespace {

using testsupport::ScopedEnv;
using testsupport::TempDir;
using StringMap = std::map<std::string, std::string>;

// The mask drops the file type and keeps the permission, set-ID and sticky bits. When stat fails
// the test is marked failed but goes on, and the zeroed struct yields mode 0.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// lstat does not follow links, so even a dangling symbolic link left at the path counts as
// existing.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A manifest path that is not empty wins over $APP, and its directory comes back in cleaned form:
// "apps//vetra/./sub/../manifest.json" gives "apps/vetra", though the test makes no such
// directories. A bare file name gives "." and a file in the root gives "/".
TEST(SignupAppDir, FollowsTheManifestElseApp) {
  struct Case {
    std::string manifest;
    std::optional<std::string> app;
    std::string want;
  };
  const Case cases[] = {
      {"/srv/apps/vetra/manifest.json", "/elsewhere", "/srv/apps/vetra"},
      {"apps//vetra/./sub/../manifest.json", std::nullopt, "apps/vetra"},
      {"manifest.json", "/elsewhere", "."},
      {"/manifest.json", std::nullopt, "/"},
      {"", "/from/env", "/from/env"},
      {"", "", ""},
      {"", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.manifest + " APP=" + c.app.value_or("(unset)"));
    // nullopt leaves APP unset while "" sets it to an empty text; the last two rows expect the
    // same empty result from both.
    ScopedEnv app("APP", c.app);
    EXPECT_EQ(signupAppDir(c.manifest), c.want);
  }
}

// For {"b":"x","b":7} the decoder first stores the text "x", then keeps 7 as a raw member and
// overwrites the text with "", so the later number hides the earlier string. The rows that are not
// objects expect an empty map too, as this helper returns members only and does not tell an
// unusable file from an empty one.
TEST(ReadSecrets, TakesStringsAndSeesEverythingElseAsEmpty) {
  struct Case {
    const char* name;
    std::string content;
    StringMap want;
  };
  const Case cases[] = {
      {"object", R"({"VETRA_API_KEY":"k","b":5,"c":null,"d":{"x":"y"},"e":"\u00e9"})",
       {{"VETRA_API_KEY", "k"}, {"b", ""}, {"c", ""}, {"d", ""}, {"e", "\xc3\xa9"}}},
      {"last duplicate wins", R"({"a":"1","a":"2","b":"x","b":7})", {{"a", "2"}, {"b", ""}}},
      {"null", "null", {}},
      {"array", R"(["a"])", {}},
      {"string", R"("VETRA_API_KEY")", {}},
      {"not JSON", R"({"a":"1",)", {}},
      {"empty", "", {}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row rewrites the same path, so the shared cache has to notice the change; members held
    // over from the row before would fail the comparison.
    EXPECT_EQ(secretsText(dir.write("secrets.json", c.content)), c.want);
  }
  // A missing file arrives as a null pointer and a directory as an unusable version. Both must be
  // successful results, because a result holding an error does not compare equal to an empty map.
  EXPECT_EQ(secretsText(dir.file("missing.json")), StringMap{});
  EXPECT_EQ(secretsText(dir.path()), StringMap{});
}

TEST(RewriteSecrets, WritesSortedIndentedWithMode0600) {
  TempDir dir;
  const std::string path = dir.file("secrets.json");
  ASSERT_TRUE(RewriteSecrets(path, {{"VETRA_API_KEY", "k<1>&"}, {"VETRA_ACCOUNT_EMAIL", "a@b.example"}}));
  EXPECT_EQ(base::ReadFile(path).value(),
            "{\n  \"VETRA_ACCOUNT_EMAIL\": \"a@b.example\",\n  \"VETRA_API_KEY\": \"k\\u003c1\\u003e\\u0026\"\n}\n");
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_FALSE(exists(path + ".tmp"));
}

// The merge fills a name only if it is absent, holds an empty string or holds something other than
// a string. With {"VETRA_API_KEY":12} the member sits in raw, so the check that protects existing
// text does not apply; the new text is stored and the raw entry erased, otherwise 12 would be
// written back.
TEST(RewriteSecrets, KeepsWhatTheFileHolds) {
  struct Case {
    const char* name;
    std::string before;
    StringMap add;
    std::string after;
  };
  const Case cases[] = {
      {"non-empty value is never overwritten", R"({"VETRA_API_KEY":"old","VETRA_ACCOUNT_EMAIL":"old@x"})",
       {{"VETRA_API_KEY", "new"}, {"VETRA_ACCOUNT_EMAIL", "new@x"}},
       "{\n  \"VETRA_ACCOUNT_EMAIL\": \"old@x\",\n  \"VETRA_API_KEY\": \"old\"\n}\n"},
      {"empty value is filled, empty addition skipped", R"({"VETRA_API_KEY":"","VETRA_ACCOUNT_EMAIL":""})",
       {{"VETRA_API_KEY", "new"}, {"VETRA_ACCOUNT_EMAIL", ""}},
       "{\n  \"VETRA_ACCOUNT_EMAIL\": \"\",\n  \"VETRA_API_KEY\": \"new\"\n}\n"},
      {"values that are not strings are kept",
       "{\"z\": [1, 2.50, {\"n\" : null}], \"b\":true,\"n\":null,\"o\":{},\"e\":1e+3,\"s\":\"\\u00e9\\/\"}",
       {{"VETRA_API_KEY", "k"}},
       "{\n  \"VETRA_API_KEY\": \"k\",\n  \"b\": true,\n  \"e\": 1e+3,\n  \"n\": null,\n  \"o\": {},\n"
       "  \"s\": \"\xc3\xa9/\",\n  \"z\": [\n    1,\n    2.50,\n    {\n      \"n\": null\n    }\n  ]\n}\n"},
      {"a key that is not a string receives the value", R"({"VETRA_API_KEY":12})", {{"VETRA_API_KEY", "k"}},
       "{\n  \"VETRA_API_KEY\": \"k\"\n}\n"},
      {"last duplicate wins", R"({"a":"1","a":"2"})", {{"VETRA_API_KEY", "k"}},
       "{\n  \"VETRA_API_KEY\": \"k\",\n  \"a\": \"2\"\n}\n"},
      {"a null file counts as empty", "null", {{"VETRA_API_KEY", "k"}}, "{\n  \"VETRA_API_KEY\": \"k\"\n}\n"},
      {"only empty additions still rewrite", "{ \"a\" : \"1\" }", {{"VETRA_API_KEY", ""}},
       "{\n  \"a\": \"1\"\n}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.write("secrets.json", c.before);
    auto st = RewriteSecrets(path, c.add);
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(base::ReadFile(path).value(), c.after);
    EXPECT_EQ(modeOf(path), 0600u);
  }
}

// An empty map returns before the file is read or its directory made, unlike a map of empty
// values, which still rewrites the file.
TEST(RewriteSecrets, NothingToAddTouchesNothing) {
  TempDir dir;
  const std::string path = dir.file("sub/secrets.json");
  ASSERT_TRUE(RewriteSecrets(path, {}));
  EXPECT_FALSE(exists(dir.file("sub")));
  // Not even a file it could not rewrite.
  const std::string bad = dir.write("bad.json", "[1]");
  ASSERT_TRUE(RewriteSecrets(bad, {}));
}

TEST(RewriteSecrets, CreatesTheDirectory) {
  TempDir dir;
  const std::string path = dir.file("a/b/secrets.json");
  ASSERT_TRUE(RewriteSecrets(path, {{"VETRA_API_KEY", "k"}}));
  EXPECT_EQ(base::ReadFile(path).value(), "{\n  \"VETRA_API_KEY\": \"k\"\n}\n");
  // Masking with 0777 leaves out a set-group-ID bit that a new directory may inherit from its
  // parent. The expected 0755 needs a umask that clears none of those bits, such as 022.
  EXPECT_EQ(modeOf(dir.file("a/b")) & 0777, 0755u);
}

// The refusal must leave the content byte for byte as it was, so each row compares the file with
// its input as well as checking the message.
TEST(RewriteSecrets, RefusesToReplaceAFileItCannotRead) {
  struct Case {
    const char* name;
    std::string content;
    std::string error;  // P stands for the path
  };
  const Case cases[] = {
      {"array", "[\"VETRA_API_KEY\"]", "decode P: cannot decode array into object"},
      {"string", "\"k\"", "decode P: cannot decode string into object"},
      {"not JSON", "{\"a\":\"1\",", "decode P: unexpected end of JSON input"},
      {"empty", "", "decode P: unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.write("secrets.json", c.content);
    auto st = RewriteSecrets(path, {{"VETRA_API_KEY", "k"}});
    ASSERT_FALSE(st);
    std::string want = c.error;
    // Only the first 'P' is replaced, so no capital P may stand before the placeholder in an
    // expected message.
    want.replace(want.find('P'), 1, path);
    EXPECT_EQ(st.error().text(), want);
    EXPECT_EQ(base::ReadFile(path).value(), c.content);
    EXPECT_FALSE(exists(path + ".tmp"));
  }

  // A directory at the path fails while being read, not while being decoded, hence the different
  // prefix in the message.
  TempDir dir;
  const std::string path = dir.file("secrets.json");
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  auto st = RewriteSecrets(path, {{"VETRA_API_KEY", "k"}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "read " + path + ": is a directory");
  EXPECT_FALSE(exists(path + ".tmp"));
}

// What stands at the name the temporary file had in earlier versions (a
// crash's left-over, a directory) neither stops the write nor is touched.
TEST(RewriteSecrets, WhatStandsAtTheOldTemporaryNameIsLeftAlone) {
  for (bool leftOverFile : {true, false}) {
    SCOPED_TRACE(leftOverFile ? "a left-over file" : "a directory");
    TempDir dir;
    const std::string path = dir.write("secrets.json", R"({"a":"1"})");
    if (leftOverFile) {
      dir.write("secrets.json.tmp", "{\"a\": \"half-writ");
      // A mode other than the 0600 used for secrets makes it visible if the rewrite had reused or
      // replaced this file.
      ASSERT_EQ(::chmod((path + ".tmp").c_str(), 0644), 0);
    } else {
      ASSERT_EQ(::mkdir((path + ".tmp").c_str(), 0700), 0);
    }
    // Readers still see the old file whole.
    EXPECT_EQ(secretsText(path), (StringMap{{"a", "1"}}));
    ASSERT_TRUE(RewriteSecrets(path, {{"VETRA_API_KEY", "k"}}));
    EXPECT_EQ(base::ReadFile(path).value(), "{\n  \"VETRA_API_KEY\": \"k\",\n  \"a\": \"1\"\n}\n");
    EXPECT_EQ(modeOf(path), 0600u);
    if (leftOverFile) {
      EXPECT_EQ(base::ReadFile(path + ".tmp").value(), "{\"a\": \"half-writ");
      EXPECT_EQ(modeOf(path + ".tmp"), 0644u);
    } else {
      EXPECT_TRUE(std::filesystem::is_directory(path + ".tmp"));
    }
    // Two entries are the secrets file and the one placed beside it; a third would be a temporary
    // file left under another name.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);
  }
}

TEST(RewriteSecrets, ATornWriteLeavesTheOldFile) {
  TempDir dir;
  const std::string old = "{\"VETRA_ACCOUNT_EMAIL\": \"keep@x\"}";
  const std::string path = dir.write("secrets.json", old);

  // The file-size limit cuts the temporary file's write short, as a full
  // disk or a crash would.
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Going over the limit raises SIGXFSZ, which ends the process by default. Ignored, it lets the
  // write fail with an error that the code can report.
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // Only the soft limit is lowered, because an unprivileged process could not raise a lowered hard
  // limit again. The key alone has 35 bytes, so the document cannot fit in 16.
  small.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto st = RewriteSecrets(path, {{"VETRA_API_KEY", "a-key-long-enough-to-pass-the-limit"}});
  // The limit is lifted before the result is checked, as it would also cut short other files this
  // process writes, and a failed assertion would return with it still in force.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
  std::signal(SIGXFSZ, oldHandler);

  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "write " + path + ": file too large");
  EXPECT_EQ(base::ReadFile(path).value(), old);
  EXPECT_FALSE(exists(path + ".tmp"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);  // no temporary file

  // The same write goes through once the disk has room again.
  ASSERT_TRUE(RewriteSecrets(path, {{"VETRA_API_KEY", "k"}}));
  EXPECT_EQ(base::ReadFile(path).value(),
            "{\n  \"VETRA_ACCOUNT_EMAIL\": \"keep@x\",\n  \"VETRA_API_KEY\": \"k\"\n}\n");
}

// Each of the 24 threads adds a name of its own, K100 to K123. If two merges started from the same
// version of the file, the later replacement would drop the other's member and the final
// comparison would miss it.
TEST(RewriteSecrets, ConcurrentMergesLoseNothing) {
  TempDir dir;
  const std::string path = dir.write("secrets.json", R"({"keep":"me"})");
  constexpr int kThreads = 24;
  std::vector<std::thread> threads;
  // Elements of a vector of int are separate objects that threads may write at the same time; a
  // vector of bool may pack neighbours into one word, and the writes would race.
  std::vector<int> ok(kThreads, 0);
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // The index is captured by value, since the loop variable changes while the thread runs.
      ok[i] = RewriteSecrets(path, {{"K" + std::to_string(100 + i), "v" + std::to_string(i)}}).has_value();
    });
  }
  for (auto& t : threads) t.join();
  StringMap want = {{"keep", "me"}};
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_TRUE(ok[i]) << i;
    want["K" + std::to_string(100 + i)] = "v" + std::to_string(i);
  }
  EXPECT_EQ(secretsText(path), want);
  EXPECT_FALSE(exists(path + ".tmp"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);  // no temporary file
}

// Trimming comes before the cut: two spaces and 400 letters give 300 letters, where cutting first
// would leave 298. Unicode spaces such as U+00A0 are trimmed too. In the last row 299 letters and
// a two-byte character make 301 bytes, so the cut keeps just the first byte of that character.
TEST(SignupSnippet, TrimsAndCuts) {
  const std::string long400(400, 'x');
  struct Case {
    std::string raw;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"  {\"error\":\"no\"}\n", "{\"error\":\"no\"}"},
      {"\u00a0oops\u3000", "oops"},
      {long400, long400.substr(0, 300)},
      {"  " + long400 + "  ", long400.substr(0, 300)},
      // The cut counts bytes, even inside a character.
      {std::string(299, 'a') + "\xc3\xa9", std::string(299, 'a') + "\xc3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.raw.substr(0, 40)));
    EXPECT_EQ(signupSnippet(c.raw), c.want);
  }
}

// The values are raw JSON, so "\"x\"" is a string and "true" a boolean. White space inside them is
// removed and < escaped, while an incomplete value such as "{" makes the whole call fail.
TEST(SignupResult, CompactWithSortedKeys) {
  EXPECT_EQ(signupResult({{"ok", "true"}, {"b", " [ 1, \"<\" ] "}, {"a", "\"x\""}}).value(),
            R"({"a":"x","b":[1,"\u003c"],"ok":true})");
  auto bad = signupResult({{"a", "{"}});
  EXPECT_FALSE(bad);
}

// signed_up follows from the key alone: an e-mail without a key gives false, a key without an
// e-mail gives true. The number 5 reads as empty text and so counts as no key.
TEST(Account, ReportsTheCachedAccount) {
  struct Case {
    const char* name;
    std::optional<std::string> secrets;  // nullopt: no file
    std::string want;
  };
  const Case cases[] = {
      {"signed up", R"({"VETRA_API_KEY":"key-1","VETRA_ACCOUNT_EMAIL":"me@x.example","other":"y"})",
       R"({"api_key":"key-1","email":"me@x.example","signed_up":true})"},
      {"key without e-mail", R"({"VETRA_API_KEY":"key-1"})", R"({"api_key":"key-1","email":"","signed_up":true})"},
      {"empty key", R"({"VETRA_API_KEY":"","VETRA_ACCOUNT_EMAIL":"me@x"})",
       R"({"api_key":"","email":"me@x","signed_up":false})"},
      {"key not a string", R"({"VETRA_API_KEY":5})", R"({"api_key":"","email":"","signed_up":false})"},
      {"texts written by the rules", R"({"VETRA_API_KEY":"k\"1\u2028","VETRA_ACCOUNT_EMAIL":"<a&b>"})",
       R"({"api_key":"k\"1\u2028","email":"\u003ca\u0026b\u003e","signed_up":true})"},
      {"not JSON", "{", R"({"api_key":"","email":"","signed_up":false})"},
      {"no file", std::nullopt, R"({"api_key":"","email":"","signed_up":false})"},
  };
  // A key in the environment does not make the account signed up.
  ScopedEnv key("VETRA_API_KEY", "from-env");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.secrets) dir.write("secrets.json", *c.secrets);
    // The manifest itself is never created; its path serves only to locate secrets.json in the
    // same directory.
    auto h = accountHandler({"VETRA_API_KEY", "VETRA_ACCOUNT_EMAIL"}, dir.file("manifest.json"));
    auto got = h(base::Context::Background(), ipc::Envelope{});
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->Payload, c.want);
  }
}

// With neither a manifest nor $APP, the handler still answers with the complete object and empty
// texts instead of an error.
TEST(Account, WithoutAnAppDirectoryReadsNothing) {
  ScopedEnv app("APP", std::nullopt);
  auto h = accountHandler({"VETRA_API_KEY", "VETRA_ACCOUNT_EMAIL"}, "");
  EXPECT_EQ(h(base::Context::Background(), ipc::Envelope{}).value().Payload,
            R"({"api_key":"","email":"","signed_up":false})");
}

// With an empty manifest path the handler works out the file's path from $APP inside each call, so
// the variable must still be set when the handler runs, not just when it is built.
TEST(Account, UsesAppWhenThereIsNoManifest) {
  TempDir dir;
  dir.write("secrets.json", R"({"VETRA_API_KEY":"k","VETRA_ACCOUNT_EMAIL":"e"})");
  ScopedEnv app("APP", dir.path());
  auto h = accountHandler({"VETRA_API_KEY", "VETRA_ACCOUNT_EMAIL"}, "");
  EXPECT_EQ(h(base::Context::Background(), ipc::Envelope{}).value().Payload,
            R"({"api_key":"k","email":"e","signed_up":true})");
}

// Unset and empty both fall back to the default. The inner blocks end each setting before the next
// one begins.
TEST(BrokerURL, EnvironmentOverridesTheBuildDefault) {
  {
    ScopedEnv env("VETRA_BROKER_URL", std::nullopt);
    EXPECT_EQ(brokerURL(), kDefaultBrokerURL);
  }
  {
    ScopedEnv env("VETRA_BROKER_URL", "");
    EXPECT_EQ(brokerURL(), kDefaultBrokerURL);
  }
  ScopedEnv env("VETRA_BROKER_URL", "http://127.0.0.1:9/vetra/signup");
  EXPECT_EQ(brokerURL(), "http://127.0.0.1:9/vetra/signup");
}

}  // namespace
}  // namespace vetra::app
