// End-to-end tests: the real vetra-app, vetra-call and vetra-sandbox (or a
// recording HTTP server) running together as separate processes.
#include <signal.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <thread>
#include <vector>

#include "internal/testsupport/process.h"
#include "internal/testsupport/recording_server.h"
#include "internal/testsupport/tempdir.h"

namespace vetra::app {
namespace {

using testsupport::BinaryPath;
using testsupport::Process;

struct CallResult {
  int status;
  std::string out, err;
};

// An app directory with a manifest, and vetra-app serving in it.
struct App {
  testsupport::TempDir dir;
  std::string socket = dir.file("app.sock");
  // Declared last, so it is destroyed before the directory that holds its socket and files.
  std::unique_ptr<Process> proc;

  void start(const std::map<std::string, std::optional<std::string>>& env) {
    dir.write("manifest.json", R"({"app_version":"1.2.3"})");
    auto fullEnv = env;
    // emplace leaves a value that the test gave alone. Otherwise neither name has a value in the
    // app, so a key or directory from the shell that runs the tests cannot change the outcome.
    fullEnv.emplace("APP", std::nullopt);
    fullEnv.emplace("VETRA_API_KEY", std::nullopt);
    proc = std::make_unique<Process>(BinaryPath("cmd/vetra-app/vetra-app"),
                                     std::vector<std::string>{"--socket", socket, "--manifest", dir.file("manifest.json"),
                                                              "--identity", dir.file("identity.json")},
                                     fullEnv);
    // Waiting for the socket keeps the first call from arriving before the app listens.
    ASSERT_TRUE(testsupport::WaitForSocket(socket)) << proc->err();
  }

  CallResult call(const std::string& method, const std::string& payload = "") {
    std::vector<std::string> args = {"--socket", socket, method};
    // An empty payload is left out of the arguments altogether, not passed as an empty one.
    if (!payload.empty()) args.push_back(payload);
    Process p(BinaryPath("cmd/vetra-call/vetra-call"), args);
    auto status = p.wait(std::chrono::seconds(30));
    // No exit status within 30 seconds gives -1, which no real exit status equals.
    return {status.value_or(-1), p.out(), p.err()};
  }
};

// vetra-sandbox on a free loopback port.
struct Sandbox {
  Process proc{BinaryPath("cmd/vetra-sandbox/vetra-sandbox"), {"--listen", "127.0.0.1:0"}};
  std::string url;

  // Port 0 lets the system choose a free port, so the URL is known only from the first line the
  // sandbox prints. The wait is for the newline, since output read earlier could hold half a URL.
  Sandbox() {
    const std::string prefix = "vetra-sandbox: serving ";
    EXPECT_TRUE(testsupport::WaitFor([&] { return proc.out().find('\n') != std::string::npos; })) << proc.err();
    std::string first = proc.out().substr(0, proc.out().find('\n'));
    EXPECT_TRUE(first.starts_with(prefix)) << first;
    url = first.substr(prefix.size());
  }
};

TEST(EndToEnd, CloudMethodCarriesTheKeyFromSecretsJson) {
  testsupport::RecordingServer backend(
      testsupport::Always({200, {{"Content-Type", "application/json"}}, R"({"status": "Approved"})"}));
  // Declared after backend, so the app is destroyed before the server it calls.
  App app;
  app.dir.write("secrets.json", R"({"VETRA_API_KEY": "key-from-file"})");
  app.start({{"VETRA_BACKEND_URL", backend.url() + "/v3"}});

  CallResult r = app.call("vetra.get_decision", R"({"session_id": "s 1/2", "verbose": true})");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"status\":\"Approved\"}\n");  // the reply carries the value compact
  auto reqs = backend.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  // The id goes into the path as one segment: the space becomes %20 and the slash %2F, which keeps
  // it from splitting the path. The other member, verbose, becomes the query.
  EXPECT_EQ(reqs[0].target, "/v3/session/s%201%2F2/decision/?verbose=true");
  EXPECT_EQ(reqs[0].header("X-Api-Key"), "key-from-file");
  EXPECT_EQ(reqs[0].header("Accept"), "application/json");
  EXPECT_FALSE(reqs[0].has("Content-Type"));

  // A key written to the file later is used from the next call on.
  app.dir.write("secrets.json", R"({"VETRA_API_KEY": "rotated"})");
  EXPECT_EQ(app.call("vetra.billing_balance").status, 0);
  EXPECT_EQ(backend.requests().back().header("X-Api-Key"), "rotated");

