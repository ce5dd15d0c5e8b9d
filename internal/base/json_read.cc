// The strict reader: one iterative scanner (no recursion, so no input can
// exhaust the stack) that validates a value and reports where it ends.
#include <charconv>
#include <cstring>
#include <optional>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/utf8.h"

namespace vetra::json {

namespace {

using base::Error;
using base::Fail;

bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool isHex(unsigned char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string quoteChar(unsigned char c) {
  static const char* hex = "0123456789abcdef";
  if (c == '\'') return "'\\''";
  if (c >= 0x20 && c < 0x7F) return std::string("'") + static_cast<char>(c) + "'";
  switch (c) {
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    case '\b': return "'\\b'";
    case '\f': return "'\\f'";
  }
  if (c < 0x80) return std::string("'\\x") + hex[c >> 4] + hex[c & 15] + "'";
  return std::string("'\\u00") + hex[c >> 4] + hex[c & 15] + "'";
}

const Error& unexpectedEnd() {
  static const Error e("unexpected end of JSON input");
  return e;
}

std::unexpected<Error> invalid(unsigned char c, std::string_view where) {
  std::string text = "invalid character " + quoteChar(c) + " ";
  text.append(where);
  return Fail(std::move(text));
}

class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  void skipSpace() {
    while (i_ < s_.size() && isSpace(static_cast<unsigned char>(s_[i_]))) i_++;
  }
  bool atEnd() const { return i_ >= s_.size(); }
  unsigned char peek() const { return static_cast<unsigned char>(s_[i_]); }
  size_t pos() const { return i_; }
  void setPos(size_t i) { i_ = i; }

  // Scans one string starting at its opening quote.
  Status string() {
    i_++;  // opening quote
    while (true) {
      // Fast path over ordinary bytes.
      while (i_ < s_.size()) {
        unsigned char c = static_cast<unsigned char>(s_[i_]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        i_++;
      }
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
            if (!isHex(peek())) return invalid(peek(), "in \\u hexadecimal character escape");
            i_++;
          }
          break;
        default:
          return invalid(c, "in string escape code");
      }
    }
  }

