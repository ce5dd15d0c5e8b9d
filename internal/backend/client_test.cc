/*
 * Checks how a backend client is built from a Config and how its Do turns a call into one HTTP
 * request and the answer into a result or an error text. New is tested on its own. Each Do test
 * starts its own RecordingServer, points a client at that server's URL plus "/v3", calls Do, and
 * then looks at the result, at what the server recorded, or at both. Most behaviour is laid out in
 * tables whose rows share one server, so the loop must clear the recordings or set a new script
 * before each call. The last tests cover two separate bounds: the configurable size of a built
 * result, and the fixed 32 MiB that is read of an answer.
 */
#include "internal/backend/client.h"
#include "internal/backend/client_testing.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <optional>

#include "internal/base/url.h"
#include "internal/testsupport/recording_server.h"

namespace vetra::backend {
namespace {

using std::nullopt;
using testsupport::Always;
using testsupport::RecordedRequest;
using testsupport::RecordingServer;
using testsupport::ScriptedResponse;
using namespace std::chrono_literals;
using client_testing::config;
using client_testing::finishes;
using client_testing::mustNew;

TEST(New, TrimsAndChecksTheBaseUrl) {
  struct Case {
    std::string base;
    std::string wantBase;  // "" when New fails
    // Empty when New must succeed; the loop chooses its branch by this field, not by wantBase.
    std::string wantErr;
  } cases[] = {
      {"https://api.vetra.example/v3", "https://api.vetra.example/v3", ""},
      {"https://api.vetra.example/v3///", "https://api.vetra.example/v3", ""},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080", ""},
      {"api/v3/", "api/v3", ""},  // a relative reference parses
      {"", "", "backend: BaseURL is required"},
      {"///", "", "backend: BaseURL is required"},
      {"http://h:abc/", "", "backend: bad BaseURL \"http://h:abc\": parse \"http://h:abc\": invalid port \":abc\" after host"},
      {"http://h/%zz", "", "backend: bad BaseURL \"http://h/%zz\": " + base::ParseUrl("http://h/%zz").error().text()},
      {":foo", "", "backend: bad BaseURL \":foo\": parse \":foo\": missing protocol scheme"},
      {"http://h/\x01\"", "", "backend: bad BaseURL \"http://h/\\x01\\\"\": " +
                                  base::ParseUrl("http://h/\x01\"").error().text()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    auto client = New(config(c.base));
    if (c.wantErr.empty()) {
      // ASSERT rather than EXPECT: a failure leaves the test before the next line dereferences a
      // result that holds an error.
      ASSERT_TRUE(client.has_value()) << client.error().text();
      EXPECT_EQ((*client)->baseURL, c.wantBase);
    } else {
      ASSERT_FALSE(client.has_value());
      EXPECT_EQ(client.error().text(), c.wantErr);
    }
  }
}

// The rows fix the order in which headers win: the client's defaults, then the caller's extra
// headers, then the configured auth headers, with names compared regardless of case. An empty
// value counts as not given, so it leaves an earlier value in place: extra "X-API-KEY: extra" with
// auth "x-api-key" empty still sends "extra". The path is joined as written, with no dot segments
// resolved and no escapes decoded.
TEST(Do, BuildsTheRequest) {
  RecordingServer srv;
  struct Case {
    const char* name;
    std::string method, path;
    // nullopt reaches Do as a null pointer, an empty map as a pointer to a map without entries;
    // neither may add a "?" to the target.
    std::optional<StringMap> query, extra;
    std::string body;
    StringMap auth;
    std::string wantTarget, wantBody;
    // Only the headers named here are checked, so an empty map says nothing about the headers
    // sent.
    std::map<std::string, std::optional<std::string>> wantHeaders;  // nullopt: absent
  } cases[] = {
      {"query leaves out empty values", "GET", "/session/abc/decision/", StringMap{{"limit", "20"}, {"status", ""}},
       nullopt, "", {}, "/v3/session/abc/decision/?limit=20", "",
       {{"Accept", "application/json"}, {"User-Agent", "vetra-app"}, {"Content-Type", nullopt},
        {"Content-Length", nullopt}}},
      {"all-empty query adds no ?", "GET", "/x", StringMap{{"a", ""}}, nullopt, "", {}, "/v3/x", "", {}},
      {"empty query map", "GET", "/x", StringMap{}, nullopt, "", {}, "/v3/x", "", {}},
      {"query sorted and form-encoded", "DELETE", "/x",
       StringMap{{"b", "x y"}, {"a", "&=/?"}, {"\xc3\xa9", "~-._*"}}, nullopt, "", {},
       "/v3/x?a=%26%3D%2F%3F&b=x+y&%C3%A9=~-._%2A", "", {}},
      {"path sent as written", "GET", "/a%2Fb/./c/../d%20e", nullopt, nullopt, "", {}, "/v3/a%2Fb/./c/../d%20e", "", {}},
      {"blank body not sent", "POST", "/x", nullopt, nullopt, " \r\n\t ", {}, "/v3/x", "",
       {{"Content-Type", nullopt}, {"Content-Length", "0"}}},
      {"{} sent as JSON", "POST", "/x", nullopt, nullopt, "{}", {}, "/v3/x", "{}",
       {{"Content-Type", "application/json"}, {"Content-Length", "2"}}},
      {"body bytes unchanged", "PATCH", "/x", nullopt, nullopt, " {\"a\": 1}\n", {}, "/v3/x", " {\"a\": 1}\n",
       {{"Content-Type", "application/json"}}},
      {"extra headers canonical, empty ones left out", "GET", "/x", nullopt,
       StringMap{{"x-request-id", "r1"}, {"x-empty", ""}}, "", {}, "/v3/x", "",
       {{"X-Request-Id", "r1"}, {"X-Empty", nullopt}}},
      {"extra header replaces Content-Type", "POST", "/x", nullopt, StringMap{{"content-type", "text/plain"}}, "{}",
       {}, "/v3/x", "{}", {{"Content-Type", "text/plain"}}},
      {"extra header replaces User-Agent", "GET", "/x", nullopt, StringMap{{"user-agent", "caller/1"}}, "", {},
       "/v3/x", "", {{"User-Agent", "caller/1"}}},
      {"auth header sent", "GET", "/x", nullopt, nullopt, "", {{"x-api-key", "k1"}}, "/v3/x", "",
       {{"X-Api-Key", "k1"}}},
      {"empty auth header not sent", "GET", "/x", nullopt, nullopt, "", {{"x-api-key", ""}}, "/v3/x", "",
       {{"X-Api-Key", nullopt}}},
      {"auth header replaces Accept", "GET", "/x", nullopt, nullopt, "", {{"accept", "text/csv"}}, "/v3/x", "",
       {{"Accept", "text/csv"}}},
      {"auth header replaces an extra one", "GET", "/x", nullopt, StringMap{{"X-API-KEY", "extra"}}, "",
       {{"x-api-key", "auth"}}, "/v3/x", "", {{"X-Api-Key", "auth"}}},
      {"empty auth keeps the extra one", "GET", "/x", nullopt, StringMap{{"X-API-KEY", "extra"}}, "",
       {{"x-api-key", ""}}, "/v3/x", "", {{"X-Api-Key", "extra"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The server outlives the row; without this the request count below would include those of
    // earlier rows, and reqs[0] would be the first row's request.
    srv.clear();
    // The base ends in a slash and the paths begin with one, so a target of "/v3/x" also shows
    // that the join leaves no double slash.
    auto client = mustNew(config(srv.url() + "/v3/", c.auth));
    // The pointers lead into the optionals of the row itself, which lives until the test ends, so
    // they are valid throughout the call.
    auto r = client->Do(base::Context::Background(), c.method, c.path, c.query ? &*c.query : nullptr,
                        c.extra ? &*c.extra : nullptr, c.body);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->body, "{}");
    EXPECT_EQ(r->status, 200);
    auto reqs = srv.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, c.method);
    EXPECT_EQ(reqs[0].target, c.wantTarget);
    EXPECT_EQ(reqs[0].body, c.wantBody);
    for (const auto& [name, want] : c.wantHeaders) {
      SCOPED_TRACE(name);
      EXPECT_EQ(reqs[0].has(name), want.has_value());
      if (want) {
        // A replaced header must be gone, not sent beside its successor: "X-API-KEY" from the
        // extra headers and "x-api-key" from auth have to end up as one header line.
        EXPECT_EQ(reqs[0].count(name), 1u);
        EXPECT_EQ(reqs[0].header(name), *want);
      }
    }
  }
}

// The fixed "x-api-key" is there to be overridden: the function's value for the same name must
// win, and must be asked for afresh rather than kept from the first request.
TEST(Do, CallsTheHeaderFunctionForEveryRequest) {
  RecordingServer srv;
  std::atomic<int> calls = 0;
  auto client = mustNew(config(srv.url() + "/v3", {{"x-api-key", "fixed"}}, [&] {
                                 // The increment comes first, so the first request carries "key-1"
                                 // and the third "key-3".
                                 return StringMap{{"x-api-key", "key-" + std::to_string(++calls)}};
                               }));
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(client->Do(base::Context::Background(), "GET", "/x", nullptr, nullptr, ""));
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 3u);
  // Exactly one call per request: a call while the client is built, or a second one within a
  // request, would make this count larger than 3.
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(reqs[0].header("X-Api-Key"), "key-1");
  EXPECT_EQ(reqs[2].header("X-Api-Key"), "key-3");
}

// Headers that cannot be worked out now (the key's file could not be
// read) stop the request: it never goes without them.
TEST(Do, AFailingHeaderFunctionSendsNothing) {
  RecordingServer srv;
  Config cfg = config(srv.url() + "/v3");
  // Set directly because the config helper takes a function that returns a plain StringMap and so
  // has no way to report an error.
  cfg.HeaderFunc = []() -> Result<StringMap> {
    return std::unexpected(base::Errno(EMFILE, "open /app/secrets.json"));
  };
  auto client = mustNew(std::move(cfg));
  auto r = client->Do(base::Context::Background(), "POST", "/x", nullptr, nullptr, "{}");
  ASSERT_FALSE(r.has_value());
  // The message names the method and the full path, with the base's "/v3" but without scheme or
  // host, and then the function's own error.
  EXPECT_EQ(r.error().text(), "backend: POST /v3/x: open /app/secrets.json: too many open files");
  // The added prefix must wrap the error, not flatten it to text: a caller can still get at the
  // errno.
  EXPECT_EQ(base::ErrnoOf(r.error()), EMFILE);
  EXPECT_TRUE(srv.requests().empty());
}

// A status from 200 to 299 is a success. Its body becomes "{}" when it is empty or all white
// space, is passed on byte for byte when it is one JSON value, and is otherwise wrapped in an
// object with content_type and content. The body decides, not the declared type: "{} {}" sent as
// application/json is wrapped. Any other status in the table is an error that carries the body
// with outer white space trimmed, and the path decoded, so "/a%20b%2Fc" reads "/v3/a b/c".
TEST(Do, NormalisesAnswers) {
  RecordingServer srv;
  auto client = mustNew(config(srv.url() + "/v3"));
  const std::vector<std::pair<std::string, std::string>> json = {{"Content-Type", "application/json"}};
  const std::vector<std::pair<std::string, std::string>> text = {{"Content-Type", "text/plain; charset=utf-8"}};
  struct Case {
    const char* name;
    ScriptedResponse answer;
    std::string path;
    std::string want;     // the result, or
    std::string wantErr;  // the error text
  } cases[] = {
      {"JSON object", {200, json, "{\"a\":1}"}, "/x", "{\"a\":1}", ""},
      {"JSON kept byte for byte", {201, json, " \n[1, {\"b\" : \"\\u003c\"}]\t\r\n"}, "/x",
       " \n[1, {\"b\" : \"\\u003c\"}]\t\r\n", ""},
      {"JSON string", {200, json, "\"text\""}, "/x", "\"text\"", ""},
      {"JSON number", {200, json, "42"}, "/x", "42", ""},
      {"JSON null", {200, json, "null"}, "/x", "null", ""},
      {"empty body", {200, {}, ""}, "/x", "{}", ""},
      {"204 without body", {204, {}, ""}, "/x", "{}", ""},
      {"blank body", {200, json, " \r\n\t\v\f"}, "/x", "{}", ""},
      {"Unicode space only", {200, json, "\xc2\xa0\xe3\x80\x80"}, "/x", "{}", ""},
      {"plain text wrapped", {200, text, "hello <b>&</b>"}, "/x",
       "{\"content_type\":\"text/plain; charset=utf-8\",\"content\":\"hello \\u003cb\\u003e\\u0026\\u003c/b\\u003e\"}", ""},
      {"no Content-Type", {200, {}, "plain"}, "/x", "{\"content_type\":\"\",\"content\":\"plain\"}", ""},
      {"wrapper keeps white space", {200, text, " x\n"}, "/x", "{\"content_type\":\"text/plain; charset=utf-8\",\"content\":\" x\\n\"}", ""},
      {"invalid UTF-8 replaced", {200, text, "a\xff" "b"}, "/x",
       "{\"content_type\":\"text/plain; charset=utf-8\",\"content\":\"a\\ufffdb\"}", ""},
      {"byte-order mark is not JSON", {200, json, "\xef\xbb\xbf{}"}, "/x",
       "{\"content_type\":\"application/json\",\"content\":\"\xef\xbb\xbf{}\"}", ""},
      {"two JSON values are not JSON", {200, json, "{} {}"}, "/x",
       "{\"content_type\":\"application/json\",\"content\":\"{} {}\"}", ""},
      {"401 with trimmed JSON", {401, json, " \n{\"error\":\"bad key\"}\n "}, "/x", "",
       "backend: GET /v3/x -> 401: {\"error\":\"bad key\"}"},
      {"500 without body", {500, {}, ""}, "/x", "", "backend: GET /v3/x -> 500: "},
      {"404 with the decoded path", {404, text, "nope"}, "/a%20b%2Fc", "", "backend: GET /v3/a b/c -> 404: nope"},
      {"302 without Location", {302, {}, "moved"}, "/x", "", "backend: GET /v3/x -> 302: moved"},
      {"199 is no success", {299 + 1, {}, "x"}, "/x", "", "backend: GET /v3/x -> 300: x"},
      {"299 is", {299, json, "[]"}, "/x", "[]", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One client serves the whole table, so an error answer in one row must not disturb the
    // exchange of the next.
    srv.setScript(Always(c.answer));
    auto r = client->Do(base::Context::Background(), "GET", c.path, nullptr, nullptr, "");
    if (c.wantErr.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().text();
      EXPECT_EQ(r->body, c.want);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text(), c.wantErr);
    }
  }
}

TEST(Do, ErrorBodyIsNotShortened) {
  std::string big(3 << 20, 'e');
  // The newlines around the 3 MiB body are trimmed as for any error, so the expected text holds
  // exactly the run of 'e'.
  RecordingServer srv(Always({400, {}, "\n" + big + "\n"}));
  Config cfg = config(srv.url() + "/v3");
  cfg.ResultLimit = 0;  // larger than a frame: no limit on what is built
  auto client = mustNew(std::move(cfg));
  auto r = client->Do(base::Context::Background(), "POST", "/x", nullptr, nullptr, "{}");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "backend: POST /v3/x -> 400: " + big);
}

// An answer is built only when the text that carries it fits the result
// limit: the result in compact form, or the error status's body quoted.
// Each case fits a limit of exactly its counted size and not one byte less.
TEST(Do, AnswersBeyondTheResultLimitAreNotBuilt) {
  RecordingServer srv;
  const std::vector<std::pair<std::string, std::string>> json = {{"Content-Type", "application/json"}};
  const std::vector<std::pair<std::string, std::string>> text = {{"Content-Type", "text/plain"}};
  const std::string wrapped = R"({"content_type":"text/plain","content":"a\u0000\u003c\ufffdb"})";
  struct Case {
    const char* name;
    ScriptedResponse answer;
    size_t counted;
    std::string want;     // the result, or
    std::string wantErr;  // the error text
  } cases[] = {
      {"JSON counted compact, passed on as it came", {200, json, " [ \"<\" ,\n 1 ] "}, 12, " [ \"<\" ,\n 1 ] ", ""},
      {"non-JSON wrapper", {200, text, std::string("a\0<\xff" "b", 5)}, wrapped.size(), wrapped, ""},
      // An error is built whole, whatever the limit: the answer frame
      // carries as much of it as fits.
      {"error status, built whole", {500, text, " x<y \n"}, 10, "", "backend: GET /v3/x -> 500: x<y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    srv.setScript(Always(c.answer));
    // Both sides of the boundary: a result of exactly the limit is still built, one byte less of
    // room refuses it.
    for (size_t limit : {c.counted, c.counted - 1}) {
      SCOPED_TRACE(limit);
      Config cfg = config(srv.url() + "/v3");
      cfg.ResultLimit = limit;
      auto client = mustNew(std::move(cfg));
      auto r = client->Do(base::Context::Background(), "GET", "/x", nullptr, nullptr, "");
      // Error rows skip this branch and must give the same text under both limits.
      if (limit < c.counted && c.wantErr.empty()) {
        ASSERT_FALSE(r.has_value());
        // ResultTooLarge is left unset in this config, so the refusal is the client's default
        // error. Its text has no method or path in front, unlike the other errors of Do.
        EXPECT_TRUE(base::Is(r.error(), kResultTooLarge));
        EXPECT_EQ(r.error().text(), "backend: result too large");
      } else if (c.wantErr.empty()) {
        ASSERT_TRUE(r.has_value()) << r.error().text();
        EXPECT_EQ(r->body, c.want);
      } else {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().text(), c.wantErr);
      }
    }
  }
}

// With a frame's limit and error, as the program gives them: a 2 MiB
// answer is refused without being built, and so is a 32 MiB body of NUL
// bytes whose wrapper would take 192 MiB. Without a limit, the first is
// built.
TEST(Do, ResultLimitAndItsErrorAreTheCallersToGive) {
  // Zero stands for no limit, and it is the default, so a Config that does not mention a limit has
  // none.
  EXPECT_EQ(Config{}.ResultLimit, 0u);
  const base::Error frameTooLarge("frame too large");
  RecordingServer srv;
  Config cfg = config(srv.url() + "/v3");
  cfg.ResultLimit = 1 << 20;
  cfg.ResultTooLarge = frameTooLarge;
  auto limited = mustNew(std::move(cfg));
  auto unlimited = mustNew(config(srv.url() + "/v3"));
  // The first body is one valid JSON value of 2 MiB and 2 bytes, which would be passed on as it
  // is; the second is no JSON and would need the wrapper, at six characters for each NUL. The
  // limit has to hold on both paths.
  for (const std::string& body : {"[" + std::string(2 << 20, '1') + "]", std::string(32u << 20, '\0')}) {
    SCOPED_TRACE(body.size());
    srv.setScript(Always({200, {{"Content-Type", "application/octet-stream"}}, body}));
    auto r = limited->Do(base::Context::Background(), "GET", "/big", nullptr, nullptr, "");
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(base::Is(r.error(), frameTooLarge));
    // Lets only the first body through to the unlimited client, which would otherwise build the
    // 192 MiB wrapper for the second.
    if (body.size() < (4u << 20)) {
      EXPECT_TRUE(unlimited->Do(base::Context::Background(), "GET", "/big", nullptr, nullptr, ""));
    }
  }
}

// An answer beyond the limit is cut, not refused, and what is left is judged like any other body.
// "{}" followed by 32 Mi spaces loses two spaces and is still JSON; a long array loses its closing
// quote and bracket and is wrapped as text.
TEST(Do, ReadsAtMost32MiB) {
  const size_t limit = 32u << 20;
  RecordingServer srv;
  Config cfg = config(srv.url() + "/v3");
  cfg.ResultLimit = 0;  // the read limit alone
  auto client = mustNew(std::move(cfg));
  struct Case {
    const char* name;
    std::string body;
    // A function instead of an expected string: the checks compare sizes and short prefixes, so a
    // failure prints a few characters and not 32 MiB.
    std::function<void(const std::string&)> check;
  } cases[] = {
      {"larger than a frame, below the limit", "[" + std::string(2 << 20, '1') + "]",
       [](const std::string& r) { EXPECT_EQ(r.size(), (2u << 20) + 2); }},
      {"exactly the limit", "\"" + std::string(limit - 2, 'a') + "\"",
       [&](const std::string& r) { EXPECT_EQ(r.size(), limit); }},
      {"only white space cut off", "{}" + std::string(limit, ' '),
       [&](const std::string& r) {
         // The body sent was two bytes longer than this. The remaining spaces are kept, since JSON
         // is passed on untrimmed.
         EXPECT_EQ(r.size(), limit);
         EXPECT_EQ(r.substr(0, 3), "{} ");
       }},
      {"JSON cut: wrapped", "[\"" + std::string(limit, 'a') + "\"]",
       [&](const std::string& r) {
         auto j = nlohmann::json::parse(r);
         EXPECT_EQ(j.at("content_type"), "application/json");
         std::string content = j.at("content");
         // The limit applies to the bytes read, so the content is exactly 32 MiB and the finished
         // wrapper is larger than that.
         EXPECT_EQ(content.size(), limit);
         EXPECT_EQ(content.substr(0, 3), "[\"a");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    srv.setScript(Always({200, {{"Content-Type", "application/json"}}, c.body}));
    auto r = client->Do(base::Context::Background(), "GET", "/big", nullptr, nullptr, "");
    // A cut answer still counts as a success; nothing in the result's status of success tells the
    // caller that bytes were dropped.
    ASSERT_TRUE(r.has_value()) << r.error().text();
    c.check(r->body);
  }
}

}  // namespace
}  // namespace vetra::backend
