// Which driver takes an exchange, the drivers' making and closing, and the
// easy handles kept for later exchanges.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <thread>
#include <utility>

#include "internal/backend/exchange.h"
#include "internal/backend/transport.h"
#include "internal/backend/transport_driver.h"

namespace vetra::backend {

using base::Fail;
using base::Result;
using base::Status;

namespace {

// Easy handles kept for later exchanges.
constexpr size_t kMaxIdleHandles = 16;

std::atomic<uint64_t> lastSerial{0};

// What this thread used last: a thread that comes back to the driver and
// the handle it used before finds them, and the connection, still in its
// CPU's cache instead of another's.
struct LastUsed {
  uint64_t transport = 0;
  size_t driver = 0;
  void* easy = nullptr;
};
thread_local LastUsed lastUsed;

}  // namespace

Transport::Transport(TransportSettings settings)
    : settings_(settings),
      serial_(++lastSerial),
      connections_(settings.maxIdlePerHost, std::chrono::seconds(settings.maxIdleSeconds)) {}

std::shared_ptr<Transport> Transport::Start(TransportSettings settings) {
  return std::shared_ptr<Transport>(new Transport(settings));
}

Transport::~Transport() {
  size_t count;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    count = driverCount_.load();
  }
  for (size_t i = 0; i < count; ++i) drivers_[i]->stop();
  {
    std::lock_guard lock(sweepMu_);
    sweepCv_.notify_all();
  }
  if (sweeper_.joinable()) sweeper_.join();
  for (size_t i = 0; i < count; ++i) drivers_[i]->waitStopped();
  for (KeptHandle& kept : idleHandles_) {
    curl_easy_cleanup(kept.easy);
    curl_slist_free_all(kept.list);
  }
  drivers_.clear();
}

Transport::KeptHandle Transport::KeptHandle::release() {
  KeptHandle out;
  out.easy = std::exchange(easy, nullptr);
  out.list = std::exchange(list, nullptr);
  out.listLines = std::move(listLines);
  out.configured = configured;
  out.caFile = std::move(caFile);
  out.caDir = std::move(caDir);
  out.method = std::move(method);
  return out;
}

Transport::KeptHandle Transport::takeHandle() {
  {
    std::lock_guard lock(poolMu_);
    if (!idleHandles_.empty()) {
      auto mine = std::find_if(idleHandles_.begin(), idleHandles_.end(),
                               [](const KeptHandle& k) { return k.easy == lastUsed.easy; });
      if (mine != idleHandles_.end()) std::swap(*mine, idleHandles_.back());
      KeptHandle kept = std::move(idleHandles_.back());
      idleHandles_.pop_back();
      return kept;
    }
  }
  KeptHandle fresh;
  fresh.easy = curl_easy_init();
  return fresh;
}

void Transport::recycle(Exchange& x) {
  lastUsed.easy = x.easy;
  KeptHandle kept = x.release();
  kept.configured = x.keepOptions;
  // A reset handle is as curl_easy_init made it, except for the buffers
  // and caches that it keeps.
  if (!kept.configured) curl_easy_reset(kept.easy);
  {
    std::lock_guard lock(poolMu_);
    if (idleHandles_.size() < kMaxIdleHandles) {
      idleHandles_.push_back(std::move(kept));
      return;
    }
  }
  curl_easy_cleanup(kept.easy);
  curl_slist_free_all(kept.list);
}

Result<Transport::Driver*> Transport::driver(size_t i) {
  if (i < driverCount_.load(std::memory_order_acquire)) return drivers_[i].get();
  std::lock_guard lock(mu_);
  if (stopping_) return Fail(kTransportClosed);
  size_t count = driverCount_.load();
  if (i < count) return drivers_[i].get();
  if (i > count || i >= std::max<size_t>(settings_.maxDrivers, 1)) return Fail("no such driver");
  if (drivers_.empty()) drivers_.reserve(std::max<size_t>(settings_.maxDrivers, 1));
  auto d = std::make_unique<Driver>(*this, static_cast<int>(i));
  if (auto st = d->start(); !st) return Fail(st.error());
  drivers_.push_back(std::move(d));
  driverCount_.store(count + 1, std::memory_order_release);
  // The first driver starts the sweeper, which sweeps every driver's cache.
  if (i == 0) sweeper_ = std::thread([this] { sweepLoop(); });
  return drivers_[i].get();
}

bool Transport::mayMultiplex(Exchange& x) {
  if (x.url->scheme != "https") return false;
  std::lock_guard lock(originsMu_);
  x.originHttp1 = http1Origins_.contains(x.host());
  return !x.originHttp1;
}

void Transport::learnVersion(const Exchange& x, long httpVersion) {
  if (x.url->scheme != "https" || httpVersion == 0) return;
  bool http1 = httpVersion < CURL_HTTP_VERSION_2_0;
  // What the book said when the exchange was given a driver is nearly
  // always still so: then there is nothing to write.
  if (http1 == x.originHttp1) return;
  std::lock_guard lock(originsMu_);
  // An origin that starts to speak HTTP/2 shares a driver again.
  if (http1)
    http1Origins_.insert(x.host());
  else
    http1Origins_.erase(x.host());
}

Status Transport::run(const std::shared_ptr<Exchange>& x, const base::Context& ctx) {
  Driver* chosen = nullptr;
  if (mayMultiplex(*x)) {
    auto first = driver(0);
    if (!first) return Fail(first.error());
    if ((*first)->take(x, true) == Driver::Take::kStopped) return Fail(kTransportClosed);
    chosen = *first;
  } else {
    // The driver this thread used last if nobody drives it, else the
    // first that nobody drives, or a new one. A thread new to the
    // transport starts at the driver whose cache holds an idle connection
    // to the origin: after a burst of calls the connections that stay open
    // may be in any driver's cache, not in the first.
    size_t last = lastUsed.transport == serial_ ? lastUsed.driver : SIZE_MAX;
    if (last == SIZE_MAX)
      if (auto owner = connections_.ownerOfIdle(x->host())) last = static_cast<size_t>(*owner);
    if (last < driverCount_.load(std::memory_order_acquire)) {
      auto taken = drivers_[last]->take(x, false);
      if (taken == Driver::Take::kStopped) return Fail(kTransportClosed);
      if (taken == Driver::Take::kDrive) {
        chosen = drivers_[last].get();
        lastUsed = {serial_, last, lastUsed.easy};
      }
    }
    for (size_t i = 0; !chosen && i < std::max<size_t>(settings_.maxDrivers, 1); ++i) {
      if (i == last) continue;
      auto d = driver(i);
      if (!d) {
        if (i == 0) return Fail(d.error());
        break;
      }
      auto taken = (*d)->take(x, false);
      if (taken == Driver::Take::kStopped) return Fail(kTransportClosed);
      if (taken == Driver::Take::kDrive) {
        chosen = *d;
        lastUsed = {serial_, i, lastUsed.easy};
      }
    }
    // All are driven: the next in turn queues it.
    if (!chosen) {
      size_t count = driverCount_.load(std::memory_order_acquire);
      auto d = driver(nextBusy_.fetch_add(1, std::memory_order_relaxed) % count);
      if (!d) return Fail(d.error());
      if ((*d)->take(x, true) == Driver::Take::kStopped) return Fail(kTransportClosed);
      chosen = *d;
    }
  }
  chosen->wait(x, ctx);
  return {};
}

}  // namespace vetra::backend
