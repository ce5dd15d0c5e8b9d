// vetra.signup against a real local broker: an HTTP server that checks the
// signed request with OpenSSL's Ed25519, independently of libsodium.

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cmd/vetra-app/secrets_testing.h"
#include "cmd/vetra-app/signup.h"
#include "internal/base/fs.h"
#include "internal/testsupport/env.h"
#include "internal/testsupport/recording_server.h"
#include "internal/testsupport/tempdir.h"

namespace vetra::app {
namespace {

using namespace std::chrono_literals;
using testsupport::RecordedRequest;
using testsupport::RecordingServer;
using testsupport::ScopedEnv;
using testsupport::ScriptedResponse;
using base::Result;
using testsupport::TempDir;

// The result of a successful signup, compared byte for byte, so member order and wording count.
// "saved" stands where the key would be: the caller learns that a key was stored and never sees
// its value.
const std::string kMinted =
    R"({"api_key":"saved","email":"new@x.example","key_field":"VETRA_API_KEY","message":"account minted by the broker; key cached to secrets.json and used on every call","ok":true})";

// EVP_EncodeBlock writes padded text and a terminating NUL, which is why the buffer has one byte
// more than the encoding. A 32-byte digest gives 4 * 11 + 1 = 45 bytes of room, 44 characters
// written, and 43 once the single "=" is dropped.
std::string opensslBase64NoPad(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  // The returned length does not count the NUL, so this cuts it off; otherwise the loop below
  // would meet it at the end and strip no padding.
  out.resize(static_cast<size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

// Decodes unpadded base64; nullopt when it is not.
std::optional<std::string> opensslBase64Decode(std::string text) {
  // One character left over after groups of four carries only 6 bits, less than a byte, so no
  // input encodes to such a length.
  if (text.find('=') != std::string::npos || text.size() % 4 == 1) return std::nullopt;
  // Restores the padding that EVP_DecodeBlock needs: 43 characters get one "=", 86 get two, and a
  // multiple of four gets none.
  size_t pad = (4 - text.size() % 4) % 4;
  text.append(pad, '=');
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes in its result. For a 32-byte key, 44 characters
  // decode to 33 bytes, and taking off the one pad leaves 32.
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// Takes the raw key and signature bytes, not their base64 form. A key that OpenSSL rejects, a
// failed setup and a wrong signature all come back as false.
bool opensslVerify(const std::string& pub, const std::string& msg, const std::string& sig) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(pub.data()),
                                  pub.size()),
      EVP_PKEY_free);
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // The digest argument stays null because Ed25519 does its own hashing; OpenSSL accepts this
  // algorithm only through the one-shot EVP_DigestVerify, with no separate update calls.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // The call returns 1 for a valid signature, and 0 or a negative number otherwise, so the result
  // must be compared with 1 and not just tested for being non-zero.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
}

// What the broker checks of a signup request: the wire form, and a
// signature by the caller's key over method, path, timestamp and body.
testing::AssertionResult brokerAccepts(const RecordedRequest& r, const std::string& wantPath = "/vetra/signup") {
  if (r.method != "POST") return testing::AssertionFailure() << "method " << r.method;
  if (r.target != wantPath) return testing::AssertionFailure() << "target " << r.target;
  if (r.body != "{}") return testing::AssertionFailure() << "body " << r.body;
  if (r.header("Content-Length") != "2") return testing::AssertionFailure() << "content length";
  if (r.header("Content-Type") != "application/json") return testing::AssertionFailure() << "content type";
  if (r.header("Accept") != "application/json") return testing::AssertionFailure() << "accept";
  // Exactly one of each: a missing header and a repeated one both fail, since with two values it
  // would be unclear which one the signature check below had used.
  for (const char* h : {"X-Calyx-Caller", "X-Calyx-Timestamp", "X-Calyx-Signature"}) {
    if (r.count(h) != 1) return testing::AssertionFailure() << h << " sent " << r.count(h) << " times";
  }
  const std::string ts = r.header("X-Calyx-Timestamp");
  // Must come before the stoll below, which throws on text that does not start with a number. It
  // also refuses a sign or white space, which stoll would accept.
  if (ts.empty() || ts.find_first_not_of("0123456789") != std::string::npos)
    return testing::AssertionFailure() << "timestamp " << ts;
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  // The timestamp may be up to 300 seconds off in either direction, so a clock that runs ahead is
  // treated like one that lags.
  if (std::llabs(std::stoll(ts) - now.count()) > 300) return testing::AssertionFailure() << "stale timestamp " << ts;
  auto pub = opensslBase64Decode(r.header("X-Calyx-Caller"));
  // An Ed25519 public key is 32 bytes and a signature 64; checking both sizes here gives a clearer
  // failure than a plain "bad signature".
  if (!pub || pub->size() != 32) return testing::AssertionFailure() << "caller " << r.header("X-Calyx-Caller");
  auto sig = opensslBase64Decode(r.header("X-Calyx-Signature"));
  if (!sig || sig->size() != 64) return testing::AssertionFailure() << "signature " << r.header("X-Calyx-Signature");
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(r.body.data()), r.body.size(), digest);
  // The signed text is four lines joined by newlines, with none at the end: method, path,
  // timestamp, and the unpadded base64 of the body's SHA-256. It is rebuilt from what arrived, so
  // a body or timestamp changed on the way breaks the signature.
  const std::string msg = "POST\n/vetra/signup\n" + ts + "\n" +
                          opensslBase64NoPad({reinterpret_cast<const char*>(digest), sizeof digest});
  if (!opensslVerify(*pub, msg, *sig)) return testing::AssertionFailure() << "bad signature";
  return testing::AssertionSuccess();
}

ScriptedResponse json(int status, std::string body) {
  return {status, {{"Content-Type", "application/json"}}, std::move(body)};
}

// Gives each test its own directory, identity, transport and broker. Tests script the broker, run
// a signup, then look at three things: the result, the requests the broker recorded, and the
// secrets file on disk.
class BrokerSignup : public testing::Test {
 protected:
  void SetUp() override {
    // The identity lies beside the app directory and not in it, so a test can delete "app" between
    // signups and keep the same caller.
    auto s = backend::NewSigner(dir.file("identity.json"));
    ASSERT_TRUE(s) << s.error().text();
    signer = *s;
  }

