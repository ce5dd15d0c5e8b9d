/*
 * Checks how the app finds its directory, version, backend URL and API key, and how "${NAME}"
 * references expand. Most tests walk a table: a case sets variables through ScopedEnv or writes a
 * file in a temporary directory, then compares one result. A manifest path inside that directory
 * is enough to lead the code to the config.json and secrets.json beside it, so the manifest itself
 * is usually not written. Variables get their former values back when their scope ends, which
 * keeps one case from affecting the next.
 */
#include "cmd/vetra-app/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <random>
#include <thread>

#include "cmd/vetra-app/build_config.h"
#include "cmd/vetra-app/secrets_testing.h"
#include "internal/base/url.h"
#include "internal/testsupport/env.h"
#include "internal/testsupport/tempdir.h"

namespace vetra::app {
namespace {

using std::nullopt;
using testsupport::ScopedEnv;
using testsupport::TempDir;

// Runs the test body in another working directory.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& dir) {
    char buf[4096];
    old_ = ::getcwd(buf, sizeof buf) ? buf : "/";
    EXPECT_EQ(::chdir(dir.c_str()), 0);
  }
  ~ScopedCwd() { (void)!::chdir(old_.c_str()); }

 private:
  std::string old_;
};

// The path is worked on as text: the manifest need not exist, and "a//b/./c/../manifest.json"
// loses the doubled slash, the "." and the "c/.." to become "a/b". $APP counts only for an empty
// manifest path.
TEST(AppDir, FollowsTheManifestElseApp) {
  struct Case {
    std::string manifest;
    std::optional<std::string> app;
    std::string want;
  } cases[] = {
      {"/srv/apps/vetra/manifest.json", nullopt, "/srv/apps/vetra"},
      {"/srv/apps/vetra/missing.json", "/elsewhere", "/srv/apps/vetra"},
      {"manifest.json", "/elsewhere", "."},
      {"/manifest.json", nullopt, "/"},
      {"a//b/./c/../manifest.json", nullopt, "a/b"},
      {"", "/from/app", "/from/app"},
      {"", "", ""},
      {"", nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.manifest + " APP=" + c.app.value_or("(unset)"));
    ScopedEnv app("APP", c.app);
    EXPECT_EQ(appDir(c.manifest), c.want);
  }
}

// The member name matches in either case and the text keeps its spaces, so " v 1 " comes back
// whole. A value that is not text, is empty or sits in a broken document gives "unknown".
TEST(ReadAppVersion, FallsBackToUnknown) {
  TempDir dir;
  struct Case {
    const char* content;  // nullptr: no file
    std::string want;
  } cases[] = {
      {R"({"name":"x","app_version":"1.2.3","more":{"a":[1]}})", "1.2.3"},
      {R"({"APP_VERSION":"2.0"})", "2.0"},
      {R"({"app_version":" v 1 "})", " v 1 "},
      {R"({"app_version":3})", "unknown"},
      {R"({"app_version":null})", "unknown"},
      {R"({"app_version":""})", "unknown"},
      {R"({"name":"x"})", "unknown"},
      {R"(["1.0"])", "unknown"},
      {"null", "unknown"},
      {"{not json", "unknown"},
      {"", "unknown"},
      {nullptr, "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content ? c.content : "(no file)");
    std::string path = dir.file("manifest.json");
    ::unlink(path.c_str());
    // The test is on the pointer, so the "" case writes an empty file and only nullptr leaves
    // none.
    if (c.content) dir.write("manifest.json", c.content);
    EXPECT_EQ(readAppVersion(path), c.want);
  }
  EXPECT_EQ(readAppVersion(""), "unknown");
  EXPECT_EQ(readAppVersion(dir.path()), "unknown");  // a directory
}

TEST(ResolveConfig, DefaultIsAnHttpsUrlWithPathV3) {
  auto u = base::ParseUrl(kDefaultBackendURL);
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->path, "/v3");
  EXPECT_FALSE(u->host.empty());
}

