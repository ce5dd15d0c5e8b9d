// The transport's event loop: a thread that owns a libcurl multi handle,
// its connection cache and the exchanges it carries, and waits on an epoll
// of the sockets that libcurl names (its socket API) and of an eventfd
// that callers write to wake it. Callers queue their exchange and wait for
// it to be done; the loop alone touches the multi handle and the easy
// handles in it, as libcurl's documentation recommends. Internal to the
// transport.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <curl/curl.h>

#include "internal/backend/transport.h"

namespace vetra::backend {

// The error of an exchange that the closing transport ended.
extern const base::Error kTransportClosed;

class Transport::Loop {
 public:
  // A loop of transport t, keeping at most maxIdlePerHost idle HTTP/1
  // connections to one host; start makes its multi handle.
  Loop(Transport& t, size_t maxIdlePerHost);
  // After stop.
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Opens the loop's own two descriptors, when not yet open: the transport
  // does so when it is made, so that a first call at a time when the
  // process has no descriptor to spare fails as its connection would.
  base::Status openDescriptors();
  // Makes the multi handle and starts the loop's thread; libcurl is set
  // up (curl_global.h).
  base::Status start();

  // Counts one more exchange in the loop's load: claimBelow only while it
  // carries fewer than bound, claim whatever it carries. An exchange is
  // counted from when its loop is chosen, so that callers choosing at once
  // see each other's choices; run hands the count on to the exchange.
  bool claimBelow(size_t bound);
  void claim() { inFlight_.fetch_add(1, std::memory_order_relaxed); }
  // Queues x, counted already, for the loop and waits until it is done;
  // ctx's cancellation and deadline end x. False when the transport is
  // closing. Either way, and when it throws std::bad_alloc before x is
  // queued, x is no longer counted once it returns.
  bool run(const std::shared_ptr<Exchange>& x, const base::Context& ctx);

  // Fails every exchange still in progress and ends the loop (stop);
  // waitStopped waits until it has ended.
  void stop();
  void waitStopped();

  // The exchanges counted in its load and not yet done.
  size_t inFlight() const { return inFlight_.load(std::memory_order_relaxed); }
  // The book of the connections of this loop's multi handle.
  IdleConnections& book() { return connections_; }

 private:
  void loop();
  // libcurl's socket and timer callbacks (CURLMOPT_SOCKETFUNCTION,
  // CURLMOPT_TIMERFUNCTION), on the loop's thread.
  static int onSocket(CURL* easy, curl_socket_t fd, int what, void* loop, void* socketData);
  static int onTimer(CURLM* multi, long timeoutMs, void* loop);
  // Ends the loop's wait for its sockets.
  void wake();
  // The CURLOPT_MAXAGE_CONN of a sweep at bookNow, by the book's clock,
  // that closes the connections idle for maxIdleSeconds by that clock.
  long sweepMaxAge(base::Clock::time_point bookNow) const;
  // Has the loop end x for reason (a constant); allocates nothing.
  void requestCancel(Exchange& x, const base::Error& reason);
  void unclaim() { inFlight_.fetch_sub(1, std::memory_order_relaxed); }
  // Whether the loop is to be woken (wake) for what was just queued or
  // cancelled; a loop that is not waiting looks at the queues before it
  // waits again.
  bool takeWakeup() REQUIRES(mu_);

  Transport& t_;
  // Idle connections of the multi handle: at most maxIdlePerHost to one
  // host, none idle longer than maxIdleSeconds (idle_connections.h).
  // Touched by the loop's thread only.
  IdleConnections connections_;
  std::atomic<size_t> inFlight_{0};
  // Made by start; then touched by the loop's thread only.
  CURLM* multi_ = nullptr;
  std::vector<std::shared_ptr<Exchange>> active_;  // in the multi handle; the loop's
  // Taken in, and waiting to join the multi handle until the connection
  // being set up that they are to share is up (IdleConnections::
  // awaitingConnection); the loop's.
  std::vector<std::shared_ptr<Exchange>> held_;
  std::thread thread_;
  int epoll_ = -1;   // the sockets libcurl watches, and wakeFd_
  int wakeFd_ = -1;  // an eventfd: written to wake the loop
  // When libcurl's next timeout is due (its timer callback), the loop's.
  std::optional<base::Clock::time_point> timerAt_;

  // Also guards what an exchange that it took in says of its end (done,
  // cancelRequested, ...: exchange.h).
  base::Mutex mu_;
  std::vector<std::shared_ptr<Exchange>> queued_ GUARDED_BY(mu_);
  // An exchange that the loop carries asks to be cancelled: the loop
  // looks for those with cancelRequested among them.
  bool cancelsPending_ GUARDED_BY(mu_) = false;
  bool stopping_ GUARDED_BY(mu_) = false;
  // The loop waits for its sockets, or is about to, and nobody has woken
  // it yet. A hand-over to a loop that is awake costs no system call: it
  // looks at the queues before it waits again.
  bool polling_ GUARDED_BY(mu_) = false;
};

}  // namespace vetra::backend
