#include "internal/backend/client.h"

#include "internal/base/space.h"
#include "internal/backend/transport.h"
#include "internal/base/ascii.h"
#include "internal/base/json.h"
#include "internal/base/quote.h"
#include "internal/base/url.h"

namespace vetra::backend {

const base::Error kResultTooLarge("backend: result too large", base::ErrorKind::kTooLarge);

namespace {

using base::Fail;
using base::IsBlank;
using base::TrimSpace;

}  // namespace

Result<std::shared_ptr<Client>> New(Config cfg) {
  std::string base = cfg.BaseURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.empty()) return Fail("backend: BaseURL is required");
  auto parsedBase = base::ParseUrl(base);
  if (!parsedBase) return base::FailWrap(parsedBase.error(), "backend: bad BaseURL " + base::Quote(base));

  TransportSettings settings;
  if (cfg.Timeout.count() > 0) settings.exchangeLimit = std::chrono::ceil<std::chrono::milliseconds>(cfg.Timeout);

  auto c = std::make_shared<Client>();
  c->baseURL = std::move(base);
  c->baseParsed = std::move(*parsedBase);
  c->headers = std::move(cfg.Headers);
  c->headerFunc = std::move(cfg.HeaderFunc);
  c->http = Transport::Start(settings);
  c->resultLimit = cfg.ResultLimit;
  c->resultTooLarge = std::move(cfg.ResultTooLarge);
  return c;
}

Result<StringMap> Client::authHeaders() const {
  if (headerFunc) return headerFunc();
  return headers;
}

Result<Answer> Client::Do(const base::Context& ctx, const std::string& method, const std::string& path,
                          const StringMap* query, const StringMap* extra, std::string_view body) const {
  std::string url = baseURL + path;
  if (query && !query->empty()) {
    StringMap sent;
    for (const auto& [k, v] : *query)
      if (!v.empty()) sent.emplace(k, v);
    if (std::string encoded = base::EncodeQuery(sent); !encoded.empty()) url += "?" + encoded;
  }

  // Creating the request: its errors go back as they are.
  if (!base::IsToken(method)) return Fail(base::Error("invalid method " + base::Quote(method), base::ErrorKind::kRefused));
  auto parsed = base::ParseUrlAfter(baseParsed, url, baseURL.size());
  if (!parsed) return Fail(base::WithKind(parsed.error(), base::ErrorKind::kRefused));

  HttpRequest req;
  req.ctx = ctx;
  req.method = method;
  req.url = std::move(url);
  req.parsed = std::move(*parsed);
  if (!IsBlank(body)) {
    req.body = std::string(body);
    req.headers.Set("Content-Type", "application/json");
  }
  if (extra)
    for (const auto& [k, v] : *extra)
      if (!v.empty()) req.headers.Set(k, v);
  return do_(req);
}

Result<Answer> Client::do_(HttpRequest& req) const {
  req.headers.Set("Accept", "application/json");
  auto auth = authHeaders();
  // The key could not be had (secrets.json could not be read for a
  // reason that passes): this program's part failed.
  if (!auth)
    return base::FailWrap(base::WithKind(auth.error(), base::ErrorKind::kInternal),
                          "backend: " + req.method + " " + req.parsed.path);
  for (const auto& [k, v] : *auth) {
    req.sensitive.insert(CanonicalHeaderKey(k));
    if (!v.empty()) req.headers.Set(k, v);
  }

  auto resp = http->Do(req);
  if (!resp) return base::FailWrap(resp.error(), "backend: " + req.method + " " + req.parsed.path);
  // The answer's status came before its body broke off.
  if (resp->bodyError)
    return base::FailWrap(base::WithKind(*resp->bodyError, base::ErrorKind::kConnection, resp->status),
                          "backend: read body");

  // A result beyond the limit is found out by counting before it is
  // built: the body may hold 32 MiB, and the non-JSON wrapper writes each
  // control byte as six. An error's text is built whole, whatever its
  // length: the program's answer carries as much of it as fits, so the
  // caller always learns the status.
  auto tooLarge = [&](size_t n) { return resultLimit != 0 && n > resultLimit; };
  std::string& body = resp->body;
  if (resp->status < 200 || resp->status > 299) {
    std::string_view text = TrimSpace(body);
    return Fail(base::Error("backend: " + req.method + " " + req.parsed.path + " -> " +
                                std::to_string(resp->status) + ": " + std::string(text),
                            base::ErrorKind::kServiceStatus, resp->status));
  }
  // The status goes with the refusal, as with any answer.
  auto refuseTooLarge = [&] { return Fail(base::WithKind(resultTooLarge, base::ErrorKind::kTooLarge, resp->status)); };
  if (IsBlank(body)) return Answer{resp->status, "{}"};
  if (json::Valid(body)) {
    // Compaction at most sextuples a byte ("<" becomes "\u003c"): a body
    // of a sixth of the limit fits without being counted.
    if (resultLimit != 0 && body.size() > resultLimit / 6 && tooLarge(json::CompactSize(body))) return refuseTooLarge();
    return Answer{resp->status, std::move(body)};
  }
  // Writing text fields cannot fail: invalid UTF-8 becomes U+FFFD.
  std::string wrapped;
  json::ObjectWriter w(wrapped);
  w.String("content_type", resp->header("Content-Type"));
  constexpr std::string_view kRest = ",\"content\":}";  // around the quoted content
  size_t size = wrapped.size() + kRest.size() + json::QuotedSize(body);
  if (tooLarge(size)) return refuseTooLarge();
  wrapped.reserve(size);
  w.String("content", body);
  w.Close();
  return Answer{resp->status, std::move(wrapped)};
}

}  // namespace vetra::backend