  // Reads `manifest` at the time of the call, so a test that wants another app directory has to
  // change that member first.
  ipc::Handler handler(std::chrono::nanoseconds timeout = 180s) {
    return brokerSignupHandler({broker.url() + "/vetra/signup", "VETRA_API_KEY", "VETRA_ACCOUNT_EMAIL"}, signer,
                               manifest, timeout, http);
  }
  // Builds a new handler for every call. When a second signup finds a cached key, it can therefore
  // only have come from the file, not from state kept in a handler.
  Result<std::string> signup(const base::Context& ctx = base::Context::Background()) {
    auto got = handler()(ctx, ipc::Envelope{});
    if (!got) return std::unexpected(got.error());
    return std::move(got->Payload);
  }
  std::string secretsPath() const { return dir.file("app/secrets.json"); }
  // An unreadable file gives nullopt just as a missing one does; the tests use that to show that a
  // failed signup wrote nothing. The path is fixed to "app" and does not follow `manifest`.
  std::optional<std::string> secrets() const {
    auto r = base::ReadFile(secretsPath());
    return r ? std::optional(*r) : std::nullopt;
  }

  // The order of these members matters: `manifest` is initialised from `dir`, so `dir` must be
  // declared first. Being first, it is also destroyed last, after the broker and the transport.
  TempDir dir;
  std::string manifest = dir.file("app/manifest.json");
  backend::Signer signer;
  std::shared_ptr<backend::Transport> http = backend::Transport::Start({});
  RecordingServer broker;
};

TEST_F(BrokerSignup, AnswersOfTheBroker) {
  // Valid JSON, but 22 + 1,048,576 + 2 bytes long, 24 more than the handler reads. The cut falls
  // inside "pad", so the record is incomplete and is refused even though api_key came through
  // whole.
  const std::string big = R"({"api_key":"k","pad":")" + std::string(1 << 20, 'x') + "\"}";
  struct Case {
    const char* name;
    ScriptedResponse answer;
    std::string result;                  // expected result, or
    std::string error;                   // expected error
    std::optional<std::string> secrets;  // the file afterwards
  };
  const std::string both = "{\n  \"VETRA_ACCOUNT_EMAIL\": \"new@x.example\",\n  \"VETRA_API_KEY\": \"k-1\"\n}\n";
  // Only 200 and 201 count as success, so the 202 case fails although its body holds a key. A
  // failing status quotes the body trimmed and cut to 300 characters. Without an e-mail the result
  // says "" while the file leaves the member out. A member of the wrong type spoils the whole
  // record, even when api_key itself is good.
  const Case cases[] = {
      {"200", json(200, R"({"email":"new@x.example","api_key":"k-1","other":[1]})"), kMinted, "", both},
      {"201", json(201, R"({"email":"new@x.example","api_key":"k-1"})"), kMinted, "", both},
      {"member names in other case", json(200, R"({"EMAIL":"new@x.example","Api_Key":"k-1"})"), kMinted, "", both},
      {"no email",
       json(200, R"({"api_key":"k-1"})"),
       R"({"api_key":"saved","email":"","key_field":"VETRA_API_KEY","message":"account minted by the broker; key cached to secrets.json and used on every call","ok":true})",
       "", "{\n  \"VETRA_API_KEY\": \"k-1\"\n}\n"},
      {"202", json(202, R"({"api_key":"k-1"})"), "", R"(signup: broker HTTP 202: {"api_key":"k-1"})", std::nullopt},
      {"204", {204, {}, ""}, "", "signup: broker HTTP 204: ", std::nullopt},
      {"500 empty", {500, {}, ""}, "", "signup: broker HTTP 500: ", std::nullopt},
      {"403 trimmed", json(403, "  {\"error\":\"unknown caller\"}\n"), "",
       R"(signup: broker HTTP 403: {"error":"unknown caller"})", std::nullopt},
      {"502 cut", {502, {}, "\n" + std::string(400, 'e')}, "", "signup: broker HTTP 502: " + std::string(300, 'e'),
       std::nullopt},
      {"not JSON", {200, {{"Content-Type", "text/html"}}, "<html>ok</html>"}, "",
       "signup: broker returned no api_key", std::nullopt},
      {"api_key not a string", json(200, R"({"api_key":5,"email":"e"})"), "", "signup: broker returned no api_key",
       std::nullopt},
      {"email not a string", json(200, R"({"api_key":"k","email":false})"), "",
       "signup: broker returned no api_key", std::nullopt},
      {"api_key missing", json(200, R"({"email":"e"})"), "", "signup: broker returned no api_key", std::nullopt},
      {"api_key empty", json(200, R"({"api_key":""})"), "", "signup: broker returned no api_key", std::nullopt},
      {"null", json(200, "null"), "", "signup: broker returned no api_key", std::nullopt},
      {"cut at 1 MiB", json(200, big), "", "signup: broker returned no api_key", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, the key stored by one case would send the next one down the cached path, and
    // the broker would see no request. Clearing the recorded requests likewise keeps the count
    // below to this case alone.
    std::filesystem::remove_all(dir.file("app"));
    broker.clear();
    broker.setScript(testsupport::Always(c.answer));
    auto got = signup();
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, c.result);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.error);
    }
    EXPECT_EQ(secrets(), c.secrets);
    if (c.secrets) {
      struct stat st {};
      ASSERT_EQ(::stat(secretsPath().c_str(), &st), 0);
      // The mask keeps the permission and special bits and drops the file type. The file holds a
      // key, so nobody but its owner may have access.
      EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
    auto reqs = broker.requests();
    // One request even when the broker answers with an error: each request it processes can mint
    // an account, so a retry could create a second one.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_TRUE(brokerAccepts(reqs[0]));
  }
}

