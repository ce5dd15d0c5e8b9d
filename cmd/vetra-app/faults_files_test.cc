// Faults of the app's files, through the real vetra-app binary: unreadable
// and malformed secrets.json, config.json, manifest and identity file,
// FIFOs in their place, links planted beside secrets.json, broker answers
// that must not be stored, and kill -9 in the middle of concurrent signups.
#include <sys/inotify.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <filesystem>
#include <set>
#include <fstream>
#include <mutex>
#include <thread>

#include "cmd/vetra-app/build_config.h"
#include "cmd/vetra-app/faults_testing.h"
#include "internal/base/fs.h"
#include "internal/testsupport/file_watch.h"
#include "internal/testsupport/recording_server.h"

namespace vetra::app::faults {
namespace {

using testsupport::Always;
using testsupport::FileWatch;
using testsupport::RecordingServer;
using testsupport::ScriptedResponse;

const ScriptedResponse kMinted{200, {{"Content-Type", "application/json"}}, R"({"api_key":"minted","email":"m@x"})"};

std::string readFile(const std::string& path) { return base::ReadFile(path).value_or("<unreadable>"); }

// Puts content at path: a file, or a directory when content is nullopt.
void place(const std::string& path, const std::optional<std::string>& content) {
  std::filesystem::remove_all(path);
  if (content) {
    std::ofstream(path, std::ios::binary) << *content;
  } else {
    std::filesystem::create_directory(path);
  }
}

void expectKept(const std::string& path, const std::optional<std::string>& content) {
  if (content) {
    EXPECT_EQ(readFile(path), *content);
  } else {
    EXPECT_TRUE(std::filesystem::is_directory(path));
  }
}

// A secrets.json that cannot be read or is no JSON object is seen as empty
// by every reader, and signup refuses to replace it; one whose members are
// not all strings is read and merged member by member. The first request
// that finds the file unusable warns about it; the next ones, within a
// minute, do not.
TEST(FileFaults, BadSecretsFile) {
  RecordingServer backend;
  RecordingServer broker(Always(kMinted));
  App app;
  app.start({{"VETRA_BACKEND_URL", backend.url() + "/v3"}, {"VETRA_BROKER_URL", broker.url() + "/vetra/signup"}},
            {"--manifest", app.dir.file("manifest.json")});
  const std::string secrets = app.dir.file("secrets.json");
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: a directory
    std::string signupError;             // empty: the signup succeeds
  } cases[] = {
      {"a directory", std::nullopt, "signup: cache key: read " + secrets + ": is a directory"},
      {"cut JSON", R"({"VETRA_API_KEY":"k)",
       "signup: cache key: decode " + secrets + ": unexpected end of JSON input"},
      {"binary", std::string("\xff\xfe\x00\x01", 4),
       "signup: cache key: decode " + secrets + ": invalid character '\\u00ff' looking for beginning of value"},
      {"an array", R"(["VETRA_API_KEY","k"])",
       "signup: cache key: decode " + secrets + ": cannot decode array into object"},
      {"two values", R"({"VETRA_API_KEY":"k"} {})",
       "signup: cache key: decode " + secrets + ": invalid character '{' after top-level value"},
      {"a key that is no string", R"({"VETRA_API_KEY":12,"OTHER":{"a":[1, 2]},"LIST":[true]})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend.clear();
    broker.clear();
    place(secrets, c.content);

    ipc::Envelope cloud = app.call("vetra.get_decision", R"({"session_id":"s1"})");
    EXPECT_EQ(cloud.Type, "reply") << cloud.Error;
    auto reqs = backend.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_FALSE(reqs[0].has("X-Api-Key"));

    EXPECT_EQ(app.call("vetra.account").Payload, R"({"api_key":"","email":"","signed_up":false})");

    ipc::Envelope signup = app.call("vetra.signup");
    EXPECT_EQ(broker.requests().size(), 1u);
    if (!c.signupError.empty()) {
      EXPECT_EQ(signup.Error, c.signupError);
      expectKept(secrets, c.content);
    } else {
      EXPECT_EQ(signup.Type, "reply") << signup.Error;
      EXPECT_EQ(readFile(secrets), R"({
  "LIST": [
    true
  ],
  "OTHER": {
    "a": [
      1,
      2
    ]
  },
  "VETRA_ACCOUNT_EMAIL": "m@x",
  "VETRA_API_KEY": "minted"
}
)");
    }
  }
  EXPECT_EQ(app.log(), (std::vector<std::string>{
                           "vetra-app: listening on " + app.socket,
                           "vetra-app: warning: ignoring secrets.json: read " + secrets + ": is a directory",
                       }));
  EXPECT_EQ(app.stop(), 0);
}

