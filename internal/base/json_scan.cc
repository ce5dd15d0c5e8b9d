// The strict reader's scanner: one iterative scanner (no recursion, so no
// input can exhaust the stack) that validates a value and reports where it
// ends. Built on it here: Validate, KindOf and KindName, and the raw object
// members and the string check that decoding (json_decode.cc) starts from.
#include "internal/base/json_scan.h"

#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/json_bytes.h"
#include "internal/base/ascii.h"

namespace vetra::json {

namespace {

using base::Error;
using base::Fail;

bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

std::string quoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c >= 0x20 && c < 0x7F) return std::string("'") + static_cast<char>(c) + "'";
  switch (c) {
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    case '\b': return "'\\b'";
    case '\f': return "'\\f'";
  }
  if (c < 0x80) return std::string("'\\x") + base::HexDigit(c >> 4) + base::HexDigit(c) + "'";
  return std::string("'\\u00") + base::HexDigit(c >> 4) + base::HexDigit(c) + "'";
}

// One error object shared by every path that runs out of input, so cut-off text gives the same
// message wherever it stops.
const Error& unexpectedEnd() {
  static const Error e("unexpected end of JSON input");
  return e;
}

std::unexpected<Error> invalid(unsigned char c, std::string_view where) {
  std::string text = "invalid character " + quoteChar(c) + " ";
  text.append(where);
  return Fail(std::move(text));
}

// A stack of the open containers' opening brackets. The first levels are
// kept in the scanner itself, so that scanning an ordinary document
// allocates nothing; deeper ones go to a vector, which keeps its capacity
// for the rest of the scan.
class OpenContainers {
 public:
  bool empty() const { return n_ == 0; }
  size_t size() const { return n_; }
  // Stale bytes stay in inline_, which is harmless because n_ alone decides what is live.
  void clear() {
    n_ = 0;
    deep_.clear();
  }
  void push_back(char c) {
    if (n_ < kInline)
      inline_[n_] = c;
    else
      deep_.push_back(c);
    n_++;
  }
  // The count drops first, so n_ is then the index of the removed entry: going from 65 to 64 pops
  // deep_, going from 64 to 63 touches only the count.
  void pop_back() {
    n_--;
    if (n_ >= kInline) deep_.pop_back();
  }
  // Must not be called when empty, as n_ - 1 would wrap. At 64 entries the top is inline_[63]; at
  // 65 it is in deep_.
  char back() const { return n_ <= kInline ? inline_[n_ - 1] : deep_.back(); }

 private:
  static constexpr size_t kInline = 64;
  char inline_[kInline];
  size_t n_ = 0;
  std::vector<char> deep_;
};

