// Tests that run the real vetra-call binary, against the real vetra-app
// where an app is needed.
#include <sys/socket.h>
#include <sys/un.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "cmd/vetra-app/faults_testing.h"
#include "internal/base/io.h"
#include "internal/testsupport/process.h"
#include "internal/testsupport/recording_server.h"
#include "internal/testsupport/tempdir.h"

namespace vetra::call {
namespace {

using testsupport::Process;
using Env = std::map<std::string, std::optional<std::string>>;

std::string callBinary() { return testsupport::BinaryPath("cmd/vetra-call/vetra-call"); }

struct Outcome {
  // Stays distinct from the statuses 0, 1 and 2 that the tests expect; run also reports it for a
  // process that did not end in time.
  int status = -1;
  std::string out, err;
};

Outcome run(const std::vector<std::string>& args, Env env = {}, const std::string& stdinData = "") {
  // emplace keeps an entry the test has given and fills in the variable only when it is absent.
  // The case that expects "give --socket PATH or set VETRA_SOCKET" depends on it having no value.
  env.emplace("VETRA_SOCKET", std::nullopt);
  Process p(callBinary(), args, env, stdinData);
  auto status = p.wait(std::chrono::seconds(60));
  // EXPECT and not ASSERT, because ASSERT needs a function that returns void. The result then
  // carries -1, which the callers' status checks reject.
  EXPECT_TRUE(status.has_value()) << "vetra-call did not end";
  return {status.value_or(-1), p.out(), p.err()};
}

// Text without a newline comes back whole, since find then gives npos.
std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// A Unix socket bound at path; listening when asked, else left for a
// server that is gone.
base::UniqueFd BoundSocket(const std::string& path, bool listening) {
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must fit in sun_path. Copying one byte less than the array into a zeroed struct keeps
  // the terminating null.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  if (listening) {
    // Nobody calls accept, but the kernel completes connections into the backlog, so a client can
    // connect and send. This lasts only while the caller holds the returned descriptor.
    EXPECT_EQ(::listen(fd.get(), 4), 0);
  }
  return fd;
}

// Each row fails before vetra-call dials, so nothing has to exist at /s. The rows also fix the
// order of the checks: "vetra.help --verbose" must report the unknown flag and not its position.
TEST(VetraCall, UsageErrorsNameTheProblem) {
  struct Case {
    std::vector<std::string> args;
    std::string stdinData;
    std::string line;
  } cases[] = {
      {{"--socket", "/s", "--verbose", "vetra.help"}, "", "vetra-call: unknown flag --verbose"},
      {{"--socket", "/s", "vetra.help", "--verbose"}, "", "vetra-call: unknown flag --verbose"},
      {{"--socket", "/s", "--verbose=2", "vetra.help"}, "", "vetra-call: unknown flag --verbose"},
      {{"--socket", "/s", "vetra.help", "--pretty"}, "", "vetra-call: flags come before the method: --pretty"},
      {{"vetra.help"}, "", "vetra-call: give --socket PATH or set VETRA_SOCKET"},
      {{"--socket", "/s"}, "", "vetra-call: give a method name, such as vetra.help"},
      {{"--socket"}, "", "vetra-call: --socket needs a value"},
      {{"--socket", "/s", "--pretty=yes", "vetra.help"}, "", "vetra-call: --pretty takes no value"},
      {{"--socket", "/s", "--timeout", "soon", "vetra.help"}, "",
       "vetra-call: --timeout: invalid duration \"soon\""},
      {{"--socket", "/s", "--timeout", "0s", "vetra.help"}, "", "vetra-call: --timeout must be positive"},
      {{"--socket", "/s", "vetra.help", "-"}, "", "vetra-call: standard input is empty; give the payload as one JSON object there"},
      {{"--socket", "/s", "vetra.help", "-"}, " \n", "vetra-call: standard input is empty; give the payload as one JSON object there"},
      {{"--socket", "/s", "vetra.help", "{"}, "", "vetra-call: payload is not valid JSON: unexpected end of JSON input"},
      {{"--socket", "/s", "vetra.help", "{}", "{}"}, "", "vetra-call: give a method name and at most one payload"},
      // JSON, but not the parameters of a method.
      {{"--socket", "/s", "vetra.account", "[1,2]"}, "", "vetra-call: payload must be a JSON object or null, not an array"},
      {{"--socket", "/s", "vetra.account", "\"x\""}, "", "vetra-call: payload must be a JSON object or null, not a string"},
      {{"--socket", "/s", "vetra.account", "7"}, "", "vetra-call: payload must be a JSON object or null, not a number"},
      {{"--socket", "/s", "vetra.account", "-"}, "true\n", "vetra-call: payload must be a JSON object or null, not a boolean"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Outcome o = run(c.args, {}, c.stdinData);
    EXPECT_EQ(o.status, 2);
    // Only the first line is compared in full, as the usage text follows it on standard error.
    EXPECT_EQ(firstLine(o.err), c.line);
    // Without a newline, npos + 1 wraps round to 0 and the whole text is compared, which then
    // fails because it starts with the message.
    EXPECT_TRUE(o.err.substr(o.err.find('\n') + 1).starts_with("usage: vetra-call [FLAGS] METHOD")) << o.err;
    EXPECT_EQ(o.out, "");
  }
}

// Gives neither a socket nor a method, so it also checks that --help is acted on before either is
// demanded.
TEST(VetraCall, HelpGoesToStandardOutput) {
  Outcome o = run({"--help"});
  EXPECT_EQ(o.status, 0);
  EXPECT_TRUE(o.out.starts_with("usage: vetra-call [FLAGS] METHOD")) << o.out;
  EXPECT_NE(o.out.find("exit status: 0 reply, 1 error answer, 2 usage or connection failure\n"), std::string::npos);
}

// One path for each kind of trouble that ExplainDial names: nothing there, a directory, a plain
// file, and a socket that nobody listens on.
TEST(VetraCall, SocketProblemsAreNamed) {
  testsupport::TempDir dir;
  std::string file = dir.write("plain", "x");
  std::string gone = dir.file("gone.sock");
  // Bound without listening, the socket file exists but refuses connections, as it does after a
  // server has gone and left it behind.
  base::UniqueFd left = BoundSocket(gone, /*listening=*/false);
  struct Case {
    std::string path, err;
  } cases[] = {
      {dir.file("missing.sock"), "vetra-call: no socket at " + dir.file("missing.sock") +
                                     "; is vetra-app running with --socket " + dir.file("missing.sock") + "?\n"},
      {dir.path(), "vetra-call: " + dir.path() + " is a directory, not vetra-app's socket\n"},
      {file, "vetra-call: " + file + " is not a socket\n"},
      {gone, "vetra-call: no vetra-app is listening on " + gone + " (the socket is left from one that stopped?)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Outcome o = run({"--socket", c.path, "vetra.help"});
    EXPECT_EQ(o.status, 2);
    // The whole of standard error is compared, so usage text after the message would fail the
    // test: the command line was in order here.
    EXPECT_EQ(o.err, c.err);
  }
}

// The connect succeeds and the small request fits the socket's buffer, so the program gets as far
// as waiting for an answer. The message must repeat the duration as typed, "200ms". The path goes
// in through VETRA_SOCKET, so this also covers running without --socket.
TEST(VetraCall, TimeoutEndsTheWaitForAnAnswer) {
  testsupport::TempDir dir;
  std::string path = dir.file("mute.sock");
  // Accepts nothing: the request sits in the backlog and no answer comes.
  base::UniqueFd mute = BoundSocket(path, /*listening=*/true);
  Outcome o = run({"--timeout", "200ms", "vetra.help"}, {{"VETRA_SOCKET", path}});
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.err, "vetra-call: no answer from vetra-app within 200ms\n");
}

// One app process serves all tests of this fixture, so none may leave state behind in it: several
// expect an account with empty fields and signed_up false.
class VetraCallWithApp : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    app_ = new app::faults::App;
    app_->start();
  }
  // Setting the pointer back to null after the delete leaves nothing dangling if the suite is set
  // up again, as with --gtest_repeat.
  static void TearDownTestSuite() {
    delete app_;
    app_ = nullptr;
  }
  static app::faults::App* app_;
};
app::faults::App* VetraCallWithApp::app_ = nullptr;

