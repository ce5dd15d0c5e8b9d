// The transport's event loop: exchanges are queued by their callers'
// threads and carried by the loop's own thread (transport_loop.h).
#include "internal/backend/transport_loop.h"

#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <string>
#include <system_error>
#include <utility>

#include "internal/backend/curl_release.h"
#include "internal/backend/exchange.h"
#include "internal/base/scope_exit.h"

namespace vetra::backend {

using base::Error;
using base::Fail;
using base::Status;

const Error kTransportClosed("transport closed", base::ErrorKind::kInternal);

namespace {

// The longest the loop waits for its sockets without a look at its
// queues; libcurl's own timeouts and the next sweep come sooner.
constexpr int kMaxWaitMs = 1000;
// libcurl looks for dead and too old connections at most once a second.
constexpr std::chrono::milliseconds kTrimEvery{1100};
// Socket events taken in one wait; more wait for the next.
constexpr int kEventsPerWait = 256;

}  // namespace

Transport::Loop::Loop(Transport& t, size_t maxIdlePerHost)
    : t_(t),
      connections_(maxIdlePerHost, std::chrono::seconds(t.settings_.maxIdleSeconds), nullptr, t.settings_.idleClock) {}

long Transport::Loop::sweepMaxAge(base::Clock::time_point bookNow) const {
  // libcurl measures a connection's idle time by the steady clock; a book
  // whose clock is ahead of it has it close the connections that are too
  // old by the book's clock.
  auto ahead = std::chrono::duration_cast<std::chrono::seconds>(bookNow - base::Clock::now()).count();
  return std::max<long>(0, t_.settings_.maxIdleSeconds - static_cast<long>(ahead));
}

Status Transport::Loop::openDescriptors() {
  if (wakeFd_ >= 0) return {};
  if (epoll_ < 0) epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_ < 0) return Fail(base::Errno(errno, "epoll_create1"));
  int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return Fail(base::Errno(errno, "eventfd"));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = fd;
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) {
    auto err = base::Errno(errno, "epoll_ctl");
    ::close(fd);
    return Fail(err);
  }
  wakeFd_ = fd;
  return {};
}

Status Transport::Loop::start() {
  if (auto st = openDescriptors(); !st) return st;
  multi_ = curl_multi_init();
  if (!multi_) return Fail("curl_multi_init failed");
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, static_cast<long>(t_.settings_.maxIdle));  // and see loop()
  curl_multi_setopt(multi_, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
  // libcurl's own bound of streams on one HTTP/2 connection is 100, beyond
  // which every waiting transfer opens a connection of its own; the
  // service's SETTINGS still bound it.
  curl_multi_setopt(multi_, CURLMOPT_MAX_CONCURRENT_STREAMS, t_.settings_.maxStreamsPerConnection);
  // libcurl tells which sockets to watch and when its next timeout is due;
  // it then runs only the transfers that have something to do, where
  // curl_multi_perform would look at every transfer's socket each time.
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, onSocket);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, onTimer);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  try {
    thread_ = std::thread([this] { loop(); });
  } catch (const std::system_error& e) {
    curl_multi_cleanup(std::exchange(multi_, nullptr));
    return Fail(std::string("start the transport's thread: ") + e.what());
  } catch (const std::bad_alloc&) {
    curl_multi_cleanup(std::exchange(multi_, nullptr));
    throw;
  }
  return {};
}

