#include "pkg/ipc/server.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "internal/base/json.h"
#include "internal/base/utf8.h"

namespace vetra::ipc {

const base::Error ErrMethodNotFound("method not found", base::ErrorKind::kRefused);

void Dispatcher::Register(const std::string& method, Handler h) { handlers[method] = std::move(h); }

Dispatcher NewDispatcher() { return Dispatcher{}; }

namespace {

// The text of a call that could not get the memory for what. Made of
// short strings, which fit the small-string buffer where they can.
std::string outOfMemory(const std::string& what) { return "out of memory: " + what; }

// dispatchOne writing into answer, a record that the connection reuses so
// that its strings keep their storage from one request to the next; form
// is what is known of its payload.
void dispatchInto(const base::Context& ctx, const Dispatcher& d, const Envelope& req, Envelope& answer,
                  PayloadForm& form) {
  answer.ReqID.assign(req.ReqID);
  answer.Method.clear();
  answer.AppID.clear();
  answer.ManifestVersion = 0;
  answer.Payload.clear();
  answer.Error.clear();
  form = PayloadForm::kUnchecked;
  auto it = d.handlers.find(req.Method);
  if (it == d.handlers.end()) {
    answer.Type.assign(TypeErr);
    answer.Error.append(ErrMethodNotFound.text()).append(": ").append(req.Method);
    return;
  }
  try {
    auto result = it->second(ctx, req);
    if (!result) {
      answer.Type.assign(TypeErr);
      answer.Error.assign(result.error().text());
      return;
    }
    answer.Type.assign(TypeReply);
    answer.Payload = std::move(result->Payload);
    form = result->form();
  } catch (const std::bad_alloc&) {
    // Only this call could not get its memory: the connection, and every
    // other, goes on.
    std::string().swap(answer.Payload);
    std::string().swap(answer.Error);
    form = PayloadForm::kUnchecked;
    answer.Type.assign(TypeErr);
    answer.Error.assign(outOfMemory("the answer of " + req.Method));
  }
}

}  // namespace

Envelope dispatchOne(const base::Context& ctx, const Dispatcher& d, const Envelope& req) {
  Envelope answer;
  PayloadForm form;
  dispatchInto(ctx, d, req, answer, form);
  return answer;
}

namespace {

// Reads a connection through a small buffer, so that a request that has
// arrived whole is taken in with one system call instead of one for its
// header and one for its body. A read at least as large as the buffer goes
// straight to the connection. Lives on the connection thread's stack.
class BufferedReader : public base::Reader {
 public:
  explicit BufferedReader(base::Reader& r) : r_(r) {}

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

  // The next n bytes, taken out of the buffer without a copy, when all of
  // them are there; valid until the next call. Empty otherwise.
  std::string_view TakeBuffered(size_t n) {
    if (end_ - start_ < n) return {};
    std::string_view got(buf_ + start_, n);
    start_ += n;
    return got;
  }

