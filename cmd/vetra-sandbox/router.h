// The service's route table and how a request finds its route.
//
// A route is an HTTP method, a path template under "/v3" whose "{name}"
// segments capture one path segment each, and the handler that serves it.
// Matching works on the raw request path, so an escaped "/" ("%2F") stays
// inside its segment; each captured segment is unescaped afterwards.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/vetra-sandbox/reply.h"
#include "cmd/vetra-sandbox/store.h"

namespace vetra::sandbox {

// One authenticated request as a handler sees it.
struct Call {
  std::string method;
  std::vector<std::string> args;  // the captured path segments, unescaped, in order
  std::multimap<std::string, std::string> query;  // decoded query parameters
  std::string body;
  std::string baseUrl;  // "http://HOST:PORT" of the sandbox, for links in answers
  std::string path;     // the request path, as requested
  int64_t now = 0;      // seconds since the epoch
};

// Runs under the store's lock with the caller's account.
using Handler = Reply (*)(State& state, Account& account, const Call& call);

struct Route {
  std::string_view method;
  std::string_view path;  // template below "/v3", such as "/workflows/{workflow_id}/"
  Handler handler;
};

// The 37 routes of the service.
std::span<const Route> ServiceRoutes();

struct Match {
  enum class Outcome { kFound, kWrongMethod, kNotFound };
  Outcome outcome = Outcome::kNotFound;
  const Route* route = nullptr;
  std::vector<std::string> args;
  std::vector<std::string> allowed;  // the methods of the path, for kWrongMethod
};

// Finds the route of method and rawPath (the path below "/v3", escapes
// kept). A template with fewer captures wins over one with more, so
// "/sessions/delete/" is not read as a session id. HEAD is served as GET.
Match FindRoute(std::span<const Route> routes, std::string_view method, std::string_view rawPath);

}  // namespace vetra::sandbox