// A key that refers to itself grows until the expansion's bounds stop it;
// the call still ends in an answer and the process goes on.
TEST(FileFaults, SelfReferencingKeyInSecretsFile) {
  RecordingServer backend;
  App app;
  app.dir.write("secrets.json", R"({"VETRA_API_KEY":"${VETRA_API_KEY}${VETRA_API_KEY}"})");
  app.start({{"VETRA_BACKEND_URL", backend.url() + "/v3"}}, {"--manifest", app.dir.file("manifest.json")});
  ipc::Envelope a = app.call("vetra.get_decision", R"({"session_id":"s1"})");
  EXPECT_TRUE(a.Type == "reply" || a.Type == "err") << a.Type;
  EXPECT_EQ(app.call("vetra.nope").Error, "method not found: vetra.nope");
  EXPECT_EQ(app.log(), std::vector<std::string>{"vetra-app: listening on " + app.socket});
  EXPECT_EQ(app.stop(), 0);
}

// config.json and the manifest are read once at start: whatever is wrong
// with them, the app starts with the default backend and version
// "unknown", and warns about each file that is there but unusable.
TEST(FileFaults, BadConfigAndManifestFallBackToDefaults) {
  struct Case {
    const char* name;
    std::optional<std::string> config, manifest;  // nullopt: a directory
    std::string configReason, manifestReason;     // the warning's cause, P for the path; "": none
  } cases[] = {
      {"directories", std::nullopt, std::nullopt, "read P: is a directory", "read P: is a directory"},
      {"cut JSON", R"({"backend_url":"http://x)", R"({"app_version":"1)", "decode P: unexpected end of JSON input",
       "decode P: unexpected end of JSON input"},
      {"binary", std::string("\x00\xff\x80", 3), std::string("\xef\xbb\xbf{}", 5),
       "decode P: invalid character '\\x00' looking for beginning of value",
       "decode P: invalid character '\\u00ef' looking for beginning of value"},
      {"arrays", R"(["http://x"])", R"(["1.0"])", "decode P: cannot decode array into record",
       "decode P: cannot decode array into record"},
      {"wrong member types", R"({"backend_url":5})", R"({"app_version":{"v":1}})",
       "decode P: cannot decode number into text field \"backend_url\"",
       "decode P: cannot decode object into text field \"app_version\""},
      {"empty members", R"({"backend_url":""})", R"({"app_version":null})", "", ""},
      {"empty files", "", "", "decode P: unexpected end of JSON input", "decode P: unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    App app;
    const std::string config = app.dir.file("config.json"), manifest = app.dir.file("manifest.json");
    place(config, c.config);
    place(manifest, c.manifest);
    app.start({}, {"--manifest", manifest});
    auto help = nlohmann::json::parse(app.call("vetra.help").Payload);
    EXPECT_EQ(help.at("backend"), kDefaultBackendURL);
    EXPECT_EQ(help.at("version"), "unknown");
    std::vector<std::string> want;
    auto warning = [&](const std::string& label, const std::string& path, std::string reason) {
      if (reason.empty()) return;
      for (size_t at; (at = reason.find(" P")) != std::string::npos;) reason.replace(at + 1, 1, path);
      want.push_back("vetra-app: warning: ignoring " + label + ": " + reason);
    };
    warning("config.json", config, c.configReason);
    warning("the manifest", manifest, c.manifestReason);
    want.push_back("vetra-app: listening on " + app.socket);
    EXPECT_EQ(app.log(), want);
    EXPECT_EQ(app.stop(), 0);
  }
}

// An identity file that exists but cannot be used stops the start with one
// line, status 1 and no socket, and is never replaced.
TEST(FileFaults, BadIdentityFileIsFatalAndKept) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: a directory
    std::string line;                    // P stands for the path
  } cases[] = {
      {"a directory", std::nullopt, "vetra-app: managed adapter: read identity P: read P: is a directory"},
      {"empty", "", "vetra-app: managed adapter: identity P: unexpected key length 0"},
      {"binary", std::string("\xff\x00\x80", 3), "vetra-app: managed adapter: identity P: not valid base64 or hex"},
      {"cut JSON", R"({"private_key":")", "vetra-app: managed adapter: identity P: not valid base64 or hex"},
      {"bad private_key", R"({"private_key":"@@@@"})",
       "vetra-app: managed adapter: identity P: private_key: not valid base64 or hex"},
      {"short key", R"({"private_key":"AAAA"})", "vetra-app: managed adapter: identity P: unexpected key length 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    const std::string path = dir.file("identity.json");
    place(path, c.content);
    testsupport::Process p(appBinary(), {"--socket", dir.file("app.sock"), "--identity", path});
    EXPECT_EQ(p.wait(), 1);
    std::string line = c.line;
    for (size_t at; (at = line.find(" P")) != std::string::npos;) line.replace(at + 1, 1, path);
    EXPECT_EQ(testsupport::LogLines(p.err()), std::vector<std::string>{line});
    expectKept(path, c.content);
    EXPECT_FALSE(std::filesystem::exists(dir.file("app.sock")));
  }
}

