// What a finished exchange came to: whether it is worth sending once more,
// and the answer or the error that the caller gets.
#include <cstdlib>
#include <new>

#include <curl/curl.h>

#include "internal/backend/exchange.h"

namespace vetra::backend {

using base::Error;
using base::Fail;
using base::Result;

namespace {

const Error kClosedBeforeAnswer("connection closed before the service answered", base::ErrorKind::kConnection);

// "host:port" of u, with its scheme's port when it names none; IPv6 in
// brackets.
std::string hostAndPort(const base::Url& u) {
  base::Url withPort = u;
  withPort.port = u.EffectivePort();
  return withPort.HostPort();
}

// A connect that failed, in the program's own words on every libcurl
// release: where to, and the system's reason as its cause (": connection
// refused"). libcurl's own message may name another connection of the
// transfer, one that it gave up before it tried to connect.
Error connectError(const Transport::Exchange& x, long osErrno) {
  std::string text = "could not connect to ";
  if (x.proxy.empty()) {
    text += hostAndPort(*x.url);
  } else if (auto proxy = base::ParseUrl(x.proxy); proxy && !proxy->host.empty()) {
    text += "the proxy " + hostAndPort(*proxy);
  } else {
    text += "the proxy " + x.proxy;
  }
  if (osErrno == 0) return Error(text, base::ErrorKind::kConnection);
  return base::WithKind(base::Wrap(base::Errno(static_cast<int>(osErrno)), text), base::ErrorKind::kConnection);
}

// Any other CURLcode as an error: libcurl's detailed message when it left
// one, else its text for the code. Its own timeouts (the connect's) are
// timeouts; the rest is the connection's.
Error curlError(CURLcode code, const char* errbuf) {
  auto kind = code == CURLE_OPERATION_TIMEDOUT ? base::ErrorKind::kTimeout : base::ErrorKind::kConnection;
  return Error(errbuf && *errbuf ? errbuf : curl_easy_strerror(code), kind);
}

// "300s", or "1500ms" when not whole seconds.
std::string formatLimit(milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

}  // namespace

// Whether a failed attempt is sent once more. Found in libcurl 7.88:
// - When a reused connection dies before any answer byte, libcurl itself
//   retries (on whatever connection it finds), whatever the method and
//   even after the whole request was written; over HTTP/2 also after a
//   stream was refused. The exchange stops that attempt before it has a
//   connection (retryStopped, exchange.cc); the request was sent on a
//   reused connection and no answer began.
// - Over HTTP/2 it does not retry a stream that crossed the service's
//   GOAWAY (its id above the GOAWAY's last stream id, so never processed:
//   RFC 9113, 6.8): that usually fails with CURLE_HTTP2 and an empty error
//   buffer ("Error in the HTTP2 framing layer"), as libcurl finds the
//   session with nothing left to do before it looks at the stream's
//   REFUSED_STREAM code. A reused connection that dies before the answer
//   gives CURLE_RECV_ERROR, CURLE_SEND_ERROR, CURLE_HTTP2_STREAM or
//   CURLE_PARTIAL_FILE.
// - libcurl reports stream ids and GOAWAYs only in its verbose text, which
//   https exchanges read (exchange.cc); the cost falls on https alone.
// - A kept HTTP/1 connection that the service is closing is found before
//   a byte is written on it (closingConnection, exchange.cc).
// So a request that provably was not processed goes again whatever its
// method, up to kMaxSends times in all: a service that sends GOAWAY after
// a few streams may refuse it again on the connection that replaces the
// one it went on. A GET, HEAD or OPTIONS goes once more after such a
// failure on a reused connection (a PUT or DELETE that the service
// processed and whose answer was lost would come back as an error, a 404
// say, the second time). Nothing else goes a third time, and nothing goes
// again once an answer began.
bool WorthAnotherAttempt(const Transport::Exchange& x, int sends) {
  if (x.result == CURLE_OK || x.aborted || x.badHeaders || x.outOfMemory || sends >= kMaxSends) return false;
  if (x.status != 0 || x.inBlock) return false;
  if (x.notProcessed()) return true;
  if (x.resendAllowed) return false;
  if (x.closingConnection) return true;
  if (!x.safeToRepeat) return false;
  if (x.retryStopped) return true;
  long connects = 1;
  curl_easy_getinfo(x.easy.get(), CURLINFO_NUM_CONNECTS, &connects);
  if (connects != 0) return false;
  switch (x.result) {
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return true;
    default:
      return false;
  }
}

std::chrono::nanoseconds ExchangeBudget::left() const { return limit - (base::Clock::now() - start); }

Result<HttpResponse> AnswerOf(Transport::Exchange& x, const HttpRequest& req, const ExchangeBudget& budget) {
  CURL* e = x.easy.get();
  if (x.outOfMemory) throw std::bad_alloc();
  std::optional<Error> err;
  CURLcode code = x.result;
  if (x.aborted) {
    err = *x.cancelReason;
  } else if (x.badHeaders) {
    err = *x.badHeaders;
  } else if (x.retryStopped || x.closingConnection) {
    err = kClosedBeforeAnswer;
  } else if (code == CURLE_OK || (code == CURLE_WRITE_ERROR && x.truncated)) {
    // An answer, possibly cut at the body limit.
  } else if (code == CURLE_OPERATION_TIMEDOUT && budget.spent()) {
    // A timeout that came much earlier is the connect timeout, reported
    // below.
    if (budget.deadlineBinds)
      err = base::kDeadlineExceeded;
    else
      err = Error("exchange limit of " + formatLimit(budget.exchangeLimit) + " exceeded", base::ErrorKind::kTimeout);
  } else if (code == CURLE_PARTIAL_FILE) {
    err = base::WithKind(base::kUnexpectedEOF, base::ErrorKind::kConnection);
  } else if (code == CURLE_COULDNT_CONNECT) {
    long osErrno = 0;
    curl_easy_getinfo(e, CURLINFO_OS_ERRNO, &osErrno);
    err = connectError(x, osErrno != 0 ? osErrno : x.socketErrno);
  } else {
    err = curlError(code, x.errbuf);
  }
  if (err && !x.headersComplete) return Fail(*err);

  HttpResponse r;
  r.status = x.status;
  r.headers = std::move(x.headers);
  r.body = std::move(x.body);
  r.truncated = x.truncated;
  r.bodyError = err;
  curl_easy_getinfo(e, CURLINFO_HTTP_VERSION, &r.httpVersion);
  long connects = 0;
  curl_easy_getinfo(e, CURLINFO_NUM_CONNECTS, &connects);
  r.newConnection = connects > 0;

  // libcurl can report an HTTP/2 stream that was reset as a complete body:
  // hold the body against its declared length.
  if (!err && !r.truncated && req.method != "HEAD" && r.status != 204 && r.status != 304) {
    std::string declared = r.header("Content-Length");
    curl_off_t got = 0;
    curl_easy_getinfo(e, CURLINFO_SIZE_DOWNLOAD_T, &got);
    if (!declared.empty() && std::strtoll(declared.c_str(), nullptr, 10) > got)
      r.bodyError = base::WithKind(base::kUnexpectedEOF, base::ErrorKind::kConnection);
  }
  return r;
}

}  // namespace vetra::backend
