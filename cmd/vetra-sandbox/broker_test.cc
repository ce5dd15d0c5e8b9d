/*
 * Tests the signup endpoint that gives a caller an API key in return for a signed request, along
 * with the text that gets signed. The signature covers the method, path, timestamp and body
 * digest, so the refusal test alters these one at a time and expects a 401 with a matching detail.
 * The signup tests treat the caller's public key as the identity of the account: a repeated or
 * simultaneous signup gives back the same API key. SandboxTest supplies the client and the server
 * they talk to.
 */
#include "cmd/vetra-sandbox/broker.h"

#include <gtest/gtest.h>

#include <thread>

#include "cmd/vetra-sandbox/sandbox_testing.h"

namespace vetra::sandbox {
namespace {

using testing::Answer;
using testing::Caller;
using testing::SandboxTest;

// The digest is base64 in the standard alphabet ("+" and "/") with the trailing "=" dropped; a
// signer that pads it or uses the URL-safe alphabet would sign a different text.
TEST(CanonicalTextTest, JoinsMethodPathTimestampAndUnpaddedBodyDigest) {
  EXPECT_EQ(CanonicalText("POST", "/vetra/signup", "1700000000", "{}"),
            "POST\n/vetra/signup\n1700000000\nRBNvo1WzZ4oRRq0W9+hknpT7T8If536DEMBg9hyq/4o");
  // An empty body still adds its digest line, so the text has four lines for a GET as well.
  EXPECT_EQ(CanonicalText("GET", "/", "1", ""), "GET\n/\n1\n47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU");
}

class BrokerTest : public SandboxTest {};

TEST_F(BrokerTest, MintsOneAccountPerCaller) {
  Caller alice, bob;
  Answer first = Signup(alice);
  ASSERT_EQ(first.status, 201) << first.body;
  EXPECT_EQ(first.contentType, "application/json");
  std::string key = first.json.at("api_key");
  std::string email = first.json.at("email");
  EXPECT_TRUE(key.starts_with("vsk_sandbox_")) << key;
  EXPECT_TRUE(email.ends_with("@sandbox.vetra.example")) << email;
  EXPECT_EQ(first.json.at("created"), true);

  // A repeat is told apart by status 200 and created false, while the key and address stay the
  // same.
  Answer again = Signup(alice);
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.json.at("api_key"), key);
  EXPECT_EQ(again.json.at("email"), email);
  EXPECT_EQ(again.json.at("created"), false);

  Answer other = Signup(bob);
  ASSERT_EQ(other.status, 201) << other.body;
  EXPECT_NE(other.json.at("api_key"), key);
  EXPECT_NE(other.json.at("email"), email);

