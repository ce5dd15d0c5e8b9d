/*
 * Builds errors as immutable shared nodes and answers questions about them by walking from the
 * outermost node through its causes. Wrap and WithKind leave the error they get unaltered and put
 * a new node in front that holds it as cause. Fields a node has nothing to say on stay 0 or kNone,
 * and the lookups step over those to deeper nodes.
 */
#include "internal/base/error.h"

#include <cstring>

#include "internal/base/ascii.h"

namespace vetra::base {

Error::Error(std::string text, ErrorKind kind, int httpStatus)
    : node_(std::make_shared<Node>(Node{std::move(text), nullptr, 0, kind, httpStatus})) {}

Error Wrap(const Error& cause, std::string_view context) {
  std::string text;
  text.reserve(context.size() + 2 + cause.text().size());
  text.append(context).append(": ").append(cause.text());
  return Error(std::make_shared<Error::Node>(
      Error::Node{std::move(text), std::make_shared<const Error>(cause), 0, ErrorKind::kNone, 0}));
}

Error WithKind(const Error& err, ErrorKind kind, int httpStatus) {
  // What the chain already has is blanked here, so that the new node cannot hide it from the
  // lookups. Giving kConnection and 200 to a wrapped kCanceled makes a node with kNone and 200,
  // and KindOf walks on to kCanceled.
  if (KindOf(err) != ErrorKind::kNone) kind = ErrorKind::kNone;
  if (HttpStatusOf(err) != 0) httpStatus = 0;
  if (kind == ErrorKind::kNone && httpStatus == 0) return err;
  return Error(
      std::make_shared<Error::Node>(Error::Node{err.text(), std::make_shared<const Error>(err), 0, kind, httpStatus}));
}

Error Errno(int code, std::string_view op) {
  char buf[128];
  // GNU strerror_r returns a pointer that may or may not be buf.
  std::string desc = strerror_r(code, buf, sizeof buf);
  if (!desc.empty()) desc[0] = ToLowerAscii(desc[0]);
  std::string text;
  if (!op.empty()) text.append(op).append(": ");
  text += desc;
  return Error(std::make_shared<Error::Node>(Error::Node{std::move(text), nullptr, code, ErrorKind::kNone, 0}));
}

bool Is(const Error& err, const Error& target) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->same(target)) return true;
  }
  return false;
}

int ErrnoOf(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->code() != 0) return e->code();
  }
  return 0;
}

ErrorKind KindOf(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->kind() != ErrorKind::kNone) return e->kind();
  }
  return ErrorKind::kNone;
}

int HttpStatusOf(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->httpStatus() != 0) return e->httpStatus();
  }
  return 0;
}

// Is compares nodes, not text: a second Error("EOF") would not match kEOF, only copies of this
// object do.
const Error kEOF("EOF");
const Error kUnexpectedEOF("unexpected EOF");
const Error kCanceled("context canceled", ErrorKind::kCanceled);
const Error kDeadlineExceeded("context deadline exceeded", ErrorKind::kTimeout);

}  // namespace vetra::base
