#include "internal/backend/exchange.h"

#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <new>

#include "internal/backend/curl_release.h"
#include "internal/base/quote.h"
#include "internal/base/ascii.h"

namespace vetra::backend {

using base::Error;
using Exchange = Transport::Exchange;

namespace {

// Header fields of an answer that fit before the list grows: one
// allocation, below the size that makes the allocator tidy up its bins.
constexpr size_t kHeadersReserved = 12;

std::string_view trimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// The three-digit code of a status line ("HTTP/1.1 200 OK"), 0 when
// there is none.
int statusCode(std::string_view line) {
  auto sp = line.find(' ');
  if (sp == std::string_view::npos) return 0;
  std::string_view rest = line.substr(sp + 1);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  int code = 0;
  for (size_t k = 0; k < rest.size() && k < 3 && rest[k] >= '0' && rest[k] <= '9'; k++) code = code * 10 + (rest[k] - '0');
  return code;
}

size_t takeHeader(char* data, size_t size, size_t n, void* p) {
  auto* x = static_cast<Exchange*>(p);
  size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (x->headersComplete) return len;  // trailers
  if (line.starts_with("HTTP/")) {
    // A new block: an interim answer, or the final one.
    x->headers.clear();
    x->headers.reserve(kHeadersReserved);
    x->contentLength.clear();
    x->inBlock = true;
    x->status = statusCode(line);
    return len;
  }
  if (line.empty()) {
    if (x->inBlock && x->status >= 200) x->headersComplete = true;
    x->inBlock = false;
    return len;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !x->headers.empty()) {
    x->headers.back().second += " ";  // an obsolete folded line continues the last value
    x->headers.back().second += trimOws(line);
    return len;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  std::string_view name = line.substr(0, colon), value = trimOws(line.substr(colon + 1));
  if (name.size() == 14 && strncasecmp(name.data(), "Content-Length", 14) == 0) {
    if (auto err = CheckContentLength(x->contentLength, value)) {
      // Returning short ends the transfer, and libcurl does not reuse a
      // connection whose transfer failed.
      x->badHeaders = std::move(err);
      return 0;
    }
  }
  x->headers.emplace_back(std::string(name), std::string(value));
  return len;
}

size_t takeBody(char* data, size_t size, size_t n, void* p) {
  auto* x = static_cast<Exchange*>(p);
  size_t len = size * n;
  size_t room = x->bodyLimit - x->body.size();
  if (x->body.capacity() - x->body.size() < len) {
    // The declared length, or doubling, but never beyond the limit: a body
    // cut at the limit is never held twice over while it grows.
    size_t want = std::max(x->body.size() + std::min(len, room), 2 * x->body.capacity());
    if (x->body.empty() && !x->contentLength.empty())
      want = std::max<size_t>(want, std::strtoull(x->contentLength.c_str(), nullptr, 10));
    x->body.reserve(std::min(want, x->bodyLimit));
  }
  if (len > room) {
    // Keep what fits and stop reading: the answer is taken as cut here.
    x->body.append(data, room);
    x->truncated = true;
    return 0;
  }
  x->body.append(data, len);
  return len;
}

// libcurl's header and body callbacks. An allocation that fails in one
// must not unwind through libcurl: it ends the transfer (a short count),
// and the caller's thread learns of it once the exchange is done.
template <size_t (*take)(char*, size_t, size_t, void*)>
size_t withoutThrowing(char* data, size_t size, size_t n, void* p) {
  try {
    return take(data, size, n, p);
  } catch (const std::bad_alloc&) {
    auto* x = static_cast<Exchange*>(p);
    x->outOfMemory = true;
    std::string().swap(x->body);
    return 0;
  }
}

// Whether the service is closing the kept HTTP/1 connection on fd. Such a
// connection, idle between answers, has nothing to read: a socket that
// polls readable or hung up has the service's close (TLS close_notify,
// FIN) waiting. libcurl 7.88 takes such a TLS connection for alive and
// writes the request into it, which then can never be sent again, as it
// may have been read. Over HTTP/2 the GOAWAY rule applies instead.
bool beingClosed(int fd) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0;
}

// Called by libcurl before each attempt to send the request, once its
// connection is there. libcurl makes a second attempt by itself after a
// reused connection died before any answer byte (also after the whole
// request was written), on whatever connection it finds; the transport
// decides instead (transport.cc). That attempt is stopped before it has a
// connection: it is made to need a new one (FRESH_CONNECT only sets a flag
// that the next attempt reads), which the socket callback refuses.
// Stopping it here instead would do harm over HTTP/2: libcurl 7.88 then
// resets a stream it never opened, which the service takes as a protocol
// error of the whole connection, failing every stream on it.
// The one attempt of libcurl's own that goes ahead is the retry of a
// refused stream (curl_release.h), which the service did not process.
int onPrereq(void* p, char*, char*, int, int localPort) {
  auto* x = static_cast<Exchange*>(p);
  if (++x->attempts > 1) {
    if (!x->refusedRetry) {
      x->retryStopped = true;
      return CURL_PREREQFUNC_ABORT;
    }
    // This is the one further sending of libcurl's own.
    x->refusedRetry = false;
    x->resendAllowed = true;
  }
  x->noNewSocket = true;
  curl_easy_setopt(x->easy.get(), CURLOPT_FRESH_CONNECT, 1L);
  x->streamId = 0;
  x->goawayLast.reset();
  x->releaseConnection();
  std::optional<IdleConnections::Use> use;
  try {
    use = x->idle->used(localPort);
  } catch (const std::bad_alloc&) {
    // The book could not file the connection's port: this use of it goes
    // unbooked, and the next one files it.
  }
  if (use) {
    x->sock = use->fd;
    x->sockId = use->id;
    if (use->keptIdle && !use->multiplexed && beingClosed(use->fd)) {
      // Nothing is written yet: the request takes a fresh connection
      // (transport.cc), and libcurl drops this one.
      x->closingConnection = true;
      return CURL_PREREQFUNC_ABORT;
    }
  }
  return CURL_PREREQFUNC_OK;
}

// libcurl's verbose text, on https exchanges: the only place where it
// names an HTTP/2 stream's id, a GOAWAY's last stream id and its own
// retry of a refused stream, each in its release's words
// (curl_release.h). The rest is passed over.
int onDebug(CURL*, curl_infotype type, char* data, size_t size, void* p) {
  if (type != CURLINFO_TEXT) return 0;
  auto* x = static_cast<Exchange*>(p);
  std::string_view text(data, size);
  const CurlRelease& release = LinkedCurlRelease();
  if (auto id = release.streamOpened(text)) {
    x->streamId = *id;
  } else if (auto last = release.goawayLastStream(text)) {
    if (x->sockId != 0 && x->running)
      for (const auto& other : *x->running)
        if (other->sockId == x->sockId) other->goawayLast = *last;
  } else if (release.passesFullConnection(text)) {
    x->idle->sawFullConnection(x->hostKey);
  } else if (release.refusedStreamRetry(text) && !x->resendAllowed) {
    // The request was not processed: libcurl may send it once more, on
    // the connection it opens or finds for it.
    x->refusedRetry = true;
    x->noNewSocket = false;
  }
  return 0;
}

curl_socket_t onOpenSocket(void* p, curlsocktype, curl_sockaddr* a) {
  auto* x = static_cast<Exchange*>(p);
  if (x->sweep) return CURL_SOCKET_BAD;
  if (x->noNewSocket) {
    x->retryStopped = true;
    return CURL_SOCKET_BAD;
  }
  if (!LinkedCurlRelease().waitsForConnectionBeingSetUp && x->waitsForConnection()) {
    // libcurl 7.88 has every transfer that finds no connection to share
    // (all full, or going away) open one of its own, even while one is
    // being set up that all of them could share: this one waits for that
    // one instead.
    x->deferred = true;
    return CURL_SOCKET_BAD;
  }
  int fd = ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
  if (fd < 0) {
    x->socketErrno = errno;  // libcurl's own errno of the connect says nothing of it
    return CURL_SOCKET_BAD;
  }
  try {
    x->idle->opened(fd, x->hostKey, x->idle->now());
  } catch (const std::bad_alloc&) {
    // A connection that the book does not know cannot be kept to its
    // limits: none is opened, and the exchange fails as out of memory.
    ::close(fd);
    x->outOfMemory = true;
    return CURL_SOCKET_BAD;
  }
  x->openedSocket = true;
  return fd;
}

int onCloseSocket(void* p, curl_socket_t fd) {
  static_cast<IdleConnections*>(p)->closed(fd);
  return ::close(fd);
}

}  // namespace

std::optional<Error> CheckContentLength(std::string& seen, std::string_view value) {
  std::string_view rest = value;
  while (true) {
    auto comma = rest.find(',');
    std::string_view one = trimOws(rest.substr(0, comma));
    bool digits = !one.empty() && one.find_first_not_of("0123456789") == std::string_view::npos;
    if (!digits)
      return Error("invalid Content-Length " + base::Quote(std::string(value)) + " in the answer",
                   base::ErrorKind::kConnection);
    if (seen.empty())
      seen = one;
    else if (seen != one)
      return Error("conflicting Content-Length values in the answer", base::ErrorKind::kConnection);
    if (comma == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(comma + 1);
  }
}

std::string Origin(const base::Url& u) {
  return u.scheme + "://" + base::ToLowerAscii(u.host) + ":" + u.EffectivePort();
}

void Exchange::setCallbacks(bool http2, bool functionsSet) {
  // Set either way: a kept handle may come from an exchange of the other
  // kind.
  curl_easy_setopt(easy.get(), CURLOPT_VERBOSE, http2 ? 1L : 0L);
  curl_easy_setopt(easy.get(), CURLOPT_PRIVATE, this);  // the loop finds the exchange of a finished transfer by it
  curl_easy_setopt(easy.get(), CURLOPT_DEBUGDATA, this);
  curl_easy_setopt(easy.get(), CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, this);
  curl_easy_setopt(easy.get(), CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy.get(), CURLOPT_PREREQDATA, this);
  curl_easy_setopt(easy.get(), CURLOPT_OPENSOCKETDATA, this);
  if (functionsSet) return;
  curl_easy_setopt(easy.get(), CURLOPT_DEBUGFUNCTION, onDebug);
  curl_easy_setopt(easy.get(), CURLOPT_HEADERFUNCTION, withoutThrowing<takeHeader>);
  curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, withoutThrowing<takeBody>);
  curl_easy_setopt(easy.get(), CURLOPT_PREREQFUNCTION, onPrereq);
  curl_easy_setopt(easy.get(), CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
  curl_easy_setopt(easy.get(), CURLOPT_CLOSESOCKETFUNCTION, onCloseSocket);
}

void Exchange::bookWith(IdleConnections& book) {
  idle = &book;
  curl_easy_setopt(easy.get(), CURLOPT_CLOSESOCKETDATA, idle);
}

void Exchange::prepareResend(std::chrono::nanoseconds left, bool shared) {
  timeoutMs = static_cast<long>(std::chrono::ceil<milliseconds>(left).count());
  curl_easy_setopt(easy.get(), CURLOPT_TIMEOUT_MS, timeoutMs);
  curl_easy_setopt(easy.get(), CURLOPT_FRESH_CONNECT, shared ? 0L : 1L);
  freshResend = !shared;
  resendAllowed = true;
  status = 0;
  inBlock = headersComplete = truncated = outOfMemory = false;
  headers.clear();
  contentLength.clear();
  badHeaders.reset();
  body.clear();
  errbuf[0] = '\0';
  attempts = 0;
  socketErrno = 0;
  retryStopped = noNewSocket = refusedRetry = closingConnection = openedSocket = false;
  done = aborted = false;
  result = CURLE_OK;
  ended.Reset();
}

bool Exchange::waitsForConnection() const {
  return mayMultiplex() && !freshResend && !openedSocket &&
         idle->awaitingConnection(hostKey, idle->now() - connectLimit);
}

std::string Exchange::host() const {
  std::string key = Origin(*url);
  if (!proxy.empty()) key += " via " + proxy;
  return key;
}

void Exchange::releaseConnection() {
  if (sock < 0) return;
  long version = 0;
  curl_easy_getinfo(easy.get(), CURLINFO_HTTP_VERSION, &version);
  idle->released(sock, sockId, version >= CURL_HTTP_VERSION_2_0, idle->now());
  sock = -1;
}

}  // namespace vetra::backend
