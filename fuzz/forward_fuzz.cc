// A cloud method's handler end to end: the payload (after the first byte,
// which picks the route) goes through forward() and the backend client to
// an HTTP server on the loopback interface, which records what arrives.
// The recorded request must be the one that the placement rules make from
// the payload: path parameters first, then header, query and body
// parameters, then the leftovers into the body (POST, PATCH) or the query
// (GET, DELETE); empty query values and header values left out; a header
// value with a control byte refused before anything is sent.
#include <httplib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "cmd/vetra-app/forward.h"
#include "cmd/vetra-app/routes.h"
#include "fuzz/check.h"
#include "fuzz/route_oracle.h"
#include "internal/backend/client.h"
#include "internal/backend/curl_global.h"
#include "internal/base/ascii.h"
#include "internal/base/context.h"
#include "internal/base/json.h"
#include "internal/base/url.h"

namespace {

namespace app = vetra::app;
namespace vj = vetra::json;
using StringMap = std::map<std::string, std::string>;

struct Seen {
  std::string method, target, body, contentType;
  StringMap headers;
};

httplib::Server gServer;
std::mutex gMu;
std::optional<Seen> gSeen;  // guarded by gMu
std::shared_ptr<const vetra::backend::Client> gClient;

void Record(const httplib::Request& req, httplib::Response& res) {
  Seen s{req.method, req.target, req.body, req.get_header_value("Content-Type"), {}};
  for (const auto& [k, v] : req.headers) s.headers[k] = v;
  std::lock_guard lock(gMu);
  gSeen = std::move(s);
  res.set_content("{}", "application/json");
}

std::string Unescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() + 0 && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else if (s[i] == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

StringMap ParseQuery(std::string_view q) {
  StringMap out;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    size_t eq = pair.find('=');
    FUZZ_CHECK(eq != pair.npos);
    out[Unescape(pair.substr(0, eq), true)] = Unescape(pair.substr(eq + 1), true);
    q = amp == q.npos ? std::string_view() : q.substr(amp + 1);
  }
  return out;
}

// Name to compact value, for comparing bodies by meaning.
StringMap CompactMembers(std::string_view text) {
  StringMap out;
  auto members = vj::Members(text);
  FUZZ_CHECK(members.has_value());
  for (const auto& m : *members) out[m.name] = vj::Compact(m.value).value();
  return out;
}

// The recording server refuses, unrecorded, a request target or a header
// line longer than its build allows (414 or 400); the request is then the
// server's to refuse. Counted generously: every byte escaped.
constexpr size_t kServerLineLimit = CPPHTTPLIB_REQUEST_URI_MAX_LENGTH < CPPHTTPLIB_HEADER_MAX_LENGTH
                                        ? CPPHTTPLIB_REQUEST_URI_MAX_LENGTH
                                        : CPPHTTPLIB_HEADER_MAX_LENGTH;

bool MayExceedServerLimits(std::string_view path, const StringMap& query, const StringMap& headers) {
  size_t target = 3 + path.size() + 1;  // "/v3", path, "?"
  for (const auto& [n, v] : query) target += 3 * (n.size() + v.size()) + 2;
  if (target + 64 > kServerLineLimit) return true;
  for (const auto& [n, v] : headers)
    if (n.size() + v.size() + 64 > kServerLineLimit) return true;
  return false;
}

bool HeaderValueOK(std::string_view v) {
  for (unsigned char c : v) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  for (const char* v : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"})
    unsetenv(v);
  FUZZ_CHECK(vetra::backend::InitCurl().has_value());
  gServer.Get(".*", Record);
  gServer.Post(".*", Record);
  gServer.Patch(".*", Record);
  gServer.Delete(".*", Record);
  int port = gServer.bind_to_any_port("127.0.0.1");
  FUZZ_CHECK(port > 0);
  // Bound and listening already: connections wait in the backlog until
  // the accept loop runs.
  std::thread([] { gServer.listen_after_bind(); }).detach();
  auto c = vetra::backend::New({.BaseURL = "http://127.0.0.1:" + std::to_string(port) + "/v3"});
  FUZZ_CHECK(c.has_value());
  gClient = *c;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  auto routes = app::cloudRoutes();
  const size_t pick = data[0] % (routes.size() + 1);
  const app::route& r = pick < routes.size() ? routes[pick].r : fuzz::kExtra;
  vetra::ipc::Envelope req{.Type = "req", .ReqID = "1", .Payload = std::string(reinterpret_cast<const char*>(data) + 1, size - 1)};

  // The request that should arrive, worked out from the rules.
  std::optional<Seen> want;
  auto members = req.Payload.empty() ? vj::Members("null") : vj::Members(req.Payload);
  app::FieldMap fields;
  if (members) {
    for (const auto& m : *members) fields[m.name] = std::string(m.value);
  }
  bool pathOK = false;
  std::string path = members ? fuzz::ExpectPath(r, fields, &pathOK) : "";
  bool headersOK = true;
  // A raw path parameter is put into the URL unescaped; only texts of
  // path-segment characters and "/" keep the URL's meaning plain.
  bool rawSafe = true;
  for (const auto& n : r.rawPathParams) {
    auto it = fields.find(n);
    if (it == fields.end()) continue;
    for (char c : fuzz::Scalar(it->second)) rawSafe = rawSafe && (c == '/' || fuzz::Escape({&c, 1}).size() == 1);
  }
  StringMap headers, query, body;
  if (pathOK) {
    for (const auto& n : r.pathParams) fields.erase(n);
    for (const auto& n : r.rawPathParams) fields.erase(n);
    auto claim = [&](const std::vector<std::string>& names, StringMap& into, bool scalar) {
      for (const auto& n : names) {
        auto it = fields.find(n);
        if (it == fields.end()) continue;
        into[n] = scalar ? fuzz::Scalar(it->second) : vj::Compact(it->second).value();
        fields.erase(it);
      }
    };
    claim(r.headerParams, headers, true);
    claim(r.queryParams, query, true);
    claim(r.bodyParams, body, false);
    for (const auto& [n, v] : fields) {
      if (r.bodyVerb) {
        body[n] = vj::Compact(v).value();
      } else {
        query[n] = fuzz::Scalar(v);
      }
    }
    std::erase_if(query, [](const auto& kv) { return kv.second.empty(); });
    std::erase_if(headers, [](const auto& kv) { return kv.second.empty(); });
    for (const auto& [n, v] : headers) headersOK = headersOK && HeaderValueOK(v);
  }

  {
    std::lock_guard lock(gMu);
    gSeen.reset();
  }
  auto handler = app::forward(gClient, r, std::chrono::seconds(30));
  auto got = handler(vetra::base::Context::Background(), req);
  std::optional<Seen> seen;
  {
    std::lock_guard lock(gMu);
    seen = std::move(gSeen);
  }

  if (!rawSafe) return 0;  // the URL is the caller's to get right: either outcome
  if (!members || !pathOK || !headersOK) {
    FUZZ_CHECK(!got.has_value());
    FUZZ_CHECK(!seen.has_value());  // refused before anything was sent
    return 0;
  }
  if (!got.has_value() && !seen.has_value() && MayExceedServerLimits(path, query, headers)) return 0;
  FUZZ_CHECK(got.has_value() && got->Payload == "{}");
  FUZZ_CHECK(seen.has_value());
  FUZZ_CHECK(seen->method == r.method);
  std::string_view target = seen->target;
  size_t qmark = target.find('?');
  FUZZ_CHECK(target.substr(0, qmark) == "/v3" + path);
  StringMap gotQuery = qmark == target.npos ? StringMap{} : ParseQuery(target.substr(qmark + 1));
  FUZZ_CHECK(qmark == target.npos || qmark + 1 < target.size());
  FUZZ_CHECK(gotQuery == query);
  for (const auto& [n, v] : headers) {
    auto it = seen->headers.find(n);
    FUZZ_CHECK(it != seen->headers.end() && it->second == vetra::base::TrimOws(v));
  }
  if (r.bodyVerb || !body.empty()) {
    FUZZ_CHECK(seen->contentType == "application/json");
    FUZZ_CHECK(CompactMembers(seen->body) == body);
  } else {
    FUZZ_CHECK(seen->body.empty() && seen->contentType.empty());
  }
  return 0;
}
