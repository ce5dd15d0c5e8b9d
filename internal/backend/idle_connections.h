// The book of the transport's open connections, for its idle limits: at
// most maxIdlePerHost idle connections to one host (scheme, host, port and
// proxy), and none idle for longer than maxIdle.
//
// libcurl keeps the connections and decides which one a transfer uses; it
// only closes an idle connection that is too old when a new transfer looks
// for one, and it has no limit per host. So the transport tells this book
// when libcurl opens and closes a socket and when a transfer starts and
// stops using one; the book says which idle sockets are over the per-host
// limit (the transport shuts them down, and libcurl then finds them dead)
// and when libcurl's cache should next be swept of dead and too-old
// connections. It also knows, per host, which connections are being set
// up, so that the exchanges to a host whose HTTP/2 connection goes away,
// or whose connections carry all the streams the service allows, wait
// for the one being set up.
//
// Thread-safety: none; the transport's loop alone calls it, from libcurl's
// callbacks and between them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"

namespace vetra::backend {

class IdleConnections {
 public:
  using Clock = base::Clock;

  // portOf gives a connected socket's local port (getsockname when
  // absent); clock tells the time of the limits (Clock::now when absent).
  IdleConnections(size_t maxIdlePerHost, Clock::duration maxIdle, std::function<int(int fd)> portOf = nullptr,
                  std::function<Clock::time_point()> clock = nullptr);

  // The time by the book's clock, in which every time it takes and gives
  // is.
  Clock::time_point now() const { return clock_(); }

  // libcurl opened socket fd for a connection to host; it is idle until
  // used.
  void opened(int fd, std::string host, Clock::time_point now);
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
  // to each host stay open: the ones idle longest, once idle for a second
  // (nextLimitCheck says when to ask again for one that is over the limit
  // but idle for less). A transfer that picks
  // one of them before libcurl has closed it finds it closing before it
  // writes a byte, as it would find one that the server closes, and takes
  // a fresh connection (exchange.cc). HTTP/2 connections are left out:
  // libcurl 7.88 takes one that was shut down here for alive (it reads the
  // end of input as no news), and they are few, each carrying many
  // transfers; the sweep closes them once idle too long.
  std::vector<int> overLimit(Clock::time_point now);

  // When the cache should next be swept: soon after a connection passes
  // maxIdle or one was shut down; nullopt when no connection is idle.
  std::optional<Clock::time_point> nextSweep() const;
  // A sweep ran at now: shut-down connections it missed are looked at again.
  void swept(Clock::time_point now);

  // For an exchange to host that may share an HTTP/2 connection: whether
  // it is to wait, because host multiplexes (it has answered over HTTP/2,
  // or sawFullConnection) and a connection to it is being set up (opened,
  // no transfer has used it yet, the last one opened at or after since),
  // which the exchange can share once it is up. libcurl 7.88 does not
  // wait for such a connection: every transfer that comes while it is set
  // up opens one of its own.
  bool awaitingConnection(const std::string& host, Clock::time_point since) const;
  // Whether awaitingConnection may hold for some host: when not, it need
  // not be asked.
  bool anyAwaited() const;
  // A transfer to host found a connection to it carrying all the HTTP/2
  // streams that the service allows: host multiplexes, though no
  // transfer to it may have ended yet.
  void sawFullConnection(const std::string& host);

  size_t idleTo(const std::string& host) const;
  // Connections in use that are not known to carry HTTP/2.
  size_t inUseAlone() const { return inUseAlone_; }
  // Open connections known to carry HTTP/2.
  size_t multiplexed() const { return multiplexed_; }
  // Connections that no transfer uses: kept for reuse, shut down, or not
  // used yet.
  size_t unused() const { return conns_.size() - inUse_; }
  // When overLimit should be asked again: a connection over the limit
  // counts once it has been idle for a second.
  std::optional<Clock::time_point> nextLimitCheck() const { return recheckAt_; }

 private:
  struct Conn {
    uint64_t id = 0;
    std::string host;
    int localPort = 0;  // 0 until a transfer used the connection
    int users = 0;
    bool multiplexed = false;
    bool released = false;  // a transfer has let go of it
    Clock::time_point idleSince;
    bool shutDown = false;  // over the limit; libcurl is yet to close it
    Clock::time_point sweepAt;  // of a shut-down connection
    // Kept for reuse after a transfer, open and not HTTP/2: what the
    // per-host limit counts. One that no transfer has used yet is still
    // being set up for the transfers waiting for it.
    bool limitedIdle() const { return users == 0 && released && !shutDown && !multiplexed; }
    bool inUseAlone() const { return users > 0 && !multiplexed; }
    bool settingUp() const { return users == 0 && !released; }
  };
  // What the book knows of the connections to one host, while it has any.
  struct Host {
    size_t open = 0;
    size_t settingUp = 0;
    // The last transfer to end on one of them was HTTP/2, or one found a
    // connection to it full (sawFullConnection).
    bool multiplexes = false;
    Clock::time_point lastOpened;
  };

  const size_t maxIdlePerHost_;
  const Clock::duration maxIdle_;
  const std::function<int(int fd)> portOf_;
  const std::function<Clock::time_point()> clock_;
  std::map<int, Conn> conns_;  // by socket
  std::map<int, int> byPort_;  // the sockets of conns_ whose local port is known, by port
  std::map<std::string, Host, std::less<>> hosts_;  // of conns_, by host
  // The record of c's host, which is there while c is.
  Host& hostOf(const Conn& c);
  size_t inUseAlone_ = 0;      // of conns_, those inUseAlone()
  size_t inUse_ = 0;           // of conns_, those with users
  size_t multiplexed_ = 0;     // of conns_, those multiplexed
  std::optional<Clock::time_point> recheckAt_;  // set by overLimit
  uint64_t lastId_ = 0;
};

}  // namespace vetra::backend
