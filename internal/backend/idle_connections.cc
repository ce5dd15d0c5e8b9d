#include "internal/backend/idle_connections.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>

namespace vetra::backend {

namespace {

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

IdleConnections::IdleConnections(size_t maxIdlePerHost, Clock::duration maxIdle, std::function<int(int fd)> portOf)
    : maxIdlePerHost_(maxIdlePerHost), maxIdle_(maxIdle), portOf_(portOf ? std::move(portOf) : localPortOf) {}

void IdleConnections::opened(int fd, std::string host, Clock::time_point now, int owner) {
  std::lock_guard lock(mu_);
  conns_[fd] = Conn{.id = ++lastId_, .host = std::move(host), .owner = owner, .localPort = 0, .users = 0, .multiplexed = false, .idleSince = now, .shutDown = false, .sweepAt = {}};
}

void IdleConnections::closed(int fd) {
  std::lock_guard lock(mu_);
  conns_.erase(fd);
}

std::optional<IdleConnections::Use> IdleConnections::used(int localPort) {
  std::lock_guard lock(mu_);
  for (int pass = 0; pass < 2; ++pass) {
    for (auto& [fd, c] : conns_) {
      if (c.localPort != localPort) continue;
      bool keptIdle = c.users == 0 && c.released;
      ++c.users;
      c.awaitsOwner = false;  // in use: the limit is counted again once idle
      return Use{fd, c.id, c.multiplexed, keptIdle};
    }
    // A connection is known by its local port once connected; a socket
    // learns its port at the first transfer that uses it.
    for (auto& [fd, c] : conns_)
      if (c.localPort == 0) c.localPort = portOf_(fd);
  }
  return std::nullopt;
}

void IdleConnections::released(int fd, uint64_t id, bool multiplexed, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = conns_.find(fd);
  if (it == conns_.end() || it->second.id != id || it->second.users == 0) return;
  it->second.multiplexed = it->second.multiplexed || multiplexed;
  it->second.released = true;
  if (--it->second.users == 0) it->second.idleSince = now;
}

IdleConnections::Excess IdleConnections::overLimit(Clock::time_point now, int owner) {
  std::lock_guard lock(mu_);
  // Not more idle connections in all than one host may keep: the usual
  // case, settled without building anything.
  size_t idleInAll = 0;
  for (const auto& [fd, c] : conns_) idleInAll += c.limitedIdle();
  if (idleInAll <= maxIdlePerHost_) return {};
  std::map<std::string, std::vector<std::pair<Clock::time_point, int>>> idle;  // (since, fd) by host
  for (const auto& [fd, c] : conns_)
    if (c.limitedIdle()) idle[c.host].emplace_back(c.idleSince, fd);
  Excess excess;
  for (auto& [host, conns] : idle) {
    if (conns.size() <= maxIdlePerHost_) continue;
    std::sort(conns.begin(), conns.end());
    for (size_t i = 0; i < conns.size() - maxIdlePerHost_; ++i) {
      Conn& c = conns_[conns[i].second];
      if (c.owner != owner) {
        if (!c.awaitsOwner) c.sweepAt = now;
        c.awaitsOwner = true;
        excess.othersDue = true;
        continue;
      }
      c.shutDown = true;
      c.awaitsOwner = false;
      c.sweepAt = now + kSweepSlack;
      excess.fds.push_back(conns[i].second);
    }
  }
  return excess;
}

std::optional<IdleConnections::Clock::time_point> IdleConnections::nextSweep() const {
  std::lock_guard lock(mu_);
  std::optional<Clock::time_point> next;
  for (const auto& [fd, c] : conns_) {
    if (c.users > 0) continue;
    Clock::time_point at = c.shutDown || c.awaitsOwner ? c.sweepAt : c.idleSince + maxIdle_ + kSweepSlack;
    if (!next || at < *next) next = at;
  }
  return next;
}

void IdleConnections::swept(Clock::time_point now) {
  std::lock_guard lock(mu_);
  for (auto& [fd, c] : conns_) {
    if (c.shutDown || c.awaitsOwner) c.sweepAt = std::max(c.sweepAt, now + kSweepSlack);
    // A too-old connection that a sweep could not close yet (libcurl had
    // just looked) is looked at again a little later.
    else if (c.users == 0 && now >= c.idleSince + maxIdle_ + kSweepSlack)
      c.idleSince = now - maxIdle_;
  }
}

size_t IdleConnections::idleTo(const std::string& host) const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& [fd, c] : conns_) n += c.host == host && c.users == 0 && !c.shutDown;
  return n;
}

std::optional<int> IdleConnections::ownerOfIdle(const std::string& host) const {
  std::lock_guard lock(mu_);
  const Conn* best = nullptr;
  for (const auto& [fd, c] : conns_) {
    if (c.host != host || !c.limitedIdle() || c.awaitsOwner) continue;
    if (!best || c.idleSince > best->idleSince) best = &c;
  }
  if (!best) return std::nullopt;
  return best->owner;
}

}  // namespace vetra::backend