  Status number() {
    if (peek() == '-') {
      i_++;
      if (atEnd()) return Fail(unexpectedEnd());
      if (!isDigit(peek())) return invalid(peek(), "in numeric literal");
    }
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
    stack_.clear();
    while (true) {
      // Expecting the beginning of a value.
      skipSpace();
      if (atEnd()) return Fail(unexpectedEnd());
      unsigned char c = peek();
      bool closed = false;  // a complete value ended just now
      if (c == '{' || c == '[') {
        if (outer + stack_.size() >= static_cast<size_t>(kMaxDepth)) return Fail("exceeded max depth");
        stack_.push_back(static_cast<char>(c));
        i_++;
        skipSpace();
        if (atEnd()) return Fail(unexpectedEnd());
        if (c == '{') {
          if (peek() == '}') {
            i_++;
            stack_.pop_back();
            closed = true;
          } else {
            if (auto st = key(); !st) return st;
            continue;
          }
        } else {
          if (peek() == ']') {
            i_++;
            stack_.pop_back();
            closed = true;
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
      (void)closed;
      // After a complete value: close containers or move to the next element.
      while (true) {
        if (stack_.empty()) return {};
        skipSpace();
        if (atEnd()) return Fail(unexpectedEnd());
        c = peek();
        if (stack_.back() == '{') {
          if (c == ',') {
            i_++;
            skipSpace();
            if (atEnd()) return Fail(unexpectedEnd());
            if (auto st = key(); !st) return st;
            break;
          }
          if (c == '}') {
            i_++;
            stack_.pop_back();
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
  // The open containers, '{' or '['. A vector, not a string: a string's
  // push_back, run for every bracket, made large documents a third slower
  // to scan; the vector allocates once per scanner and keeps its capacity.
  std::vector<char> stack_;
};

}  // namespace

Status Validate(std::string_view text) {
  Scanner sc(text);
  sc.skipSpace();
  if (sc.atEnd()) return Fail(unexpectedEnd());
  if (auto st = sc.value(); !st) return st;
  return sc.trailer();
}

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
  return "value";
}

namespace {

// One object member as written: its name still a raw JSON string (quotes
// included) and its value raw, both pointing into the parsed text.
struct RawMember {
  std::string_view name;
  std::string_view value;
};

// Reads text as one JSON object and calls each(RawMember) for its members
// in document order, after the whole text has been checked; each returns a
// Status that stops the walk when it fails. Any other kind of value than an
// object fails with "cannot decode <kind> into <into>", except the literal
// null, which has no members.
template <class Each>
Status walkMembers(std::string_view text, std::string_view into, Each&& each) {
  Scanner sc(text);
  sc.skipSpace();
  if (sc.atEnd()) return Fail(unexpectedEnd());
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
  // Members are gathered first, so that a syntax error anywhere in the text
  // is reported before anything is handed out. Records have few members:
  // the first ones stay on the stack.
  constexpr size_t kInPlace = 16;
  RawMember inPlace[kInPlace];
  std::vector<RawMember> more;
  size_t count = 0;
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
      size_t valueStart = sc.pos();
      if (auto st = sc.value(1); !st) return st;
      RawMember m{rawKey, text.substr(valueStart, sc.pos() - valueStart)};
      if (count < kInPlace) {
        inPlace[count] = m;
      } else {
        more.push_back(m);
      }
      count++;
      sc.skipSpace();
      if (sc.atEnd()) return Fail(unexpectedEnd());
      unsigned char c = sc.peek();
      sc.setPos(sc.pos() + 1);
      if (c == '}') break;
      if (c != ',') return invalid(c, "after object key:value pair");
      sc.skipSpace();
      if (sc.atEnd()) return Fail(unexpectedEnd());
    }
  }
  if (auto st = sc.trailer(); !st) return st;
  for (size_t k = 0; k < count; k++) {
    if (auto st = each(k < kInPlace ? inPlace[k] : more[k - kInPlace]); !st) return st;
  }
  return {};
}

// The text of a raw string value (validated already) that holds neither an
// escape nor a byte outside ASCII: its bytes between the quotes, which is
// what decoding it would give. False for any other string.
bool plainText(std::string_view raw, std::string_view* text) {
  std::string_view inner = raw.substr(1, raw.size() - 2);
  for (char c : inner) {
    if (c == '\\' || static_cast<unsigned char>(c) >= 0x80) return false;
  }
  *text = inner;
  return true;
}

}  // namespace

Result<std::vector<Member>> Members(std::string_view text) {
  std::vector<Member> members;
  auto st = walkMembers(text, "object", [&](const RawMember& m) -> Status {
    auto name = DecodeString(m.name);
    if (!name) return std::unexpected(name.error());
    members.push_back(Member{std::move(*name), m.value});
    return {};
  });
  if (!st) return std::unexpected(st.error());
  return members;
}

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

int32_t hex4(std::string_view s, size_t i) {
  int32_t r = 0;
  for (size_t k = 0; k < 4; k++) r = r * 16 + hexValue(s[i + k]);
  return r;
}

}  // namespace

Result<std::string> DecodeString(std::string_view raw) {
  // The decoding below trusts the grammar (four hex digits after \u, a
  // closing quote at the end), so check it first: callers may hand in any
  // bytes.
  if (raw.empty() || raw.front() != '"') return Fail("not a JSON string");
  {
    Scanner sc(raw);
    if (auto st = sc.string(); !st) return std::unexpected(st.error());
    if (!sc.atEnd()) return invalid(sc.peek(), "after top-level value");
  }
  std::string out;
  out.reserve(raw.size() - 2);
  size_t end = raw.size() - 1;
  size_t i = 1;
  const auto* bytes = reinterpret_cast<const unsigned char*>(raw.data());
  while (i < end) {
    unsigned char c = bytes[i];
    if (c == '\\') {
      if (i + 1 >= end) return Fail("invalid escape at end of string");
      char e = raw[i + 1];
      i += 2;
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          if (i + 4 > end) return Fail("invalid \\u escape");
          int32_t r = hex4(raw, i);
          i += 4;
          if (r >= 0xD800 && r < 0xDC00) {
            // A high surrogate counts only when a low one follows.
            if (i + 6 <= end && raw[i] == '\\' && raw[i + 1] == 'u') {
              int32_t lo = hex4(raw, i + 2);
              if (lo >= 0xDC00 && lo < 0xE000) {
                base::AppendRune(out, 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00));
                i += 6;
                break;
              }
            }
            r = base::kRuneError;
          } else if (r >= 0xDC00 && r < 0xE000) {
            r = base::kRuneError;
          }
          base::AppendRune(out, r);
          break;
        }
        default:
          return Fail("invalid escape in string");
      }
      continue;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      i++;
      continue;
    }
    size_t size;
    int32_t r = base::DecodeRune(bytes + i, end - i, &size);
    if (r < 0) {
      base::AppendRune(out, base::kRuneError);
      i++;
    } else {
      out.append(raw.substr(i, size));
      i += size;
    }
  }
  return out;
}

namespace {

// Simple case folding as far as names made of ASCII need it: the ASCII
// letters, and the only two other runes that fold onto them, the Kelvin
// sign (to k) and the long s (to s). Every other rune stands for itself.
int32_t foldRune(int32_t r) {
  if (r >= 'A' && r <= 'Z') return r - 'A' + 'a';
  if (r == 0x212A) return 'k';
  if (r == 0x017F) return 's';
  return r;
}

}  // namespace

bool FoldEqual(std::string_view member, std::string_view field) {
  const auto* m = reinterpret_cast<const unsigned char*>(member.data());
  const auto* f = reinterpret_cast<const unsigned char*>(field.data());
  size_t i = 0, j = 0;
  while (i < member.size() && j < field.size()) {
    size_t mSize, fSize;
    int32_t mr = base::DecodeRune(m + i, member.size() - i, &mSize);
    int32_t fr = base::DecodeRune(f + j, field.size() - j, &fSize);
    if (mr < 0 || fr < 0) {
      // An invalid byte matches only the same invalid byte.
      if (mr >= 0 || fr >= 0 || m[i] != f[j]) return false;
    } else if (foldRune(mr) != foldRune(fr)) {
      return false;
    }
    i += mSize;
    j += fSize;
  }
  return i == member.size() && j == field.size();
}

Status DecodeRecord(std::string_view text, std::span<const Field> fields) {
  std::optional<Error> typeError;
  std::string decodedName;
  auto st = walkMembers(text, "record", [&](const RawMember& m) -> Status {
    // Most names are plain ASCII and need no decoding (nor a copy).
    std::string_view name;
    if (!plainText(m.name, &name)) {
      auto decoded = DecodeString(m.name);
      if (!decoded) return std::unexpected(decoded.error());
      decodedName = std::move(*decoded);
      name = decodedName;
    }
    const Field* field = nullptr;
    for (const Field& f : fields) {
      if (f.name == name) {
        field = &f;
        break;
      }
    }
    if (field == nullptr) {
      for (const Field& f : fields) {
        if (FoldEqual(name, f.name)) {
          field = &f;
          break;
        }
      }
    }
    if (field == nullptr) return {};
    Kind kind = KindOf(m.value);
    switch (field->type) {
      case Field::Type::kRaw:
        static_cast<std::string*>(field->target)->assign(m.value);
        break;
      case Field::Type::kString: {
        if (kind == Kind::kNull) break;
        if (kind != Kind::kString) {
          if (!typeError) {
            typeError = Error("cannot decode " + std::string(KindName(kind)) + " into text field \"" +
                              std::string(field->name) + "\"");
          }
          break;
        }
        auto* target = static_cast<std::string*>(field->target);
        if (std::string_view plain; plainText(m.value, &plain)) {
          target->assign(plain);
        } else if (auto s = DecodeString(m.value)) {
          *target = std::move(*s);
        } else {
          return std::unexpected(s.error());
        }
        break;
      }
      case Field::Type::kInt64: {
        if (kind == Kind::kNull) break;
        int64_t v = 0;
        bool ok = kind == Kind::kNumber && m.value.find_first_of(".eE") == std::string_view::npos;
        if (ok) {
          auto [p, ec] = std::from_chars(m.value.data(), m.value.data() + m.value.size(), v);
          ok = ec == std::errc() && p == m.value.data() + m.value.size();
        }
        if (!ok) {
          if (!typeError) {
            std::string what = kind == Kind::kNumber ? "number " + std::string(m.value) : std::string(KindName(kind));
            typeError = Error("cannot decode " + what + " into integer field \"" + std::string(field->name) + "\"");
          }
          break;
        }
        *static_cast<int64_t*>(field->target) = v;
        break;
      }
    }
    return {};
  });
  if (!st) return st;
  if (typeError) return std::unexpected(*typeError);
  return {};
}

}  // namespace vetra::json
