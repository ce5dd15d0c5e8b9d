// The HTTP client behind the backend Client: libcurl multi handles and
// their connection caches, each owned by an event loop of the transport (a
// thread of its own, transport_loop.h), as libcurl's documentation
// recommends.
//
// Threads that call Do build their exchange (easy handle, header list,
// body, answer buffer), queue it for a loop (waking it through its eventfd
// only when it is waiting for its sockets) and wait for it to be done. A
// loop alone touches its multi handle and the easy handles in it.
// Concurrent requests to an HTTP/2 server share one connection (PIPEWAIT),
// with up to maxStreamsPerConnection streams on it as the server's
// SETTINGS allow; sequential requests reuse a kept connection. One loop
// carries every exchange until it is busy (TransportSettings); past that,
// further loops (up to maxLoops, never more than the cores) take the rest,
// each on connections of its own.
//
// Do follows redirects itself (at most 10 in a row; 301, 302 and 303 turn
// any method but GET and HEAD into a GET without body, 307 and 308 keep
// method and body) and never sends the request's sensitive headers to
// another scheme, host or port than the first URL's.
//
// The proxy is chosen for every exchange from the environment (ProxyFor);
// SSL_CERT_FILE and SSL_CERT_DIR, when set, name the CA certificates to
// trust besides the system's. Without them (or with SSL_CERT_FILE naming
// libcurl's own bundle), the system's come from libcurl's CA bundle,
// which each loop parses once and keeps for a day, not once per
// connection. libcurl never raises signals here.
//
// A request is sent once. It goes once more, on a fresh connection, only
// when the service provably did not process it (an HTTP/2 stream above the
// last stream id of the service's GOAWAY or refused, or a kept HTTP/1
// connection found closing before a byte was written), or when it is a
// GET, HEAD or OPTIONS and its reused connection failed before any answer
// byte; never a third time, but for a stream above a GOAWAY's last again,
// up to five sends in all. libcurl's own retries are stopped, but for its
// retry of a refused stream on libcurl 8 (curl_release.h).
// An answer with conflicting Content-Length values fails, and its
// connection is not reused.
//
// A service's GOAWAY, which nginx sends after 1,000 requests on a
// connection by default, has the exchanges to it that come while the
// connection replacing it is set up wait for that one, and the streams
// it did not process go there too, rather than each opening its own.
// So do the exchanges that find the connections carrying all the
// streams the service allows (nginx's default is 128) while one more
// is set up.
//
// Idle connections are closed after maxIdleSeconds, and at most maxIdle
// stay open, maxIdlePerHost to one host; the loop's own timer wakes it when
// the next idle connection is due.
//
// The first exchange starts the first loop; a transport that is never used
// costs two descriptors (that loop's epoll and eventfd) and no thread.
//
// The work is spread by job: transport.cc checks a request, follows its
// redirects and runs each exchange through exchange_options.cc (libcurl's
// options), transport_loop.cc (a loop), transport_pool.cc (making the
// loops, choosing one, kept easy handles) and exchange_answer.cc (what
// came of it);
// exchange.cc holds libcurl's callbacks, transport_sweeper.cc the transfer
// with which the loop closes idle connections.
// Thread-safety: Do may be called from any number of threads at once.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/backend/idle_connections.h"
#include "internal/backend/http_headers.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/base/url.h"

struct curl_slist;

namespace vetra::backend {

using std::chrono::milliseconds;

struct TransportSettings {
  milliseconds connectTimeout{5000};       // TCP connect (and DNS)
  milliseconds tlsHandshakeTimeout{10000};  // added to the connect timeout for https
  long keepAliveSeconds = 30;               // TCP keep-alive idle time and probe interval
  size_t maxIdle = 32;                      // idle connections kept in all
  long maxIdleSeconds = 90;                 // an idle connection is closed after this long
  size_t maxIdlePerHost = 16;               // idle connections kept to one host
  milliseconds expectContinueTimeout{1000};
  milliseconds exchangeLimit{300000};       // overall limit of one exchange
  size_t bodyLimit = 32u << 20;             // answer bytes kept; the rest is not read
  long maxStreamsPerConnection = 1000;      // HTTP/2 streams at once on one connection, at most
  // The clock of the idle limits, base::Clock::now when empty: a test
  // moves it on to see the idle close without waiting for it.
  std::function<base::Clock::time_point()> idleClock = nullptr;
  // Event loops, at most. A further one starts only while every one is
  // busy: it carries loopBusyAbove exchanges or more, or
  // loopStreamsBusyAbove or more once a service has answered over
  // HTTP/2. When an HTTP/2 connection's socket is ready, libcurl 7.88 runs
  // every transfer on it, and an exchange queued meanwhile waits for that
  // pass to end: past a few dozen streams, further loops with connections
  // of their own keep the wait short (at 128 callers of a 20 ms service,
  // one loop added 2.5 ms to the p99; with four it stays within the direct
  // client's). HTTP/1 exchanges, a connection each, cost a loop no such
  // pass, and are spread only by the first bound.
  size_t maxLoops = 4;
  size_t loopBusyAbove = 192;
  size_t loopStreamsBusyAbove = 32;
};

struct HttpRequest {
  base::Context ctx = base::Context::Background();  // its deadline and cancellation end the exchange
  std::string method;
  std::string url;   // absolute http or https URL, sent as written (escapes and dot segments kept)
  base::Url parsed;  // url, parsed
  HeaderSet headers;
  std::optional<std::string> body;  // sent with its length when present
  // Names of headers that only go to the first URL's scheme, host and port.
  std::set<std::string> sensitive;
  // A 3xx answer is the answer: a request whose headers must go to its own
  // URL alone, wherever a Location points, is not followed.
  bool followRedirects = true;
  size_t bodyLimit = 0;  // answer bytes kept; 0: the transport's bodyLimit
};

struct HttpResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // of the final answer, names as received
  std::string body;          // at most bodyLimit bytes
  bool truncated = false;    // the answer went on beyond bodyLimit
  // Set when the answer's status and headers came but its body could not be
  // read to the end (connection lost, deadline passed, cancelled).
  std::optional<base::Error> bodyError;
  long httpVersion = 0;      // CURL_HTTP_VERSION_1_1, CURL_HTTP_VERSION_2_0, ...
  bool newConnection = false;  // the last exchange opened a connection instead of reusing one

