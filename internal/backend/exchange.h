// One transfer of the transport: the easy handle and everything libcurl's
// callbacks write while the transfer runs. Internal to the transport.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/backend/idle_connections.h"
#include "internal/backend/transport.h"
#include "internal/base/notification.h"

namespace vetra::backend {

// The easy handle it runs on is its KeptHandle part.
struct Transport::Exchange : Transport::KeptHandle {
  // The exchange set no option that only some exchanges set: its handle
  // may serve another without a reset (Transport::recycle).
  bool keepOptions = false;
  std::string reqBody;
  char errbuf[CURL_ERROR_SIZE] = {};
  size_t bodyLimit = 0;

  // Set before the exchange is queued, read by the loop.
  std::optional<base::Clock::time_point> deadline;
  // CURLOPT_TIMEOUT_MS as prepared; libcurl counts it from when the
  // transfer joins the multi handle.
  long timeoutMs = 0;
  // Since when the loop holds it back from joining (transport_loop.cc),
  // while it does.
  std::optional<base::Clock::time_point> heldSince;
  // GET, HEAD and OPTIONS: asking twice tells the same as asking once,
  // and changes nothing.
  bool safeToRepeat = false;
  IdleConnections* idle = nullptr;  // the book of connections of the loop it runs on
  // Where the connections it opens go (the request's URL, and the proxy
  // if any).
  const base::Url* url = nullptr;
  std::string proxy;
  // "scheme://host:port" of url, with " via PROXY" when there is one: the
  // host of its connections in the book of connections.
  std::string host() const;
  std::string hostKey;  // host(), as prepared
  // It may share an HTTP/2 connection with others: HTTP/2 comes over TLS.
  bool mayMultiplex() const { return url->scheme == "https"; }
  bool sweep = false;               // opens no connection: it only sweeps libcurl's cache

  // Attempts libcurl made to send the request in this run (its pre-request
  // callback). libcurl's own further attempts are stopped (exchange.cc):
  // the transport decides whether the request goes once more, and where.
  int attempts = 0;
  bool noNewSocket = false;    // the request went out: no further connection is opened
  bool retryStopped = false;   // libcurl's own further attempt was stopped
  bool resendAllowed = false;  // the request has been sent again
  bool freshResend = false;    // the transport sends it again, on a fresh connection
  // libcurl is about to send the request again because the service
  // refused its stream: the one attempt of libcurl's own let through.
  bool refusedRetry = false;
  int sock = -1;               // the connection of the last attempt, in idle's book
  uint64_t sockId = 0;
  int socketErrno = 0;         // why a socket for it could not be made
  // The attempt found its kept HTTP/1 connection being closed by the
  // service and was stopped before a byte was written (exchange.cc).
  bool closingConnection = false;
  // The attempt was kept from opening a connection of its own while
  // another one to its host, which it can share, is being set up
  // (exchange.cc): the loop has it wait for that one and join again
  // (transport_loop.cc). Nothing of it was sent.
  bool deferred = false;
  bool openedSocket = false;  // the attempt opened one: it sets up a connection, for others too
  milliseconds connectLimit{0};  // libcurl's connect timeout of it
  // Whether it is to wait for a connection to its host that is being set
  // up, and that it can share once up (IdleConnections::
  // awaitingConnection): it may multiplex, is not sent again on a fresh
  // connection of its own, and did not open that one itself. A connection
  // set up for longer than the connect timeout is not waited for.
  bool waitsForConnection() const;

  // HTTP/2: the stream of the last attempt, and the last stream that the
  // service said it would process on that connection (GOAWAY). libcurl
  // tells neither but in its verbose text, read on https exchanges only.
  uint32_t streamId = 0;
  std::optional<uint32_t> goawayLast;
  // The exchanges in the loop's multi handle (the loop's): a
  // GOAWAY reaches the transfer that happens to read it, and concerns all
  // on its connection.
  const std::vector<std::shared_ptr<Exchange>>* running = nullptr;
  size_t slot = 0;  // its place in running, while it is there
  // The service provably did not process the last attempt: its stream
  // came after the last one a GOAWAY let through (RFC 9113, 6.8).
  bool notProcessed() const { return streamId != 0 && goawayLast && streamId > *goawayLast; }

