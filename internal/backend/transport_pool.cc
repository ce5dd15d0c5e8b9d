// The transport's making and closing: its loops, each started when an
// exchange first needs it, and the easy handles kept for later exchanges.
#include <algorithm>
#include <new>
#include <thread>
#include <utility>

#include <curl/curl.h>

#include "internal/backend/exchange.h"
#include "internal/backend/transport.h"
#include "internal/backend/transport_loop.h"

namespace vetra::backend {

using base::Fail;
using base::Result;

namespace {

// Easy handles kept for later exchanges besides one for each exchange in
// flight. Callers whose answers a loop ends in one pass hand their handles
// back together and take them again for their next calls: under load a
// pool bound below the exchanges in flight frees and makes handles, and
// their buffers, by the hundred a second, and the heaps they leave cost
// more memory at the peak than the handles kept (at 1,000 callers, 13 MiB
// of 73). Once the calls stop, what goes beyond this is freed.
constexpr size_t kMaxIdleHandles = 16;

}  // namespace

Transport::Transport(TransportSettings settings) : settings_(settings) {
  // Never more loops than cores. The first loop keeps the idle
  // connections that the limits allow; the others run only while the ones
  // before them are busy, and keep none of their HTTP/1 connections idle
  // for long (a connection counts for the limit once idle for a second),
  // so that the limits hold for the transport as a whole.
  size_t cores = std::max(1u, std::thread::hardware_concurrency());
  for (size_t i = 0; i < std::clamp<size_t>(settings_.maxLoops, 1, cores); ++i)
    loops_.push_back(std::make_unique<Loop>(*this, i == 0 ? settings_.maxIdlePerHost : 0));
  // Tried again by the first exchange if it fails now.
  (void)loops_[0]->openDescriptors();
}

std::shared_ptr<Transport> Transport::Start(TransportSettings settings) {
  return std::shared_ptr<Transport>(new Transport(settings));
}

Transport::~Transport() {
  {
    base::MutexLock lock(mu_);
    stopping_ = true;
  }
  for (auto& loop : loops_) loop->stop();
  for (auto& loop : loops_) loop->waitStopped();
  loops_.clear();
}

void Transport::EasyCleanup::operator()(void* easy) const { curl_easy_cleanup(easy); }
void Transport::ListFree::operator()(curl_slist* list) const { curl_slist_free_all(list); }

Transport::KeptHandle Transport::takeHandle() {
  {
    base::MutexLock lock(poolMu_);
    if (!idleHandles_.empty()) {
      KeptHandle kept = std::move(idleHandles_.back());
      idleHandles_.pop_back();
      return kept;
    }
  }
  KeptHandle fresh;
  fresh.easy.reset(curl_easy_init());
  if (fresh.easy) handlesMade_.fetch_add(1, std::memory_order_relaxed);
  return fresh;
}

Transport::HandleCounts Transport::handleCounts() {
  base::MutexLock lock(poolMu_);
  return {handlesMade_.load(std::memory_order_relaxed), idleHandles_.size(), inFlight()};
}

void Transport::recycle(Exchange& x) noexcept {
  KeptHandle kept = std::move(static_cast<KeptHandle&>(x));
  kept.configured = x.keepOptions;
  // A reset handle is as curl_easy_init made it, except for the buffers
  // and caches that it keeps.
  if (!kept.configured) curl_easy_reset(kept.easy.get());
  // Freed once the lock is let go: what is not kept, and what goes beyond
  // the bound.
  std::vector<KeptHandle> surplus;
  try {
    base::MutexLock lock(poolMu_);
    // Counted under the lock: the last exchange to hand its handle back
    // sees what the others left, and no earlier count.
    size_t keep = kMaxIdleHandles + inFlight();
    if (idleHandles_.size() < keep) idleHandles_.push_back(std::move(kept));
    // Those kept for more calls than are now in flight.
    while (idleHandles_.size() > keep) {
      surplus.push_back(std::move(idleHandles_.back()));
      idleHandles_.pop_back();
    }
  } catch (const std::bad_alloc&) {
    // A list that cannot grow: kept is freed, and the surplus still
    // kept goes at a later call.
  }
}

size_t Transport::inFlight() const {
  size_t n = 0;
  for (size_t i = 0; i < loopsStarted_.load(std::memory_order_acquire); ++i) n += loops_[i]->inFlight();
  return n;
}

// One loop carries the exchanges while it is not busy (TransportSettings):
// its connections serve them all, and HTTP/2 ones share one
// connection. Beyond that, the one thread that drives every transfer is
// what bounds the calls a second and how long a new one waits for it; a
// further loop, with connections of its own, takes the exchanges that
// would wait.
Result<Transport::Loop*> Transport::loop() {
  size_t busyAbove =
      http2Seen_.load(std::memory_order_relaxed) ? settings_.loopStreamsBusyAbove : settings_.loopBusyAbove;
  auto chosen = [](Loop* l) {
    l->claim();
    return l;
  };
  while (true) {
    size_t started = loopsStarted_.load(std::memory_order_acquire);
    Loop* leastBusy = nullptr;
    for (size_t i = 0; i < started; ++i) {
      Loop* l = loops_[i].get();
      if (l->claimBelow(busyAbove)) return l;
      if (!leastBusy || l->inFlight() < leastBusy->inFlight()) leastBusy = l;
    }
    if (started == loops_.size()) return chosen(leastBusy);
    base::MutexLock lock(mu_);
    if (stopping_) return Fail(kTransportClosed);
    // Another caller started a loop meanwhile: it may have room, or be
    // full already with the callers that came at once.
    if (loopsStarted_.load(std::memory_order_relaxed) != started) continue;
    if (auto st = loops_[started]->start(); !st) {
      if (leastBusy) return chosen(leastBusy);
      return Fail(st.error());
    }
    loopsStarted_.store(started + 1, std::memory_order_release);
    return chosen(loops_[started].get());
  }
}

}  // namespace vetra::backend