  // The first value of a header, compared without regard to case; "" when absent.
  std::string header(std::string_view name) const;
};

class Transport {
 public:
  static std::shared_ptr<Transport> Start(TransportSettings settings);
  // Fails every exchange still in progress and waits until the loop has
  // ended.
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Performs the request, following redirects. Fails when no answer came:
  // connection or TLS failure, a refused header, a deadline, cancellation,
  // too many redirects. Cancellation fails with base::kCanceled, the
  // context's deadline with base::kDeadlineExceeded, in both cases while
  // no answer has begun; afterwards they show in bodyError.
  base::Result<HttpResponse> Do(const HttpRequest& req);

  // The easy handles made so far, those kept now for later exchanges, and
  // the exchanges that the loops count in their load.
  struct HandleCounts {
    size_t made = 0;
    size_t kept = 0;
    size_t inFlight = 0;
  };
  HandleCounts handleCounts();

  struct Exchange;  // one transfer (internal)

 private:
  class Loop;  // the event loop (transport_loop.h)

  explicit Transport(TransportSettings settings);
  base::Result<HttpResponse> exchange(const HttpRequest& req);
  // An exchange with every libcurl option set for req, to take at most
  // budget, but for the book of its loop's connections (bookWith).
  base::Result<std::shared_ptr<Exchange>> prepare(const HttpRequest& req, std::chrono::nanoseconds budget);
  // The loop for the next exchange, with the exchange counted in its load
  // (Loop::claim): the first that is not busy, else the least busy; loops
  // start as they are first needed. An error when the transport is
  // closing or libcurl fails.
  base::Result<Loop*> loop();

  TransportSettings settings_;

  // What frees an easy handle and a header list, for their owners.
  struct EasyCleanup {
    void operator()(void* easy) const;  // curl_easy_cleanup
  };
  struct ListFree {
    void operator()(curl_slist* list) const;  // curl_slist_free_all
  };
  // An easy handle with what it was given, as an exchange holds it and as
  // the pool keeps it for later exchanges: a new handle costs allocations
  // of several kilobytes that a kept one keeps. A handle whose exchange set
  // only options that every exchange sets again is kept as it is
  // (configured), any other is reset. Its header list stays with it, for
  // an exchange that sends the same lines.
  struct KeptHandle {
    std::unique_ptr<void, EasyCleanup> easy;     // CURL*
    std::unique_ptr<curl_slist, ListFree> list;  // the header lines it was last given
    std::string listLines;       // the lines of list, each ended by '\0'
    bool configured = false;     // it has the options that every exchange sets alike
    std::string caFile, caDir;   // the CA certificates it was given, "" for none
    std::string method;          // the request method it was given
  };
  // A kept handle, or a new one (easy null when none could be made).
  KeptHandle takeHandle();
  // Takes x's handle back. It runs as a call ends, however it ends: a
  // handle that cannot be kept for want of memory is freed.
  void recycle(Exchange& x) noexcept;
  // The exchanges that the loops carry now.
  size_t inFlight() const;
  base::Mutex poolMu_;
  std::vector<KeptHandle> idleHandles_ GUARDED_BY(poolMu_);
  std::atomic<size_t> handlesMade_{0};

  base::Mutex mu_;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::vector<std::unique_ptr<Loop>> loops_;  // maxLoops of them, made with the transport
  std::atomic<size_t> loopsStarted_{0};      // the first ones, whose threads run; raised under mu_
  // A loop has had a connection that carried HTTP/2: the loops are busy
  // from loopStreamsBusyAbove exchanges on.
  std::atomic<bool> http2Seen_{false};

  // An exchange that sweeps the loop's libcurl cache of dead connections
  // and those idle for more than maxAgeSeconds (transport_sweeper.cc), for
  // the loop to run when its book of connections names the time; nullptr
  // when no easy handle or no memory can be had.
  std::shared_ptr<Exchange> makeSweep(IdleConnections& book, long maxAgeSeconds) noexcept;
};

}  // namespace vetra::backend
