// The transport's making and closing: its loop, made by the first
// exchange, and the easy handles kept for later exchanges.
#include <algorithm>
#include <utility>

#include "internal/backend/exchange.h"
#include "internal/backend/transport.h"
#include "internal/backend/transport_loop.h"

namespace vetra::backend {

using base::Fail;
using base::Result;
using base::Status;

namespace {

// Easy handles kept for later exchanges.
constexpr size_t kMaxIdleHandles = 16;

}  // namespace

Transport::Transport(TransportSettings settings)
    : settings_(settings),
      loop_(std::make_unique<Loop>(*this)),
      connections_(settings.maxIdlePerHost, std::chrono::seconds(settings.maxIdleSeconds)) {
  // Tried again by the first exchange if it fails now.
  (void)loop_->openDescriptors();
}

std::shared_ptr<Transport> Transport::Start(TransportSettings settings) {
  return std::shared_ptr<Transport>(new Transport(settings));
}

Transport::~Transport() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  loop_->stop();
  loop_->waitStopped();
  for (KeptHandle& kept : idleHandles_) {
    curl_easy_cleanup(kept.easy);
    curl_slist_free_all(kept.list);
  }
  loop_.reset();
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

Result<Transport::Loop*> Transport::loop() {
  if (loopStarted_.load(std::memory_order_acquire)) return loop_.get();
  std::lock_guard lock(mu_);
  if (stopping_) return Fail(kTransportClosed);
  if (loopStarted_.load(std::memory_order_relaxed)) return loop_.get();
  if (auto st = loop_->start(); !st) return Fail(st.error());
  loopStarted_.store(true, std::memory_order_release);
  return loop_.get();
}

Status Transport::run(const std::shared_ptr<Exchange>& x, const base::Context& ctx) {
  auto loop = this->loop();
  if (!loop) return Fail(loop.error());
  if (!(*loop)->take(x)) return Fail(kTransportClosed);
  (*loop)->wait(x, ctx);
  return {};
}

}  // namespace vetra::backend
