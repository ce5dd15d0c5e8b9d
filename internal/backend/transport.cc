#include "internal/backend/transport.h"

#include <curl/curl.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>

#include "internal/backend/curl_loader.h"
#include "internal/backend/exchange.h"
#include "internal/backend/proxy.h"
#include "internal/base/quote.h"

namespace vetra::backend {

using base::Error;
using base::Fail;
using base::Result;
using base::Status;

namespace {

const Error kTransportClosed("transport closed");
const Error kClosedBeforeAnswer("connection closed before the service answered");

// libcurl builds the request line and headers in a buffer of at most this
// many bytes and fails a larger request as "Out of memory".
constexpr size_t kMaxRequestHead = 1 << 20;
// What libcurl adds to the request head besides our headers: the request
// line's method and version, Host, User-Agent, Content-Length.
constexpr size_t kRequestHeadSlack = 512;
constexpr size_t kMaxIdleHandles = 16;
constexpr milliseconds kTimerSlack{50};

bool isIdempotent(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "PUT" || method == "DELETE" || method == "OPTIONS";
}

// Whether a failed first attempt is sent once more, on a fresh
// connection. Found in libcurl 7.88:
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
// So a request that provably was not processed goes once more whatever
// its method; an idempotent one goes once more after such a failure on a
// reused connection; nothing goes a third time, or once an answer began.
bool worthAnotherAttempt(const Transport::Exchange& x) {
  if (x.result == CURLE_OK || x.aborted || x.badHeaders || x.resendAllowed) return false;
  if (x.status != 0 || x.inBlock) return false;
  if (x.notProcessed()) return true;
  if (!x.idempotent) return false;
  if (x.retryStopped) return true;
  long connects = 1;
  curl_easy_getinfo(x.easy, CURLINFO_NUM_CONNECTS, &connects);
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

// One CURLcode as an error: libcurl's detailed message when it left one
// ("Failed to connect to HOST port PORT after N ms: Couldn't connect to
// server"), else its text for the code; a failed connect carries the
// system's reason as its cause (": connection refused").
Error curlError(CURLcode code, const char* errbuf, long osErrno) {
  std::string text = errbuf && *errbuf ? errbuf : curl_easy_strerror(code);
  if (code == CURLE_COULDNT_CONNECT && osErrno != 0) return base::Wrap(base::Errno(static_cast<int>(osErrno)), text);
  return Error(text);
}

// "300s", or "1500ms" when not whole seconds.
std::string formatLimit(milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

const char* envOrNull(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

}  // namespace

namespace {

// The bytes of the request line and headers as libcurl builds them, or a
// little more.
size_t requestHeadSize(const HttpRequest& req) {
  size_t n = req.method.size() + req.url.size() + kRequestHeadSlack;
  for (const auto& [name, value] : req.headers) n += name.size() + value.size() + 4;
  return n;
}

}  // namespace

std::string HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  return "";
}

Transport::Transport(TransportSettings settings)
    : settings_(settings),
      connections_(settings.maxIdlePerHost, std::chrono::seconds(settings.maxIdleSeconds)) {}

std::shared_ptr<Transport> Transport::Start(TransportSettings settings) {
  return std::shared_ptr<Transport>(new Transport(settings));
}

Status Transport::makeMulti() {
  CURLM* multi = curl_multi_init();
  if (!multi) return Fail("curl_multi_init failed");
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, settings_.maxConnections);
  curl_multi_setopt(multi, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
  multi_ = multi;
  sweeper_ = std::thread([this] { sweepLoop(); });
  return {};
}

Transport::~Transport() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    if (driving_) curl_multi_wakeup(static_cast<CURLM*>(multi_));
  }
  {
    std::lock_guard lock(sweepMu_);
    sweepCv_.notify_all();
  }
  if (sweeper_.joinable()) sweeper_.join();
  {
    // The driver fails every exchange in progress and lets go.
    std::unique_lock lock(mu_);
    idle_.wait(lock, [&] { return !driving_; });
  }
  for (void* easy : idleHandles_) curl_easy_cleanup(easy);
  if (multi_) curl_multi_cleanup(static_cast<CURLM*>(multi_));
}

void* Transport::takeHandle() {
  {
    std::lock_guard lock(poolMu_);
    if (!idleHandles_.empty()) {
      void* easy = idleHandles_.back();
      idleHandles_.pop_back();
      return easy;
    }
  }
  return curl_easy_init();
}

void Transport::recycle(void* easy) {
  // A reset handle is as curl_easy_init made it, except for the buffers
  // and caches that it keeps.
  curl_easy_reset(easy);
  {
    std::lock_guard lock(poolMu_);
    if (idleHandles_.size() < kMaxIdleHandles) {
      idleHandles_.push_back(easy);
      return;
    }
  }
  curl_easy_cleanup(easy);
}

void Transport::requestCancel(const std::shared_ptr<Exchange>& x, const Error& reason) {
  {
    std::lock_guard lock(mu_);
    if (x->done || x->cancelRequested) return;
    x->cancelRequested = true;
    x->cancelReason = reason;
    cancelled_.push_back(x);
  }
  curl_multi_wakeup(static_cast<CURLM*>(multi_));
}

// Drives the multi handle until own is done: takes in new exchanges, drops
// cancelled ones, performs, completes finished ones, and polls. Then hands
// the driving to the caller of an exchange still in progress (whose thread
// waits for it anyway), or lets go when there is none. The hand-over
// happens under mu_, so each driver sees the state the last one left.
void Transport::drive(const std::shared_ptr<Exchange>& own) {
  auto* multi = static_cast<CURLM*>(multi_);
  auto complete = [&](const std::shared_ptr<Exchange>& x, CURLcode code, bool aborted) {
    x->releaseConnection();
    wakeSweeper();
    {
      std::lock_guard lock(mu_);
      x->result = code;
      x->aborted = aborted;
      if (aborted && !x->cancelReason) x->cancelReason = kTransportClosed;
      x->done = true;
    }
    x->cv.notify_all();
  };
  auto detach = [&](CURL* easy) -> std::shared_ptr<Exchange> {
    auto it = std::find_if(active_.begin(), active_.end(), [&](const auto& x) { return x->easy == easy; });
    if (it == active_.end()) return nullptr;
    auto x = *it;
    active_.erase(it);
    curl_multi_remove_handle(multi, easy);
    return x;
  };

  // done is read without the lock: only the driving thread sets it.
  while (!own->done) {
    std::vector<std::shared_ptr<Exchange>> adds, cancels;
    bool stop;
    {
      std::lock_guard lock(mu_);
      adds.swap(queued_);
      cancels.swap(cancelled_);
      stop = stopping_;
    }
    for (auto& x : adds) {
      bool cancelled;
      {
        std::lock_guard lock(mu_);
        cancelled = x->cancelRequested;
      }
      if (cancelled || stop) {
        complete(x, CURLE_ABORTED_BY_CALLBACK, true);
        continue;
      }
      if (curl_multi_add_handle(multi, x->easy) != CURLM_OK) {
        complete(x, CURLE_FAILED_INIT, false);
        continue;
      }
      active_.push_back(x);
    }
    // An exchange that finished before its cancellation came has handed
    // its easy handle back, perhaps to an exchange now in progress.
    for (auto& x : cancels)
      if (!x->done && detach(x->easy)) complete(x, CURLE_ABORTED_BY_CALLBACK, true);
    if (stop) {
      while (!active_.empty()) {
        auto x = active_.back();
        detach(x->easy);
        complete(x, CURLE_ABORTED_BY_CALLBACK, true);
      }
      break;
    }
    if (own->done) break;

    int running = 0;
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
      if (m->msg != CURLMSG_DONE) continue;
      CURL* easy = m->easy_handle;
      CURLcode code = m->data.result;
      if (auto x = detach(easy)) complete(x, code, false);
    }
    // With no transfer under way none has picked a connection it is yet to
    // send on: idle connections over the per-host limit can go. libcurl
    // finds a connection shut down here dead when it next looks at it,
    // before any reuse, and closes it.
    if (active_.empty())
      for (int fd : connections_.overLimit(base::Clock::now())) ::shutdown(fd, SHUT_RDWR);
    if (own->done) break;

    // Waits for the network, a wakeup (a new or cancelled exchange) or the
    // deadline of the driver's own exchange, which nobody else watches
    // while it drives.
    int waitMs = 1000;
    if (own->deadline) {
      auto left = std::chrono::ceil<milliseconds>(*own->deadline - base::Clock::now()).count();
      waitMs = static_cast<int>(std::clamp<decltype(left)>(left, 0, 1000));
    }
    curl_multi_poll(multi, nullptr, 0, waitMs, nullptr);
    if (own->deadline && base::Clock::now() >= *own->deadline) {
      std::lock_guard lock(mu_);
      if (!own->cancelRequested) {
        own->cancelRequested = true;
        own->cancelReason = base::kDeadlineExceeded;
        cancelled_.push_back(own);
      }
    }
  }

