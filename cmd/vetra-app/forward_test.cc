// The forwarder's building blocks, and the forwarder itself against a
// recording HTTP server through the real backend client.
#include "cmd/vetra-app/forward.h"

#include <gtest/gtest.h>

#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/testsupport/recording_server.h"
#include "pkg/ipc/frame.h"

namespace vetra::app {
namespace {

using namespace std::chrono_literals;
using testsupport::RecordingServer;

// Values must stay undecoded at this stage: strings keep their quotes and escapes, 1.50 keeps its
// zero, and a nested object keeps its blanks. Decoding is left to jsonScalar, so that body values
// can travel as the JSON they were. "Session_ID" and "session_id" are two separate keys, and for
// {"a":1,"a":2} the second assignment overwrites the first.
TEST(ObjectFieldsTest, DecodesObjectsKeepingRawValues) {
  struct Case {
    const char* raw;
    FieldMap want;
  };
  const Case cases[] = {
      {"", {}},
      {"null", {}},
      {"{}", {}},
      {R"({"a":1,"a":2})", {{"a", "2"}}},
      {R"({ "Session_ID" : "x" , "session_id":null })", {{"Session_ID", R"("x")"}, {"session_id", "null"}}},
      {R"({"o": { "k" : [1, 2] },"n":1.50,"s":"a\u00e9\n"})",
       {{"o", R"({ "k" : [1, 2] })"}, {"n", "1.50"}, {"s", R"("a\u00e9\n")"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    auto got = objectFields(c.raw);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
}

// Valid JSON of another kind is refused, unlike null, which counts as an empty object.
TEST(ObjectFieldsTest, RefusesOtherJsonKinds) {
  const std::pair<const char*, const char*> cases[] = {
      {"[]", "payload must be a JSON object: cannot decode array into object"},
      {R"("s")", "payload must be a JSON object: cannot decode string into object"},
      {"1.5", "payload must be a JSON object: cannot decode number into object"},
      {"true", "payload must be a JSON object: cannot decode bool into object"},
      {"false", "payload must be a JSON object: cannot decode bool into object"},
  };
  for (const auto& [raw, want] : cases) {
    SCOPED_TRACE(raw);
    auto got = objectFields(raw);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), want);
    // Fatal, since the next line dereferences the cause.
    ASSERT_NE(got.error().cause(), nullptr);
    // The expected cause is the wanted text with the prefix cut off, which checks that wrapping
    // adds the prefix and keeps the inner error reachable with its own text.
    EXPECT_EQ(got.error().cause()->text(), std::string(want).substr(std::string_view("payload must be a JSON object: ").size()));
  }
}

TEST(JsonScalarTest, StringsDecodeOthersStayByteForByte) {
  const std::pair<const char*, const char*> cases[] = {
      {R"("In Review")", "In Review"},
      {R"("a\"b\\c\u00e9\/")", "a\"b\\c\xc3\xa9/"},
      {R"("")", ""},
      {"null", ""},
      {"20", "20"},
      {"1.50", "1.50"},
      {"-1e+03", "-1e+03"},
      {"true", "true"},
      {"false", "false"},
      {R"({ "a" : [1, 2] })", R"({ "a" : [1, 2] })"},
      {R"([ "x" ])", R"([ "x" ])"},
  };
  for (const auto& [v, want] : cases) {
    SCOPED_TRACE(v);
    EXPECT_EQ(jsonScalar(v), want);
  }
}

// Each row feeds a payload through objectFields and then fillPath, and checks the path as well as
// what is left in the map. The leftovers matter because the forwarder later sends them as query or
// body fields; a path name that stayed behind would be sent twice.
TEST(FillPathTest, SubstitutesAndRemovesOrFails) {
  struct Case {
    const char* name;
    std::string tmpl;
    std::vector<std::string> pathParams;
    std::vector<std::string> rawPathParams;
    const char* payload;
    const char* wantPath;  // nullptr when an error is expected
    const char* wantErr;
    // Listed in sorted order, because the check below walks a std::map.
    std::vector<std::string> left;  // names still in the field map on success
  };
  // Two rows fix the order of substitution. With a = "{b}" and b = "x", "/{a}/{b}/" first becomes
  // "/{b}/{b}/" and then "/x/x/", since a later name also sees text put in earlier. With a =
  // "{a}", the scan jumps past the inserted text, so "/{a}/{a}/" comes out unchanged; rescanning
  // it would never end. In the row with the list b, a, both names would fail, and the error is
  // about b because it is tried first.
  const Case cases[] = {
      {"string", "/s/{id}/d/", {"id"}, {}, R"({"id":"s1","x":1})", "/s/s1/d/", "", {"x"}},
      {"number", "/s/{id}/d/", {"id"}, {}, R"({"id":42})", "/s/42/d/", "", {}},
      {"bool", "/s/{id}/d/", {"id"}, {}, R"({"id":true})", "/s/true/d/", "", {}},
      {"object escaped", "/s/{id}/", {"id"}, {}, R"({"id":{"a": 1}})", "/s/%7B%22a%22:%201%7D/", "", {}},
      {"slash and space", "/u/{id}/", {"id"}, {}, R"({"id":"a/b c"})", "/u/a%2Fb%20c/", "", {}},
      {"utf-8", "/u/{id}/", {"id"}, {}, R"({"id":"\u00e9"})", "/u/%C3%A9/", "", {}},
      {"blanks kept", "/u/{id}/", {"id"}, {}, R"({"id":" x "})", "/u/%20x%20/", "", {}},
      {"reserved bytes", "/u/{id}/", {"id"}, {}, R"({"id":"?#%;,-._~$&+:=@"})", "/u/%3F%23%25%3B%2C-._~$&+:=@/",
       "", {}},
      {"three dots are a name", "/u/{id}/", {"id"}, {}, R"({"id":"..."})", "/u/.../", "", {}},
      {"every occurrence", "/{a}/x/{a}/", {"a"}, {}, R"({"a":"v"})", "/v/x/v/", "", {}},
      {"escaped then raw", "/{r}/{e}/", {"e"}, {"r"}, R"({"e":"a/b","r":"c/d"})", "/c/d/a%2Fb/", "", {}},
      {"later names see earlier text", "/{a}/{b}/", {}, {"a", "b"}, R"({"a":"{b}","b":"x"})", "/x/x/", "", {}},
      {"inserted text not rescanned", "/{a}/{a}/", {}, {"a"}, R"({"a":"{a}"})", "/{a}/{a}/", "", {}},
      {"absent", "/s/{session_id}/", {"session_id"}, {}, R"({})", nullptr,
       R"(missing required path parameter "session_id")", {}},
      {"other letter case", "/s/{session_id}/", {"session_id"}, {}, R"({"Session_ID":"s1"})", nullptr,
       R"(missing required path parameter "session_id")", {}},
      {"empty string", "/s/{id}/", {"id"}, {}, R"({"id":""})", nullptr, R"(path parameter "id" must not be empty)",
       {}},
      {"null", "/s/{id}/", {"id"}, {}, R"({"id":null})", nullptr, R"(path parameter "id" must not be empty)", {}},
      {"dot", "/s/{id}/", {"id"}, {}, R"({"id":"."})", nullptr, R"(path parameter "id" must not be "." or "..")",
       {}},
      {"dot dot", "/s/{id}/", {"id"}, {}, R"({"id":".."})", nullptr,
       R"(path parameter "id" must not be "." or "..")", {}},
      {"raw dot dot", "/s/{id}/", {}, {"id"}, R"({"id":".."})", nullptr,
       R"(path parameter "id" must not be "." or "..")", {}},
      {"first failure in list order", "/{a}/{b}/", {"b", "a"}, {}, R"({"a":""})", nullptr,
       R"(missing required path parameter "b")", {}},
      {"name quoted with escapes", "/{a\"b}/", {"a\"b"}, {}, R"({})", nullptr,
       R"(missing required path parameter "a\"b")", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fields = objectFields(c.payload);
    ASSERT_TRUE(fields.has_value());
    auto got = fillPath(c.tmpl, c.pathParams, c.rawPathParams, *fields);
    // A null wantPath marks a row that must fail. Such rows skip the leftover check, as fields
    // taken out before the failure are not put back.
    if (c.wantPath == nullptr) {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().text(), c.wantErr);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(*got, c.wantPath);
    std::vector<std::string> left;
    for (const auto& [name, value] : *fields) left.push_back(name);
    EXPECT_EQ(left, c.left);
  }
}

// Compares durations of different units: dur returns nanoseconds, and chrono converts both sides
// to a common type, so "1h30m" equals 90min.
TEST(DurTest, ParsesTheTableTexts) {
  EXPECT_EQ(dur("60s"), 60s);
  EXPECT_EQ(dur("180s"), 180s);
  EXPECT_EQ(dur("1h30m"), 90min);
  EXPECT_EQ(dur("250ms"), 250ms);
}

// A bad text ends the process instead of returning an error, so each call has to run in a child
// process. The pattern is matched against the child's standard error, which is where dur writes
// before it aborts.
TEST(DurDeathTest, BadTextEndsTheProcess) {
  // The "threadsafe" style runs the test binary anew for the child instead of continuing from a
  // bare fork, which matters when other threads may be running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(dur("1d"), testing::KilledBySignal(SIGABRT),
              R"(vetra-app: bad generated duration 1d: unknown unit "d" in duration "1d")");
  // The empty text leaves nothing between "duration " and the colon, hence the blank before it.
  EXPECT_EXIT(dur(""), testing::KilledBySignal(SIGABRT), R"(vetra-app: bad generated duration : invalid duration "")");
}

// ---- the forwarder ----

class ForwardTest : public testing::Test {
 protected:
  // Runs before each test, so every test has its own server and client. A failed ASSERT here makes
  // GoogleTest skip the test body, so the tests may use client without a null check.
  void SetUp() override {
    backend::Config cfg;
    // The base URL carries a path of its own, which is why the expected targets begin with "/v3"
    // while the route templates do not.
    cfg.BaseURL = server.url() + "/v3";
    auto c = backend::New(std::move(cfg));
    ASSERT_TRUE(c.has_value()) << c.error().text();
    client = std::move(*c);
  }