  // The minted key opens the service's API.
  EXPECT_EQ(Send("GET", "/v3/billing/balance/", "", key).status, 200);
}

TEST_F(BrokerTest, RefusesRequestsThatDoNotProveTheCaller) {
  Caller caller, stranger;
  int64_t now = std::time(nullptr);
  std::string ts = std::to_string(now);
  std::string good = caller.Sign("POST", "/vetra/signup", ts, "{}");
  struct Case {
    std::string name;
    httplib::Headers headers;
    std::string body;
    std::string detail;
  };
  // An empty argument leaves its header out, which is how the three "missing" cases are made.
  auto headers = [&](std::string c, std::string t, std::string s) {
    httplib::Headers h;
    if (!c.empty()) h.emplace("X-Calyx-Caller", c);
    if (!t.empty()) h.emplace("X-Calyx-Timestamp", t);
    if (!s.empty()) h.emplace("X-Calyx-Signature", s);
    return h;
  };
  // The window is 5 minutes, or 300 seconds, to either side. The spare 100 seconds keep the future
  // case outside it even when the test runs slowly.
  std::string old = std::to_string(now - 400);
  std::string ahead = std::to_string(now + 400);
  // The old and future rows sign the shifted timestamp itself, so their signatures are right and
  // the clock check is what refuses them. The last row moves by one second, well inside the
  // window, so there the signature is what fails.
  std::vector<Case> cases = {
      {"no caller", headers("", ts, good), "{}", "missing X-Calyx-Caller header"},
      {"no timestamp", headers(caller.id(), "", good), "{}", "missing X-Calyx-Timestamp header"},
      {"no signature", headers(caller.id(), ts, ""), "{}", "missing X-Calyx-Signature header"},
      {"padded caller", headers(caller.id() + "=", ts, good), "{}", "X-Calyx-Caller is not an Ed25519 public key"},
      {"short caller", headers(caller.id().substr(0, 42), ts, good), "{}",
       "X-Calyx-Caller is not an Ed25519 public key"},
      {"timestamp text", headers(caller.id(), "soon", good), "{}", "X-Calyx-Timestamp is not a number"},
      {"old timestamp", headers(caller.id(), old, caller.Sign("POST", "/vetra/signup", old, "{}")), "{}",
       "X-Calyx-Timestamp is more than 5 minutes away from the broker's clock"},
      {"future timestamp", headers(caller.id(), ahead, caller.Sign("POST", "/vetra/signup", ahead, "{}")), "{}",
       "X-Calyx-Timestamp is more than 5 minutes away from the broker's clock"},
      {"signature text", headers(caller.id(), ts, "not-base64!"), "{}",
       "X-Calyx-Signature is not an Ed25519 signature"},
      {"other key's signature", headers(caller.id(), ts, stranger.Sign("POST", "/vetra/signup", ts, "{}")), "{}",
       "signature does not match the request"},
      {"other body", headers(caller.id(), ts, good), "{ }", "signature does not match the request"},
      {"other path signed", headers(caller.id(), ts, caller.Sign("POST", "/vetra/signup/", ts, "{}")), "{}",
       "signature does not match the request"},
      {"other method signed", headers(caller.id(), ts, caller.Sign("post", "/vetra/signup", ts, "{}")), "{}",
       "signature does not match the request"},
      {"signed timestamp differs", headers(caller.id(), std::to_string(now - 1), good), "{}",
       "signature does not match the request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = client_->Post("/vetra/signup", c.headers, c.body, "application/json");
    // A failed connection gives an empty result, which must not be read through below.
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401);
    // The detail goes in unescaped, so a case whose text holds a quote or backslash would have to
    // escape it to match.
    EXPECT_EQ(res->body, R"({"detail":")" + c.detail + "\"}");
  }
  // None of them minted an account for the caller.
  EXPECT_EQ(Signup(caller).status, 201);
}

TEST_F(BrokerTest, ConcurrentSignupsOfOneCallerGetOneAccount) {
  Caller caller;
  std::vector<std::string> keys(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < keys.size(); ++i) {
    // Threads write to separate elements of a vector sized beforehand, so they need no lock. The
    // index is captured by value because the loop goes on changing it.
    threads.emplace_back([&, i] {
      httplib::Client c("127.0.0.1", server_->port());
      auto res = c.Post("/vetra/signup", caller.Headers("{}"), "{}", "application/json");
      if (res && (res->status == 200 || res->status == 201))
        keys[i] = nlohmann::json::parse(res->body).value("api_key", "");
    });
  }
  for (auto& t : threads) t.join();
  // A failed request leaves its slot empty: this comparison catches a mix of failures and
  // successes, and the check after it catches a run where all failed.
  for (const std::string& k : keys) EXPECT_EQ(k, keys[0]);
  EXPECT_FALSE(keys[0].empty());
}

TEST_F(BrokerTest, SignupTakesOnlyPost) {
  Answer a = Send("GET", "/vetra/signup");
  EXPECT_EQ(a.status, 405);
  EXPECT_EQ(a.allow, "POST");
  EXPECT_EQ(a.body, R"({"detail":"Method \"GET\" not allowed."})");
}

}  // namespace
}  // namespace vetra::sandbox