  std::lock_guard lock(mu_);
  std::shared_ptr<Exchange> next = !active_.empty() ? active_.front() : !queued_.empty() ? queued_.front() : nullptr;
  if (next) {
    next->lead = true;
    next->cv.notify_all();
  } else {
    driving_ = false;
    idle_.notify_all();
  }
}

Result<std::shared_ptr<Transport::Exchange>> Transport::prepare(const HttpRequest& req, long timeoutMs) {
  const base::Url& u = req.parsed;
  auto x = std::make_shared<Exchange>();
  x->bodyLimit = settings_.bodyLimit;
  x->idempotent = isIdempotent(req.method);
  x->idle = &connections_;
  x->url = &u;
  x->proxy = ProxyFor(u);
  x->easy = takeHandle();
  if (!x->easy) return Fail("curl_easy_init failed");
  CURL* e = x->easy;

  for (const auto& [name, value] : req.headers) x->list = curl_slist_append(x->list, (name + ": " + value).c_str());
  // Headers that libcurl would add by itself go only when asked for.
  if (!req.headers.Has("Accept")) x->list = curl_slist_append(x->list, "Accept:");
  if (!req.headers.Has("Expect")) x->list = curl_slist_append(x->list, "Expect:");

  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  // Waiting for a connection that may multiplex helps only where one can:
  // HTTP/2 comes over TLS alone, and on plain http every new transfer
  // would wait for the first answer on a new connection to learn that it
  // cannot.
  curl_easy_setopt(e, CURLOPT_PIPEWAIT, u.scheme == "https" ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, settings_.maxIdleSeconds);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, settings_.keepAliveSeconds);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, settings_.keepAliveSeconds);
  // libcurl has one limit for DNS, TCP and the TLS handshake together.
  auto connect = settings_.connectTimeout + (u.scheme == "https" ? settings_.tlsHandshakeTimeout : milliseconds(0));
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect.count()));
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, std::max(timeoutMs, 1L));
  curl_easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS, static_cast<long>(settings_.expectContinueTimeout.count()));
