/*
 * Picks a proxy by URL scheme, then looks for a reason to bypass it: a loopback host first, then
 * the NO_PROXY entries in turn until one matches. Host and list are lower-cased up front, so the
 * matching helpers compare bytes and rely on lower-case input. Addresses of both families are
 * parsed into one 16-byte form, so a single prefix comparison serves both. Names are not resolved
 * here, so an address or network entry matches only a host written as an address.
 */
#include "internal/backend/proxy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "internal/base/ascii.h"

namespace vetra::backend {
namespace {

using Ip = std::array<unsigned char, 16>;  // IPv4 held in the IPv4-mapped IPv6 form

std::string getEnvAny(const char* upper, const char* lower) {
  if (const char* v = std::getenv(upper); v && *v) return v;
  if (const char* v = std::getenv(lower); v && *v) return v;
  return "";
}

std::optional<Ip> parseIp(std::string_view text) {
  std::string s(text);
  Ip ip{};
  in_addr v4;
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    ip[10] = ip[11] = 0xff;
    std::copy_n(reinterpret_cast<unsigned char*>(&v4), 4, ip.begin() + 12);
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.data()) == 1) return ip;
  return std::nullopt;
}

bool isV4(const Ip& ip) {
  return std::all_of(ip.begin(), ip.begin() + 10, [](unsigned char b) { return b == 0; }) && ip[10] == 0xff &&
         ip[11] == 0xff;
}

bool isLoopback(const Ip& ip) {
  if (isV4(ip)) return ip[12] == 127;
  Ip one{};
  one[15] = 1;
  return ip == one;
}

bool prefixEqual(const Ip& a, const Ip& b, int bits) {
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    // With 108 bits (an IPv4 /12) thirteen bytes compare whole and the fourteenth under 0xf0; with
    // 0 bits the loop does not run and any two addresses match.
    unsigned mask = bits >= 8 ? 0xffu : (0xffu << (8 - bits)) & 0xffu;
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
}

// "10.0.0.0/8" or "fd00::/8": the network and its prefix length counted in
// the 128-bit form.
std::optional<std::pair<Ip, int>> parseCidr(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = parseIp(text.substr(0, slash));
  std::string_view digits = text.substr(slash + 1);
  // At most three digits keep bits below 1000, so the sum below cannot overflow before its range
  // check.
  if (!ip || digits.empty() || digits.size() > 3) return std::nullopt;
  int bits = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + (c - '0');
  }
  bool v4 = text.substr(0, slash).find(':') == std::string_view::npos;
  if (bits > (v4 ? 32 : 128)) return std::nullopt;
  return std::pair{*ip, v4 ? bits + 96 : bits};
}

// Splits "host:port" or "[v6]:port"; false when the entry has no port.
bool splitHostPort(std::string_view entry, std::string_view& host, std::string_view& port) {
  if (!entry.empty() && entry.front() == '[') {
    auto close = entry.find(']');
    if (close == std::string_view::npos || close + 1 >= entry.size() || entry[close + 1] != ':') return false;
    host = entry.substr(1, close - 1);
    port = entry.substr(close + 2);
    return true;
  }
  auto colon = entry.rfind(':');
  if (colon == std::string_view::npos || entry.find(':') != colon) return false;  // none, or a bare IPv6
  host = entry.substr(0, colon);
  port = entry.substr(colon + 1);
  return true;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// True when one NO_PROXY entry exempts host:port.
bool exempts(std::string_view entry, const std::string& host, const std::optional<Ip>& hostIp,
             const std::string& port) {
  // Networks are tried first because an IPv6 one contains colons that the port split would have to
  // interpret.
  if (auto net = parseCidr(entry)) return hostIp && prefixEqual(*hostIp, net->first, net->second);
  std::string_view phost = entry, pport;
  if (splitHostPort(entry, phost, pport) && phost.empty()) return false;  // ":80" names no host
  if (!pport.empty() && pport != port) return false;
  if (auto ip = parseIp(phost)) return hostIp && *hostIp == *ip;
  if (phost.empty()) return false;
  if (phost.starts_with("*.")) phost.remove_prefix(1);
  if (phost.front() == '.') return endsWith(host, phost);  // subdomains only
  // The added dot keeps the match on a label boundary: api.test covers a.api.test but not
  // xapi.test.
  return host == phost || endsWith(host, '.' + std::string(phost));
}

}  // namespace

std::string ProxyFor(const base::Url& u) {
  std::string proxy;
  if (u.scheme == "https")
    proxy = getEnvAny("HTTPS_PROXY", "https_proxy");
  else if (u.scheme == "http")
    proxy = getEnvAny("HTTP_PROXY", "http_proxy");
  if (proxy.empty()) return "";

  std::string host = base::ToLowerAscii(u.host);
  auto hostIp = parseIp(host);
  if (host == "localhost" || (hostIp && isLoopback(*hostIp))) return "";

  std::string port = u.EffectivePort();
  std::string noProxy = base::ToLowerAscii(getEnvAny("NO_PROXY", "no_proxy"));
  // The entries are views into noProxy, which must stay alive and unchanged during the loop.
  std::string_view rest = noProxy;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string_view entry = base::TrimOws(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*" || exempts(entry, host, hostIp, port)) return "";
  }

  // Added last, since a bypassed request needs no proxy URL.
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  return proxy;
}

}  // namespace vetra::backend
