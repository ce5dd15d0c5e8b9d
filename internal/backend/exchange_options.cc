// The libcurl options of one exchange, all set from its request and the
// transport's settings.
#include <cstdlib>
#include <cstring>

#include <curl/curl.h>

#include "internal/backend/exchange.h"
#include "internal/backend/proxy.h"
#include "internal/backend/transport.h"

namespace vetra::backend {

using base::Fail;
using base::Result;

namespace {

bool isSafe(std::string_view method) { return method == "GET" || method == "HEAD" || method == "OPTIONS"; }

const char* envOrNull(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

// The CA bundle that libcurl was built to trust, or null.
const char* libcurlBundle() {
  static const char* const bundle = curl_version_info(CURLVERSION_NOW)->cainfo;
  return bundle;
}

// SSL_CERT_FILE, or none when it names libcurl's own CA bundle, as
// containers often set it: that adds nothing to the system's CAs, and a
// file named by the environment is parsed again for every new connection
// (prepare).
const char* addedCaFile() {
  const char* file = envOrNull("SSL_CERT_FILE");
  const char* bundle = libcurlBundle();
  return file && bundle && std::strcmp(file, bundle) == 0 ? nullptr : file;
}

// Options that every exchange sets to the same value: a kept handle that
// is configured has them already.
void setFixedOptions(CURL* e, const TransportSettings& settings) {
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, settings.maxIdleSeconds);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, settings.keepAliveSeconds);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, settings.keepAliveSeconds);
  curl_easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS, static_cast<long>(settings.expectContinueTimeout.count()));
#if LIBCURL_VERSION_NUM >= 0x075700
  curl_easy_setopt(e, CURLOPT_QUICK_EXIT, 1L);  // a transfer stuck in DNS must not hold up the loop
#endif
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
}

void addLine(std::string& lines, std::string_view line) {
  lines += line;
  lines += '\0';
}

}  // namespace