#if LIBCURL_VERSION_NUM >= 0x075700
  curl_easy_setopt(e, CURLOPT_QUICK_EXIT, 1L);  // a transfer stuck in DNS must not hold up the driver
#endif
  curl_easy_setopt(e, CURLOPT_PROXY, x->proxy.c_str());  // "" means none, whatever libcurl would read itself
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (const char* file = envOrNull("SSL_CERT_FILE")) {
    curl_easy_setopt(e, CURLOPT_CAINFO, file);
    curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, file);
  }
  if (const char* dir = envOrNull("SSL_CERT_DIR")) {
    curl_easy_setopt(e, CURLOPT_CAPATH, dir);
    curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, dir);
  }
  curl_easy_setopt(e, CURLOPT_USERAGENT, "vetra-app");
  curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  if (req.method == "HEAD") curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  bool lengthOnly = !req.body && (req.method == "POST" || req.method == "PUT" || req.method == "PATCH");
  if (req.body || lengthOnly) {
    // A body, or "Content-Length: 0" for a method that expects one.
    if (req.body) x->reqBody = *req.body;
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(x->reqBody.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, x->reqBody.data());
    if (!req.headers.Has("Content-Type")) x->list = curl_slist_append(x->list, "Content-Type:");
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, x->list);
  x->running = &active_;
  x->setCallbacks(u.scheme == "https");
  return x;
}

Status Transport::run(const std::shared_ptr<Exchange>& x, const base::Context& ctx) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return Fail(kTransportClosed);
    // The first exchange makes the multi handle, before anyone can drive it.
    if (!multi_) {
      if (auto st = makeMulti(); !st) return st;
    }
    queued_.push_back(x);
    if (driving_) {
      wake = true;
    } else {
      driving_ = true;
      x->lead = true;
    }
  }
  if (wake) curl_multi_wakeup(static_cast<CURLM*>(multi_));

  // Cancellation of the context comes as a callback; its deadline is
  // watched here (or by the driving loop while this thread drives),
  // besides libcurl's own timeout, so it ends the exchange however far
  // libcurl has got.
  uint64_t hook = ctx.OnCancel([this, x] { requestCancel(x, base::kCanceled); });
  {
    std::unique_lock lock(mu_);
    while (!x->done) {
      if (x->lead) {
        lock.unlock();
        drive(x);
        lock.lock();
      } else if (x->deadline && !x->cancelRequested) {
        if (x->cv.wait_until(lock, *x->deadline) == std::cv_status::timeout && !x->done && !x->cancelRequested) {
          x->cancelRequested = true;
          x->cancelReason = base::kDeadlineExceeded;
          cancelled_.push_back(x);
          curl_multi_wakeup(static_cast<CURLM*>(multi_));
        }
      } else {
        x->cv.wait(lock);
      }
    }
  }
  ctx.RemoveCallback(hook);
  return {};
}