  // The answer: written by libcurl's callbacks on the loop's thread while
  // the exchange runs, read by the caller once done is set.
  int status = 0;
  bool inBlock = false;          // between a status line and its blank line
  bool headersComplete = false;  // the final (non-1xx) header block ended
  std::vector<std::pair<std::string, std::string>> headers;
  std::string contentLength;        // of the current block, once seen
  std::optional<base::Error> badHeaders;  // the answer's headers were refused
  std::string body;
  bool truncated = false;
  // A callback could not get memory for the answer: the caller's thread
  // throws std::bad_alloc once the exchange is done (AnswerOf).
  bool outOfMemory = false;


  // Guarded by the loop's mu_; only the loop sets done.
  bool done = false;
  bool cancelRequested = false;
  // Removed by the loop because of cancelRequested or shutdown: set as
  // the loop decides so, before it acts on it.
  bool aborted = false;
  const base::Error* cancelReason = nullptr;  // a constant: kCanceled, kDeadlineExceeded, kTransportClosed
  CURLcode result = CURLE_OK;
  // Given by the loop after done, for the caller that waits for it: the
  // exchange's own, so that the callers of exchanges that end together
  // do not queue for the loop's lock when they wake.
  base::Notification ended;

  // Sets the callbacks that fill in the answer and keep idle's book, and
  // with http2 those that read stream ids and GOAWAYs. With functionsSet
  // (a configured handle) the functions are there already: only what
  // points at this exchange is set.
  void setCallbacks(bool http2, bool functionsSet);
  // The book of connections of the loop that carries it, idle.
  void bookWith(IdleConnections& book);
  // Forgets the answer of a failed attempt, and sets the handle for the
  // transport's own next attempt, within left: on a fresh connection, or
  // with shared on whichever connection the other exchanges take.
  void prepareResend(std::chrono::nanoseconds left, bool shared);
  // The transfer no longer uses its connection: tells idle's book.
  void releaseConnection();
};

// The time one exchange may take, from its start: the context's deadline
// or the transport's exchange limit, whichever comes first.
struct ExchangeBudget {
  base::Clock::time_point start;
  std::chrono::nanoseconds limit{0};
  bool deadlineBinds = false;  // the deadline came first
  milliseconds exchangeLimit{0};  // the transport's, for its error text
  std::chrono::nanoseconds left() const;
  // Whether no more than timer slack is left: a timeout now is the
  // budget's (libcurl's timer may fire a little before ours would), and
  // too little is left to send the request once more.
  bool spent() const { return left() <= std::chrono::milliseconds(50); }
};

// The most times the transport sends one request: more than twice only
// when the service provably processed none of them.
constexpr int kMaxSends = 5;

// Whether an attempt that failed, the sends-th, is worth sending once
// more (exchange_answer.cc says when).
bool WorthAnotherAttempt(const Transport::Exchange& x, int sends);

// What the caller of a finished exchange gets: the answer, with the error
// that cut its body if any, or the error that came before any answer.
// Throws std::bad_alloc when the answer could not be held: the call that
// made the exchange fails, as any of its allocations would make it.
base::Result<HttpResponse> AnswerOf(Transport::Exchange& x, const HttpRequest& req, const ExchangeBudget& budget);

// An answer's Content-Length values, in one line ("7, 54") or several,
// must agree: an answer with two lengths has no defined end, and what
// follows the shorter one could be read as the next answer on the
// connection. seen holds the value found so far in the answer's block.
std::optional<base::Error> CheckContentLength(std::string& seen, std::string_view value);

// "scheme://host:port" of u, the host in lower case.
std::string Origin(const base::Url& u);

}  // namespace vetra::backend
