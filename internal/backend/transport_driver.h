// One driver of the transport: a libcurl multi handle, its connection
// cache, and the exchanges it carries, driven by their callers' threads one
// at a time (transport.h says how the driving is handed over). Internal to
// the transport.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include <curl/curl.h>

#include "internal/backend/transport.h"

namespace vetra::backend {

// The error of an exchange that the closing transport ended.
extern const base::Error kTransportClosed;

class Transport::Driver {
 public:
  // The driver numbered id of transport t; start makes its multi handle.
  Driver(Transport& t, int id) : t_(t), id_(id) {}
  // After stop.
  ~Driver();
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // Makes the multi handle; libcurl is set up (curl_global.h).
  base::Status start();

  enum class Take {
    kDrive,    // nobody drove it: x's thread drives now
    kQueued,   // x waits for the thread that drives it
    kBusy,     // somebody drives it and x was not queued
    kStopped,  // the transport is closing
  };
  // Takes x in when nobody drives it, or, with queueIfBusy, whenever it
  // is not stopping.
  Take take(const std::shared_ptr<Exchange>& x, bool queueIfBusy);
  // Waits until x, taken in, is done, driving the multi handle when it
  // falls to this thread; ctx's cancellation and deadline end x.
  void wait(const std::shared_ptr<Exchange>& x, const base::Context& ctx);

  // Fails every exchange still in progress, and has the thread driving let
  // go (stop); waitStopped waits until it has.
  void stop();
  void waitStopped();

 private:
  void drive(const std::shared_ptr<Exchange>& own);
  void requestCancel(const std::shared_ptr<Exchange>& x, const base::Error& reason);
  // Under mu_: whether the driver is to be woken (curl_multi_wakeup, after
  // the lock) for what was just queued or cancelled; a driver that is not
  // polling looks at the queues before it polls again.
  bool takeWakeup();

  Transport& t_;
  const int id_;
  // Made by start; then touched by the driving thread only (and
  // curl_multi_wakeup).
  CURLM* multi_ = nullptr;
  std::vector<std::shared_ptr<Exchange>> active_;  // in the multi handle; the driving thread's

  std::mutex mu_;
  std::vector<std::shared_ptr<Exchange>> queued_;     // guarded by mu_
  std::vector<std::shared_ptr<Exchange>> cancelled_;  // guarded by mu_
  bool stopping_ = false;                             // guarded by mu_
  bool driving_ = false;  // guarded by mu_: a thread drives, or is about to
  // Guarded by mu_: the driver waits in multi_poll, or is about to, and
  // nobody has woken it yet.
  bool polling_ = false;
  std::condition_variable idle_;  // signalled when driving_ turns false
};

}  // namespace vetra::backend