  // Sends one payload through a newly built handler and gives back the answer's payload or the
  // error. The defaults, 60s and the background context, keep the deadline and cancellation out of
  // play for tests that are not about them.
  Result<std::string> call(const route& r, const std::string& payload, std::chrono::nanoseconds timeout = 60s,
                           const base::Context& ctx = base::Context::Background()) {
    ipc::Envelope req;
    req.Type = "req";
    req.ReqID = "1";
    req.Method = "vetra.x";
    req.Payload = payload;
    auto got = forward(client, r, timeout)(ctx, req);
    if (!got) return std::unexpected(got.error());
    return std::move(got->Payload);
  }

  // Declared before client, so it is destroyed after it: the client never outlives the server it
  // talks to.
  RecordingServer server;
  std::shared_ptr<const backend::Client> client;
};

// Designated initializers must follow the order in which route declares its fields; lists not
// named here stay empty.
const route kGetDecision{.method = "GET",
                         .pathTmpl = "/session/{session_id}/decision/",
                         .bodyVerb = false,
                         .pathParams = {"session_id"}};
const route kListSessions{
    .method = "GET", .pathTmpl = "/sessions/", .bodyVerb = false, .queryParams = {"f", "limit", "status"}};
// As a body verb this sends at least "{}", and a field outside bodyParams, such as "verbose",
// still lands in the body.
const route kPost{.method = "POST", .pathTmpl = "/things/", .bodyVerb = true, .bodyParams = {"a", "b"}};
const route kShare{
    .method = "POST", .pathTmpl = "/session/{session_id}/share/", .bodyVerb = true, .pathParams = {"session_id"}};
// Not a body verb, so with only its path parameter given, nothing is left to send and the request
// has no body.
const route kDelete{
    .method = "DELETE", .pathTmpl = "/session/{session_id}/delete/", .bodyVerb = false, .pathParams = {"session_id"}};
// Names on several lists, to show which step claims a name first.
const route kOverlap{.method = "POST",
                     .pathTmpl = "/t/{p}/",
                     .bodyVerb = false,
                     .pathParams = {"p"},
                     .queryParams = {"x", "y"},
                     .bodyParams = {"x", "y", "z"},
                     .headerParams = {"p", "x"}};

// Checks the request as the server received it, so each row covers the forwarder and the real
// client together. A row gives the route, the payload and the exact method, target and body
// expected on the wire.
TEST_F(ForwardTest, PlacesParametersAsTheRouteSays) {
  struct Case {
    const char* name;
    const route& r;
    const char* payload;
    const char* method;
    const char* target;  // path and query as sent
    std::optional<std::string> body;  // nullopt: no body and no Content-Type
  };
  // In the kOverlap row, p goes to the path, so the header list no longer finds it. The header
  // list takes x before query and body can, query takes y, and the body keeps only z. The unnamed
  // w joins the query because the route is no body verb, and the body is still sent because z is
  // in it. Empty and null query values reach the client as empty text and are left out of the
  // target, whereas in a body they stay as "" and null, since body values skip the scalar
  // conversion.
  const Case cases[] = {
      {"GET without payload", kListSessions, "", "GET", "/v3/sessions/", std::nullopt},
      {"GET with null payload", kListSessions, "null", "GET", "/v3/sessions/", std::nullopt},
      {"POST without payload", kPost, "", "POST", "/v3/things/", "{}"},
      {"POST with null payload", kPost, "null", "POST", "/v3/things/", "{}"},
      {"path as number", kGetDecision, R"({"session_id":42})", "GET", "/v3/session/42/decision/", std::nullopt},
      {"path escaped", kGetDecision, R"({"session_id":" a/b c\u00e9 "})", "GET",
       "/v3/session/%20a%2Fb%20c%C3%A9%20/decision/", std::nullopt},
      {"leftover into query", kGetDecision, R"({"session_id":"s1","verbose":true})", "GET",
       "/v3/session/s1/decision/?verbose=true", std::nullopt},
      {"leftover into body", kPost, R"({"verbose":true})", "POST", "/v3/things/", R"({"verbose":true})"},
      {"share sends {} and takes leftovers", kShare, R"({"session_id":"s1"})", "POST", "/v3/session/s1/share/",
       "{}"},
      {"query object as its JSON text", kListSessions, R"({"f":{"a": 1}})", "GET",
       "/v3/sessions/?f=%7B%22a%22%3A+1%7D", std::nullopt},
      {"empty and null query values dropped", kListSessions, R"({"limit":"","status":null})", "GET", "/v3/sessions/",
       std::nullopt},
      {"limit as number", kListSessions, R"({"limit":20,"status":"In Review"})", "GET",
       "/v3/sessions/?limit=20&status=In+Review", std::nullopt},
      {"limit as string", kListSessions, R"({"limit":"20"})", "GET", "/v3/sessions/?limit=20", std::nullopt},
      {"number keeps its form in query", kListSessions, R"({"limit":1.50})", "GET", "/v3/sessions/?limit=1.50",
       std::nullopt},
      {"leftover string decoded into query", kListSessions, R"({"q":"a\u0026b"})", "GET", "/v3/sessions/?q=a%26b",
       std::nullopt},
      {"body null and empty string kept", kPost, R"({"b":"","a":null})", "POST", "/v3/things/",
       R"({"a":null,"b":""})"},
      {"body compacted, sorted, escaped", kPost, R"({"z": { "k" : [ 1.50 , "<&>" ] } ,"a": 1.50})", "POST",
       "/v3/things/", R"({"a":1.50,"z":{"k":[1.50,"\u003c\u0026\u003e"]}})"},
      {"repeated key counts once", kListSessions, R"({"limit":1,"limit":2})", "GET", "/v3/sessions/?limit=2",
       std::nullopt},
      {"DELETE with only its path parameter", kDelete, R"({"session_id":"s1"})", "DELETE",
       "/v3/session/s1/delete/", std::nullopt},
      {"other letter case travels as leftover", kShare, R"({"session_id":"s1","Session_ID":"s2"})", "POST",
       "/v3/session/s1/share/", R"({"Session_ID":"s2"})"},
      {"path, header, query, body parameter, leftover", kOverlap,
       R"({"w":"left","z":3,"y":"q","x":"hv","p":"1"})", "POST", "/v3/t/1/?w=left&y=q", R"({"z":3})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops what earlier rows recorded; without it the count of one below would fail from the
    // second row on.
    server.clear();
    auto got = call(c.r, c.payload);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(*got, "{}");
    auto reqs = server.requests();
    // Fatal, because reqs[0] is read next.
    ASSERT_EQ(reqs.size(), 1u);
    const auto& req = reqs[0];
    EXPECT_EQ(req.method, c.method);
    EXPECT_EQ(req.target, c.target);
    if (c.body) {
      EXPECT_EQ(req.body, *c.body);
      EXPECT_EQ(req.header("Content-Type"), "application/json");
    } else {
      EXPECT_EQ(req.body, "");
      EXPECT_FALSE(req.has("Content-Type"));
      // No body may be shown by a missing Content-Length or by one of 0; both are accepted.
      EXPECT_FALSE(req.has("Content-Length") && req.header("Content-Length") != "0");
    }
  }
}

// Both p and x are on kOverlap's header list, but p is used up by the path, so only x arrives as a
// header. With x claimed there too, query and body stay empty although both lists name it.
TEST_F(ForwardTest, HeaderParametersBecomeHeaders) {
  auto got = call(kOverlap, R"({"p":"1","x":"hv"})");
  ASSERT_TRUE(got.has_value()) << got.error().text();
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("X"), "hv");
  EXPECT_FALSE(reqs[0].has("P"));
  EXPECT_EQ(reqs[0].target, "/v3/t/1/");
  EXPECT_EQ(reqs[0].body, "");
}

// The first four rows fail in objectFields and the others in fillPath. Both run before the backend
// client is called, so a refusal costs no request.
TEST_F(ForwardTest, RefusedRequestsSendNothing) {
  struct Case {
    const route& r;
    const char* payload;
    const char* want;
  };
  const Case cases[] = {
      {kPost, "[1]", "payload must be a JSON object: cannot decode array into object"},
      {kPost, R"("x")", "payload must be a JSON object: cannot decode string into object"},
      {kPost, "7", "payload must be a JSON object: cannot decode number into object"},
      {kPost, "true", "payload must be a JSON object: cannot decode bool into object"},
      {kGetDecision, "", R"(missing required path parameter "session_id")"},
      {kGetDecision, R"({"Session_ID":"s1"})", R"(missing required path parameter "session_id")"},
      {kShare, R"({"session_id":""})", R"(path parameter "session_id" must not be empty)"},
      {kShare, R"({"session_id":null})", R"(path parameter "session_id" must not be empty)"},
      {kDelete, R"({"session_id":".."})", R"(path parameter "session_id" must not be "." or "..")"},
      {kDelete, R"({"session_id":"."})", R"(path parameter "session_id" must not be "." or "..")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    auto got = call(c.r, c.payload);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), c.want);
  }
  // Checked once after the loop: the server is new for this test and never cleared, so a request
  // sent by any row would show up here.
  EXPECT_TRUE(server.requests().empty());
}

// The odd blanks and the trailing newline are there to reveal re-encoding: the answer must come
// back byte for byte.
TEST_F(ForwardTest, AnswerAndErrorComeBackUnchanged) {
  server.setScript(testsupport::Always({200, {{"Content-Type", "application/json"}}, " { \"a\" : [1.50] }\n"}));
  auto got = call(kGetDecision, R"({"session_id":"s1"})");
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(*got, " { \"a\" : [1.50] }\n");

  server.setScript(testsupport::Always({404, {{"Content-Type", "application/json"}}, "{\"detail\":\"Not found.\"}"}));
  got = call(kGetDecision, R"({"session_id":"a/b"})");
  ASSERT_FALSE(got.has_value());
  // The id "a/b" is escaped to a%2Fb when put into the path, yet the client's error text shows it
  // unescaped.
  EXPECT_EQ(got.error().text(), R"(backend: GET /v3/session/a/b/decision/ -> 404: {"detail":"Not found."})");
}

// The server's script holds the answer for 60s while the call is given 50ms, so the deadline has
// to end it.
TEST_F(ForwardTest, CallEndsAtTheDeadline) {
  server.setScript(testsupport::Always({200, {}, "{}", 60s}));
  auto got = call(kGetDecision, R"({"session_id":"s1"})", 50ms);
  ASSERT_FALSE(got.has_value());
  // Only the start is compared, which shows that the error comes from the client and names the
  // request; the cause after the colon is left open.
  EXPECT_TRUE(got.error().text().starts_with("backend: GET /v3/session/s1/decision/: ")) << got.error().text();
}

// The forwarder derives its deadline context from the one it is handed, so cancelling the parent
// ends the call as well. The timeout of 60s is long enough not to be the reason.
TEST_F(ForwardTest, CallEndsWhenTheParentIsCancelled) {
  server.setScript(testsupport::Always({200, {}, "{}", 60s}));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelled before the call begins, so the test needs no second thread and no timing.
  cancel();
  auto got = call(kGetDecision, R"({"session_id":"s1"})", 60s, ctx);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().text().starts_with("backend: GET /v3/session/s1/decision/: ")) << got.error().text();
}

}  // namespace
}  // namespace vetra::app
