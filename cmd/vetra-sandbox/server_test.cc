// The rules every route of the service shares: authentication, unknown
// paths, wrong methods, malformed bodies.
#include "cmd/vetra-sandbox/server.h"

#include <gtest/gtest.h>

#include "cmd/vetra-sandbox/router.h"
#include "cmd/vetra-sandbox/sandbox_testing.h"

namespace vetra::sandbox {
namespace {

using testing::Answer;
using testing::SandboxTest;

// Apart from the address parser, which is called directly, these tests talk to a running server
// over HTTP. The fixture starts a new server with an empty store for each test, so the counts of 0
// expected below hold whatever other tests created. Api adds "/v3" and the test's own key, signing
// up on first use; Send is used where the key must be missing, unknown or another account's.
TEST(ParseListenTest, SplitsHostAndPort) {
  struct Case {
    std::string text;
    std::string host;
    int port;
  };
  // The cases cover both ends of the port range and an IPv6 host, whose own colons must not split
  // it and whose brackets are dropped.
  for (const Case& c : std::vector<Case>{{"127.0.0.1:0", "127.0.0.1", 0},
                                         {"localhost:8080", "localhost", 8080},
                                         {"[::1]:65535", "::1", 65535}}) {
    SCOPED_TRACE(c.text);
    auto r = ParseListen(c.text);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->first, c.host);
    EXPECT_EQ(r->second, c.port);
  }
  // In turn: no colon, no host, no port, one above the range, one below it, and a number with a
  // letter left over after the 8.
  for (std::string bad : {"127.0.0.1", ":80", "h:", "h:65536", "h:-1", "h:8o"}) {
    SCOPED_TRACE(bad);
    auto r = ParseListen(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "bad listen address " + bad + ": want HOST:PORT");
  }
}

class ServiceTest : public SandboxTest {};

// Walks the route table itself, so a newly added route is covered without a change here.
TEST_F(ServiceTest, EveryRouteWantsAKnownApiKey) {
  std::string key = NewKey();
  for (const Route& r : ServiceRoutes()) {
    std::string path = "/v3";
    // Fill each capture with a placeholder id.
    for (size_t i = 0; i < r.path.size(); ++i) {
      // Moves i to the closing brace, which the loop's ++i then steps over: "/a/{b}/" becomes
      // "/v3/a/x/". Each "{" in a route therefore needs its "}".
      if (r.path[i] == '{') {
        path += "x";
        i = r.path.find('}', i);
      } else {
        path += r.path[i];
      }
    }
    SCOPED_TRACE(std::string(r.method) + " " + path);
    Answer none = Send(std::string(r.method), path, "{}");
    EXPECT_EQ(none.status, 401);
    EXPECT_EQ(none.body, R"({"detail":"Authentication credentials were not provided."})");
    Answer unknown = Send(std::string(r.method), path, "{}", "vsk_sandbox_nobody");
    EXPECT_EQ(unknown.status, 403);
    EXPECT_EQ(unknown.body, R"({"detail":"Invalid API key."})");
    // With the key, the request reaches its handler: never an auth or
    // routing answer.
    Answer known = Send(std::string(r.method), path, "{}", key);
    // A 404 is allowed, since the placeholder id names nothing that this account owns.
    EXPECT_NE(known.status, 401);
    EXPECT_NE(known.status, 403);
    EXPECT_NE(known.status, 405);
    // A 204 carries no body, so there is no JSON to look at.
    if (known.status != 204) {
      EXPECT_TRUE(known.json.is_object()) << known.body;
    }
  }
}

TEST_F(ServiceTest, UnknownPathsAndWrongMethodsGetJsonErrors) {
  Answer a = Api("GET", "/nothing/");
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body, R"({"detail":"Not found."})");
  EXPECT_EQ(a.contentType, "application/json");

  // Outside "/v3" no key is asked for, yet the answer is the same JSON.
  a = Send("GET", "/elsewhere");
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body, R"({"detail":"Not found."})");

  // The workflow need not exist: the method is refused by routing, before any handler looks for
  // it.
  a = Api("PUT", "/workflows/w1/", "{}");
  EXPECT_EQ(a.status, 405);
  EXPECT_EQ(a.allow, "GET, PATCH, DELETE");
  EXPECT_EQ(a.body, R"({"detail":"Method \"PUT\" not allowed."})");
}

TEST_F(ServiceTest, MalformedBodiesAre400WithTheReason) {
  struct Case {
    std::string body;
    std::string detail;
  };
  std::vector<Case> cases = {
      {"{\"features\":", "JSON parse error - unexpected end of JSON input"},
      {"[1]", "body must be a JSON object"},
      {R"({"features":[{"feature":"OCR"}],"workflow_type":"kyc"})", "unknown field \"workflow_type\""},
      {R"({"workflow_label":"x"})", "features: this field is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Answer a = Api("POST", "/workflows/", c.body);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.json, nlohmann::json({{"detail", c.detail}}));
  }
  // None of the refused bodies may leave a workflow behind; this lists the same account that sent
  // them.
  EXPECT_EQ(Api("GET", "/workflows/").json.at("count"), 0);
}

TEST_F(ServiceTest, IndexNamesTheEndpoints) {
  Answer a = Send("GET", "/");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.json.at("backend_url"), server_->url() + "/v3");
  EXPECT_EQ(a.json.at("broker_url"), server_->url() + "/vetra/signup");
  EXPECT_EQ(a.json.at("sandbox_code"), "123456");
}

TEST_F(ServiceTest, AccountsDoNotSeeEachOthersData) {
  std::string mine = NewWorkflow();
  std::string other = NewKey();
  Answer a = Send("GET", "/v3/workflows/" + mine + "/", "", other);
  // The answer is 404 rather than 403, so it does not reveal that the id exists in another
  // account.
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(Send("GET", "/v3/workflows/", "", other).json.at("count"), 0);
}

}  // namespace
}  // namespace vetra::sandbox
