// The proxy for an outgoing request, chosen from the environment.
//
// https URLs use HTTPS_PROXY, http URLs use HTTP_PROXY (the upper-case name
// wins over the lower-case one; an empty value means no proxy). NO_PROXY
// (or no_proxy) lists exceptions, separated by commas:
//   *               no request is proxied
//   example.com     that host and every host under it
//   .example.com    hosts under it only (also written *.example.com)
//   10.0.0.1        that address; 10.0.0.0/8 a network; [::1] an IPv6 one
//   host:8443       any of the above, for that port only
// Host names compare without regard to letter case. localhost and loopback
// addresses are never proxied.
//
// The environment is read on every call, so it is safe to call from any
// thread as long as no thread changes the environment meanwhile.
#pragma once

#include <string>

#include "internal/base/url.h"

namespace vetra::backend {

// The proxy URL for a request to u ("http://" is put in front of a proxy
// given without scheme), or "" for a direct connection.
std::string ProxyFor(const base::Url& u);

}  // namespace vetra::backend