Result<std::shared_ptr<Transport::Exchange>> Transport::prepare(const HttpRequest& req,
                                                                std::chrono::nanoseconds budget) {
  const base::Url& u = req.parsed;
  const bool https = u.scheme == "https";
  auto x = std::make_shared<Exchange>();
  x->bodyLimit = req.bodyLimit ? req.bodyLimit : settings_.bodyLimit;
  x->safeToRepeat = isSafe(req.method);
  x->url = &u;
  x->proxy = ProxyFor(u);
  x->hostKey = x->host();
  static_cast<KeptHandle&>(*x) = takeHandle();
  if (!x->easy) return Fail("curl_easy_init failed");
  CURL* e = x->easy.get();
  const char* caFile = addedCaFile();
  const char* caDir = envOrNull("SSL_CERT_DIR");
  bool lengthOnly = !req.body && (req.method == "POST" || req.method == "PUT" || req.method == "PATCH");
  bool sendsBody = req.body || lengthOnly;
  // What only some exchanges set (and no later one would clear) has the
  // handle reset before it serves another.
  x->keepOptions = !sendsBody && req.method != "HEAD" && x->proxy.empty();
  // CA certificates named by the environment stay with a kept handle, as
  // long as the environment names the same.
  if (x->configured && (x->caFile != (caFile ? caFile : "") || x->caDir != (caDir ? caDir : ""))) {
    curl_easy_reset(e);
    x->configured = false;
  }
  // First of all: a kept handle still points at the last exchange's error
  // buffer and callback data.
  x->setCallbacks(https, x->configured);

  // The header lines; the handle's list is used again when they are the
  // ones it holds. The map's names are canonical.
  std::string lines;
  lines.reserve(x->listLines.size());
  bool hasAccept = false, hasUserAgent = false, hasExpect = false, hasContentType = false;
  for (const auto& [name, value] : req.headers) {
    lines.append(name).append(": ").append(value) += '\0';
    hasAccept |= name == "Accept";
    hasUserAgent |= name == "User-Agent";
    hasExpect |= name == "Expect";
    hasContentType |= name == "Content-Type";
  }
  // Headers that libcurl would add by itself go only when asked for.
  if (!hasAccept) addLine(lines, "Accept:");
  // The program's name goes as a header of the list: given as
  // CURLOPT_USERAGENT, libcurl formats it afresh for every request, byte
  // by byte. A proxy's CONNECT, which the list does not reach, takes the
  // option.
  if (!hasUserAgent) addLine(lines, "User-Agent: vetra-app");
  if (sendsBody) {
    // libcurl would ask a large body to wait for "100 Continue"; it never
    // does so for a request without one.
    if (!hasExpect) addLine(lines, "Expect:");
    if (!hasContentType) addLine(lines, "Content-Type:");
  }
  bool sameList = lines == x->listLines;
  if (!sameList) {
    x->list.reset();
    x->listLines.clear();
    for (size_t at = 0; at < lines.size(); at = lines.find('\0', at) + 1) {
      // The list's head, once there is one, stays its head.
      curl_slist* longer = curl_slist_append(x->list.get(), lines.c_str() + at);
      if (!longer) return Fail("curl_slist_append failed");
      if (!x->list) x->list.reset(longer);
    }
    x->listLines = std::move(lines);
  }

  if (x->configured) {
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 0L);  // set by the last exchange's pre-request callback
  } else {
    setFixedOptions(e, settings_);
    if (caFile) {
      curl_easy_setopt(e, CURLOPT_CAINFO, caFile);
      curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, caFile);
    }
    if (caDir) {
      curl_easy_setopt(e, CURLOPT_CAPATH, caDir);
      curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, caDir);
    }
    if (!caFile && !caDir && libcurlBundle()) {
      // The system's CAs from libcurl's bundle alone (Debian's hashed
      // directory holds the same ones): libcurl then keeps the parsed
      // bundle in the multi handle for a day (CURLOPT_CA_CACHE_TIMEOUT).
      // With a directory named too, it parses the whole bundle again for
      // every new TLS connection, on the loop's thread: 25 ms of CPU on
      // Debian 12, 7 on Debian 13. A libcurl built without a bundle keeps
      // its directory.
      curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
      curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, nullptr);
    }
    x->caFile = caFile ? caFile : "";
    x->caDir = caDir ? caDir : "";
  }
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  // Waiting for a connection that may multiplex helps only where one can:
  // HTTP/2 comes over TLS alone, and on plain http every new transfer
  // would wait for the first answer on a new connection to learn that it
  // cannot.
  curl_easy_setopt(e, CURLOPT_PIPEWAIT, https ? 1L : 0L);
  // libcurl has one limit for DNS, TCP and the TLS handshake together.
  auto connect = settings_.connectTimeout + (https ? settings_.tlsHandshakeTimeout : milliseconds(0));
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect.count()));
  x->connectLimit = connect;
  // Rounded up, so that a timeout set from the deadline fires once the
  // deadline has really passed.
  long timeoutMs = static_cast<long>(std::chrono::ceil<milliseconds>(budget).count());
  x->timeoutMs = std::max(timeoutMs, 1L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, x->timeoutMs);
  // A configured handle had no proxy, and has both of these set already.
  if (!x->configured || !x->proxy.empty()) {
    curl_easy_setopt(e, CURLOPT_PROXY, x->proxy.c_str());  // "" means none, whatever libcurl would read itself
    // Without a proxy there is nothing to exempt, but libcurl left to
    // itself reads NO_PROXY from the environment for every request.
    curl_easy_setopt(e, CURLOPT_NOPROXY, x->proxy.empty() ? "" : nullptr);
  }
  if (!x->proxy.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, "vetra-app");
  if (!x->configured || x->method != req.method) {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    x->method = req.method;
  }
  if (req.method == "HEAD") curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  if (sendsBody) {
    // A body, or "Content-Length: 0" for a method that expects one.
    if (req.body) x->reqBody = *req.body;
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(x->reqBody.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, x->reqBody.data());
  }
  if (!x->configured || !sameList) curl_easy_setopt(e, CURLOPT_HTTPHEADER, x->list.get());
  return x;
}

}  // namespace vetra::backend
