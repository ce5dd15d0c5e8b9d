// The operator's lines: the limiter and the texts here, and the start-up
// line, the warnings and the call log through the real binary.
#include "cmd/vetra-app/oplog.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "cmd/vetra-app/build_config.h"
#include "cmd/vetra-app/faults_testing.h"
#include "internal/base/version.h"
#include "internal/testsupport/recording_server.h"

namespace vetra::app {
namespace {

using namespace std::chrono_literals;
using faults::App;
using testsupport::Always;
using testsupport::RecordingServer;

TEST(WarnLimiter, LetsOneWarningAMinuteThroughForEachKey) {
  WarnLimiter::Clock::time_point now{};
  WarnLimiter limiter([&] { return now; });
  struct Step {
    std::chrono::seconds at;
    const char* key;
    bool allowed;
  } steps[] = {
      {0s, "a", true},    {0s, "a", false},  {0s, "b", true},   {59s, "a", false},
      {60s, "a", true},   {61s, "b", true},  {119s, "a", false}, {120s, "b", false},
      {121s, "b", true},  {500s, "a", true},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(std::to_string(s.at.count()) + "s " + s.key);
    now = WarnLimiter::Clock::time_point(s.at);
    EXPECT_EQ(limiter.allow(s.key), s.allowed);
  }
}

TEST(CallLine, ShowsTheCallAndQuotesWhatCouldBreakTheLine) {
  CloudCall answered{true, "GET", "/v3/session/s%201/decision/", 404};
  CloudCall noAnswer{true, "POST", "/v3/aml/", 0};
  CloudCall notSent{};
  struct Case {
    CallRecord r;
    std::string want;
  } cases[] = {
      {{1, "vetra.help", "r1", nullptr, true, 1234, 1500us},
       "vetra-app: call conn=1 method=vetra.help req_id=r1 answer=reply size=1234 duration=1.500ms"},
      {{2, "vetra.get_decision", "7", &answered, false, 60, 2345678ns},
       "vetra-app: call conn=2 method=vetra.get_decision req_id=7 http_method=GET "
       "path=/v3/session/s%201/decision/ status=404 answer=err size=60 duration=2.346ms"},
      {{18446744073709551615u, "vetra.aml", "8", &noAnswer, false, 5, 60s},
       "vetra-app: call conn=18446744073709551615 method=vetra.aml req_id=8 http_method=POST path=/v3/aml/ "
       "status=none answer=err size=5 duration=60000.000ms"},
      {{3, "vetra.get_decision", "", &notSent, false, 45, 0ns},
       "vetra-app: call conn=3 method=vetra.get_decision req_id=\"\" answer=err size=45 duration=0.000ms"},
      {{4, "vetra.x\nforged line", "a b\"c", nullptr, true, 0, 0ns},
       "vetra-app: call conn=4 method=\"vetra.x\\nforged line\" req_id=\"a b\\\"c\" answer=reply size=0 "
       "duration=0.000ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(callLine(c.r), c.want);
  }
}

TEST(BackendURLWarning, OnlyForURLsNoCallCanReach) {
  struct Case {
    std::string url;
    std::optional<std::string> want;
  } cases[] = {
      {"https://api.vetra.example/v3", std::nullopt},
      {"http://127.0.0.1:8080/v3/", std::nullopt},
      {"HTTPS://user:pw@h/v3", std::nullopt},
      {"ftp://h/v3", "vetra-app: warning: backend URL \"ftp://h/v3\": scheme is not http or https; cloud calls will fail"},
      {"api.vetra.example/v3",
       "vetra-app: warning: backend URL \"api.vetra.example/v3\": scheme is not http or https; cloud calls will fail"},
      {"http:///v3", "vetra-app: warning: backend URL \"http:///v3\": no host; cloud calls will fail"},
      {"http://u:secret@h:x/v3",
       "vetra-app: warning: backend URL \"http://u:xxxxx@h:x/v3\": does not parse; cloud calls will fail"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(backendURLWarning(c.url), c.want);
  }
}

TEST(RedactURL, HidesOnlyThePassword) {
  struct Case {
    std::string url, want;
  } cases[] = {
      {"https://h/v3", "https://h/v3"},
      {"https://user@h/v3", "https://user@h/v3"},
      {"https://user:pw@h:8/v3", "https://user:xxxxx@h:8/v3"},
      {"https://user:p@w@h/v3?a=b@c", "https://user:xxxxx@h/v3?a=b@c"},
      {"https://h/v3/a:b@c", "https://h/v3/a:b@c"},
      {"no url at all", "no url at all"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(redactURL(c.url), c.want);
  }
}

// What the operator sees at start for each source of the backend URL, the
// broker URL and the API key; never the key.
TEST(StartLine, ShowsTheConfigurationInEffect) {
  const std::string kFileKey = "sk-file-7c1d", kEnvKey = "sk-env-93ab";
  const std::string kStart = "vetra-app: version " + base::Version();
  struct Case {
    const char* name;
    bool manifest;  // pass --manifest (its directory is the app dir D)
    faults::Env env;
    std::vector<std::string> before;  // lines before the listening line
    std::string want;                 // D stands for the app dir
  } cases[] = {
      {"build defaults, no key", false, {}, {},
       kStart + ", no app dir, backend " + kDefaultBackendURL + " from build default, broker " + kDefaultBrokerURL +
           " from build default, no API key yet"},
      {"config.json and secrets.json", true, {}, {},
       kStart + ", app dir D, backend http://127.0.0.1:9/v3 from config.json, broker " + kDefaultBrokerURL +
           " from build default, API key from secrets.json"},
      {"environment",
       true,
       {{"VETRA_BACKEND_URL", "http://op:pw@127.0.0.1:8/v3"},
        {"VETRA_BROKER_URL", "http://127.0.0.1:7/vetra/signup"},
        {"VETRA_API_KEY", kEnvKey}},
       {},
       kStart + ", app dir D, backend http://op:xxxxx@127.0.0.1:8/v3 from environment, broker "
                "http://127.0.0.1:7/vetra/signup from environment, API key from environment"},
      {"a backend URL that is not http",
       false,
       {{"VETRA_BACKEND_URL", "ftp://127.0.0.1/v3"}},
       {"vetra-app: warning: backend URL \"ftp://127.0.0.1/v3\": scheme is not http or https; cloud calls will fail"},
       kStart + ", no app dir, backend ftp://127.0.0.1/v3 from environment, broker " + kDefaultBrokerURL +
           " from build default, no API key yet"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    App app;
    app.dir.write("config.json", R"({"backend_url":"http://127.0.0.1:9/v3"})");
    app.dir.write("secrets.json", R"({"VETRA_API_KEY":")" + kFileKey + R"("})");
    std::vector<std::string> extra;
    if (c.manifest) extra = {"--manifest", app.dir.file("manifest.json")};
    app.start(c.env, extra);
    std::string want = c.want;
    if (size_t at = want.find("app dir D"); at != std::string::npos) want.replace(at + 8, 1, app.dir.path());
    std::vector<std::string> lines = c.before;
    lines.push_back("vetra-app: listening on " + app.socket);
    lines.push_back(want);
    // The start line follows the listening line, which comes after the
    // socket appears.
    ASSERT_TRUE(testsupport::WaitFor([&] { return app.fullLog().size() >= lines.size(); })) << app.proc->err();
    EXPECT_EQ(app.fullLog(), lines);
    EXPECT_EQ(app.stop(), 0);
    for (const auto& secret : {kFileKey, kEnvKey, std::string(":pw@")}) {
      EXPECT_EQ(app.proc->err().find(secret), std::string::npos) << secret;
    }
  }
}

// Files that are there but cannot be used are named at start; a request
// that finds one so warns again only once a minute has passed.
TEST(FileWarnings, NameTheFileAndTheReasonAtStart) {
  RecordingServer backend;
  App app;
  const std::string config = app.dir.write("config.json", R"({"backend_url":)");
  const std::string secrets = app.dir.file("secrets.json");
  std::filesystem::create_directory(secrets);
  const std::string manifest = app.dir.write("manifest.json", R"({"app_version":1})");
  app.start({{"VETRA_BACKEND_URL", backend.url() + "/v3"}}, {"--manifest", manifest});
  EXPECT_EQ(app.call("vetra.get_decision", R"({"session_id":"s1"})").Type, "reply");
  EXPECT_EQ(app.call("vetra.account").Type, "reply");
  EXPECT_EQ(app.log(), (std::vector<std::string>{
                           "vetra-app: warning: ignoring config.json: decode " + config +
                               ": unexpected end of JSON input",
                           "vetra-app: warning: ignoring the manifest: decode " + manifest +
                               ": cannot decode number into text field \"app_version\"",
                           "vetra-app: warning: ignoring secrets.json: read " + secrets + ": is a directory",
                           "vetra-app: listening on " + app.socket,
                       }));
  EXPECT_EQ(app.stop(), 0);
}

// Matches a call line and splits off its duration, which no test can know.
std::string withoutDuration(const std::string& line) {
  static const std::regex re(R"((.*) duration=\d+\.\d{3}ms)");
  std::smatch m;
  if (!std::regex_match(line, m, re)) return "no duration in: " + line;
  return m[1];
}

// The call lines of a log, each without its duration and with its
// connection number taken out into conns.
std::vector<std::string> callLines(const std::vector<std::string>& log, std::vector<uint64_t>& conns) {
  static const std::regex re(R"(vetra-app: call conn=(\d+) (.*))");
  std::vector<std::string> calls;
  for (const auto& line : log) {
    if (!line.starts_with("vetra-app: call ")) continue;
    std::string rest = withoutDuration(line);
    std::smatch m;
    if (!std::regex_match(rest, m, re)) {
      calls.push_back("no conn=N in: " + line);
      continue;
    }
    conns.push_back(std::stoull(m[1]));
    calls.push_back("vetra-app: call conn=N " + m[2].str());
  }
  return calls;
}

TEST(CallLog, OneLinePerRequestWhenAskedFor) {
  RecordingServer backend(Always({200, {{"Content-Type", "application/json"}}, R"({"decision":"ok"})"}));
  App app;
  app.dir.write("secrets.json", R"({"VETRA_API_KEY":"sk-file-7c1d"})");
  app.start({{"VETRA_BACKEND_URL", backend.url() + "/v3"}, {"VETRA_LOG_CALLS", "1"}},
            {"--manifest", app.dir.file("manifest.json")});

  EXPECT_EQ(app.call("vetra.get_decision", R"({"session_id":"s 1","verbose":true})", "c1").Payload,
            R"({"decision":"ok"})");
  ipc::Envelope notSent = app.call("vetra.get_decision", "", "c2");
  EXPECT_EQ(notSent.Error, "missing required path parameter \"session_id\"");
  backend.setScript(Always({404, {{"Content-Type", "application/json"}}, R"({"detail":"no"})"}));
  ipc::Envelope missing = app.call("vetra.delete_workflow", R"({"workflow_id":"w9"})", "c3");
  EXPECT_EQ(missing.Error, R"(backend: DELETE /v3/workflows/w9/ -> 404: {"detail":"no"})");
  ipc::Envelope account = app.call("vetra.account", "", "a\n1");
  EXPECT_EQ(account.Type, "reply");
  EXPECT_EQ(app.call("vetra.nope", "", "n1").Type, "err");

  std::vector<uint64_t> conns;
  EXPECT_EQ(callLines(app.log(), conns),
            (std::vector<std::string>{
                "vetra-app: call conn=N method=vetra.get_decision req_id=c1 http_method=GET "
                "path=/v3/session/s%201/decision/ status=200 answer=reply size=17",
                "vetra-app: call conn=N method=vetra.get_decision req_id=c2 answer=err size=" +
                    std::to_string(notSent.Error.size()),
                "vetra-app: call conn=N method=vetra.delete_workflow req_id=c3 http_method=DELETE "
                "path=/v3/workflows/w9/ status=404 answer=err size=" + std::to_string(missing.Error.size()),
                "vetra-app: call conn=N method=vetra.account req_id=\"a\\n1\" answer=reply size=" +
                    std::to_string(account.Payload.size()),
            }));
  // Each call came on a connection of its own, one after another (the
  // unknown method's too, which has no line).
  ASSERT_EQ(conns.size(), 4u);
  for (size_t i = 1; i < conns.size(); i++) EXPECT_EQ(conns[i], conns[0] + i);
  EXPECT_EQ(app.stop(), 0);
  EXPECT_EQ(app.proc->err().find("sk-file-7c1d"), std::string::npos);
}

// Two callers whose requests interleave are told apart by their
// connection's number, given in the order the app accepted them; the path
// is the one the service saw, with the base URL's path and the escapes.
TEST(CallLog, NamesTheConnectionAndThePathAsSent) {
  RecordingServer backend(Always({200, {{"Content-Type", "application/json"}}, R"({})"}));
  App app;
  app.start({{"VETRA_BACKEND_URL", backend.url() + "/api/v%33"}, {"VETRA_LOG_CALLS", "1"}});
  base::UniqueFd first = faults::dial(app.socket);
  base::UniqueFd second = faults::dial(app.socket);
  // The size of the answer's payload.
  auto ask = [](int fd, const std::string& reqId, const std::string& method, const std::string& payload) {
    faults::sendAll(fd, faults::frame(R"({"type":"req","req_id":")" + reqId + R"(","method":")" + method +
                                      R"(","payload":)" + payload + "}"));
    base::FdStream conn(fd);
    auto answer = ipc::ReadFrame(conn);
    EXPECT_TRUE(answer && answer->ReqID == reqId && answer->Type == "reply")
        << (answer ? answer->Error : answer.error().text());
    return answer ? answer->Payload.size() : 0;
  };
  ask(second.get(), "b1", "vetra.get_decision", R"({"session_id":"s/1"})");
  ask(first.get(), "a1", "vetra.get_decision", R"({"session_id":"é"})");
  size_t helpSize = ask(second.get(), "b2", "vetra.help", "{}");
  first.reset();
  second.reset();

  std::vector<uint64_t> conns;
  EXPECT_EQ(callLines(app.log(), conns),
            (std::vector<std::string>{
                "vetra-app: call conn=N method=vetra.get_decision req_id=b1 http_method=GET "
                "path=/api/v%33/session/s%2F1/decision/ status=200 answer=reply size=2",
                "vetra-app: call conn=N method=vetra.get_decision req_id=a1 http_method=GET "
                "path=/api/v%33/session/%C3%A9/decision/ status=200 answer=reply size=2",
                "vetra-app: call conn=N method=vetra.help req_id=b2 answer=reply size=" + std::to_string(helpSize),
            }));
  ASSERT_EQ(conns.size(), 3u);
  EXPECT_GT(conns[0], 0u);
  EXPECT_EQ(conns[0], conns[2]);
  EXPECT_EQ(conns[1] + 1, conns[0]);  // first was accepted just before second
  ASSERT_EQ(backend.requests().size(), 2u);
  EXPECT_EQ(backend.requests()[0].target, "/api/v%33/session/s%2F1/decision/");
  EXPECT_EQ(app.stop(), 0);
}

TEST(CallLog, NoLineWhenNotAskedFor) {
  RecordingServer backend;
  for (std::optional<std::string> setting : {std::optional<std::string>(), std::optional<std::string>("0")}) {
    SCOPED_TRACE(setting.value_or("unset"));
    App app;
    app.start({{"VETRA_BACKEND_URL", backend.url() + "/v3"}, {"VETRA_LOG_CALLS", setting}});
    EXPECT_EQ(app.call("vetra.get_decision", R"({"session_id":"s1"})").Type, "reply");
    EXPECT_EQ(app.call("vetra.help").Type, "reply");
    EXPECT_EQ(app.log(), std::vector<std::string>{"vetra-app: listening on " + app.socket});
    EXPECT_EQ(app.stop(), 0);
  }
}

}  // namespace
}  // namespace vetra::app