// Beyond the two forms, the rows check that the later of --pretty and --compact wins, that one
// dash works as well as two, and that a value may follow "=".
TEST_F(VetraCallWithApp, OutputFormFollowsTheFlags) {
  // The payload of an app in which nobody has signed up. The compact form is this text as it came,
  // with a newline added.
  const std::string compact = R"({"api_key":"","email":"","signed_up":false})";
  struct Case {
    std::vector<std::string> flags;
    std::string out;
  } cases[] = {
      // Standard output is a file here, not a terminal.
      {{}, compact + "\n"},
      {{"--compact"}, compact + "\n"},
      {{"--pretty"}, "{\n  \"api_key\": \"\",\n  \"email\": \"\",\n  \"signed_up\": false\n}\n"},
      {{"--pretty", "--compact"}, compact + "\n"},
      {{"-pretty", "--timeout=30s"}, "{\n  \"api_key\": \"\",\n  \"email\": \"\",\n  \"signed_up\": false\n}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.flags));
    std::vector<std::string> args = c.flags;
    // The method goes last, since vetra-call refuses flags that come after it.
    args.push_back("vetra.account");
    Outcome o = run(args, {{"VETRA_SOCKET", app_->socket}});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, "");
  }
}

// The newline at the end of the input is whitespace that JSON allows. The member "ignored" makes
// no difference to the reply.
TEST_F(VetraCallWithApp, PayloadFromStandardInput) {
  Outcome o = run({"--socket", app_->socket, "vetra.account", "-"}, {}, "{\"ignored\": true}\n");
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "{\"api_key\":\"\",\"email\":\"\",\"signed_up\":false}\n");
}

