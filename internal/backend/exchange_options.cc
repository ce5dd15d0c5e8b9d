// The libcurl options of one exchange, all set from its request and the
// transport's settings.
#include <cstdlib>

#include "internal/backend/curl_api.h"
#include "internal/backend/exchange.h"
#include "internal/backend/proxy.h"
#include "internal/backend/transport.h"

namespace vetra::backend {

using base::Fail;
using base::Result;

namespace {

bool isIdempotent(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "PUT" || method == "DELETE" || method == "OPTIONS";
}

const char* envOrNull(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

}  // namespace

Result<std::shared_ptr<Transport::Exchange>> Transport::prepare(const HttpRequest& req,
                                                                std::chrono::nanoseconds budget) {
  const CurlApi& curl = Curl();
  const base::Url& u = req.parsed;
  auto x = std::make_shared<Exchange>();
  x->bodyLimit = req.bodyLimit ? req.bodyLimit : settings_.bodyLimit;
  x->idempotent = isIdempotent(req.method);
  x->idle = &connections_;
  x->url = &u;
  x->proxy = ProxyFor(u);
  x->easy = takeHandle();
  if (!x->easy) return Fail("curl_easy_init failed");
  CURL* e = x->easy;

  for (const auto& [name, value] : req.headers) x->list = curl.slist_append(x->list, (name + ": " + value).c_str());
  // Headers that libcurl would add by itself go only when asked for.
  if (!req.headers.Has("Accept")) x->list = curl.slist_append(x->list, "Accept:");
  // The program's name goes as a header of the list: given as
  // CURLOPT_USERAGENT, libcurl formats it afresh for every request, byte
  // by byte. A proxy's CONNECT, which the list does not reach, takes the
  // option.
  if (!req.headers.Has("User-Agent")) x->list = curl.slist_append(x->list, "User-Agent: vetra-app");
  if (!req.headers.Has("Expect")) x->list = curl.slist_append(x->list, "Expect:");

  curl.easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl.easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl.easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  curl.easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl.easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl.easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  // Waiting for a connection that may multiplex helps only where one can:
  // HTTP/2 comes over TLS alone, and on plain http every new transfer
  // would wait for the first answer on a new connection to learn that it
  // cannot.
  curl.easy_setopt(e, CURLOPT_PIPEWAIT, u.scheme == "https" ? 1L : 0L);
  curl.easy_setopt(e, CURLOPT_MAXAGE_CONN, settings_.maxIdleSeconds);
  curl.easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl.easy_setopt(e, CURLOPT_TCP_KEEPIDLE, settings_.keepAliveSeconds);
  curl.easy_setopt(e, CURLOPT_TCP_KEEPINTVL, settings_.keepAliveSeconds);
  // libcurl has one limit for DNS, TCP and the TLS handshake together.
  auto connect = settings_.connectTimeout + (u.scheme == "https" ? settings_.tlsHandshakeTimeout : milliseconds(0));
  curl.easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect.count()));
  // Rounded up, so that a timeout set from the deadline fires once the
  // deadline has really passed.
  long timeoutMs = static_cast<long>(std::chrono::ceil<milliseconds>(budget).count());
  curl.easy_setopt(e, CURLOPT_TIMEOUT_MS, std::max(timeoutMs, 1L));
  curl.easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS, static_cast<long>(settings_.expectContinueTimeout.count()));
#if LIBCURL_VERSION_NUM >= 0x075700
  curl.easy_setopt(e, CURLOPT_QUICK_EXIT, 1L);  // a transfer stuck in DNS must not hold up the driver
#endif
  curl.easy_setopt(e, CURLOPT_PROXY, x->proxy.c_str());  // "" means none, whatever libcurl would read itself
  curl.easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (const char* file = envOrNull("SSL_CERT_FILE")) {
    curl.easy_setopt(e, CURLOPT_CAINFO, file);
    curl.easy_setopt(e, CURLOPT_PROXY_CAINFO, file);
  }
  if (const char* dir = envOrNull("SSL_CERT_DIR")) {
    curl.easy_setopt(e, CURLOPT_CAPATH, dir);
    curl.easy_setopt(e, CURLOPT_PROXY_CAPATH, dir);
  }
  if (!x->proxy.empty()) curl.easy_setopt(e, CURLOPT_USERAGENT, "vetra-app");
  curl.easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  if (req.method == "HEAD") curl.easy_setopt(e, CURLOPT_NOBODY, 1L);
  bool lengthOnly = !req.body && (req.method == "POST" || req.method == "PUT" || req.method == "PATCH");
  if (req.body || lengthOnly) {
    // A body, or "Content-Length: 0" for a method that expects one.
    if (req.body) x->reqBody = *req.body;
    curl.easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(x->reqBody.size()));
    curl.easy_setopt(e, CURLOPT_POSTFIELDS, x->reqBody.data());
    if (!req.headers.Has("Content-Type")) x->list = curl.slist_append(x->list, "Content-Type:");
  }
  curl.easy_setopt(e, CURLOPT_HTTPHEADER, x->list);
  x->setCallbacks(u.scheme == "https");
  return x;
}

}  // namespace vetra::backend