// A cursor over borrowed text, which must outlive it. Each scan that succeeds leaves i_ just past
// what it accepted, so callers can cut raw slices from two positions.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  void skipSpace() {
    while (i_ < s_.size() && isSpace(static_cast<unsigned char>(s_[i_]))) i_++;
  }
  bool atEnd() const { return i_ >= s_.size(); }
  // Does no bounds check: callers rule out the end first. The cast matters where char is signed,
  // since bytes from 0x80 up would be negative and would pass for control characters in string().
  unsigned char peek() const { return static_cast<unsigned char>(s_[i_]); }
  size_t pos() const { return i_; }
  void setPos(size_t i) { i_ = i; }

  // Scans one string starting at its opening quote.
  Status string() {
    i_++;  // opening quote
    while (true) {
      // Skips bytes that need no decision in one step. The code below relies on the run stopping
      // only at a quote, a control byte, a backslash or the end: once the first two are ruled out,
      // the byte is taken as a backslash without a test.
      i_ += bytes::PlainStringRun(reinterpret_cast<const unsigned char*>(s_.data()) + i_, s_.size() - i_);
      if (i_ >= s_.size()) return Fail(unexpectedEnd());
      unsigned char c = peek();
      if (c == '"') {
        i_++;
        return {};
      }
      if (c < 0x20) return invalid(c, "in string literal");
      // Escape.
      i_++;
      if (i_ >= s_.size()) return Fail(unexpectedEnd());
      c = peek();
      switch (c) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
          i_++;
          break;
        case 'u':
          i_++;
          for (int k = 0; k < 4; k++) {
            if (i_ >= s_.size()) return Fail(unexpectedEnd());
            if (!base::IsHexDigit(peek())) return invalid(peek(), "in \\u hexadecimal character escape");
            i_++;
          }
          break;
        default:
          return invalid(c, "in string escape code");
      }
    }
  }

  // Expects a minus or a digit at the cursor and stops at the first byte that cannot extend the
  // number. What follows is left to the caller.
  Status number() {
    if (peek() == '-') {
      i_++;
      if (atEnd()) return Fail(unexpectedEnd());
      if (!isDigit(peek())) return invalid(peek(), "in numeric literal");
    }
    // A leading zero stands alone. For 01 the scan ends after the 0, and the 1 is then refused as
    // a character after the value.
    if (peek() == '0') {
      i_++;
    } else {
      while (!atEnd() && isDigit(peek())) i_++;
    }
    if (!atEnd() && peek() == '.') {
      i_++;
      if (atEnd()) return Fail(unexpectedEnd());
      if (!isDigit(peek())) return invalid(peek(), "after decimal point in numeric literal");
      while (!atEnd() && isDigit(peek())) i_++;
    }
    if (!atEnd() && (peek() == 'e' || peek() == 'E')) {
      i_++;
      if (!atEnd() && (peek() == '+' || peek() == '-')) i_++;
      if (atEnd()) return Fail(unexpectedEnd());
      if (!isDigit(peek())) return invalid(peek(), "in exponent of numeric literal");
      while (!atEnd() && isDigit(peek())) i_++;
    }
    return {};
  }

  // Compares byte by byte so that the message can name the expected letter: trUe fails at the
  // third byte, expecting 'u', while tru is reported as an unexpected end.
  Status literal(std::string_view word) {
    for (size_t k = 0; k < word.size(); k++, i_++) {
      if (atEnd()) return Fail(unexpectedEnd());
      if (static_cast<unsigned char>(s_[i_]) != static_cast<unsigned char>(word[k])) {
        std::string where = "in literal ";
        where.append(word).append(" (expecting '").append(1, word[k]).append("')");
        return invalid(peek(), where);
      }
    }
    return {};
  }

  // Scans one value (any nesting) starting at a non-space byte. outer is
  // the number of containers already open around it, which count towards
  // kMaxDepth.
  Status value(size_t outer = 0) {
    // Members calls this repeatedly on one scanner, and a failed scan can leave brackets behind.
    stack_.clear();
    // Each turn of this loop reads the start of one value. The inner loop below runs after a
    // complete value and breaks back here when a comma promises another.
    while (true) {
      // Expecting the beginning of a value.
      skipSpace();
      if (atEnd()) return Fail(unexpectedEnd());
      unsigned char c = peek();
      if (c == '{' || c == '[') {
        // Checked before the push, so with a limit of 10000 the 10001st bracket fails when 10000
        // are open. The error comes before the rest is read, so a long unclosed run reports depth
        // and not an unexpected end.
        if (outer + stack_.size() >= static_cast<size_t>(kMaxDepth)) return Fail("exceeded max depth");
        stack_.push_back(static_cast<char>(c));
        i_++;
        skipSpace();
        if (atEnd()) return Fail(unexpectedEnd());
        // Empty containers are recognised only here, right after the opening bracket. That is why
        // [] passes while [1,] does not: after a comma the outer loop demands a value.
        if (c == '{') {
          if (peek() == '}') {
            i_++;
            stack_.pop_back();
          } else {
            // key() also consumes the colon, so the outer loop continues straight at the member's
            // value.
            if (auto st = key(); !st) return st;
            continue;
          }
        } else {
          if (peek() == ']') {
            i_++;
            stack_.pop_back();
          } else {
            continue;
          }
        }
      } else if (c == '"') {
        if (auto st = string(); !st) return st;
      } else if (c == '-' || isDigit(c)) {
        if (auto st = number(); !st) return st;
      } else if (c == 't') {
        if (auto st = literal("true"); !st) return st;
      } else if (c == 'f') {
        if (auto st = literal("false"); !st) return st;
      } else if (c == 'n') {
        if (auto st = literal("null"); !st) return st;
      } else {
        return invalid(c, "looking for beginning of value");
      }
      // After a complete value: close containers or move to the next element.
      while (true) {
        // Tested before any space is skipped, so the cursor stays directly behind the value and
        // callers' slices carry no trailing white space.
        if (stack_.empty()) return {};
        skipSpace();
        if (atEnd()) return Fail(unexpectedEnd());
        c = peek();
        if (stack_.back() == '{') {
          if (c == ',') {
            i_++;
            skipSpace();
            if (atEnd()) return Fail(unexpectedEnd());
            // A comma in an object must be followed by a key, which refuses {"a":1,}.
            if (auto st = key(); !st) return st;
            break;
          }
          if (c == '}') {
            i_++;
            stack_.pop_back();
            // The container just closed is itself a complete value for its parent, so the same
            // checks run again one level up.
            continue;
          }
          return invalid(c, "after object key:value pair");
        }
        if (c == ',') {
          i_++;
          break;
        }
        if (c == ']') {
          i_++;
          stack_.pop_back();
          continue;
        }
        return invalid(c, "after array element");
      }
    }
  }

  // Scans an object key and its colon, at a non-space byte.
  Status key() {
    // Callers have already checked for the end of the text, so peek() is valid here.
    if (peek() != '"') return invalid(peek(), "looking for beginning of object key string");
    if (auto st = string(); !st) return st;
    skipSpace();
    if (atEnd()) return Fail(unexpectedEnd());
    if (peek() != ':') return invalid(peek(), "after object key");
    i_++;
    return {};
  }

  Status trailer() {
    skipSpace();
    if (!atEnd()) return invalid(peek(), "after top-level value");
    return {};
  }

 private:
  std::string_view s_;
  size_t i_ = 0;
  // The open containers, '{' or '['.
  OpenContainers stack_;
};

}  // namespace

