#include "internal/backend/idle_connections.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <new>

namespace vetra::backend {

namespace {

// A connection counts for the per-host limit once idle this long: under
// load, the calls that end together leave their connections idle for the
// moment until the callers' next calls take them.
constexpr std::chrono::milliseconds kLimitGrace{1000};
// libcurl counts idle time in whole seconds and closes a connection once
// that count exceeds its limit; and it looks at its cache for dead
// connections at most once a second.
constexpr std::chrono::milliseconds kSweepSlack{1100};

int localPortOf(int fd) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
  return 0;
}

}  // namespace

IdleConnections::IdleConnections(size_t maxIdlePerHost, Clock::duration maxIdle, std::function<int(int fd)> portOf,
                                 std::function<Clock::time_point()> clock)
    : maxIdlePerHost_(maxIdlePerHost),
      maxIdle_(maxIdle),
      portOf_(portOf ? std::move(portOf) : localPortOf),
      clock_(clock ? std::move(clock) : Clock::now) {}

void IdleConnections::opened(int fd, std::string host, Clock::time_point now) {
  closed(fd);  // a number that libcurl closed without telling
  auto it = conns_.try_emplace(fd).first;
  Host* h;
  try {
    h = &hosts_[host];
  } catch (const std::bad_alloc&) {
    conns_.erase(it);  // the book stays as it was
    throw;
  }
  Conn& c = it->second;
  c.id = ++lastId_;
  c.host = std::move(host);
  c.idleSince = now;
  ++h->open;
  ++h->settingUp;
  h->lastOpened = now;
}

void IdleConnections::closed(int fd) {
  auto it = conns_.find(fd);
  if (it == conns_.end()) return;
  inUseAlone_ -= it->second.inUseAlone();
  inUse_ -= it->second.users > 0;
  multiplexed_ -= it->second.multiplexed;
  if (auto h = hosts_.find(it->second.host); h != hosts_.end()) {
    h->second.settingUp -= it->second.settingUp();
    if (--h->second.open == 0) hosts_.erase(h);
  }
  if (auto port = byPort_.find(it->second.localPort); port != byPort_.end() && port->second == fd) byPort_.erase(port);
  conns_.erase(it);
}

std::optional<IdleConnections::Use> IdleConnections::used(int localPort) {
  auto found = byPort_.find(localPort);
  if (found == byPort_.end()) {
    // A connection is known by its local port once connected; a socket
    // learns its port at the first transfer that uses it.
    for (auto& [fd, c] : conns_) {
      if (c.localPort != 0) continue;
      // Filed first: a socket whose port could not be filed is looked at
      // again.
      if (int port = portOf_(fd); port != 0) {
        byPort_.emplace(port, fd);
        c.localPort = port;
      }
    }
    found = byPort_.find(localPort);
    if (found == byPort_.end()) return std::nullopt;
  }
  int fd = found->second;
  Conn& c = conns_.at(fd);
  bool keptIdle = c.users == 0 && c.released;
  if (c.settingUp()) --hostOf(c).settingUp;  // up: the exchanges that wait for it join it
  inUseAlone_ -= c.inUseAlone();
  inUse_ += c.users == 0;
  ++c.users;
  inUseAlone_ += c.inUseAlone();
  return Use{fd, c.id, c.multiplexed, keptIdle};
}

void IdleConnections::released(int fd, uint64_t id, bool multiplexed, Clock::time_point now) {
  auto it = conns_.find(fd);
  if (it == conns_.end() || it->second.id != id || it->second.users == 0) return;
  Conn& c = it->second;
  inUseAlone_ -= c.inUseAlone();
  multiplexed_ += multiplexed && !c.multiplexed;
  c.multiplexed = c.multiplexed || multiplexed;
  hostOf(c).multiplexes = c.multiplexed;
  c.released = true;
  if (--c.users == 0) {
    c.idleSince = now;
    --inUse_;
  }
  inUseAlone_ += c.inUseAlone();
}

std::vector<int> IdleConnections::overLimit(Clock::time_point now) {
  recheckAt_.reset();
  // Not more idle connections in all than one host may keep: the usual
  // case, settled without building anything.
  size_t idleInAll = 0;
  for (const auto& [fd, c] : conns_) idleInAll += c.limitedIdle();
  if (idleInAll <= maxIdlePerHost_) return {};
  std::map<std::string, std::vector<std::pair<Clock::time_point, int>>> idle;  // (since, fd) by host
  for (const auto& [fd, c] : conns_)
    if (c.limitedIdle()) idle[c.host].emplace_back(c.idleSince, fd);
  std::vector<int> excess;
  for (auto& [host, conns] : idle) {
    if (conns.size() <= maxIdlePerHost_) continue;
    std::sort(conns.begin(), conns.end());
    for (size_t i = 0; i < conns.size() - maxIdlePerHost_; ++i) {
      auto [since, fd] = conns[i];
      if (now < since + kLimitGrace) {
        if (!recheckAt_ || since + kLimitGrace < *recheckAt_) recheckAt_ = since + kLimitGrace;
        continue;
      }
      excess.push_back(fd);
    }
  }
  // Marked once nothing more is allocated: a want of memory above leaves
  // the book as it was.
  for (int fd : excess) {
    Conn& c = conns_.at(fd);
    c.shutDown = true;
    c.sweepAt = now + kSweepSlack;
  }
  return excess;
}

std::optional<IdleConnections::Clock::time_point> IdleConnections::nextSweep() const {
  std::optional<Clock::time_point> next;
  for (const auto& [fd, c] : conns_) {
    if (c.users > 0) continue;
    Clock::time_point at = c.shutDown ? c.sweepAt : c.idleSince + maxIdle_ + kSweepSlack;
    if (!next || at < *next) next = at;
  }
  return next;
}

void IdleConnections::swept(Clock::time_point now) {
  for (auto& [fd, c] : conns_) {
    if (c.shutDown) c.sweepAt = std::max(c.sweepAt, now + kSweepSlack);
    // A too-old connection that a sweep could not close yet (libcurl had
    // just looked) is looked at again a little later.
    else if (c.users == 0 && now >= c.idleSince + maxIdle_ + kSweepSlack)
      c.idleSince = now - maxIdle_;
  }
}

bool IdleConnections::awaitingConnection(const std::string& host, Clock::time_point since) const {
  auto h = hosts_.find(host);
  return h != hosts_.end() && h->second.multiplexes && h->second.settingUp > 0 && h->second.lastOpened >= since;
}

bool IdleConnections::anyAwaited() const {
  for (const auto& [host, h] : hosts_)
    if (h.multiplexes && h.settingUp > 0) return true;
  return false;
}

void IdleConnections::sawFullConnection(const std::string& host) {
  if (auto h = hosts_.find(host); h != hosts_.end()) h->second.multiplexes = true;
}

IdleConnections::Host& IdleConnections::hostOf(const Conn& c) { return hosts_.find(c.host)->second; }

size_t IdleConnections::idleTo(const std::string& host) const {
  size_t n = 0;
  for (const auto& [fd, c] : conns_) n += c.host == host && c.users == 0 && !c.shutDown;
  return n;
}

}  // namespace vetra::backend
