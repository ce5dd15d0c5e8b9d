// A driver of the transport: exchanges are queued by their callers'
// threads, and one of those threads at a time drives the driver's multi
// handle for all (transport.h says how the driving is handed over).
#include "internal/backend/transport_driver.h"

#include <sys/socket.h>

#include <algorithm>
#include <utility>

#include "internal/backend/exchange.h"

namespace vetra::backend {

using base::Error;
using base::Fail;
using base::Status;

const Error kTransportClosed("transport closed");

Status Transport::Driver::start() {
  multi_ = curl_multi_init();
  if (!multi_) return Fail("curl_multi_init failed");
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, t_.settings_.maxConnections);
  curl_multi_setopt(multi_, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
  // libcurl's own bound of streams on one HTTP/2 connection is 100, beyond
  // which every waiting transfer opens a connection of its own; the
  // service's SETTINGS still bound it.
  curl_multi_setopt(multi_, CURLMOPT_MAX_CONCURRENT_STREAMS, t_.settings_.maxStreamsPerConnection);
  return {};
}

Transport::Driver::~Driver() {
  if (multi_) curl_multi_cleanup(multi_);
}

void Transport::Driver::stop() {
  std::lock_guard lock(mu_);
  stopping_ = true;
  if (driving_) curl_multi_wakeup(multi_);
}

void Transport::Driver::waitStopped() {
  // The driver fails every exchange in progress and lets go.
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] { return !driving_; });
}

Transport::Driver::Take Transport::Driver::take(const std::shared_ptr<Exchange>& x, bool queueIfBusy) {
  bool wake = false, leads = false;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return Take::kStopped;
    if (driving_ && !queueIfBusy) return Take::kBusy;
    x->driverId = id_;
    x->running = &active_;
    queued_.push_back(x);
    if (driving_) {
      wake = takeWakeup();
    } else {
      driving_ = true;
      x->lead = leads = true;
    }
  }
  if (wake) curl_multi_wakeup(multi_);
  return leads ? Take::kDrive : Take::kQueued;
}

void Transport::Driver::wait(const std::shared_ptr<Exchange>& x, const base::Context& ctx) {
  // Cancellation of the context comes as a callback; its deadline is
  // watched here (or by the driving loop while this thread drives),
  // besides libcurl's own timeout, so it ends the exchange however far
  // libcurl has got.
  // The callback is gone once RemoveCallback below returns, so it may
  // hold x by address: two pointers, which std::function keeps without
  // an allocation.
  const std::shared_ptr<Exchange>* held = &x;
  uint64_t hook = ctx.OnCancel([this, held] { requestCancel(*held, base::kCanceled); });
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
          if (takeWakeup()) curl_multi_wakeup(multi_);
        }
      } else {
        x->cv.wait(lock);
      }
    }
  }
  ctx.RemoveCallback(hook);
}

void Transport::Driver::requestCancel(const std::shared_ptr<Exchange>& x, const Error& reason) {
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

bool Transport::Driver::takeWakeup() {
  if (!polling_) return false;
  polling_ = false;
  return true;
}

// Drives the multi handle until own is done: takes in new exchanges, drops
// cancelled ones, performs, completes finished ones, and polls. Then hands
// the driving to the caller of an exchange still in progress (whose thread
// waits for it anyway), or lets go when there is none. The hand-over
// happens under mu_, so each driver sees the state the last one left.
//
// In a pass mu_ is taken to take in what others queued, to hand back what
// finished (once for all of it) and to announce a poll: the threads that
// queue or cancel an exchange wake the driver only while it polls (or is
// about to), so a busy driver is not woken for work it is going to find
// anyway.
void Transport::Driver::drive(const std::shared_ptr<Exchange>& own) {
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
    t_.wakeSweeper();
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
  auto detach = [&](CURL* easy) -> std::shared_ptr<Exchange> {
    auto it = std::find_if(active_.begin(), active_.end(), [&](const auto& x) { return x->easy == easy; });
    if (it == active_.end()) return nullptr;
    auto x = *it;
    active_.erase(it);
    curl_multi_remove_handle(multi, easy);
    return x;
  };

  std::vector<std::shared_ptr<Exchange>> adds, cancels;
  // done is read without the lock: only the driving thread sets it.
  while (!own->done) {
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
      active_.push_back(std::move(x));
    }
    adds.clear();
    // An exchange that finished before its cancellation came has handed
    // its easy handle back, perhaps to an exchange now in progress.
    for (auto& x : cancels)
      if (!x->done && detach(x->easy)) finished.push_back({x, CURLE_ABORTED_BY_CALLBACK, true});
    cancels.clear();
    if (stop) {
      while (!active_.empty()) {
        auto x = active_.back();
        detach(x->easy);
        finished.push_back({std::move(x), CURLE_ABORTED_BY_CALLBACK, true});
      }
      completeFinished();
      break;
    }
    completeFinished();
    if (own->done) break;

    int running = 0;
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
      if (m->msg != CURLMSG_DONE) continue;
      CURL* easy = m->easy_handle;
      CURLcode code = m->data.result;
      if (auto x = detach(easy)) finished.push_back({std::move(x), code, false});
    }
    completeFinished();
    // With no transfer under way none has picked a connection it is yet to
    // send on: idle connections over the per-host limit can go. libcurl
    // finds a connection shut down here dead when it next looks at it,
    // before any reuse, and closes it.
    if (active_.empty()) {
      auto excess = t_.connections_.overLimit(base::Clock::now(), id_);
      for (int fd : excess.fds) ::shutdown(fd, SHUT_RDWR);
      // The sweeper has the other drivers shed theirs.
      if (excess.othersDue) t_.wakeSweeper();
    }
    if (own->done) break;

    // Waits for the network, a wakeup (a new or cancelled exchange) or the
    // deadline of the driver's own exchange, which nobody else watches
    // while it drives. What was queued or cancelled since the last look is
    // taken in first, without waiting.
    {
      std::lock_guard lock(mu_);
      if (!queued_.empty() || !cancelled_.empty() || stopping_) continue;
      polling_ = true;
    }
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
  polling_ = false;
  std::shared_ptr<Exchange> next = !active_.empty() ? active_.front() : !queued_.empty() ? queued_.front() : nullptr;
  if (next) {
    next->lead = true;
    next->cv.notify_all();
  } else {
    driving_ = false;
    idle_.notify_all();
  }
}

}  // namespace vetra::backend