// An empty key counts as not signed up, so the broker is asked and the key filled in. The e-mail
// already in the file stays, although the result reports the broker's new one. Unrelated members
// survive, nested ones included, but the file is laid out afresh.
TEST_F(BrokerSignup, KeepsTheRestOfTheSecretsFile) {
  ASSERT_TRUE(base::MkdirAll(dir.file("app"), 0755));
  dir.write("app/secrets.json",
            R"({"VETRA_API_KEY":"","VETRA_ACCOUNT_EMAIL":"kept@x.example","OTHER":"v","n":{"a": [true]}})");
  broker.setScript(testsupport::Always(json(200, R"({"email":"new@x.example","api_key":"k-1"})")));
  ASSERT_EQ(signup().value(), kMinted);
  EXPECT_EQ(secrets(),
            "{\n  \"OTHER\": \"v\",\n  \"VETRA_ACCOUNT_EMAIL\": \"kept@x.example\",\n  \"VETRA_API_KEY\": \"k-1\",\n"
            "  \"n\": {\n    \"a\": [\n      true\n    ]\n  }\n}\n");
}

TEST_F(BrokerSignup, ACachedKeyContactsNobody) {
  struct Case {
    std::string file;
    std::string result;
  };
  const Case cases[] = {
      {R"({"VETRA_API_KEY":"cached","VETRA_ACCOUNT_EMAIL":"me@x.example"})",
       R"({"already":true,"email":"me@x.example","key_field":"VETRA_API_KEY","message":"already signed up; the cached key is used on every call","ok":true})"},
      {R"({"VETRA_API_KEY":"cached"})",
       R"({"already":true,"email":"","key_field":"VETRA_API_KEY","message":"already signed up; the cached key is used on every call","ok":true})"},
  };
  ASSERT_TRUE(base::MkdirAll(dir.file("app"), 0755));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    dir.write("app/secrets.json", c.file);
    auto got = signup();
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.result);
    // The compact text is still there unchanged: the cached path does not even reformat the file.
    EXPECT_EQ(secrets(), c.file);
  }
  EXPECT_TRUE(broker.requests().empty());
}

