#include "internal/backend/transport.h"

#include <strings.h>

#include <curl/curl.h>

#include "internal/backend/curl_global.h"
#include "internal/backend/exchange.h"
#include "internal/backend/transport_loop.h"
#include "internal/base/quote.h"
#include "internal/base/scope_exit.h"

namespace vetra::backend {

using base::Error;
using base::Fail;
using base::Result;
using base::Status;

namespace {

// libcurl builds the request line and headers in a buffer of at most this
// many bytes and fails a larger request as "Out of memory".
constexpr size_t kMaxRequestHead = 1 << 20;
// What libcurl adds to the request head besides our headers: the request
// line's method and version, Host, User-Agent, Content-Length.
constexpr size_t kRequestHeadSlack = 512;

// The bytes of the request line and headers as libcurl builds them, or a
// little more.
size_t requestHeadSize(const HttpRequest& req) {
  size_t n = req.method.size() + req.url.size() + kRequestHeadSlack;
  for (const auto& [name, value] : req.headers) n += name.size() + value.size() + 4;
  return n;
}

// The request as something libcurl can send as it is, or why not.
Status checkRequest(const HttpRequest& req) {
  const base::Url& u = req.parsed;
  auto refused = [](std::string text) { return Fail(Error(std::move(text), base::ErrorKind::kRefused)); };
  if (u.scheme != "http" && u.scheme != "https") return refused("unsupported protocol scheme " + base::Quote(u.scheme));
  if (u.host.empty()) return refused("no Host in request URL");
  for (const auto& [name, value] : req.headers) {
    if (!ValidHeaderName(name)) return refused("invalid header field name " + base::Quote(name));
    if (!ValidHeaderValue(value)) return refused("invalid header field value for " + base::Quote(name));
  }
  if (auto err = req.ctx.Err()) return Fail(*err);
  if (size_t head = requestHeadSize(req); head > kMaxRequestHead)
    return Fail(Error("request line and headers of " + std::to_string(head) + " bytes exceed the limit of " +
                          std::to_string(kMaxRequestHead) + " bytes",
                      base::ErrorKind::kTooLarge));
  return {};
}

// The time an exchange starting now may take: the context's deadline or
// the exchange limit, whichever comes first.
Result<ExchangeBudget> budgetFor(const base::Context& ctx, milliseconds exchangeLimit) {
  ExchangeBudget b;
  b.start = base::Clock::now();
  b.exchangeLimit = exchangeLimit;
  b.limit = std::chrono::duration_cast<std::chrono::nanoseconds>(exchangeLimit);
  if (auto deadline = ctx.Deadline()) {
    if (*deadline <= b.start) return Fail(base::kDeadlineExceeded);
    if (*deadline - b.start <= b.limit) {
      b.limit = std::chrono::duration_cast<std::chrono::nanoseconds>(*deadline - b.start);
      b.deadlineBinds = true;
    }
  }
  return b;
}

}  // namespace

std::string HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  return "";
}

// One exchange, without redirects: the request's options are set (prepare),
// a loop carries it while its thread waits (Loop::run), perhaps again
// (WorthAnotherAttempt), and what came is made the answer or the error
// (AnswerOf).
Result<HttpResponse> Transport::exchange(const HttpRequest& req) {
  if (auto st = checkRequest(req); !st) return Fail(st.error());
  auto budget = budgetFor(req.ctx, settings_.exchangeLimit);
  if (!budget) return Fail(budget.error());

  // The first exchange sets libcurl up, where main has not.
  auto internal = [](const Error& err) { return Fail(base::WithKind(err, base::ErrorKind::kInternal)); };
  if (auto st = InitCurl(); !st) return internal(st.error());
  auto prepared = prepare(req, budget->left());
  if (!prepared) return internal(prepared.error());
  std::shared_ptr<Exchange> x = std::move(*prepared);
  x->deadline = req.ctx.Deadline();
  // The loop is done with the handle once the exchange is done (it left
  // the multi handle, or never joined it): once the answer has been read
  // from it, it serves a later exchange.
  base::ScopeExit recycleHandle([&] { recycle(*x); });
  // Chosen last, once the exchange is prepared: the loop counts it from
  // here, and Loop::run gives the count back if it cannot queue it.
  auto loop = this->loop();
  if (!loop) return internal(loop.error());
  Loop& l = **loop;
  x->bookWith(l.book());

  if (!l.run(x, req.ctx)) return Fail(kTransportClosed);
  for (int sends = 1; WorthAnotherAttempt(*x, sends) && !budget->spent(); ++sends) {
    // A stream that the service did not process, as its connection was
    // going away, goes where the other exchanges go next, and takes a
    // connection of its own the last time; after any other failure the
    // request takes a connection of its own.
    x->prepareResend(budget->left(), x->notProcessed() && sends + 1 < kMaxSends);
    l.claim();
    if (!l.run(x, req.ctx)) return Fail(kTransportClosed);
  }
  return AnswerOf(*x, req, *budget);
}

Result<HttpResponse> Transport::Do(const HttpRequest& req) {
  // The request itself goes first; a copy is made only for a redirect.
  std::optional<HttpRequest> redirected;
  for (int redirects = 0;; ++redirects) {
    const HttpRequest& cur = redirected ? *redirected : req;
    auto r = exchange(cur);
    if (!r || !req.followRedirects) return r;
    int s = r->status;
    if (s != 301 && s != 302 && s != 303 && s != 307 && s != 308) return r;
    std::string location = r->header("Location");
    if (location.empty()) return r;
    if (redirects == 10) return Fail(Error("stopped after 10 redirects", base::ErrorKind::kServiceStatus, s));
    auto next = base::ResolveReference(cur.parsed, location);
    if (!next)
      return Fail(base::WithKind(base::Wrap(next.error(), "failed to parse Location header " + base::Quote(location)),
                                 base::ErrorKind::kServiceStatus));

    HttpRequest hop = req;
    hop.method = cur.method;
    hop.body = cur.body;
    if (s == 301 || s == 302 || s == 303) {
      if (hop.method != "GET" && hop.method != "HEAD") hop.method = "GET";
      hop.body.reset();
    }
    if (req.body && !hop.body) {
      hop.headers.Del("Content-Type");
      hop.headers.Del("Content-Length");
    }
    hop.url = base::UrlString(*next);
    hop.parsed = *next;
    if (Origin(hop.parsed) != Origin(req.parsed))
      for (const auto& name : req.sensitive) hop.headers.Del(name);
    redirected = std::move(hop);
  }
}

}  // namespace vetra::backend