Result<HttpResponse> Transport::exchange(const HttpRequest& req) {
  const base::Url& u = req.parsed;
  if (u.scheme != "http" && u.scheme != "https") return Fail("unsupported protocol scheme " + base::Quote(u.scheme));
  if (u.host.empty()) return Fail("no Host in request URL");
  for (const auto& [name, value] : req.headers) {
    if (!ValidHeaderName(name)) return Fail("invalid header field name " + base::Quote(name));
    if (!ValidHeaderValue(value)) return Fail("invalid header field value for " + base::Quote(name));
  }
  if (auto err = req.ctx.Err()) return Fail(*err);
  if (size_t head = requestHeadSize(req); head > kMaxRequestHead)
    return Fail("request line and headers of " + std::to_string(head) + " bytes exceed the limit of " +
                std::to_string(kMaxRequestHead) + " bytes");

  // The time this exchange may take: the context's deadline or the
  // exchange limit, whichever comes first.
  const auto start = base::Clock::now();
  const auto deadline = req.ctx.Deadline();
  auto limit = std::chrono::duration_cast<std::chrono::nanoseconds>(settings_.exchangeLimit);
  bool deadlineBinds = false;
  if (deadline) {
    if (*deadline <= start) return Fail(base::kDeadlineExceeded);
    if (*deadline - start <= limit) {
      limit = std::chrono::duration_cast<std::chrono::nanoseconds>(*deadline - start);
      deadlineBinds = true;
    }
  }
  long timeoutMs = static_cast<long>(std::chrono::ceil<milliseconds>(limit).count());

  // The first exchange loads libcurl (later ones find it loaded).
  if (auto st = LoadCurl(); !st) return Fail(st.error());
  auto prepared = prepare(req, timeoutMs);
  if (!prepared) return std::unexpected(prepared.error());
  std::shared_ptr<Exchange> x = std::move(*prepared);
  x->deadline = deadline;
  // The driver is done with the handle once the exchange is done (it left
  // the multi handle, or never joined it): once the answer has been read
  // from it, it serves a later exchange.
  struct Recycle {
    Transport* t;
    Exchange& x;
    ~Recycle() {
      void* easy = x.easy;
      x.easy = nullptr;
      t->recycle(easy);
    }
  } recycleHandle{this, *x};
  if (auto st = run(x, req.ctx); !st) return Fail(st.error());
  if (worthAnotherAttempt(*x) && base::Clock::now() - start + kTimerSlack < limit) {
    auto left = std::chrono::ceil<milliseconds>(limit - (base::Clock::now() - start)).count();
    curl_easy_setopt(x->easy, CURLOPT_TIMEOUT_MS, static_cast<long>(left));
    curl_easy_setopt(x->easy, CURLOPT_FRESH_CONNECT, 1L);
    x->resendAllowed = true;
    x->resetAnswer();
    if (auto st = run(x, req.ctx); !st) return Fail(st.error());
  }

  CURL* e = x->easy;
  HttpResponse r;
  std::optional<Error> err;
  CURLcode code = x->result;
  if (x->aborted) {
    err = *x->cancelReason;
  } else if (x->badHeaders) {
    err = *x->badHeaders;
  } else if (x->retryStopped) {
    err = kClosedBeforeAnswer;
  } else if (code == CURLE_OK || (code == CURLE_WRITE_ERROR && x->truncated)) {
    // An answer, possibly cut at the body limit.
  } else if (code == CURLE_OPERATION_TIMEDOUT && base::Clock::now() - start + kTimerSlack >= limit) {
    // libcurl's timer may fire a little before ours would; a timeout that
    // came much earlier is the connect timeout, reported below.
    if (deadlineBinds)
      err = base::kDeadlineExceeded;
    else
      err = Error("exchange limit of " + formatLimit(settings_.exchangeLimit) + " exceeded");
  } else if (code == CURLE_PARTIAL_FILE) {
    err = base::kUnexpectedEOF;
  } else {
    long osErrno = 0;
    curl_easy_getinfo(e, CURLINFO_OS_ERRNO, &osErrno);
    err = curlError(code, x->errbuf, osErrno);
  }
  if (err && !x->headersComplete) return Fail(*err);

  r.status = x->status;
  r.headers = std::move(x->headers);
  r.body = std::move(x->body);
  r.truncated = x->truncated;
  r.bodyError = err;
  char* effective = nullptr;
  curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &effective);
  r.url = effective ? effective : req.url;
  curl_easy_getinfo(e, CURLINFO_HTTP_VERSION, &r.httpVersion);
  long connects = 0;
  curl_easy_getinfo(e, CURLINFO_NUM_CONNECTS, &connects);
  r.newConnection = connects > 0;
  curl_easy_getinfo(e, CURLINFO_LOCAL_PORT, &r.localPort);

  // libcurl can report an HTTP/2 stream that was reset as a complete body:
  // hold the body against its declared length.
  if (!err && !r.truncated && req.method != "HEAD" && r.status != 204 && r.status != 304) {
    std::string declared = r.header("Content-Length");
    curl_off_t got = 0;
    curl_easy_getinfo(e, CURLINFO_SIZE_DOWNLOAD_T, &got);
    if (!declared.empty() && std::strtoll(declared.c_str(), nullptr, 10) > got) r.bodyError = base::kUnexpectedEOF;
  }
  return r;
}