TEST_F(BrokerSignup, CreatesTheAppDirectory) {
  manifest = dir.file("new/deeper/manifest.json");
  broker.setScript(testsupport::Always(json(200, R"({"api_key":"k-1"})")));
  ASSERT_TRUE(signup());
  // Read directly, because secrets() looks in "app" and this test has moved the manifest
  // elsewhere.
  EXPECT_EQ(base::ReadFile(dir.file("new/deeper/secrets.json")).value(), "{\n  \"VETRA_API_KEY\": \"k-1\"\n}\n");
}

TEST_F(BrokerSignup, FailuresBeforeTheExchange) {
  {
    SCOPED_TRACE("no app directory");
    // With an empty manifest path, $APP could still name a directory, so it has to be unset for
    // the lookup to fail.
    ScopedEnv app("APP", std::nullopt);
    manifest = "";
    auto got = signup();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "signup: cannot locate the app directory to cache the key");
  }
  {
    SCOPED_TRACE("bad broker url");
    // Brings back a usable app directory. The handler looks for that before it parses the URL, so
    // without this line the first error would simply appear again.
    manifest = dir.file("app/manifest.json");
    auto h = brokerSignupHandler({"http://h:abc/vetra/signup", "VETRA_API_KEY", "VETRA_ACCOUNT_EMAIL"}, signer,
                                 manifest, 180s, http);
    auto got = h(base::Context::Background(), ipc::Envelope{});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(),
              R"(signup: bad broker url: parse "http://h:abc/vetra/signup": invalid port ":abc" after host)");
  }
  EXPECT_TRUE(broker.requests().empty());
  EXPECT_FALSE(secrets());
}

TEST_F(BrokerSignup, SendingFails) {
  // A port that was just free: nothing listens there.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  // The port stays 0, which lets the kernel choose a free one; getsockname then tells which it
  // was.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(fd);
  const std::string closed = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/vetra/signup";
  auto h = brokerSignupHandler({closed, "VETRA_API_KEY", "VETRA_ACCOUNT_EMAIL"}, signer, manifest, 180s, http);
  auto got = h(base::Context::Background(), ipc::Envelope{});
  ASSERT_FALSE(got);
  // Where it failed to connect, and the system's reason.
  EXPECT_EQ(got.error().text(), "signup: broker: Post \"" + closed + "\": could not connect to 127.0.0.1:" +
                                    std::to_string(ntohs(addr.sin_port)) + ": connection refused");
  EXPECT_FALSE(secrets());
}

TEST_F(BrokerSignup, TheDeadlineEndsTheExchange) {
  auto slow = json(200, R"({"api_key":"k-1"})");
  slow.delay = 120s;  // ends early when the server stops
  broker.setScript(testsupport::Always(slow));
  auto got = handler(300ms)(base::Context::Background(), ipc::Envelope{});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "signup: broker: Post \"" + broker.url() + "/vetra/signup\": context deadline exceeded");
  // The text alone would not show that the cause survives the wrapping; callers can still
  // recognise a deadline by its kind.
  EXPECT_TRUE(base::Is(got.error(), base::kDeadlineExceeded));
  EXPECT_FALSE(secrets());
}

TEST_F(BrokerSignup, CancellationAbortsTheExchange) {
  auto slow = json(200, R"({"api_key":"k-1"})");
  slow.delay = 120s;
  broker.setScript(testsupport::Always(slow));
  auto parent = base::WithCancel(base::Context::Background());
  std::thread canceller([&] {
    // Cancelling only once the broker has the request makes sure that an exchange under way is
    // aborted, not one that had yet to start.
    broker.waitForRequests(1);
    parent.cancel();
  });
  auto got = signup(parent.ctx);
  // Has to come before the assertions: a failed ASSERT returns from the test, and destroying a
  // thread that was not joined ends the process.
  canceller.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "signup: broker: Post \"" + broker.url() + "/vetra/signup\": context canceled");
  EXPECT_TRUE(base::Is(got.error(), base::kCanceled));
  EXPECT_FALSE(secrets());
}

