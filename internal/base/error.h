// Errors as values: one line of text plus the cause it wraps.
//
// An Error's text reads outermost first ("ipc serve: read: unexpected EOF").
// Wrapping keeps the cause attached, so Is() can still recognise a named
// error (kEOF, kCanceled, kDeadlineExceeded, ...) through any number of
// wraps, and ErrnoOf() can still find the operating system's error code.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace vetra::base {

class Error {
 public:
  // A new error with the given text and no cause.
  explicit Error(std::string text);

  const std::string& text() const { return node_->text; }
  // The wrapped cause, or nullptr.
  const Error* cause() const { return node_->cause.get(); }
  // The errno value of an error made by Errno(), else 0 (not looked up in
  // causes: use ErrnoOf for that).
  int code() const { return node_->code; }

  // Identity: two Errors are the same error when they share their node,
  // which is true of copies of one named error value.
  bool same(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Error> cause;
    int code = 0;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;

  friend Error Wrap(const Error& cause, std::string_view context);
  friend Error Errno(int code, std::string_view op);
};

// "context: cause", with cause attached.
Error Wrap(const Error& cause, std::string_view context);

// An error for the errno value `code`; its text is "op: <description>" (the
// description in lower case, as in "no such file or directory"), or the bare
// description when op is empty.
Error Errno(int code, std::string_view op = {});

// True when err, or any cause it wraps, is target itself.
bool Is(const Error& err, const Error& target);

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
extern const Error kCanceled;       // "context canceled"
extern const Error kDeadlineExceeded;  // "context deadline exceeded"

}  // namespace vetra::base