// libcurl closes an idle connection that is too old, or that it finds
// dead, only when a new transfer looks for a connection. While requests
// come, theirs do; when none comes, this thread makes one that looks and
// connects nowhere, at the time the book of connections names. It sleeps
// until then: no timer runs while no connection is idle.
void Transport::sweepLoop() {
  std::unique_lock lock(sweepMu_);
  while (true) {
    {
      std::lock_guard stop(mu_);
      if (stopping_) return;
    }
    auto next = connections_.nextSweep();
    if (!next) {
      sweepAt_ = base::Clock::time_point::max();
      sweepCv_.wait(lock);
      continue;
    }
    sweepAt_ = *next;
    if (base::Clock::now() < *next) {
      sweepCv_.wait_until(lock, *next);
      continue;
    }
    lock.unlock();
    sweep();
    connections_.swept(base::Clock::now());
    lock.lock();
  }
}

void Transport::sweep() {
  auto x = std::make_shared<Exchange>();
  x->idle = &connections_;
  x->sweep = true;
  x->easy = takeHandle();
  if (!x->easy) return;
  // A loopback address that no connection goes to; the socket callback
  // refuses to open one, so nothing is sent anywhere.
  curl_easy_setopt(x->easy, CURLOPT_URL, "http://127.255.255.254:9/");
  curl_easy_setopt(x->easy, CURLOPT_PROXY, "");
  curl_easy_setopt(x->easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(x->easy, CURLOPT_MAXAGE_CONN, settings_.maxIdleSeconds);
  curl_easy_setopt(x->easy, CURLOPT_TIMEOUT_MS, 5000L);
  x->setCallbacks(false);
  (void)run(x, base::Context::Background());
  void* easy = x->easy;
  x->easy = nullptr;
  recycle(easy);
}

// Called by the driving thread when a transfer lets go of its connection:
// wakes the sweeper if that connection is now the first to need a sweep.
void Transport::wakeSweeper() {
  auto next = connections_.nextSweep();
  std::lock_guard lock(sweepMu_);
  if (next && *next < sweepAt_) sweepCv_.notify_all();
}

Result<HttpResponse> Transport::Do(const HttpRequest& req) {
  // The request itself goes first; a copy is made only for a redirect.
  std::optional<HttpRequest> redirected;
  for (int redirects = 0;; ++redirects) {
    const HttpRequest& cur = redirected ? *redirected : req;
    auto r = exchange(cur);
    if (!r) return r;
    int s = r->status;
    if (s != 301 && s != 302 && s != 303 && s != 307 && s != 308) return r;
    std::string location = r->header("Location");
    if (location.empty()) return r;
    if (redirects == 10) return Fail("stopped after 10 redirects");
    auto next = base::ResolveReference(cur.parsed, location);
    if (!next) return std::unexpected(base::Wrap(next.error(), "failed to parse Location header " + base::Quote(location)));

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
