// Cancellation contexts: cancelled once, with optional deadlines, derived
// from a parent whose cancellation they share.
//
// A Context is a cheap shared handle. Cancellation propagates from parent to
// children at once. A deadline needs no timer: Err() and Wait() compare the
// clock with it, and code that waits on something else (a socket, an HTTP
// transfer) is expected to bound its wait by Deadline().
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "internal/base/error.h"

namespace vetra::base {

using Clock = std::chrono::steady_clock;

struct CancelPair;

class Context {
 public:
  // The empty root: never cancelled, no deadline.
  static Context Background();

  // nullopt while the context is live; kCanceled after cancellation, or
  // kDeadlineExceeded once its deadline has passed.
  std::optional<Error> Err() const;
  bool Done() const { return Err().has_value(); }

  // The earliest deadline of this context and its ancestors, if any.
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until the context is done or `until` is reached; returns true
  // when the context is done.
  bool WaitUntil(Clock::time_point until) const;
  // Blocks until the context is done.
  void Wait() const;

  // Runs fn once when the context is cancelled (not on deadline expiry),
  // on the cancelling thread; at once if it already is. Returns an id for
  // RemoveCallback. fn must not block.
  uint64_t OnCancel(std::function<void()> fn) const;
  // Forgets a callback that has not yet run. After it returns the callback
  // is not running and will not run.
  void RemoveCallback(uint64_t id) const;

  struct State;
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}

 private:
  // Makes the children of WithCancel, WithDeadline and WithTimeout.
  friend CancelPair derive(const Context& parent, std::optional<Clock::time_point> deadline);
  std::shared_ptr<State> s_;
};

// Cancels a derived context and makes its parent forget it; copies cancel
// the same context.
class CancelFunc {
 public:
  explicit CancelFunc(std::shared_ptr<Context::State> s) : s_(std::move(s)) {}
  void operator()() const;

 private:
  std::shared_ptr<Context::State> s_;
};

// A context and the function that cancels it. cancel may be called any
// number of times, from any thread; only the first call has an effect.
// Dropping the pair without cancelling releases nothing the parent keeps:
// call cancel when done ("release") so the parent forgets the child.
struct CancelPair {
  Context ctx;
  CancelFunc cancel;
};

CancelPair WithCancel(const Context& parent);
CancelPair WithDeadline(const Context& parent, Clock::time_point deadline);
CancelPair WithTimeout(const Context& parent, Clock::duration timeout);

}  // namespace vetra::base