// kill -9 during the first start, at once or as soon as a file appears in
// the app directory (which the identity file is written into): the next
// start finds no identity file or a whole one, and serves.
TEST(FileFaults, KillDuringFirstStartLeavesAUsableIdentity) {
  for (int round = 0; round < 16; round++) {
    SCOPED_TRACE(round);
    App app;
    {
      FileWatch created(app.dir.path(), IN_CREATE, IN_CREATE);
      testsupport::Process first(appBinary(), {"--socket", app.socket, "--identity", app.dir.file("identity.json")});
      if (round % 2 == 1) {
        ASSERT_TRUE(created.waitFor(1));
      }
      first.signal(SIGKILL);
      first.wait();
    }
    app.start();
    EXPECT_EQ(app.call("vetra.nope").Error, "method not found: vetra.nope");
    EXPECT_EQ(app.stop(), 0);
  }
}

// Concurrent signups that all reach the broker before any answer, so that
// each one rewrites secrets.json; the process is killed after a different
// number of rewrites in each round. Whatever moment the kill hits,
// secrets.json is the old file or a whole new one that keeps every member.
TEST(FileFaults, KillDuringConcurrentSignupsLeavesAWholeSecretsFile) {
  constexpr int kSignups = 8, kRounds = 10;
  nlohmann::json original = {{"N", 5}, {"LIST", {1, "two"}}};
  for (int i = 0; i < 300; i++) original["MEMBER_" + std::to_string(i)] = std::string(100, 'a' + i % 26);
  const std::string originalText = original.dump(2) + "\n";

  for (int round = 0; round < kRounds; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::mutex mu;
    std::condition_variable cv;
    int arrived = 0;  // guarded by mu
    RecordingServer broker([&](const testsupport::RecordedRequest&) {
      std::unique_lock lock(mu);
      int n = ++arrived;
      cv.notify_all();
      cv.wait(lock, [&] { return arrived >= kSignups; });
      return ScriptedResponse{200,
                              {{"Content-Type", "application/json"}},
                              R"({"api_key":"minted-)" + std::to_string(n) + R"(","email":"e@x"})"};
    });
    App app;
    const std::string secrets = app.dir.write("secrets.json", originalText);
    FileWatch renames(app.dir.path(), IN_MOVED_TO, IN_CREATE, "secrets.json");
    app.start({{"VETRA_BROKER_URL", broker.url() + "/vetra/signup"}}, {"--manifest", app.dir.file("manifest.json")});

    std::vector<base::UniqueFd> conns;
    for (int i = 0; i < kSignups; i++) {
      conns.push_back(dial(app.socket));
      sendAll(conns.back().get(), requestFrame(std::to_string(i), "vetra.signup"));
    }
    ASSERT_EQ(broker.waitForRequests(kSignups).size(), static_cast<size_t>(kSignups));
    const int landed = round % kSignups;
    ASSERT_TRUE(renames.waitFor(landed));
    app.proc->signal(SIGKILL);
    ASSERT_EQ(app.proc->wait(), 128 + SIGKILL);

    std::string text = readFile(secrets);
    if (landed == 0 && text == originalText) continue;
    auto got = nlohmann::json::parse(text, nullptr, false);
    ASSERT_FALSE(got.is_discarded()) << text;
    ASSERT_TRUE(got.is_object());
    EXPECT_EQ(text.back(), '\n');
    for (const auto& [name, value] : original.items()) EXPECT_EQ(got.value(name, nlohmann::json()), value) << name;
    std::string key = got.at("VETRA_API_KEY");
    EXPECT_TRUE(key.starts_with("minted-")) << key;
    EXPECT_EQ(got.at("VETRA_ACCOUNT_EMAIL"), "e@x");
    EXPECT_EQ(got.size(), original.size() + 2);
    struct stat st;
    ASSERT_EQ(::stat(secrets.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

// The names in a directory.
std::set<std::string> names(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// A FIFO where a file of the app should be is read as an unreadable file,
// at once: opening it would otherwise wait for a writer that never comes.
// The identity file stops the start with its read error; the others fall
// back as an unreadable file does, and signup refuses to replace it.
TEST(FileFaults, FifosAreNeverWaitedOn) {
  {
    testsupport::TempDir dir;
    const std::string identity = dir.file("identity.json");
    ASSERT_EQ(::mkfifo(identity.c_str(), 0600), 0);
    testsupport::Process p(appBinary(), {"--socket", dir.file("app.sock"), "--identity", identity});
    EXPECT_EQ(p.wait(), 1);
    EXPECT_EQ(testsupport::LogLines(p.err()),
              std::vector<std::string>{"vetra-app: managed adapter: read identity " + identity + ": read " + identity +
                                       ": is a FIFO, not a regular file"});
    struct stat st;
    ASSERT_EQ(::lstat(identity.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_FALSE(std::filesystem::exists(dir.file("app.sock")));
  }

  RecordingServer backend;
  RecordingServer broker(Always(kMinted));
  App app;
  for (const char* name : {"config.json", "manifest.json", "secrets.json"})
    ASSERT_EQ(::mkfifo(app.dir.file(name).c_str(), 0600), 0) << name;
  app.start({{"VETRA_BACKEND_URL", backend.url() + "/v3"}, {"VETRA_BROKER_URL", broker.url() + "/vetra/signup"}},
            {"--manifest", app.dir.file("manifest.json")});
  auto help = nlohmann::json::parse(app.call("vetra.help").Payload);
  EXPECT_EQ(help.at("backend"), backend.url() + "/v3");
  EXPECT_EQ(help.at("version"), "unknown");
  EXPECT_EQ(app.call("vetra.account").Payload, R"({"api_key":"","email":"","signed_up":false})");
  ipc::Envelope cloud = app.call("vetra.get_decision", R"({"session_id":"s1"})");
  EXPECT_EQ(cloud.Type, "reply") << cloud.Error;
  auto reqs = backend.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_FALSE(reqs[0].has("X-Api-Key"));
  const std::string secrets = app.dir.file("secrets.json");
  EXPECT_EQ(app.call("vetra.signup").Error,
            "signup: cache key: read " + secrets + ": is a FIFO, not a regular file");
  for (const char* name : {"config.json", "manifest.json", "secrets.json"}) {
    struct stat st;
    ASSERT_EQ(::lstat(app.dir.file(name).c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << name;
  }
  // Each is named once in a warning, at start.
  const std::string notRegular = ": is a FIFO, not a regular file";
  EXPECT_EQ(app.log(), (std::vector<std::string>{
                           "vetra-app: warning: ignoring config.json: read " + app.dir.file("config.json") + notRegular,
                           "vetra-app: warning: ignoring the manifest: read " + app.dir.file("manifest.json") + notRegular,
                           "vetra-app: warning: ignoring secrets.json: read " + secrets + notRegular,
                           "vetra-app: listening on " + app.socket,
                       }));
  EXPECT_EQ(app.stop(), 0);
}

// A link planted at secrets.json.tmp, to a file elsewhere or to nowhere:
// signup writes neither through it nor beside it, and leaves it alone.
TEST(FileFaults, LinkAtTheTemporaryNameIsNeverFollowed) {
  RecordingServer broker(Always(kMinted));
  testsupport::TempDir elsewhere;
  const std::string victim = elsewhere.write("victim", "the victim's own");
  ASSERT_EQ(::chmod(victim.c_str(), 0644), 0);
  const std::string nowhere = elsewhere.file("key-file-made-through-a-link");
  App app;
  app.start({{"VETRA_BROKER_URL", broker.url() + "/vetra/signup"}}, {"--manifest", app.dir.file("manifest.json")});
  const std::string secrets = app.dir.file("secrets.json");
  const std::set<std::string> before = names(app.dir.path());
  for (const std::string& target : {victim, nowhere}) {
    SCOPED_TRACE(target);
    std::filesystem::remove(secrets);
    std::filesystem::remove(secrets + ".tmp");
    ASSERT_EQ(::symlink(target.c_str(), (secrets + ".tmp").c_str()), 0);

    ipc::Envelope signup = app.call("vetra.signup");
    EXPECT_EQ(signup.Type, "reply") << signup.Error;
    EXPECT_EQ(readFile(secrets), "{\n  \"VETRA_ACCOUNT_EMAIL\": \"m@x\",\n  \"VETRA_API_KEY\": \"minted\"\n}\n");
    struct stat st;
    ASSERT_EQ(::lstat(secrets.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    EXPECT_EQ(readFile(victim), "the victim's own");
    ASSERT_EQ(::stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_FALSE(std::filesystem::exists(nowhere));
    EXPECT_EQ(std::filesystem::read_symlink(secrets + ".tmp"), target);
    std::set<std::string> want = before;
    want.insert({"secrets.json", "secrets.json.tmp"});
    EXPECT_EQ(names(app.dir.path()), want);  // no temporary file left
  }
  EXPECT_EQ(broker.requests().size(), 2u);
  EXPECT_EQ(app.log(), std::vector<std::string>{"vetra-app: listening on " + app.socket});
  EXPECT_EQ(app.stop(), 0);
}

// A broker answer whose key or address holds a reference, a control
// character or white space is refused and nothing is stored: stored, a
// "${NAME}" would be expanded into the header on every later call. A
// reference that a person writes into secrets.json still works.
TEST(FileFaults, UnusableBrokerAnswerIsNotStored) {
  struct Case {
    std::string answer;
    std::string error;
  } cases[] = {
      {R"({"api_key":"${SOME_TOKEN}","email":"m@x"})", R"(signup: broker returned an unusable api_key: it holds "${")"},
      {R"({"api_key":"k${SOME_TOKEN","email":"m@x"})", R"(signup: broker returned an unusable api_key: it holds "${")"},
      {R"({"api_key":"key with space","email":"m@x"})", "signup: broker returned an unusable api_key: it holds white space"},
      {R"({"api_key":"key\r\nX-Other: 1","email":"m@x"})",
       "signup: broker returned an unusable api_key: it holds white space"},
      {R"({"api_key":"key\tkey"})", "signup: broker returned an unusable api_key: it holds white space"},
      {R"({"api_key":"key\u0000"})", "signup: broker returned an unusable api_key: it holds a control character"},
      {R"({"api_key":"key\u001b[2J"})", "signup: broker returned an unusable api_key: it holds a control character"},
      {R"({"api_key":"key\u007f"})", "signup: broker returned an unusable api_key: it holds a control character"},
      {R"({"api_key":"k","email":"${SOME_TOKEN}@x"})", R"(signup: broker returned an unusable email: it holds "${")"},
      {R"({"api_key":"k","email":"m@x\n"})", "signup: broker returned an unusable email: it holds white space"},
      {R"({"api_key":"k","email":"m@\u0007x"})", "signup: broker returned an unusable email: it holds a control character"},
  };
  RecordingServer backend;
  RecordingServer broker;
  App app;
  app.start({{"VETRA_BACKEND_URL", backend.url() + "/v3"},
             {"VETRA_BROKER_URL", broker.url() + "/vetra/signup"},
             {"SOME_TOKEN", "the-daemon's-secret"},
             {"MY_TOKEN", "a-key-from-the-environment"}},
            {"--manifest", app.dir.file("manifest.json")});
  const std::string secrets = app.dir.file("secrets.json");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    broker.setScript(Always({200, {{"Content-Type", "application/json"}}, c.answer}));
    backend.clear();
    EXPECT_EQ(app.call("vetra.signup").Error, c.error);
    EXPECT_FALSE(std::filesystem::exists(secrets));
    ipc::Envelope cloud = app.call("vetra.get_decision", R"({"session_id":"s1"})");
    EXPECT_EQ(cloud.Type, "reply") << cloud.Error;
    auto reqs = backend.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_FALSE(reqs[0].has("X-Api-Key"));
  }
  EXPECT_EQ(broker.requests().size(), std::size(cases));

  app.dir.write("secrets.json", R"({"VETRA_API_KEY":"${MY_TOKEN}"})");
  backend.clear();
  EXPECT_EQ(app.call("vetra.get_decision", R"({"session_id":"s1"})").Type, "reply");
  auto reqs = backend.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("X-Api-Key"), "a-key-from-the-environment");
  EXPECT_EQ(app.log(), std::vector<std::string>{"vetra-app: listening on " + app.socket});
  EXPECT_EQ(app.stop(), 0);
}

}  // namespace
}  // namespace vetra::app::faults