  // The service's error status comes back as the error text.
  backend.setScript(testsupport::Always({404, {}, " {\"detail\":\"Not found.\"}\n"}));
  r = app.call("vetra.get_workflow", R"({"workflow_id":"w9"})");
  EXPECT_EQ(r.status, 1);
  // The service's body arrives without the white space around it; the newline expected here comes
  // after the whole message on vetra-call's error output.
  EXPECT_EQ(r.err, "backend: GET /v3/workflows/w9/ -> 404: {\"detail\":\"Not found.\"}\n");
}

// The first cloud calls come at once, after local ones: all are answered.
TEST(EndToEnd, TheFirstCloudCallsComeAtOnce) {
  testsupport::RecordingServer backend(testsupport::Always({200, {}, R"({"balance": 3})"}));
  App app;
  app.start({{"VETRA_BACKEND_URL", backend.url()}});
  EXPECT_EQ(app.call("vetra.help").status, 0);
  EXPECT_EQ(app.call("vetra.account").status, 0);
  std::vector<std::thread> callers;
  // All eight slots exist before the first thread starts, so no element moves and each thread
  // writes only its own. The joins come before the results are read.
  std::vector<CallResult> results(8);
  for (auto& r : results) callers.emplace_back([&app, &r] { r = app.call("vetra.billing_balance"); });
  for (auto& t : callers) t.join();
  for (const auto& r : results) {
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "{\"balance\":3}\n");
  }
  // One request per call: the calls do not share an answer, and none is sent again.
  EXPECT_EQ(backend.requests().size(), results.size());
}

TEST(EndToEnd, HelpDescribesEveryMethod) {
  App app;
  // The help reply repeats this URL as given, with its final slash.
  app.start({{"VETRA_BACKEND_URL", "https://api.vetra.example/v3/"}});
  CallResult r = app.call("vetra.help");
  ASSERT_EQ(r.status, 0) << r.err;
  auto doc = nlohmann::json::parse(r.out);
  EXPECT_EQ(doc["version"], "1.2.3");
  EXPECT_EQ(doc["backend"], "https://api.vetra.example/v3/");
  // The three counts have to change together when a method is added: 3 local and 37 cloud make 40.
  EXPECT_EQ(doc["methods"].size(), 40u);
  EXPECT_EQ(doc["local_methods"].size(), 3u);
  EXPECT_EQ(doc["cloud_methods"].size(), 37u);
}

TEST(EndToEnd, SignupThenCloudCallsOnTheSandbox) {
  Sandbox sandbox;
  App app;
  // One sandbox plays both parts, so the key its signup hands out is one its cloud routes accept.
  app.start({{"VETRA_BACKEND_URL", sandbox.url + "/v3"}, {"VETRA_BROKER_URL", sandbox.url + "/vetra/signup"}});

  // Before signup the service refuses the call: there is no key to send.
  CallResult r = app.call("vetra.list_workflows");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("backend: GET /v3/workflows/ -> 401: ")) << r.err;

  r = app.call("vetra.account");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(nlohmann::json::parse(r.out)["signed_up"], false);

  r = app.call("vetra.signup");
  ASSERT_EQ(r.status, 0) << r.err;
  auto signup = nlohmann::json::parse(r.out);
  EXPECT_EQ(signup["ok"], true);
  // The reply reports that a key was saved and does not carry the key in this member.
  EXPECT_EQ(signup["api_key"], "saved");
  EXPECT_EQ(signup["key_field"], "VETRA_API_KEY");

  r = app.call("vetra.account");
  auto account = nlohmann::json::parse(r.out);
  EXPECT_EQ(account["signed_up"], true);
  EXPECT_EQ(account["email"], signup["email"]);
  EXPECT_FALSE(account["api_key"].get<std::string>().empty());

  // A second signup answers from the cache.
  r = app.call("vetra.signup");
  EXPECT_EQ(nlohmann::json::parse(r.out)["already"], true);

  // Authenticated calls across several kinds of resource.
  r = app.call("vetra.create_workflow", R"({"features":[{"feature":"OCR"},{"feature":"LIVENESS"}],"workflow_label":"KYC"})");
  ASSERT_EQ(r.status, 0) << r.err;
  // The replies are chained: this uuid creates the session, and the session's id then asks for the
  // decision and is looked for in the list.
  std::string workflow = nlohmann::json::parse(r.out)["uuid"];
  r = app.call("vetra.create_session", R"({"workflow_id":")" + workflow + R"(","vendor_data":"user-1"})");
  ASSERT_EQ(r.status, 0) << r.err;
  auto session = nlohmann::json::parse(r.out);
  std::string sessionId = session["session_id"];
  EXPECT_FALSE(session["url"].get<std::string>().empty());
  r = app.call("vetra.get_decision", R"({"session_id":")" + sessionId + R"("})");
  EXPECT_EQ(r.status, 0) << r.err;
  r = app.call("vetra.list_sessions", R"({"vendor_data":"user-1","limit":20})");
  EXPECT_EQ(r.status, 0) << r.err;
  // The list is filtered by the vendor_data given at creation, so the new session must be in it.
  EXPECT_NE(r.out.find(sessionId), std::string::npos);
  EXPECT_EQ(app.call("vetra.billing_balance").status, 0);
  EXPECT_EQ(app.call("vetra.email_send", R"({"email":"a@b.example"})").status, 0);

  // The service's 404 for an unknown session comes back as the error text.
  r = app.call("vetra.get_decision", R"({"session_id":"no-such-session"})");
  EXPECT_EQ(r.status, 1);
  // Only the start is compared, as the rest is the sandbox's own wording.
  EXPECT_TRUE(r.err.starts_with("backend: GET /v3/session/no-such-session/decision/ -> 404: {")) << r.err;
}

}  // namespace
}  // namespace vetra::app
