// The transport's event loop: exchanges are queued by their callers'
// threads and carried by the loop's own thread (transport_loop.h).
#include "internal/backend/transport_loop.h"

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <string>
#include <system_error>
#include <utility>

#include "internal/backend/exchange.h"

namespace vetra::backend {

using base::Error;
using base::Fail;
using base::Status;

const Error kTransportClosed("transport closed");

namespace {

// The longest the loop waits in curl_multi_poll without a look at its
// queues; libcurl's own timeouts and the next sweep come sooner.
constexpr int kMaxWaitMs = 1000;

}  // namespace

Status Transport::Loop::start() {
  multi_ = curl_multi_init();
  if (!multi_) return Fail("curl_multi_init failed");
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, t_.settings_.maxConnections);
  curl_multi_setopt(multi_, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
  // libcurl's own bound of streams on one HTTP/2 connection is 100, beyond
  // which every waiting transfer opens a connection of its own; the
  // service's SETTINGS still bound it.
  curl_multi_setopt(multi_, CURLMOPT_MAX_CONCURRENT_STREAMS, t_.settings_.maxStreamsPerConnection);
  try {
    thread_ = std::thread([this] { loop(); });
  } catch (const std::system_error& e) {
    curl_multi_cleanup(std::exchange(multi_, nullptr));
    return Fail(std::string("start the transport's thread: ") + e.what());
  }
  return {};
}

Transport::Loop::~Loop() {
  if (multi_) curl_multi_cleanup(multi_);
}

void Transport::Loop::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  curl_multi_wakeup(multi_);
}

void Transport::Loop::waitStopped() {
  if (thread_.joinable()) thread_.join();
}

bool Transport::Loop::take(const std::shared_ptr<Exchange>& x) {
  bool wake;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    x->running = &active_;
    queued_.push_back(x);
    wake = takeWakeup();
  }
  if (wake) curl_multi_wakeup(multi_);
  return true;
}

void Transport::Loop::wait(const std::shared_ptr<Exchange>& x, const base::Context& ctx) {
  // Cancellation of the context comes as a callback; its deadline is
  // watched here, besides libcurl's own timeout, so it ends the exchange
  // however far libcurl has got.
  // The callback is gone once RemoveCallback below returns, so it may
  // hold x by address: two pointers, which std::function keeps without
  // an allocation.
  const std::shared_ptr<Exchange>* held = &x;
  uint64_t hook = ctx.OnCancel([this, held] { requestCancel(*held, base::kCanceled); });
  {
    std::unique_lock lock(mu_);
    while (!x->done) {
      if (x->deadline && !x->cancelRequested) {
        if (x->cv.wait_until(lock, *x->deadline) == std::cv_status::timeout && !x->done && !x->cancelRequested) {
          x->cancelRequested = true;
          x->cancelReason = base::kDeadlineExceeded;
          cancelled_.push_back(x);
          if (takeWakeup()) curl_multi_wakeup(multi_);
        }
      } else {
        x->cv.wait(lock);
      }
    }
  }
  ctx.RemoveCallback(hook);
}

void Transport::Loop::requestCancel(const std::shared_ptr<Exchange>& x, const Error& reason) {
  bool wake;
  {
    std::lock_guard lock(mu_);
    if (x->done || x->cancelRequested) return;
    x->cancelRequested = true;
    x->cancelReason = reason;
    cancelled_.push_back(x);
    wake = takeWakeup();
  }
  if (wake) curl_multi_wakeup(multi_);
}

bool Transport::Loop::takeWakeup() {
  if (!polling_) return false;
  polling_ = false;
  return true;
}