 private:
  base::Reader& r_;
  char buf_[4096];
  size_t start_ = 0, end_ = 0;  // the bytes of buf_ not yet handed out
};

// ReadFrame into the connection's request record. A body that has arrived
// whole with its header is decoded where it lies in the read buffer.
Status readRequest(BufferedReader& in, Envelope& req) {
  auto n = ReadFrameHeader(in);
  if (!n) return std::unexpected(n.error());
  std::string_view body = in.TakeBuffered(*n);
  std::string copy;
  if (body.empty()) {
    // The request's id is in the body: one that cannot be read cannot be
    // answered, and the connection ends.
    try {
      copy.resize(*n);
    } catch (const std::bad_alloc&) {
      return base::Fail(outOfMemory("the request"));
    }
    if (auto st = base::ReadFull(in, copy.data(), *n); !st) return base::FailWrap(st.error(), "ipc: read body");
    body = copy;
  }
  if (auto st = DecodeEnvelopeInto(body, req); !st) return base::FailWrap(st.error(), "ipc: unmarshal envelope");
  return {};
}

// A connection keeps the storage of its records and frame buffer between
// requests, so that small requests cost no allocation; storage beyond this
// size (a large upload, a large answer) is let go after the request, so an
// idle connection holds little whatever it did last.
constexpr size_t kKeepBuffer = 4 << 10;

void releaseLarge(std::string& s) {
  if (s.capacity() > kKeepBuffer) std::string().swap(s);
}

void releaseLarge(Envelope& e) {
  for (std::string* s : {&e.Type, &e.ReqID, &e.Method, &e.AppID, &e.Payload, &e.Error}) releaseLarge(*s);
}

constexpr std::string_view kCutMark = " [cut: ";

// Cuts err, the error text of an answer, so that its JSON string takes at
// most room bytes, escapes and quotes included: its longest start that
// ends on a whole UTF-8 sequence, then " [cut: N more bytes]". The
// caller learns what the text begins with (for a service's error, its
// status and the start of the body) instead of a bare "too large".
void cutToFit(std::string& err, size_t room) {
  // The mark as long as it can be: N has at most the digits of the size.
  const size_t markSize = kCutMark.size() + std::to_string(err.size()).size() + std::string_view(" more bytes]").size();
  size_t used = 2 + markSize, keep = 0;  // 2: the quotes
  const auto* bytes = reinterpret_cast<const unsigned char*>(err.data());
  while (keep < err.size()) {
    size_t seq = 1;
    base::DecodeRune(bytes + keep, err.size() - keep, &seq);
    size_t quoted = json::QuotedSize(std::string_view(err).substr(keep, seq)) - 2;
    if (used + quoted > room) break;
    used += quoted;
    keep += seq;
  }
  size_t cut = err.size() - keep;
  err.resize(keep);
  err.append(kCutMark).append(std::to_string(cut)).append(" more bytes]");
}

// The room for the error text's JSON string in an answer frame like
// answer, whose other fields stay as they are.
size_t errorRoom(const Envelope& answer) {
  Envelope probe;
  probe.Type = answer.Type;
  probe.ReqID = answer.ReqID;
  probe.Error = "x";
  auto body = EncodeEnvelope(probe);
  size_t fixed = body ? body->size() - 3 : MaxFrameSize;  // 3: "x" with its quotes
  return fixed < MaxFrameSize ? MaxFrameSize - fixed : 0;
}

// Writes the answer to a request for method, laid out in frame (the
// connection's buffer). An
// error text too long for a frame is cut to fit. A reply that cannot be
// sent at all (its encoding is invalid or longer than a frame) is
// replaced by an "err" answer carrying that reason, and the connection
// goes on.
Status writeAnswer(base::Writer& conn, const std::string& method, Envelope& answer, PayloadForm form,
                   std::string& frame) {
  Envelope fallback;
  fallback.Type = TypeErr;
  fallback.ReqID = answer.ReqID;
  try {
    frame.assign(FrameHeaderSize, '\0');
    auto encoded = AppendEnvelope(frame, answer, form);
    if (encoded && frame.size() - FrameHeaderSize <= MaxFrameSize) return WriteFrameBuffer(conn, frame);
    if (encoded && answer.Type == TypeErr) {
      cutToFit(answer.Error, errorRoom(answer));
      frame.assign(FrameHeaderSize, '\0');
      if (AppendEnvelope(frame, answer) && frame.size() - FrameHeaderSize <= MaxFrameSize)
        return WriteFrameBuffer(conn, frame);
    }
    fallback.Error = encoded ? ErrFrameTooLarge.text() : encoded.error().text();
  } catch (const std::bad_alloc&) {
    std::string().swap(frame);
    fallback.Error = outOfMemory("the answer of " + method);
  }
  return WriteFrame(conn, fallback);
}

}  // namespace

Status Serve(const base::Context& ctx, base::Stream& conn, const Dispatcher& d) {
  BufferedReader in(conn);
  // Reused for every request of the connection.
  Envelope req, answer;
  PayloadForm form;
  std::string frame;
  while (true) {
    if (auto err = ctx.Err()) return std::unexpected(*err);
    if (auto st = readRequest(in, req); !st) {
      if (base::Is(st.error(), base::kEOF)) return {};
      return base::FailWrap(st.error(), "ipc serve: read");
    }
    if (req.Type == TypeReq) {
      dispatchInto(ctx, d, req, answer, form);
      if (auto st = writeAnswer(conn, req.Method, answer, form, frame); !st)
        return base::FailWrap(st.error(), "ipc serve: write");
    }
    releaseLarge(req);
    releaseLarge(answer);
    releaseLarge(frame);
  }
}

}  // namespace vetra::ipc
