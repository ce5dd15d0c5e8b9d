// The sweeper: the transport's thread that has libcurl close connections
// that have been idle too long while no request comes.
#include <new>

#include <curl/curl.h>

#include "internal/backend/exchange.h"
#include "internal/backend/transport.h"
#include "internal/backend/transport_driver.h"

namespace vetra::backend {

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
    try {
      sweep();
    } catch (const std::bad_alloc&) {
      // The sweep is tried again when the book next names a time.
    }
    connections_.swept(base::Clock::now());
    lock.lock();
  }
}

// Each driver's cache is swept by a transfer of its own.
void Transport::sweep() {
  for (size_t i = 0; i < driverCount_.load(std::memory_order_acquire); ++i) {
    auto d = driver(i);
    if (!d) return;
    auto x = std::make_shared<Exchange>();
    x->idle = &connections_;
    x->sweep = true;
    static_cast<KeptHandle&>(*x) = takeHandle();
    if (!x->easy) return;
    if (x->configured) curl_easy_reset(x->easy);  // the sweep sets only the few options below
    // A loopback address that no connection goes to; the socket callback
    // refuses to open one, so nothing is sent anywhere.
    curl_easy_setopt(x->easy, CURLOPT_URL, "http://127.255.255.254:9/");
    curl_easy_setopt(x->easy, CURLOPT_PROXY, "");
    curl_easy_setopt(x->easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(x->easy, CURLOPT_MAXAGE_CONN, settings_.maxIdleSeconds);
    curl_easy_setopt(x->easy, CURLOPT_TIMEOUT_MS, 5000L);
    x->setCallbacks(false, false);
    // It connects nowhere, so it fails: only the sweep counts.
    if ((*d)->take(x, true) != Driver::Take::kStopped) (*d)->wait(x, base::Context::Background());
    recycle(*x);
  }
}

// Called by the driving thread when a transfer lets go of its connection:
// wakes the sweeper if that connection is now the first to need a sweep.
void Transport::wakeSweeper() {
  auto next = connections_.nextSweep();
  std::lock_guard lock(sweepMu_);
  if (next && *next < sweepAt_) sweepCv_.notify_all();
}

}  // namespace vetra::backend
