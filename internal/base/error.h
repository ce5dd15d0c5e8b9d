// Errors as values: one line of text plus the cause it wraps.
//
// An Error's text reads outermost first ("ipc serve: read: unexpected EOF").
// Wrapping keeps the cause attached, so Is() can still recognise a named
// error (kEOF, kCanceled, kDeadlineExceeded, ...) through any number of
// wraps, ErrnoOf() can still find the operating system's error code, and
// KindOf() and HttpStatusOf() what kind of failure it was.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace vetra::base {

// What kind of failure an error is, for a caller that acts on it rather
// than shows it.
enum class ErrorKind {
  kNone,           // this error says nothing of its kind: a cause's counts
  kServiceStatus,  // the service answered with a status outside 2xx (HttpStatusOf)
  kConnection,     // no usable answer: the connection, its TLS or the answer broke
  kTimeout,        // a deadline or a time limit passed
  kCanceled,       // the caller cancelled
  kRefused,        // the app refused the request before sending it
  kTooLarge,       // a request, result or frame beyond its limit
  kInternal,       // this program could not do its part (libcurl, closing down)
};

class Error {
 public:
  // A new error with the given text and no cause; of kind, and when it is
  // a service's answer, with its HTTP status.
  explicit Error(std::string text, ErrorKind kind = ErrorKind::kNone, int httpStatus = 0);

  const std::string& text() const { return node_->text; }
  // The wrapped cause, or nullptr.
  const Error* cause() const { return node_->cause.get(); }
  // The errno value of an error made by Errno(), else 0 (not looked up in
  // causes: use ErrnoOf for that).
  int code() const { return node_->code; }
  // This error's own kind and HTTP status (not looked up in causes: use
  // KindOf and HttpStatusOf for that).
  ErrorKind kind() const { return node_->kind; }
  int httpStatus() const { return node_->httpStatus; }

  // Identity: two Errors are the same error when they share their node,
  // which is true of copies of one named error value.
  bool same(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Error> cause;
    int code = 0;
    ErrorKind kind = ErrorKind::kNone;
    int httpStatus = 0;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;

  friend Error Wrap(const Error& cause, std::string_view context);
  friend Error Errno(int code, std::string_view op);
  friend Error WithKind(const Error& err, ErrorKind kind, int httpStatus);
};

// "context: cause", with cause attached.
Error Wrap(const Error& cause, std::string_view context);

// An error for the errno value `code`; its text is "op: <description>" (the
// description in lower case, as in "no such file or directory"), or the bare
// description when op is empty.
Error Errno(int code, std::string_view op = {});

// err with kind, and with an HTTP status when httpStatus is not 0, each
// unless err or a cause of it has one already: an error with err's text
// and err as its cause (so that Is and ErrnoOf still find what it holds).
Error WithKind(const Error& err, ErrorKind kind, int httpStatus = 0);

// True when err, or any cause it wraps, is target itself.
bool Is(const Error& err, const Error& target);

// The first kind found along the chain of causes, else kNone.
ErrorKind KindOf(const Error& err);

// The first HTTP status found along the chain of causes, else 0.
int HttpStatusOf(const Error& err);

// The first errno code found along the chain of causes, else 0.
int ErrnoOf(const Error& err);

// A value or the Error that stopped it being made; Status is the case with
// no value. Both are std::expected in every way but one: they are
// [[nodiscard]], so a call whose outcome is dropped does not compile
// quietly. An attribute cannot be put on an alias, hence a class that
// inherits all of std::expected's constructors and adds nothing else; it
// converts to std::expected<T, Error>& wherever one is asked for. Where a
// failure deliberately changes nothing, the call is cast to (void) with the
// reason beside it.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
};
using Status = Result<void>;

inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected(Error(std::move(text)));
}
inline std::unexpected<Error> Fail(Error err) { return std::unexpected(std::move(err)); }
inline std::unexpected<Error> FailWrap(const Error& cause, std::string_view context) {
  return std::unexpected(Wrap(cause, context));
}

// Named conditions of byte streams and contexts.
extern const Error kEOF;            // "EOF": the stream ended before the first byte asked for
extern const Error kUnexpectedEOF;  // "unexpected EOF": it ended after some but not all of them
extern const Error kCanceled;       // "context canceled", of kind kCanceled
extern const Error kDeadlineExceeded;  // "context deadline exceeded", of kind kTimeout

}  // namespace vetra::base