Transport::Loop::~Loop() {
  if (multi_) curl_multi_cleanup(multi_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
  if (epoll_ >= 0) ::close(epoll_);
}

int Transport::Loop::onSocket(CURL*, curl_socket_t fd, int what, void* p, void*) {
  auto* loop = static_cast<Loop*>(p);
  if (what == CURL_POLL_REMOVE) {
    ::epoll_ctl(loop->epoll_, EPOLL_CTL_DEL, fd, nullptr);
    return 0;
  }
  epoll_event ev{};
  ev.events = (what & CURL_POLL_IN ? EPOLLIN : 0u) | (what & CURL_POLL_OUT ? EPOLLOUT : 0u);
  ev.data.fd = fd;
  if (::epoll_ctl(loop->epoll_, EPOLL_CTL_MOD, fd, &ev) != 0 && errno == ENOENT)
    ::epoll_ctl(loop->epoll_, EPOLL_CTL_ADD, fd, &ev);
  return 0;
}

int Transport::Loop::onTimer(CURLM*, long timeoutMs, void* p) {
  auto* loop = static_cast<Loop*>(p);
  if (timeoutMs < 0)
    loop->timerAt_.reset();
  else
    loop->timerAt_ = base::Clock::now() + milliseconds(timeoutMs);
  return 0;
}

void Transport::Loop::wake() {
  ::eventfd_write(wakeFd_, 1);
}

void Transport::Loop::stop() {
  {
    base::MutexLock lock(mu_);
    stopping_ = true;
  }
  wake();
}

void Transport::Loop::waitStopped() {
  if (thread_.joinable()) thread_.join();
}

bool Transport::Loop::claimBelow(size_t bound) {
  size_t n = inFlight_.load(std::memory_order_relaxed);
  while (n < bound)
    if (inFlight_.compare_exchange_weak(n, n + 1, std::memory_order_relaxed)) return true;
  return false;
}

bool Transport::Loop::run(const std::shared_ptr<Exchange>& x, const base::Context& ctx) {
  // x is counted in the loop's load since the loop was chosen: the count
  // goes with x into the queue, or back on any way out before it.
  bool queued = false;
  base::ScopeExit uncount([&] {
    if (!queued) unclaim();
  });
  // Cancellation of the context comes as a callback; its deadline is
  // watched here, besides libcurl's own timeout, so it ends the exchange
  // however far libcurl has got. The callback is filed before the loop
  // has x (filing it may fail for want of memory), and gone once
  // RemoveCallback below returns, so it may hold x by address: two
  // pointers, which std::function keeps without an allocation.
  Exchange* held = x.get();
  uint64_t hook = ctx.OnCancel([this, held] { requestCancel(*held, base::kCanceled); });
  base::ScopeExit removeHook([&] { ctx.RemoveCallback(hook); });
  bool wake;
  {
    base::MutexLock lock(mu_);
    if (stopping_) return false;
    queued_.push_back(x);
    queued = true;
    x->running = &active_;
    wake = takeWakeup();
  }
  if (wake) this->wake();
  if (x->deadline && !x->ended.WaitUntil(*x->deadline)) requestCancel(*x, base::kDeadlineExceeded);
  x->ended.Wait();
  return true;
}

void Transport::Loop::requestCancel(Exchange& x, const Error& reason) {
  bool wake;
  {
    base::MutexLock lock(mu_);
    if (x.done || x.cancelRequested) return;
    x.cancelRequested = true;
    x.cancelReason = &reason;
    cancelsPending_ = true;
    wake = takeWakeup();
  }
  if (wake) this->wake();
}

bool Transport::Loop::takeWakeup() {
  if (!polling_) return false;
  polling_ = false;
  return true;
}

// Takes in new exchanges, drops cancelled ones, has libcurl act on its
// timers and on the sockets that are ready, completes finished exchanges,
// and waits for its sockets, until the transport closes; then fails what
// is left.
//
// In a pass mu_ is taken to take in what others queued, to hand back what
// finished (once for all of it) and to announce a wait: the threads that
// queue or cancel an exchange wake the loop only while it waits (or is
// about to), so a busy loop is not woken for work it is going to find
// anyway.
void Transport::Loop::loop() {
  pthread_setname_np(pthread_self(), "vetra-loop");
  // Signals are for the thread that waits for them.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  CURLM* multi = multi_;
  struct Finished {
    std::shared_ptr<Exchange> x;
    CURLcode code;
    bool aborted;
  };
  std::vector<Finished> finished;
  std::vector<std::shared_ptr<Exchange>> stillHeld;  // of held_, those that wait on
  // While a connection to a host that answers over HTTP/2 is being set up
  // (one that replaces a connection going away, or one beyond the
  // service's stream limit), the exchanges to it wait for it rather than
  // each open one (Exchange::waitsForConnection says which): libcurl 8
  // has them wait itself; on libcurl 7.88 the loop holds them back, and
  // those that libcurl started already and that would open a connection
  // of their own are stopped before they open its socket
  // (Exchange::deferred) and held too.
  const bool holds = !LinkedCurlRelease().waitsForConnectionBeingSetUp;
  // Tells the callers of the finished exchanges, under one lock.
  auto completeFinished = [&] {
    if (finished.empty()) return;
    for (auto& f : finished) f.x->releaseConnection();
    // Known before the callers learn of their answers, so that the next
    // calls are placed by it.
    if (connections_.multiplexed() > 0 && !t_.http2Seen_.load(std::memory_order_relaxed))
      t_.http2Seen_.store(true, std::memory_order_relaxed);
    {
      base::MutexLock lock(mu_);
      for (auto& f : finished) {
        f.x->result = f.code;
        f.x->aborted = f.aborted;
        if (f.aborted && !f.x->cancelReason) f.x->cancelReason = &kTransportClosed;
        f.x->done = true;
      }
    }
    inFlight_.fetch_sub(finished.size(), std::memory_order_relaxed);
    for (auto& f : finished) f.x->ended.Notify();
    finished.clear();
  };
  // Room in the loop's lists for n exchanges in all, made before they
  // join: what the loop does for an exchange after that allocates
  // nothing of its own, so that a want of memory fails the exchanges
  // that come, never the loop.
  auto makeRoom = [&](size_t n) {
    try {
      for (auto* list : {&active_, &held_, &stillHeld})
        if (list->capacity() < n) list->reserve(std::max(n, 2 * list->capacity()));
      if (finished.capacity() < n) finished.reserve(std::max(n, 2 * finished.capacity()));
      return true;
    } catch (const std::bad_alloc&) {
      return false;
    }
  };
  // Ends x, for which there was no room, as a call that could not get
  // its memory.
  auto endWithoutRoom = [&](Exchange& x) {
    {
      base::MutexLock lock(mu_);
      x.outOfMemory = true;
      x.done = true;
    }
    inFlight_.fetch_sub(1, std::memory_order_relaxed);
    x.ended.Notify();
  };
  // Takes x out of the multi handle and the active list (in its place
  // goes the last); nullptr when it is not there.
  auto detach = [&](Exchange* x) -> std::shared_ptr<Exchange> {
    if (x->slot >= active_.size() || active_[x->slot].get() != x) return nullptr;
    auto out = std::move(active_[x->slot]);
    if (x->slot + 1 != active_.size()) {
      active_[x->slot] = std::move(active_.back());
      active_[x->slot]->slot = x->slot;
    }
    active_.pop_back();
    curl_multi_remove_handle(multi, x->easy.get());
    return out;
  };
  auto attach = [&](std::shared_ptr<Exchange> x) {
    x->slot = active_.size();
    active_.push_back(std::move(x));
  };

  std::vector<std::shared_ptr<Exchange>> adds;
  std::shared_ptr<Exchange> sweep;  // the loop's own, while it runs
  epoll_event events[kEventsPerWait];
  int ready = 0;  // events from the last wait, handled in the next pass
  long cacheLimit = static_cast<long>(t_.settings_.maxIdle);  // libcurl's, as last set
  base::Clock::time_point trimAt;  // the next sweep for too many unused connections, at the earliest
  while (true) {
    bool stop, cancels;
    {
      base::MutexLock lock(mu_);
      polling_ = false;
      adds.swap(queued_);
      stop = stopping_;
      cancels = std::exchange(cancelsPending_, false);
      // Read where it is written, and acted on below: an exchange
      // cancelled before it joined never joins.
      for (auto& x : adds) x->aborted = x->cancelRequested || stop;
      if (cancels) {
        for (auto& x : active_) x->aborted = x->cancelRequested;
        for (auto& x : held_) x->aborted = x->cancelRequested;
      }
    }
    if (!adds.empty() && !makeRoom(active_.size() + held_.size() + adds.size())) {
      for (auto& x : adds) endWithoutRoom(*x);
      adds.clear();
    }
    // The held ones go first, in the order they came; those still to wait
    // go back.
    bool awaited = holds && connections_.anyAwaited();
    auto join = [&](std::shared_ptr<Exchange>& x) {
      if (x->aborted || stop) {
        finished.push_back({std::move(x), CURLE_ABORTED_BY_CALLBACK, true});
        return;
      }
      if (awaited && x->waitsForConnection()) {
        if (!x->heldSince) x->heldSince = base::Clock::now();
        stillHeld.push_back(std::move(x));
        return;
      }
      if (x->heldSince) {
        // libcurl counts the timeout from here: what it was held for is
        // taken off.
        auto held = std::chrono::duration_cast<milliseconds>(base::Clock::now() - *x->heldSince).count();
        x->timeoutMs = std::max(x->timeoutMs - static_cast<long>(held), 1L);
        curl_easy_setopt(x->easy.get(), CURLOPT_TIMEOUT_MS, x->timeoutMs);
        x->heldSince.reset();
      }
      if (curl_multi_add_handle(multi, x->easy.get()) != CURLM_OK) {
        finished.push_back({std::move(x), CURLE_FAILED_INIT, false});
        return;
      }
      attach(std::move(x));
    };
    size_t before = active_.size();
    for (auto& x : held_) join(x);
    for (auto& x : adds) join(x);
    // Those that joined start in the timer step below, before the sockets
    // are read. libcurl announces no timer when the earliest one stays in
    // the same millisecond, and would then start them after reading the
    // sockets, where a GOAWAY read first has each open a connection of
    // its own before the loop has a say.
    if (active_.size() > before && !timerAt_) timerAt_ = base::Clock::now();
    held_.swap(stillHeld);
    stillHeld.clear();
    adds.clear();
    // From the back, so that the exchange moved into a place that one
    // leaves has been looked at already.
    if (cancels)
      for (size_t i = active_.size(); i-- > 0;)
        if (active_[i]->aborted) finished.push_back({detach(active_[i].get()), CURLE_ABORTED_BY_CALLBACK, true});
    if (stop) {
      while (!active_.empty()) {
        auto x = detach(active_.back().get());
        if (x != sweep) finished.push_back({std::move(x), CURLE_ABORTED_BY_CALLBACK, true});
      }
      completeFinished();
      return;
    }
    completeFinished();

    // The sweep is due: it joins the others. It is also due while more
    // than maxIdle connections are unused, as a burst that opened many
    // HTTP/2 connections leaves them (libcurl opens one per waiting
    // transfer once the service's stream limit is reached): that sweep
    // closes every connection unused for a second or more. Times of the
    // book are by its clock.
    auto now = connections_.now();
    bool trim = connections_.unused() > t_.settings_.maxIdle;
    if (!sweep) {
      auto due = connections_.nextSweep();
      if (trim && now >= trimAt) {
        due = now;
        trimAt = now + kTrimEvery;
      }
      if (due && *due <= now) {
        sweep = t_.makeSweep(connections_, trim ? 0 : sweepMaxAge(now));
        if (sweep && makeRoom(active_.size() + 1) && curl_multi_add_handle(multi, sweep->easy.get()) == CURLM_OK) {
          attach(sweep);
        } else {
          // Tried again at the book's next time.
          if (sweep) t_.recycle(*sweep);
          sweep.reset();
          connections_.swept(now);
        }
      }
    }

    // libcurl's cache limit counts the connections in use too, and it
    // closes the oldest idle one when a transfer ends with the cache over
    // it. With maxIdle alone, more HTTP/1 calls in flight than maxIdle
    // would each close their connection after the call and open a new one
    // for the next; so the limit is maxIdle above the connections in use
    // that are not known to carry HTTP/2.
    if (long limit = static_cast<long>(connections_.inUseAlone() + t_.settings_.maxIdle); limit != cacheLimit) {
      cacheLimit = limit;
      curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, limit);
    }
    // What libcurl's timer asked for: new transfers start here.
    int running = 0;
    if (timerAt_ && *timerAt_ <= base::Clock::now()) {
      timerAt_.reset();
      curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
      // libcurl announces a timer only when the earliest one changes, and
      // rounds it down to the millisecond: one that fired a little early
      // is not announced again, and is looked at once more a millisecond
      // on.
      long ms = -1;
      if (!timerAt_ && curl_multi_timeout(multi, &ms) == CURLM_OK && ms >= 0)
        timerAt_ = base::Clock::now() + milliseconds(std::max(ms, 1L));
    }
    for (int i = 0; i < ready; ++i) {
      int fd = events[i].data.fd;
      if (fd == wakeFd_) {
        eventfd_t count;
        ::eventfd_read(wakeFd_, &count);
        continue;
      }
      uint32_t got = events[i].events;
      int bits = (got & EPOLLIN ? CURL_CSELECT_IN : 0) | (got & EPOLLOUT ? CURL_CSELECT_OUT : 0) |
                 (got & (EPOLLERR | EPOLLHUP) ? CURL_CSELECT_ERR : 0);
      curl_multi_socket_action(multi, fd, bits, &running);
    }
    ready = 0;
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
      if (m->msg != CURLMSG_DONE) continue;
      Exchange* done = nullptr;
      curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &done);
      CURLcode code = m->data.result;
      auto x = done ? detach(done) : nullptr;
      if (!x) continue;
      if (x == sweep) {
        // It connects nowhere, so it fails: only the sweep counts.
        t_.recycle(*sweep);
        sweep.reset();
        connections_.swept(connections_.now());
        continue;
      }
      if (x->deferred) {
        // Kept from opening a connection while another to its host is set
        // up (exchange.cc): it waits for that one, held from the time it
        // joined. It leaves the active list for the held one, so the room
        // made for both holds it.
        curl_off_t ran = 0;
        curl_easy_getinfo(x->easy.get(), CURLINFO_TOTAL_TIME_T, &ran);
        x->heldSince = base::Clock::now() - std::chrono::microseconds(ran);
        x->deferred = false;
        x->errbuf[0] = '\0';
        held_.push_back(std::move(x));
        continue;
      }
      finished.push_back({std::move(x), code, false});
    }
    // Idle connections over the per-host limit go once a transfer let go
    // of one, or once one over it has been idle long enough. libcurl finds
    // a connection shut down here dead when it next looks at it, and
    // closes it; a transfer that has picked it already finds it closing
    // before it writes a byte (exchange.cc).
    bool letGo = !finished.empty();
    completeFinished();
    auto checkAt = connections_.nextLimitCheck();
    if (auto now = connections_.now(); letGo || (checkAt && *checkAt <= now)) {
      try {
        for (int fd : connections_.overLimit(now)) ::shutdown(fd, SHUT_RDWR);
      } catch (const std::bad_alloc&) {
        // Looked at again once a transfer lets go of a connection.
      }
    }

    // Waits for the network, a wakeup (a new or cancelled exchange),
    // libcurl's next timeout or the next sweep. What was queued or
    // cancelled since the last look is taken in first, without waiting.
    // Held exchanges whose connection came up (or failed) meanwhile join
    // first, too.
    if (std::any_of(held_.begin(), held_.end(), [](const auto& x) { return !x->waitsForConnection(); })) continue;
    {
      base::MutexLock lock(mu_);
      if (!queued_.empty() || cancelsPending_ || stopping_) continue;
      polling_ = true;
    }
    auto waitFrom = base::Clock::now();
    auto waitUntil = waitFrom + milliseconds(kMaxWaitMs);
    if (timerAt_) waitUntil = std::min(waitUntil, *timerAt_);
    // A time of the book, as a time of the wait's clock.
    auto bookNow = connections_.now();
    auto byBook = [&](base::Clock::time_point at) { return waitFrom + (at - bookNow); };
    if (auto due = connections_.nextSweep(); due && !sweep) waitUntil = std::min(waitUntil, byBook(*due));
    if (auto check = connections_.nextLimitCheck()) waitUntil = std::min(waitUntil, byBook(*check));
    if (!sweep && connections_.unused() > t_.settings_.maxIdle) waitUntil = std::min(waitUntil, byBook(trimAt));
    int waitMs = static_cast<int>(std::max<int64_t>(0, std::chrono::ceil<milliseconds>(waitUntil - waitFrom).count()));
    ready = ::epoll_wait(epoll_, events, kEventsPerWait, waitMs);
    if (ready < 0) ready = 0;  // EINTR: signals are blocked here, but a debugger may stop the thread
  }
}

}  // namespace vetra::backend
