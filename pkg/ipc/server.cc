#include "pkg/ipc/server.h"

#include <algorithm>
#include <cstring>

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

// Reads a connection through a small buffer, so that a request that has
// arrived whole is taken in with one system call instead of one for its
// header and one for its body. A read at least as large as the buffer goes
// straight to the connection. Lives on the connection thread's stack.
class bufferedReader : public base::Reader {
 public:
  explicit bufferedReader(base::Reader& r) : r_(r) {}

  Result<size_t> Read(char* dst, size_t n) override {
    if (start_ == end_) {
      if (n >= sizeof buf_) return r_.Read(dst, n);
      auto got = r_.Read(buf_, sizeof buf_);
      if (!got || *got == 0) return got;
      start_ = 0;
      end_ = *got;
    }
    size_t k = std::min(n, end_ - start_);
    std::memcpy(dst, buf_ + start_, k);
    start_ += k;
    return k;
  }

 private:
  base::Reader& r_;
  char buf_[4096];
  size_t start_ = 0, end_ = 0;  // the bytes of buf_ not yet handed out
};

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
  bufferedReader in(conn);
  while (true) {
    if (auto err = ctx.Err()) return std::unexpected(*err);
    auto req = ReadFrame(in);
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
