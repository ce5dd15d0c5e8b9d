// The book of the transport's open connections, for its idle limits: at
// most maxIdlePerHost idle connections to one host (scheme, host, port and
// proxy), and none idle for longer than maxIdle.
//
// libcurl keeps the connections and decides which one a transfer uses; it
// only closes an idle connection that is too old when a new transfer looks
// for one, and it has no limit per host. So the transport tells this book
// when libcurl opens and closes a socket and when a transfer starts and
// stops using one; the book says which idle sockets are over the per-host
// limit (the transport shuts them down while no transfer is under way, and
// libcurl then finds them dead) and when libcurl's cache should next be
// swept of dead and too-old connections.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"

namespace vetra::backend {

class IdleConnections {
 public:
  using Clock = base::Clock;

  // portOf gives a connected socket's local port (getsockname when
  // absent).
  IdleConnections(size_t maxIdlePerHost, Clock::duration maxIdle, std::function<int(int fd)> portOf = nullptr);

  // libcurl opened socket fd for a connection to host, kept in the
  // connection cache numbered owner; it is idle until used.
  void opened(int fd, std::string host, Clock::time_point now, int owner = 0);
  // libcurl closed it.
  void closed(int fd);
  // A transfer started using the connection whose local port is
  // localPort. Returns its socket and number, for released: a socket number
  // can be taken again by a new connection once libcurl closed the old one.
  struct Use {
    int fd;
    uint64_t id;
    bool multiplexed;  // it has carried HTTP/2 before
    // It had carried a transfer to its end and was idle until now: kept
    // for reuse, with nothing to read unless the server is closing it.
    bool keptIdle;
  };
  std::optional<Use> used(int localPort);
  // A transfer stopped using connection id of fd, which is multiplexed
  // (HTTP/2) or not.
  void released(int fd, uint64_t id, bool multiplexed, Clock::time_point now);
  // The idle sockets to shut down so that at most maxIdlePerHost idle ones
  // to each host stay open: the ones idle longest, counted over every
  // cache. Only for a moment when no transfer of cache owner is under way,
  // and only that cache's sockets: libcurl checks that a connection is alive
  // when a transfer picks it, but a transfer may pick one and send on it
  // only later. HTTP/2 connections are left out: libcurl 7.88 takes one
  // that was shut down here for alive (it reads the end of input as no
  // news), and they are few, each carrying many transfers; the sweep
  // closes them once idle too long.
  struct Excess {
    std::vector<int> fds;  // to shut down now
    // Others are over the limit in caches with transfers under way: they
    // are due for a sweep now (nextSweep), which asks each cache again.
    bool othersDue = false;
  };
  Excess overLimit(Clock::time_point now, int owner = 0);

  // When the cache should next be swept: soon after a connection passes
  // maxIdle or one was shut down; nullopt when no connection is idle.
  std::optional<Clock::time_point> nextSweep() const;
  // A sweep ran at now: shut-down connections it missed are looked at again.
  void swept(Clock::time_point now);

  size_t idleTo(const std::string& host) const;

  // The cache that holds the idle connection to host most recently let go
  // of (the last that the limits close), if any holds one that stays open.
  std::optional<int> ownerOfIdle(const std::string& host) const;

 private:
  struct Conn {
    uint64_t id = 0;
    std::string host;
    int owner = 0;
    int localPort = 0;  // 0 until a transfer used the connection
    int users = 0;
    bool multiplexed = false;
    bool released = false;  // a transfer has let go of it
    Clock::time_point idleSince;
    bool shutDown = false;  // over the limit; libcurl is yet to close it
    bool awaitsOwner = false;  // over the limit, to be shut down when its cache has no transfer
    Clock::time_point sweepAt;  // of a shut-down connection, or one awaiting its cache
    // Idle, open and not HTTP/2: what the per-host limit counts.
    bool limitedIdle() const { return users == 0 && !shutDown && !multiplexed; }
  };

  const size_t maxIdlePerHost_;
  const Clock::duration maxIdle_;
  const std::function<int(int fd)> portOf_;
  mutable std::mutex mu_;
  std::map<int, Conn> conns_;  // by socket, guarded by mu_
  uint64_t lastId_ = 0;        // guarded by mu_
};

}  // namespace vetra::backend