TEST_F(BrokerSignup, ARedirectIsNotFollowed) {
  // The signed headers must not travel to wherever a Location points.
  broker.setScript([](const RecordedRequest& r) {
    // A 307 asks the client to repeat the same POST, body included. If it were followed, the
    // second request would get a key from the line below and the signup would succeed, so the test
    // would notice.
    if (r.path == "/vetra/signup") return ScriptedResponse{307, {{"Location", "/vetra/signup-v2"}}, "moved"};
    return json(200, R"({"api_key":"k-1"})");
  });
  auto got = signup();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "signup: broker HTTP 307: moved");
  EXPECT_EQ(broker.requests().size(), 1u);
  EXPECT_FALSE(secrets());
}

TEST_F(BrokerSignup, AnUnreadableSecretsFileIsKept) {
  struct Case {
    const char* name;
    std::string content;
    std::string cause;  // P stands for the path
  };
  const Case cases[] = {
      {"array", R"(["VETRA_API_KEY"])", "decode P: cannot decode array into object"},
      {"not JSON", R"({"OTHER": "v")", "decode P: unexpected end of JSON input"},
  };
  ASSERT_TRUE(base::MkdirAll(dir.file("app"), 0755));
  broker.setScript(testsupport::Always(json(200, R"({"api_key":"k-1"})")));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dir.write("app/secrets.json", c.content);
    auto got = signup();
    ASSERT_FALSE(got);
    std::string want = "signup: cache key: " + c.cause;
    // Replaces the first capital P, which is the placeholder because the text before it is all
    // lower case. The path is known only at run time, as the directory is temporary.
    want.replace(want.find('P'), 1, secretsPath());
    EXPECT_EQ(got.error().text(), want);
    EXPECT_EQ(secrets(), c.content);
  }
  {
    SCOPED_TRACE("a directory");
    // The previous case left a regular file at this path, and a directory cannot be created over
    // it.
    std::filesystem::remove(secretsPath());
    ASSERT_TRUE(base::MkdirAll(secretsPath(), 0700));
    auto got = signup();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "signup: cache key: read " + secretsPath() + ": is a directory");
  }
}

TEST_F(BrokerSignup, ConcurrentSignupsLeaveOneValidFile) {
  std::atomic<int> minted{0};
  broker.setScript([&](const RecordedRequest&) {
    int n = ++minted;
    auto r = json(200, R"({"api_key":"key-)" + std::to_string(n) + R"(","email":"u)" + std::to_string(n) +
                           R"(@x.example"})");
    r.delay = 200ms;  // keeps the exchanges overlapping
    return r;
  });
  constexpr int kSignups = 16;
  std::vector<std::thread> threads;
  // Sized before the threads start, so each can write its own slot without a lock and no slot
  // moves. A slot left empty would show a call that never finished.
  std::vector<std::optional<Result<ipc::Reply>>> results(kSignups);
  auto h = handler();
  for (int i = 0; i < kSignups; ++i)
    threads.emplace_back([&, i] { results[i] = h(base::Context::Background(), ipc::Envelope{}); });
  for (auto& t : threads) t.join();

  const std::string mintedTail =
      R"(@x.example","key_field":"VETRA_API_KEY","message":"account minted by the broker; key cached to secrets.json and used on every call","ok":true})";
  for (const auto& r : results) {
    ASSERT_TRUE(r && *r) << (r && !*r ? r->error().text() : "");
    const std::string& got = (*r)->Payload;
    // Minted, or (for a call that started late) already cached.
    EXPECT_TRUE((got.starts_with(R"({"api_key":"saved","email":"u)") && got.ends_with(mintedTail)) ||
                got.starts_with(R"({"already":true,)"))
        << got;
  }
  auto file = secretsText(secretsPath()).value();
  ASSERT_EQ(file.size(), 2u) << secrets().value_or("(none)");
  // One exchange's key and e-mail, as a pair.
  const std::string key = file["VETRA_API_KEY"];
  ASSERT_TRUE(key.starts_with("key-")) << key;
  EXPECT_EQ(file["VETRA_ACCOUNT_EMAIL"], "u" + key.substr(4) + "@x.example");
  EXPECT_EQ(secrets(), "{\n  \"VETRA_ACCOUNT_EMAIL\": \"" + file["VETRA_ACCOUNT_EMAIL"] +
                           "\",\n  \"VETRA_API_KEY\": \"" + key + "\"\n}\n");
  EXPECT_FALSE(std::filesystem::exists(secretsPath() + ".tmp"));
  // Later calls take the cached path.
  EXPECT_TRUE(signup().value().starts_with(R"({"already":true,)"));
}

}  // namespace
}  // namespace vetra::app
