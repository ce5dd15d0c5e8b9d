// The sweep: a transfer to nowhere with which the loop has libcurl close
// connections that have been idle too long while no request comes.
#include <new>

#include <curl/curl.h>

#include "internal/backend/exchange.h"
#include "internal/backend/transport.h"

namespace vetra::backend {

// libcurl closes an idle connection that is too old, or that it finds
// dead, only when a new transfer looks for a connection. While requests
// come, theirs do; when none comes, the loop adds this one, which looks
// and connects nowhere, at the time the book of connections names.
std::shared_ptr<Transport::Exchange> Transport::makeSweep(IdleConnections& book, long maxAgeSeconds) noexcept {
  std::shared_ptr<Exchange> x;
  try {
    x = std::make_shared<Exchange>();
  } catch (const std::bad_alloc&) {
    return nullptr;  // the loop tries again at the book's next time
  }
  x->sweep = true;
  static_cast<KeptHandle&>(*x) = takeHandle();
  if (!x->easy) return nullptr;
  if (x->configured) curl_easy_reset(x->easy.get());  // the sweep sets only the few options below
  // A loopback address that no connection goes to; the socket callback
  // refuses to open one, so nothing is sent anywhere.
  curl_easy_setopt(x->easy.get(), CURLOPT_URL, "http://127.255.255.254:9/");
  curl_easy_setopt(x->easy.get(), CURLOPT_PROXY, "");
  curl_easy_setopt(x->easy.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(x->easy.get(), CURLOPT_MAXAGE_CONN, maxAgeSeconds);
  curl_easy_setopt(x->easy.get(), CURLOPT_TIMEOUT_MS, 5000L);
  x->setCallbacks(false, false);
  x->bookWith(book);
  return x;
}

}  // namespace vetra::backend