Status Validate(std::string_view text) {
  Scanner sc(text);
  sc.skipSpace();
  if (sc.atEnd()) return Fail(unexpectedEnd());
  if (auto st = sc.value(); !st) return st;
  return sc.trailer();
}

// Decides by the first byte alone, so raw must be valid JSON without leading space. Empty input
// counts as null, and any byte not listed falls through to number.
Kind KindOf(std::string_view raw) {
  switch (raw.empty() ? 'n' : raw[0]) {
    case 'n': return Kind::kNull;
    case 't': case 'f': return Kind::kBool;
    case '"': return Kind::kString;
    case '[': return Kind::kArray;
    case '{': return Kind::kObject;
    default: return Kind::kNumber;
  }
}

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::kNull: return "null";
    case Kind::kBool: return "bool";
    case Kind::kNumber: return "number";
    case Kind::kString: return "string";
    case Kind::kArray: return "array";
    case Kind::kObject: return "object";
  }
  // Reached only for a Kind outside the enumerators above.
  return "value";
}

namespace scan {

Status Members(std::string_view text, std::string_view into, RawMembers& out) {
  Scanner sc(text);
  sc.skipSpace();
  if (sc.atEnd()) return Fail(unexpectedEnd());
  // Anything but an object is scanned in full, trailer included, before its kind is judged. So
  // [1,] gives a syntax error, while [1] gives "cannot decode array into" and the target.
  if (sc.peek() != '{') {
    size_t start = sc.pos();
    if (auto st = sc.value(); !st) return st;
    std::string_view raw = text.substr(start, sc.pos() - start);
    if (auto st = sc.trailer(); !st) return st;
    Kind kind = KindOf(raw);
    if (kind == Kind::kNull) return {};
    std::string msg = "cannot decode ";
    msg.append(KindName(kind)).append(" into ").append(into);
    return Fail(std::move(msg));
  }
  // The opening brace is consumed by hand, so it never enters the scanner's stack; value(1) below
  // makes up for that in the depth count.
  sc.setPos(sc.pos() + 1);
  sc.skipSpace();
  if (sc.atEnd()) return Fail(unexpectedEnd());
  if (sc.peek() == '}') {
    sc.setPos(sc.pos() + 1);
  } else {
    while (true) {
      if (sc.peek() != '"') return invalid(sc.peek(), "looking for beginning of object key string");
      size_t keyStart = sc.pos();
      if (auto st = sc.string(); !st) return st;
      std::string_view rawKey = text.substr(keyStart, sc.pos() - keyStart);
      sc.skipSpace();
      if (sc.atEnd()) return Fail(unexpectedEnd());
      if (sc.peek() != ':') return invalid(sc.peek(), "after object key");
      sc.setPos(sc.pos() + 1);
      sc.skipSpace();
      // Taken after the space is skipped, so {"a" : 1 } yields the name "a", quotes included, and
      // the value 1 with no space around it.
      size_t valueStart = sc.pos();
      if (auto st = sc.value(1); !st) return st;
      // Both views point into text, which must outlive out. Members are stored as they are found,
      // so those before a later syntax error remain in out.
      out.push_back(RawMember{rawKey, text.substr(valueStart, sc.pos() - valueStart)});
      sc.skipSpace();
      if (sc.atEnd()) return Fail(unexpectedEnd());
      unsigned char c = sc.peek();
      sc.setPos(sc.pos() + 1);
      if (c == '}') break;
      if (c != ',') return invalid(c, "after object key:value pair");
      sc.skipSpace();
      // The loop's first peek() needs a byte to be there. A closing brace after the comma then
      // fails the quote check, as in Validate.
      if (sc.atEnd()) return Fail(unexpectedEnd());
    }
  }
  return sc.trailer();
}

// raw must not be empty, since string() steps over the first byte unchecked. No space is skipped,
// so even a blank after the closing quote is refused.
Status String(std::string_view raw) {
  Scanner sc(raw);
  if (auto st = sc.string(); !st) return st;
  if (!sc.atEnd()) return invalid(sc.peek(), "after top-level value");
  return {};
}

}  // namespace scan

}  // namespace vetra::json