// null gets past PayloadProblem and reaches the app, which gives the same reply as it does for an
// object.
TEST_F(VetraCallWithApp, NullPayloadIsNoParameters) {
  Outcome o = run({"--socket", app_->socket, "vetra.account", "null"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "{\"api_key\":\"\",\"email\":\"\",\"signed_up\":false}\n");
}

// The app writes <, > and & in strings as \u escapes; --pretty shows them,
// and any other character that prints, as they are, and keeps the others
// escaped. --compact passes the payload on as it came.
TEST(VetraCall, PrettyPrintsWhatPrintsAndNothingRaw) {
  // Declared before the app, so it is destroyed after it and the app does not outlive its backend.
  // The note mixes characters that print with a raw C1 control (c2 9b), a raw DEL and an escaped
  // control character.
  testsupport::RecordingServer backend(testsupport::Always(
      {200, {{"Content-Type", "application/json"}}, "{\"note\":\"<b> & é \xc2\x9b\x7f \\u001b[2J\"}"}));
  // A separate app, because the backend's address must be in its environment when it starts.
  app::faults::App app;
  app.start({{"VETRA_BACKEND_URL", backend.url() + "/v3"}});
  struct Case {
    std::string flag, out;
  } cases[] = {
      {"--pretty", "{\n  \"note\": \"<b> & é \\u009b\\u007f \\u001b[2J\"\n}\n"},
      {"--compact", "{\"note\":\"\\u003cb\\u003e \\u0026 é \xc2\x9b\x7f \\u001b[2J\"}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flag);
    Outcome o = run({"--socket", app.socket, c.flag, "vetra.get_decision", R"({"session_id":"s1"})"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, c.out);
  }
}

// "hlep" is one swap away from "help", and "help" matches exactly once the prefix is off.
// "blocklist" is too far from any name in spelling and is found as the beginning of three, listed
// in the order of the help document. "launch_rocket" has 13 letters, which allows 4 edits, and
// still nothing is near.
TEST_F(VetraCallWithApp, UnknownMethodSuggestsTheNearestNames) {
  struct Case {
    std::string method, err;
  } cases[] = {
      {"vetra.hlep", "method not found: vetra.hlep\nvetra-call: did you mean vetra.help?\n"},
      {"help", "method not found: help\nvetra-call: did you mean vetra.help?\n"},
      {"vetra.get_usr", "method not found: vetra.get_usr\nvetra-call: did you mean vetra.get_user?\n"},
      {"vetra.list_session",
       "method not found: vetra.list_session\nvetra-call: did you mean vetra.list_sessions?\n"},
      {"vetra.blocklist",
       "method not found: vetra.blocklist\nvetra-call: did you mean vetra.blocklist_add, vetra.blocklist_remove or "
       "vetra.blocklist_list?\n"},
      {"vetra.launch_rocket", "method not found: vetra.launch_rocket\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    Outcome o = run({"--socket", app_->socket, c.method});
    EXPECT_EQ(o.status, 1);
    // The first line is the app's error text without a prefix; the suggestion after it comes from
    // vetra-call and carries its name.
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.out, "");
  }
}

TEST_F(VetraCallWithApp, ErrorAnswerIsPrintedWithStatusOne) {
  // No account and no backend: the cloud method fails inside the app.
  Outcome o = run({"--socket", app_->socket, "vetra.get_user", "{}"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "missing required path parameter \"vendor_data\"\n");
  EXPECT_EQ(o.out, "");
}

}  // namespace
}  // namespace vetra::call
