// The writer: quoting, compaction of raw values, indentation.
#include <cstring>

#include "internal/base/ascii.h"
#include "internal/base/byte_table.h"
#include "internal/base/json.h"
#include "internal/base/utf8.h"

namespace vetra::json {

namespace {

// Bytes that AppendString cannot copy as they are.
constexpr base::ByteTable kNeedsCare([](unsigned char c) {
  return c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' || c >= 0x80;
});

// The writers below append to a std::string, or only count what they would
// append (SizeOnly), so that a size can be known without building the text.
struct SizeOnly {
  size_t n = 0;
  void append(std::string_view s) { n += s.size(); }
  void push_back(char) { n++; }
};

template <class Out>
void appendUnicodeEscape(Out& out, unsigned c) {
  out.append("\\u");
  out.push_back(base::HexDigit(c >> 12));
  out.push_back(base::HexDigit(c >> 8));
  out.push_back(base::HexDigit(c >> 4));
  out.push_back(base::HexDigit(c));
}

// The offset of the first byte from i on that needs care, or n.
size_t careFreeUntil(const unsigned char* s, size_t i, size_t n) {
  while (i < n && !kNeedsCare[s[i]]) i++;
  return i;
}

// plain: how many bytes at the start of text are known to need no care.
template <class Out>
void writeString(Out& out, std::string_view text, size_t plain = 0) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size();
  out.push_back('"');
  size_t start = 0;  // first byte not yet copied
  size_t i = plain;
  while (i < n) {
    i = careFreeUntil(s, i, n);
    if (i == n) break;
    unsigned char c = s[i];
    if (c >= 0x80) {
      size_t size;
      int32_t r = base::DecodeRune(s + i, n - i, &size);
      if (r >= 0 && r != 0x2028 && r != 0x2029) {
        i += size;
        continue;
      }
      out.append(text.substr(start, i - start));
      if (r < 0) {
        out.append("\\ufffd");
        i++;
      } else {
        appendUnicodeEscape(out, static_cast<unsigned>(r));
        i += size;
      }
      start = i;
      continue;
    }
    out.append(text.substr(start, i - start));
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default: appendUnicodeEscape(out, c); break;
    }
    i++;
    start = i;
  }
  out.append(text.substr(start));
  out.push_back('"');
}

// Bytes that compaction does not copy as they stand: outside strings,
// white space (dropped) and the quote that opens a string; inside one, the
// quote that ends it, an escape, and what the writing rules escape.
constexpr base::ByteTable kCompactOutside([](unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '"';
});
constexpr base::ByteTable kCompactInside([](unsigned char c) {
  return c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' || c == 0xE2;  // 0xE2 may begin U+2028 or U+2029
});

// raw must be valid JSON. Runs of bytes that stay as they are are copied
// whole.
template <class Out>
void writeCompact(Out& out, std::string_view raw) {
  const auto* s = reinterpret_cast<const unsigned char*>(raw.data());
  const size_t n = raw.size();
  size_t start = 0;  // first byte not yet copied
  size_t i = 0;
  auto flushTo = [&](size_t end) {
    if (end > start) out.append(raw.substr(start, end - start));
  };
  while (i < n) {
    // Outside strings.
    while (i < n && !kCompactOutside[s[i]]) i++;
    if (i == n) break;
    if (s[i] != '"') {  // white space
      flushTo(i);
      start = ++i;
      continue;
    }
    // Inside a string, after its opening quote.
    for (i++; i < n; i++) {
      while (i < n && !kCompactInside[s[i]]) i++;
      if (i == n) break;
      unsigned char c = s[i];
      if (c == '"') break;
      if (c == '\\') {  // an escape: it and the byte after it stay as they are
        i++;
        continue;
      }
      std::string_view escaped;
      size_t width = 1;
      if (c == '<') {
        escaped = "\\u003c";
      } else if (c == '>') {
        escaped = "\\u003e";
      } else if (c == '&') {
        escaped = "\\u0026";
      } else if (i + 2 < n && s[i + 1] == 0x80 && (s[i + 2] == 0xA8 || s[i + 2] == 0xA9)) {
        escaped = s[i + 2] == 0xA8 ? "\\u2028" : "\\u2029";
        width = 3;
      } else {
        continue;  // another character beginning with 0xE2
      }
      flushTo(i);
      out.append(escaped);
      i += width - 1;
      start = i + 1;
    }
    if (i < n) i++;  // the closing quote
  }
  flushTo(n);
}

}  // namespace

