#include "pkg/ipc/server.h"

namespace vetra::ipc {

const base::Error ErrMethodNotFound("method not found");

void Dispatcher::Register(const std::string& method, Handler h) { handlers[method] = std::move(h); }

Dispatcher NewDispatcher() { return Dispatcher{}; }

Envelope dispatchOne(const base::Context& ctx, const Dispatcher& d, const Envelope& req) {
  Envelope answer;
  answer.ReqID = req.ReqID;
  auto it = d.handlers.find(req.Method);
  if (it == d.handlers.end()) {
    answer.Type = TypeErr;
    answer.Error = ErrMethodNotFound.text() + ": " + req.Method;
    return answer;
  }
  auto result = it->second(ctx, req);
  if (!result) {
    answer.Type = TypeErr;
    answer.Error = result.error().text();
    return answer;
  }
  answer.Type = TypeReply;
  answer.Payload = std::move(*result);
  return answer;
}

namespace {

// Writes the answer. When it cannot be sent at all (its encoding is invalid
// or longer than a frame), the requester gets an "err" answer carrying that
// reason instead, and the connection goes on.
Status writeAnswer(base::Writer& conn, const Envelope& answer) {
  auto body = EncodeEnvelope(answer);
  if (body && body->size() <= MaxFrameSize) return WriteEncodedFrame(conn, *body);
  Envelope fallback;
  fallback.Type = TypeErr;
  fallback.ReqID = answer.ReqID;
  fallback.Error = body ? ErrFrameTooLarge.text() : body.error().text();
  return WriteFrame(conn, fallback);
}

}  // namespace

Status Serve(const base::Context& ctx, base::Stream& conn, const Dispatcher& d) {
  while (true) {
    if (auto err = ctx.Err()) return std::unexpected(*err);
    auto req = ReadFrame(conn);
    if (!req) {
      if (base::Is(req.error(), base::kEOF)) return {};
      return base::FailWrap(req.error(), "ipc serve: read");
    }
    if (req->Type != TypeReq) continue;
    Envelope answer = dispatchOne(ctx, d, *req);
    Status st = writeAnswer(conn, answer);
    if (!st) return base::FailWrap(st.error(), "ipc serve: write");
  }
}

}  // namespace vetra::ipc
