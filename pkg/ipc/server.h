// The method dispatcher and the request loop of one connection.
#pragma once

#include <functional>
#include <string>
#include <unordered_map>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "pkg/ipc/frame.h"
#include "pkg/ipc/frame_codec.h"

namespace vetra::ipc {

// What a handler answers with: the reply's payload, a raw JSON value (empty
// for "no payload"). A string converts to a Reply whose payload the encoder
// checks and compacts, as bytes from elsewhere (a backend's answer) need;
// Compact and Valid make replies whose payload is known to be more.
struct Reply {
  Reply() = default;
  // Implicit, so that a handler may answer with a plain string.
  Reply(std::string payload) : Payload(std::move(payload)) {}
  // A reply whose payload is compact, valid JSON already, written by this
  // program (json::ObjectWriter, say); it goes out as it stands.
  static Reply Compact(std::string payload) { return Reply(std::move(payload), PayloadForm::kCompact); }
  // A reply whose payload is valid JSON already, checked where it came
  // from, but perhaps not compact.
  static Reply Valid(std::string payload) { return Reply(std::move(payload), PayloadForm::kValid); }

  PayloadForm form() const { return form_; }

  std::string Payload;

 private:
  Reply(std::string payload, PayloadForm form) : Payload(std::move(payload)), form_(form) {}
  PayloadForm form_ = PayloadForm::kUnchecked;
};

// One method's implementation. Returns its reply or an error. Runs on the
// connection's thread; must be safe to run on several connections at once.
using Handler = std::function<Result<Reply>(const base::Context& ctx, const Envelope& req)>;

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
