#include "internal/base/context.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <thread>

#include "internal/base/mutex.h"

namespace vetra::base {

namespace {

// What runs when a context is cancelled: a callback of OnCancel, or the
// cancellation of a context derived from it.
struct Hook {
  std::function<void()> fn;
  std::weak_ptr<Context::State> child;
};

}  // namespace

struct Context::State {
  Mutex mu;
  std::condition_variable cv;
  std::atomic<bool> canceled{false};
  Clock::time_point canceledAt GUARDED_BY(mu);
  std::optional<Clock::time_point> deadline;    // effective: includes the ancestors'
  std::map<uint64_t, Hook> callbacks GUARDED_BY(mu);  // not yet run
  uint64_t nextId GUARDED_BY(mu) = 1;
  uint64_t running GUARDED_BY(mu) = 0;          // the callback running now, 0 if none
  std::thread::id firingThread GUARDED_BY(mu);
  bool cancelable = true;
  // A derived context: its parent, and the hook there that cancels it.
  std::shared_ptr<State> parent;
  uint64_t parentHook = 0;
};

namespace {

using State = Context::State;

void cancelState(State& s);

void runHook(const Hook& hook) {
  if (hook.fn) {
    hook.fn();
  } else if (auto child = hook.child.lock()) {
    cancelState(*child);
  }
}

void cancelState(State& s) {
  MutexLock lock(s.mu);
  if (s.canceled.load(std::memory_order_relaxed)) return;
  s.canceledAt = Clock::now();
  s.canceled.store(true, std::memory_order_release);
  s.firingThread = std::this_thread::get_id();
  s.cv.notify_all();
  // Callbacks are taken out one at a time rather than all at once, so that a
  // callback that removes a later one (or a RemoveCallback on another
  // thread) still stops it from running.
  while (!s.callbacks.empty()) {
    auto it = s.callbacks.begin();
    s.running = it->first;
    Hook hook = std::move(it->second);
    s.callbacks.erase(it);
    lock.unlock();
    runHook(hook);
    hook = {};
    lock.lock();
    s.running = 0;
    s.cv.notify_all();
  }
}

// Files hook with s, or runs it at once when s is cancelled already.
// Returns its id, 0 when it was not filed.
uint64_t addHook(State& s, Hook hook) {
  if (!s.cancelable) return 0;
  {
    MutexLock lock(s.mu);
    if (!s.canceled.load(std::memory_order_relaxed)) {
      uint64_t id = s.nextId++;
      s.callbacks.emplace(id, std::move(hook));
      return id;
    }
  }
  runHook(hook);
  return 0;
}

void removeHook(State& s, uint64_t id) {
  if (id == 0) return;
  MutexLock lock(s.mu);
  if (s.callbacks.erase(id) > 0) return;
  if (s.running != id) return;  // already run, or never registered
  // It is running right now on the cancelling thread; wait for it unless
  // this is that thread (a callback removing itself).
  if (s.firingThread == std::this_thread::get_id()) return;
  while (s.running == id) lock.wait(s.cv);
}

}  // namespace

Context Context::Background() {
  static const auto root = [] {
    auto s = std::make_shared<State>();
    s->cancelable = false;
    return s;
  }();
  return Context(root);
}

std::optional<Error> Context::Err() const {
  const State& s = *s_;
  if (s.canceled.load(std::memory_order_acquire)) {
    MutexLock lock(const_cast<State&>(s).mu);
    if (s.deadline && s.canceledAt >= *s.deadline) return kDeadlineExceeded;
    return kCanceled;
  }
  if (s.deadline && Clock::now() >= *s.deadline) return kDeadlineExceeded;
  return std::nullopt;
}

std::optional<Clock::time_point> Context::Deadline() const { return s_->deadline; }

bool Context::WaitUntil(Clock::time_point until) const {
  State& s = *s_;
  if (s.deadline && *s.deadline < until) until = *s.deadline;
  {
    MutexLock lock(s.mu);
    while (!s.canceled.load(std::memory_order_relaxed))
      if (lock.waitUntil(s.cv, until) == std::cv_status::timeout) break;
  }
  return Done();
}

void Context::Wait() const {
  State& s = *s_;
  if (s.deadline) {
    WaitUntil(*s.deadline);
    return;
  }
  MutexLock lock(s.mu);
  while (!s.canceled.load(std::memory_order_relaxed)) lock.wait(s.cv);
}

uint64_t Context::OnCancel(std::function<void()> fn) const { return addHook(*s_, Hook{std::move(fn), {}}); }

void Context::RemoveCallback(uint64_t id) const { removeHook(*s_, id); }

void CancelFunc::operator()() const {
  cancelState(*s_);
  if (s_->parent) removeHook(*s_->parent, s_->parentHook);
}

CancelPair derive(const Context& parent, std::optional<Clock::time_point> deadline) {
  auto child = std::make_shared<State>();
  auto parentDeadline = parent.Deadline();
  if (parentDeadline && (!deadline || *parentDeadline < *deadline)) deadline = parentDeadline;
  child->deadline = deadline;
  // parentHook is read only by the cancel function, which the caller gets
  // after it is set.
  child->parent = parent.s_;
  child->parentHook = addHook(*child->parent, Hook{{}, child});
  return CancelPair{Context(child), CancelFunc(child)};
}

CancelPair WithCancel(const Context& parent) { return derive(parent, std::nullopt); }

CancelPair WithDeadline(const Context& parent, Clock::time_point deadline) { return derive(parent, deadline); }

CancelPair WithTimeout(const Context& parent, Clock::duration timeout) {
  return derive(parent, Clock::now() + timeout);
}

}  // namespace vetra::base