// Takes in new exchanges, drops cancelled ones, performs, completes
// finished ones, and polls, until the transport closes; then fails what is
// left.
//
// In a pass mu_ is taken to take in what others queued, to hand back what
// finished (once for all of it) and to announce a poll: the threads that
// queue or cancel an exchange wake the loop only while it polls (or is
// about to), so a busy loop is not woken for work it is going to find
// anyway.
void Transport::Loop::loop() {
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
  // Tells the callers of the finished exchanges, under one lock.
  auto completeFinished = [&] {
    if (finished.empty()) return;
    for (auto& f : finished) f.x->releaseConnection();
    {
      std::lock_guard lock(mu_);
      for (auto& f : finished) {
        f.x->result = f.code;
        f.x->aborted = f.aborted;
        if (f.aborted && !f.x->cancelReason) f.x->cancelReason = kTransportClosed;
        f.x->done = true;
      }
    }
    for (auto& f : finished) f.x->cv.notify_all();
    finished.clear();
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
    curl_multi_remove_handle(multi, x->easy);
    return out;
  };
  auto attach = [&](std::shared_ptr<Exchange> x) {
    x->slot = active_.size();
    active_.push_back(std::move(x));
  };

  std::vector<std::shared_ptr<Exchange>> adds, cancels;
  std::shared_ptr<Exchange> sweep;  // the loop's own, while it runs
  while (true) {
    bool stop;
    {
      std::lock_guard lock(mu_);
      polling_ = false;
      adds.swap(queued_);
      cancels.swap(cancelled_);
      stop = stopping_;
      // An exchange cancelled before it joined never joins.
      for (auto& x : adds)
        if (x->cancelRequested || stop) finished.push_back({std::exchange(x, nullptr), CURLE_ABORTED_BY_CALLBACK, true});
    }
    for (auto& x : adds) {
      if (!x) continue;
      if (curl_multi_add_handle(multi, x->easy) != CURLM_OK) {
        finished.push_back({std::move(x), CURLE_FAILED_INIT, false});
        continue;
      }
      attach(std::move(x));
    }
    adds.clear();
    // An exchange that finished before its cancellation came has handed
    // its easy handle back, perhaps to an exchange now in progress.
    for (auto& x : cancels)
      if (!x->done && detach(x.get())) finished.push_back({x, CURLE_ABORTED_BY_CALLBACK, true});
    cancels.clear();
    if (stop) {
      while (!active_.empty()) {
        auto x = detach(active_.back().get());
        if (x != sweep) finished.push_back({std::move(x), CURLE_ABORTED_BY_CALLBACK, true});
      }
      completeFinished();
      return;
    }
    completeFinished();

    // The sweep is due: it joins the others.
    auto now = base::Clock::now();
    if (!sweep) {
      if (auto due = t_.connections_.nextSweep(); due && *due <= now) {
        sweep = t_.makeSweep();
        if (sweep && curl_multi_add_handle(multi, sweep->easy) == CURLM_OK) {
          attach(sweep);
        } else {
          // Tried again at the book's next time.
          if (sweep) t_.recycle(*sweep);
          sweep.reset();
          t_.connections_.swept(now);
        }
      }
    }

    int running = 0;
    curl_multi_perform(multi, &running);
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
        t_.connections_.swept(base::Clock::now());
        continue;
      }
      finished.push_back({std::move(x), code, false});
    }
    // Idle connections over the per-host limit go once a transfer let go
    // of one. libcurl finds a connection shut down here dead when it next
    // looks at it, and closes it; a transfer that has picked it already
    // finds it closing before it writes a byte (exchange.cc).
    bool letGo = !finished.empty();
    completeFinished();
    if (letGo)
      for (int fd : t_.connections_.overLimit(base::Clock::now())) ::shutdown(fd, SHUT_RDWR);

    // Waits for the network, a wakeup (a new or cancelled exchange),
    // libcurl's next timeout or the next sweep. What was queued or
    // cancelled since the last look is taken in first, without waiting.
    {
      std::lock_guard lock(mu_);
      if (!queued_.empty() || !cancelled_.empty() || stopping_) continue;
      polling_ = true;
    }
    int waitMs = kMaxWaitMs;
    if (auto due = t_.connections_.nextSweep(); due && !sweep) {
      auto left = std::chrono::ceil<milliseconds>(*due - base::Clock::now()).count();
      waitMs = static_cast<int>(std::clamp<decltype(left)>(left, 0, kMaxWaitMs));
    }
    curl_multi_poll(multi, nullptr, 0, waitMs, nullptr);
  }
}

}  // namespace vetra::backend
