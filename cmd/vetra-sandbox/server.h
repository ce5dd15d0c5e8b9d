// The sandbox's HTTP server: the service's REST API under "/v3", the
// broker's "/vetra/signup", and the hosted pages, all on one port.
//
// Start binds the port before it returns, so a client may connect at once;
// requests are served on the HTTP library's own threads until Stop (or the
// destructor). Every request sees the one Store.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/error.h"

namespace vetra::sandbox {

// Splits "HOST:PORT" (an IPv6 host in brackets) into host and port; the port
// must be 0 to 65535, where 0 asks the kernel for a free one.
base::Result<std::pair<std::string, int>> ParseListen(std::string_view text);

class Server {
 public:
  struct Options {
    std::string host = "127.0.0.1";
    int port = 0;
    bool logRequests = false;  // one log line per request on standard error
    // When not 0, the clock that the answers show (creation times and the
    // like) reads this many seconds since the epoch at the first request
    // and one second more at each further one. The broker still checks
    // signature times against the real clock.
    int64_t fixedClockStart = 0;
  };

  // Binds and starts serving. Fails with "listen HOST:PORT: REASON".
  static base::Result<std::unique_ptr<Server>> Start(const Options& options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int port() const;
  // "http://HOST:PORT", without a trailing "/".
  std::string url() const;
  // Stops accepting, lets running requests finish and joins the threads.
  // Safe to call more than once.
  void Stop();

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vetra::sandbox
