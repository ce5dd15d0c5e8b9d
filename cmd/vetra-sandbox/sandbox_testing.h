// Test helpers: a sandbox served on a free port, a client that talks to it
// over real HTTP, and a broker caller that signs its signup with a fresh
// Ed25519 key.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>
#include <sodium.h>

#include <ctime>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "cmd/vetra-sandbox/broker.h"
#include "cmd/vetra-sandbox/server.h"
#include "internal/base/base64.h"

namespace vetra::sandbox::testing {

inline std::string B64(const unsigned char* p, size_t n) {
  return base::EncodeBase64(std::string_view(reinterpret_cast<const char*>(p), n), base::Base64Pad::kNo);
}

// An Ed25519 identity that signs broker requests the way the app does.
struct Caller {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];

  Caller() {
    if (sodium_init() < 0) std::abort();
    crypto_sign_keypair(pk, sk);
  }
  std::string id() const { return B64(pk, sizeof pk); }
  std::string Sign(std::string_view method, std::string_view path, std::string_view ts, std::string_view body) const {
    std::string text = CanonicalText(method, path, ts, body);
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(text.data()), text.size(), sk);
    return B64(sig, sizeof sig);
  }
  httplib::Headers Headers(std::string_view body, int64_t ts = std::time(nullptr)) const {
    std::string t = std::to_string(ts);
    return {{"X-Calyx-Caller", id()}, {"X-Calyx-Timestamp", t}, {"X-Calyx-Signature", Sign("POST", "/vetra/signup", t, body)}};
  }
};

struct Answer {
  int status = 0;
  std::string body;
  std::string contentType;
  std::string allow;
  nlohmann::json json;  // the parsed body, or null when it is not JSON
};

class SandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = Server::Start({});
    ASSERT_TRUE(s.has_value()) << s.error().text();
    server_ = std::move(*s);
    client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->port());
    client_->set_read_timeout(30, 0);
    client_->set_url_encode(false);  // paths go out exactly as the tests write them
  }

  // Sends one request; key "" sends no x-api-key header.
  Answer Send(const std::string& method, const std::string& path, const std::string& body = "",
              const std::string& key = "", httplib::Headers headers = {}) {
    if (!key.empty()) headers.emplace("x-api-key", key);
    httplib::Request req;
    req.method = method;
    req.path = path;
    req.headers = headers;
    if (method == "POST" || method == "PATCH" || method == "PUT") {
      req.body = body;
      req.set_header("Content-Type", "application/json");
    }
    auto res = client_->send(req);
    Answer a;
    if (!res) {
      ADD_FAILURE() << method << " " << path << ": " << httplib::to_string(res.error());
      return a;
    }
    a.status = res->status;
    a.body = res->body;
    a.contentType = res->get_header_value("Content-Type");
    a.allow = res->get_header_value("Allow");
    a.json = nlohmann::json::parse(res->body, nullptr, false);
    if (a.json.is_discarded()) a.json = nullptr;
    return a;
  }

  // A signed signup of caller.
  Answer Signup(const Caller& caller) {
    httplib::Headers h = caller.Headers("{}");
    auto res = client_->Post("/vetra/signup", h, "{}", "application/json");
    Answer a;
    if (!res) {
      ADD_FAILURE() << "signup: " << httplib::to_string(res.error());
      return a;
    }
    a.status = res->status;
    a.body = res->body;
    a.contentType = res->get_header_value("Content-Type");
    a.json = nlohmann::json::parse(res->body, nullptr, false);
    return a;
  }

  // Signs up a fresh caller and returns the API key.
  std::string NewKey() {
    Caller c;
    Answer a = Signup(c);
    EXPECT_EQ(a.status, 201) << a.body;
    return a.json.value("api_key", "");
  }

  // Sends with the test's own account, signing it up on first use.
  Answer Api(const std::string& method, const std::string& path, const std::string& body = "") {
    if (key_.empty()) key_ = NewKey();
    return Send(method, "/v3" + path, body, key_);
  }

  // Creates a published workflow with the given features and returns its id.
  std::string NewWorkflow(const std::string& features = R"([{"feature":"OCR"},{"feature":"LIVENESS"},{"feature":"FACE_MATCH"}])") {
    Answer a = Api("POST", "/workflows/", R"({"features":)" + features + "}");
    EXPECT_EQ(a.status, 201) << a.body;
    return a.json.value("uuid", "");
  }

  // Creates a session of a workflow; extra members are added to the body.
  nlohmann::json NewSession(const std::string& workflowId, const std::string& extra = "") {
    std::string body = R"({"workflow_id":")" + workflowId + "\"" + (extra.empty() ? "" : "," + extra) + "}";
    Answer a = Api("POST", "/session/", body);
    EXPECT_EQ(a.status, 201) << a.body;
    return a.json;
  }

  // Completes a session through its hosted page with an outcome.
  void Complete(const nlohmann::json& session, const std::string& outcome) {
    std::string url = session.value("url", "");
    std::string path = url.substr(url.find("/verify/"));
    auto res = client_->Post(path, httplib::Params{{"outcome", outcome}});
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
  }

  std::unique_ptr<Server> server_;
  std::unique_ptr<httplib::Client> client_;
  std::string key_;
};

}  // namespace vetra::sandbox::testing
