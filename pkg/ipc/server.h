// The method dispatcher and the request loop of one connection.
#pragma once

#include <functional>
#include <string>
#include <unordered_map>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "pkg/ipc/frame.h"

namespace vetra::ipc {

// One method's implementation. Returns a raw JSON value (empty for "no
// payload") or an error. Runs on the connection's thread; must be safe to
// run on several connections at once.
using Handler = std::function<Result<std::string>(const base::Context& ctx, const Envelope& req)>;

// "method not found": opens the error text of the answer to a request for a
// method without a handler.
extern const base::Error ErrMethodNotFound;

// Method name (matched byte for byte) to handler. Filled at start-up, only
// read while serving, so it needs no lock.
struct Dispatcher {
  std::unordered_map<std::string, Handler> handlers;

  // Files h under method, replacing an earlier handler of that name.
  void Register(const std::string& method, Handler h);
};

Dispatcher NewDispatcher();

// Runs the request loop of one connection until the peer ends it between
// frames (no error), a read or write fails, or ctx is found cancelled
// between frames (kCanceled, unwrapped). Never closes the connection.
Status Serve(const base::Context& ctx, base::Stream& conn, const Dispatcher& d);

// The answer to one request; always a new record.
Envelope dispatchOne(const base::Context& ctx, const Dispatcher& d, const Envelope& req);

}  // namespace vetra::ipc
