// The HTTP client of the verification service's REST API.
//
// One Client serves every connection thread. Requests are performed by one
// worker thread that drives a libcurl multi handle, so connections are
// pooled and reused across requests and threads, and concurrent requests to
// an HTTP/2 server share one connection.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace vetra::backend {

using base::Result;
using base::Status;
using StringMap = std::map<std::string, std::string>;

struct Config {
  std::string BaseURL;
  StringMap Headers;                       // used only when HeaderFunc is empty
  std::function<StringMap()> HeaderFunc;   // called once per request
  std::chrono::nanoseconds Timeout{0};     // overall limit of one exchange; 0 means 300 s
  std::string DaemonAddr;                  // carried, not used
};

class Transport;  // the libcurl worker (internal)

struct Client {
  std::string baseURL;  // BaseURL without trailing "/"
  StringMap headers;
  std::function<StringMap()> headerFunc;
  std::shared_ptr<Transport> http;

  // Performs one request and returns the answer as a raw JSON value: the
  // body of a 2xx answer as it came, {} for a blank one, a
  // {"content_type","content"} wrapper for one that is not JSON; every other
  // outcome is an error. Safe to call from any thread.
  Result<std::string> Do(const base::Context& ctx, const std::string& method, const std::string& path,
                         const StringMap* query, const StringMap* headers, std::string_view body) const;

  StringMap authHeaders() const;
};

// Builds the client; fails with "backend: BaseURL is required" or
// "backend: bad BaseURL %q: %w".
Result<std::shared_ptr<Client>> New(Config cfg);

}  // namespace vetra::backend