void AppendString(std::string& out, std::string_view text) {
  const size_t plain = careFreeUntil(reinterpret_cast<const unsigned char*>(text.data()), 0, text.size());
  if (plain == text.size()) {
    // Nothing to escape, as in most names and values: one copy between
    // the quotes.
    const size_t at = out.size();
    const size_t end = at + text.size() + 2;
    // libstdc++ 12 hands the operation the new capacity, not the size
    // asked for, when the string grows: the operation keeps to end.
    out.resize_and_overwrite(end, [&](char* p, size_t) {
      p[at] = '"';
      // An empty view may hold no pointer, which memcpy must not get.
      if (!text.empty()) std::memcpy(p + at + 1, text.data(), text.size());
      p[end - 1] = '"';
      return end;
    });
    return;
  }
  out.reserve(out.size() + text.size() + 2);
  writeString(out, text, plain);
}

size_t QuotedSize(std::string_view text) {
  SizeOnly n;
  writeString(n, text);
  return n.n;
}

Status AppendCompact(std::string& out, std::string_view raw) {
  if (auto st = Validate(raw); !st) return st;
  out.reserve(out.size() + raw.size());
  writeCompact(out, raw);
  return {};
}

void AppendCompactValid(std::string& out, std::string_view valid) {
  out.reserve(out.size() + valid.size());
  writeCompact(out, valid);
}

size_t CompactSize(std::string_view valid) {
  SizeOnly n;
  writeCompact(n, valid);
  return n.n;
}

Result<std::string> Compact(std::string_view raw) {
  std::string out;
  if (auto st = AppendCompact(out, raw); !st) return std::unexpected(st.error());
  return out;
}

std::string Indent(std::string_view valid) {
  std::string out;
  out.reserve(valid.size() * 2);
  int depth = 0;
  auto newline = [&] {
    out.push_back('\n');
    out.append(static_cast<size_t>(depth) * 2, ' ');
  };
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  size_t n = valid.size();
  for (size_t i = 0; i < n; i++) {
    char c = valid[i];
    if (isSpace(c)) continue;
    switch (c) {
      case '"': {
        size_t j = i + 1;
        while (valid[j] != '"') j += valid[j] == '\\' ? 2 : 1;
        out.append(valid.substr(i, j + 1 - i));
        i = j;
        break;
      }
      case '{':
      case '[': {
        size_t j = i + 1;
        while (j < n && isSpace(valid[j])) j++;
        if (j < n && (valid[j] == '}' || valid[j] == ']')) {
          out.push_back(c);
          out.push_back(valid[j]);
          i = j;
          break;
        }
        out.push_back(c);
        depth++;
        newline();
        break;
      }
      case '}':
      case ']':
        depth--;
        newline();
        out.push_back(c);
        break;
      case ',':
        out.push_back(',');
        newline();
        break;
      case ':':
        out.append(": ");
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

void ObjectWriter::Name(std::string_view name) {
  if (!first_) out_.push_back(',');
  first_ = false;
  AppendString(out_, name);
  out_.push_back(':');
}

ObjectWriter& ObjectWriter::String(std::string_view name, std::string_view value) {
  Name(name);
  AppendString(out_, value);
  return *this;
}

ObjectWriter& ObjectWriter::Int(std::string_view name, int64_t value) {
  Name(name);
  out_.append(std::to_string(value));
  return *this;
}

ObjectWriter& ObjectWriter::Bool(std::string_view name, bool value) {
  Name(name);
  out_.append(value ? "true" : "false");
  return *this;
}

Status ObjectWriter::Raw(std::string_view name, std::string_view value) {
  size_t mark = out_.size();
  bool wasFirst = first_;
  Name(name);
  if (auto st = AppendCompact(out_, value); !st) {
    out_.resize(mark);
    first_ = wasFirst;
    return st;
  }
  return {};
}

std::string& ObjectWriter::Member(std::string_view name) {
  Name(name);
  return out_;
}

std::string EncodeStringMap(const std::map<std::string, std::string>& m) {
  std::string out;
  ObjectWriter w(out);
  for (const auto& [k, v] : m) w.String(k, v);
  w.Close();
  return out;
}

}  // namespace vetra::json