// A non-empty variable wins, then a non-empty text in config.json, then the build default. The
// chosen text is passed on as it stands: "::no url::" is returned, and the final slash of the
// first URL stays.
TEST(ResolveConfig, ConfigFileThenEnvironment) {
  const std::string def = kDefaultBackendURL;
  TempDir dir;
  struct Case {
    const char* name;
    const char* config;  // nullptr: no config.json
    std::optional<std::string> env;
    std::string want;
  } cases[] = {
      {"no file", nullptr, nullopt, def},
      {"file names a URL", R"({"backend_url":"http://127.0.0.1:9/v3/","x":1})", nullopt, "http://127.0.0.1:9/v3/"},
      {"case-insensitive member", R"({"Backend_URL":"http://h/v3"})", nullopt, "http://h/v3"},
      {"environment wins", R"({"backend_url":"http://h/v3"})", "http://env/v3", "http://env/v3"},
      {"empty environment ignored", R"({"backend_url":"http://h/v3"})", "", "http://h/v3"},
      {"environment without file", nullptr, "http://env/v3", "http://env/v3"},
      {"number", R"({"backend_url":5})", nullopt, def},
      {"empty", R"({"backend_url":""})", nullopt, def},
      {"null", R"({"backend_url":null})", nullopt, def},
      {"invalid", R"({"backend_url":"http://h/v3")", nullopt, def},
      {"array", R"(["http://h/v3"])", nullopt, def},
      {"not validated", R"({"backend_url":"::no url::"})", nullopt, "::no url::"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(dir.file("config.json").c_str());
    if (c.config) dir.write("config.json", c.config);
    ScopedEnv env("VETRA_BACKEND_URL", c.env);
    // A lookup that preferred $APP to the manifest's directory would find no config.json here, and
    // the cases that expect the file's URL would fail.
    ScopedEnv app("APP", "/nonexistent");
    EXPECT_EQ(resolveConfig(dir.file("manifest.json")).BackendURL, c.want);
  }
}

TEST(ResolveConfig, WithoutAppDirectoryReadsNoFiles) {
  TempDir dir;
  // Both files lie in the working directory, so a lookup that took an empty app directory for "."
  // would pick them up and fail the test.
  dir.write("config.json", R"({"backend_url":"http://cwd/v3"})");
  dir.write("secrets.json", R"({"VETRA_API_KEY":"cwd-key"})");
  // Declared after dir and so destroyed before it: the process has left the directory by the time
  // TempDir's destructor runs.
  ScopedCwd cwd(dir.path());
  ScopedEnv url("VETRA_BACKEND_URL", nullopt);
  ScopedEnv key("VETRA_API_KEY", nullopt);
  {
    ScopedEnv app("APP", nullopt);
    EXPECT_EQ(resolveConfig("").BackendURL, kDefaultBackendURL);
    EXPECT_TRUE(secretsText(secretsPath(""))->empty());
    EXPECT_EQ(resolveHeaders(""), (StringMap{{"x-api-key", ""}}));
  }
  {
    ScopedEnv app("APP", "");
    EXPECT_EQ(resolveConfig("").BackendURL, kDefaultBackendURL);
    EXPECT_TRUE(secretsText(secretsPath(""))->empty());
  }
  // A manifest path without a separator names the working directory.
  EXPECT_EQ(resolveConfig("manifest.json").BackendURL, "http://cwd/v3");
  EXPECT_EQ(resolveHeaders("manifest.json"), (StringMap{{"x-api-key", "cwd-key"}}));
  // And $APP is used when there is no manifest path.
  ScopedEnv app("APP", ".");
  EXPECT_EQ(resolveConfig("").BackendURL, "http://cwd/v3");
}

// Members that are not text stay in the map with an empty value, and a document that is not a
// valid object gives an empty map. For a repeated name the last one counts even when it is not
// text: {"A":"1","A":3} gives an empty A. Names differ by case here, unlike backend_url.
TEST(ReadSecrets, KeepsTextMembersOnly) {
  TempDir dir;
  struct Case {
    const char* content;  // nullptr: no file
    StringMap want;
  } cases[] = {
      {R"({"VETRA_API_KEY":"k1","VETRA_ACCOUNT_EMAIL":"a@b.c","OTHER":"o"})",
       {{"VETRA_API_KEY", "k1"}, {"VETRA_ACCOUNT_EMAIL", "a@b.c"}, {"OTHER", "o"}}},
      {"{\n  \"VETRA_API_KEY\": \"k\\u00e9\\n\"\n}\n", {{"VETRA_API_KEY", "k\xc3\xa9\n"}}},
      {R"({"VETRA_API_KEY":null,"B":"b"})", {{"VETRA_API_KEY", ""}, {"B", "b"}}},
      {R"({"VETRA_API_KEY":12,"B":true,"C":[1],"D":{"x":"y"}})",
       {{"VETRA_API_KEY", ""}, {"B", ""}, {"C", ""}, {"D", ""}}},
      {R"({"A":"1","A":"2"})", {{"A", "2"}}},
      {R"({"A":"1","A":3})", {{"A", ""}}},
      {R"({"a":"lower","A":"upper"})", {{"a", "lower"}, {"A", "upper"}}},
      {R"({"A":"1",})", {}},
      {"[\"A\"]", {}},
      {"\"A\"", {}},
      {"null", {}},
      {"", {}},
      {nullptr, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content ? c.content : "(no file)");
    ::unlink(dir.file("secrets.json").c_str());
    if (c.content) dir.write("secrets.json", c.content);
    EXPECT_EQ(secretsText(secretsPath(dir.file("manifest.json"))), c.want);
  }
}

// Each pass replaces the first "${" up to the next "}" after it, then looks at the result again.
// "${A}" becomes "x${B}" and then "xy". In "${X${Y}}" the name runs to the first "}", so it is
// "X${Y", and the last brace is left: "odd}". "${DOLLAR}{K}" becomes "${K}", a reference made from
// two pieces, and then "key".
TEST(ExpandSecrets, ReplacesReferencesPassByPass) {
  ScopedEnv e1("VETRA_TEST_ENV", "from-env");
  ScopedEnv e2("VETRA_TEST_EMPTY", "");
  ScopedEnv e3("VETRA_TEST_UNSET", nullopt);
  const StringMap secrets = {
      {"A", "x${B}"},        {"B", "y"},          {"K", "key"},
      {"VETRA_TEST_ENV", "from-file"},            {"VETRA_TEST_EMPTY", "file-wins"},
      {"", "empty-name"},    {"X${Y", "odd"},     {"OPEN", "{B}"},
      {"DOLLAR", "$"},       {"SELF", "a${SELF}"}, {"P", "${Q}"},
      {"Q", "${P}"},         {"LOOP", "${LOOP}"},
  };
  struct Case {
    std::string text, want;
  } cases[] = {
      {"${K}", "key"},
      {"plain text", "plain text"},
      {"", ""},
      {"Bearer ${K}!", "Bearer key!"},
      {"${K}-${B}", "key-y"},
      {"${A}", "xy"},
      {"${VETRA_TEST_ENV}", "from-env"},
      {"${VETRA_TEST_EMPTY}", "file-wins"},
      {"[${VETRA_TEST_UNSET}]", "[]"},
      {"${}", "empty-name"},
      {"${K", "${K"},
      {"${K}${B", "key${B"},
      {"a}b${K}", "a}bkey"},
      {"${X${Y}}", "odd}"},
      {"${X${Y}", "odd"},
      {"$${OPEN}}", "y}"},  // the value's "{" meets the "$" before it
      {"${DOLLAR}{K}", "key"},
      {"$ {K} $", "$ {K} $"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(expandSecrets(c.text, secrets), c.want);
  }
  // References back to themselves end too.
  for (const char* text : {"${LOOP}", "${P}", "${SELF}"}) {
    SCOPED_TRACE(text);
    std::string out = expandSecrets(text, secrets);
    // "${SELF}" gains an "a" on each pass and "${P}" swaps with "${Q}", so their final text
    // depends on where expansion stops. Only the size is checked, against 64 MiB; "${LOOP}" yields
    // itself each time, so its text can be compared below.
    EXPECT_LE(out.size(), size_t{64} << 20);
  }
  EXPECT_EQ(expandSecrets("${LOOP}", secrets), "${LOOP}");
}

// What ends a looping reference must not cut short a text that simply holds many: all 50,000 have
// to be replaced.
TEST(ExpandSecrets, ManyReferencesAllExpand) {
  std::string text, want;
  for (int i = 0; i < 50000; ++i) {
    text += "${K}.";
    want += "key.";
  }
  EXPECT_EQ(expandSecrets(text, {{"K", "key"}}), want);
}

// The passes exactly as described: search the whole text again each time.
std::string naiveExpand(std::string text, const StringMap& secrets) {
  // There is no limit on the passes, so a secret a with the value "${a}" would keep this loop
  // going for ever. Callers must leave such values out.
  for (;;) {
    size_t open = text.find("${");
    if (open == std::string::npos) return text;
    size_t close = text.find('}', open + 2);
    if (close == std::string::npos) return text;
    auto it = secrets.find(text.substr(open + 2, close - open - 2));
    text.replace(open, close + 1 - open, it == secrets.end() ? "" : it->second);
  }
}

TEST(ExpandSecrets, MatchesThePlainPassesOnRandomTexts) {
  std::mt19937 rng(7);
  const char alphabet[] = "${}ab";
  auto randomText = [&](size_t maxLen) {
    std::string s(rng() % (maxLen + 1), ' ');
    for (char& c : s) c = alphabet[rng() % 5];
    return s;
  };
  const char* names[] = {"", "a", "b", "$", "{", "ab", "a$", "{a"};
  for (int round = 0; round < 20000; ++round) {
    StringMap secrets;
    for (const char* n : names) {
      std::string v = randomText(5);
      if (v.find("${") == std::string::npos) secrets[n] = v;  // values that hold no "${"
    }
    std::string text = randomText(12);
    SCOPED_TRACE(text);
    // naiveExpand looks at secrets only, so the two agree only while the environment has no
    // non-empty variable whose name turns up in these random texts.
    ASSERT_EQ(expandSecrets(text, secrets), naiveExpand(text, secrets));
  }
}

// Whole maps are compared, so x-api-key has to be the only header. A key that is missing, null or
// a number gives an empty value, not an error. The key itself is expanded: PART is "p1", so
// "${PART}-2" becomes "p1-2".
TEST(ResolveHeaders, KeyFromEnvironmentElseSecretsFile) {
  TempDir dir;
  struct Case {
    const char* name;
    const char* secrets;  // nullptr: no file
    std::optional<std::string> env;
    std::string want;
  } cases[] = {
      {"file", R"({"VETRA_API_KEY":"file-key"})", nullopt, "file-key"},
      {"environment wins", R"({"VETRA_API_KEY":"file-key"})", "env-key", "env-key"},
      {"empty environment", R"({"VETRA_API_KEY":"file-key"})", "", "file-key"},
      {"null member", R"({"VETRA_API_KEY":null})", nullopt, ""},
      {"number member", R"({"VETRA_API_KEY":12})", nullopt, ""},
      {"number member, environment", R"({"VETRA_API_KEY":12})", "env-key", "env-key"},
      {"invalid file", R"({"VETRA_API_KEY":"file-key")", nullopt, ""},
      {"no file", nullptr, nullopt, ""},
      {"key refers on", R"({"VETRA_API_KEY":"${PART}-2","PART":"p1"})", nullopt, "p1-2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(dir.file("secrets.json").c_str());
    if (c.secrets) dir.write("secrets.json", c.secrets);
    ScopedEnv env("VETRA_API_KEY", c.env);
    EXPECT_EQ(resolveHeaders(dir.file("manifest.json")), (StringMap{{"x-api-key", c.want}}));
  }
}

TEST(ResolveHeaders, ReadsTheFileAfreshEachTime) {
  TempDir dir;
  ScopedEnv env("VETRA_API_KEY", nullopt);
  dir.write("secrets.json", R"({"VETRA_API_KEY":"old"})");
  EXPECT_EQ(resolveHeaders(dir.file("m.json"))->at("x-api-key"), "old");
  // Old and new content have the same length and follow each other at once, so neither the size
  // nor a coarse timestamp would show the change.
  dir.write("secrets.json", R"({"VETRA_API_KEY":"new"})");
  EXPECT_EQ(resolveHeaders(dir.file("m.json"))->at("x-api-key"), "new");
}

// Headers made from a version of the file that the cache keeps are kept
// too; every input they came from is looked at again on each call.
TEST(ResolveHeaders, KeptHeadersFollowTheFileAndTheVariablesTheyRead) {
  TempDir dir, other;
  ScopedEnv key("VETRA_API_KEY", nullopt);
  ScopedEnv part("VETRA_TEST_PART", "p1");
  ScopedEnv rest("VETRA_TEST_REST", nullopt);
  dir.write("secrets.json", R"({"VETRA_API_KEY":"${VETRA_TEST_PART}-${VETRA_TEST_REST}","VETRA_TEST_REST":"a"})");
  // As long as the first file and different only in the last value, so headers kept for one path
  // would show if used for the other.
  other.write("secrets.json", R"({"VETRA_API_KEY":"${VETRA_TEST_PART}-${VETRA_TEST_REST}","VETRA_TEST_REST":"b"})");
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // settled versions, which the cache keeps
  const std::string manifest = dir.file("m.json");
  auto apiKey = [](const std::string& m) { return resolveHeaders(m)->at("x-api-key"); };

  EXPECT_EQ(apiKey(manifest), "p1-a");
  EXPECT_EQ(apiKey(manifest), "p1-a");
  {
    ScopedEnv changed("VETRA_TEST_PART", "p2");
    EXPECT_EQ(apiKey(manifest), "p2-a");
  }
  EXPECT_EQ(apiKey(manifest), "p1-a");
  {
    // This name was unset when the headers were made and its value came from the file. Setting it
    // must still count, so reads that found nothing have to be remembered too.
    ScopedEnv nowSet("VETRA_TEST_REST", "env");
    EXPECT_EQ(apiKey(manifest), "p1-env");
  }
  {
    ScopedEnv direct("VETRA_API_KEY", "env-key");
    EXPECT_EQ(apiKey(manifest), "env-key");
  }
  EXPECT_EQ(apiKey(other.file("m.json")), "p1-b");
  EXPECT_EQ(apiKey(manifest), "p1-a");
  dir.write("secrets.json", R"({"VETRA_API_KEY":"${VETRA_TEST_PART}-${VETRA_TEST_REST}","VETRA_TEST_REST":"c"})");
  EXPECT_EQ(apiKey(manifest), "p1-c");
}

}  // namespace
}  // namespace vetra::app
