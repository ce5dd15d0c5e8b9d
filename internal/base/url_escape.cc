/*
 * Turns bytes into percent escapes and back under the rules of the URL part they belong to. A
 * per-byte rule is evaluated at compile time into one table per part, and both directions read
 * those tables: escape to pick the bytes to write as %XX, unescape to refuse bytes and escapes
 * that a host or zone may not hold. The public functions at the end only choose the part. No state
 * changes after compilation.
 */
#include "internal/base/url_escape.h"

#include <array>
#include <map>

#include "internal/base/ascii.h"
#include "internal/base/byte_table.h"
#include "internal/base/quote.h"
#include "internal/base/url.h"

namespace vetra::base {

namespace url_escape {
namespace {

// Gives true for a byte that must be written as %XX. "%" is in none of the lists, so it is escaped
// in every part: escaping "a%20b" gives "a%2520b", and text must be escaped just once.
constexpr bool shouldEscapeByRule(unsigned char c, Part part) {
  if (IsAlnumAscii(static_cast<char>(c))) return false;
  if (part == Part::kHost || part == Part::kZone) {
    // Sub-delimiters are part of a registered name; ":" and "[ ]" belong to
    // the port and IPv6 forms; "< > \"" are left alone because escaping them
    // would make the host unparsable.
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
      case ',': case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"':
        return false;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?':
    case '@':
      switch (part) {
        case Part::kPath: return c == '?';
        case Part::kPathSegment: return c == '/' || c == ';' || c == ',' || c == '?';
        case Part::kUserinfo: return c == '@' || c == '/' || c == '?' || c == ':';
        case Part::kQueryComponent: return true;
        case Part::kFragment: return false;
        default: break;
      }
  }
  if (part == Part::kFragment && (c == '!' || c == '(' || c == ')' || c == '*')) return false;
  return true;
}

// shouldEscapeByRule for every byte of every part, worked out once.
constexpr int kParts = static_cast<int>(Part::kFragment) + 1;  // the last of the parts
// Indexed by the numeric value of Part, so kFragment has to stay the last enumerator; a part
// placed after it would index past the array.
constexpr auto kEscapes = [] {
  std::array<ByteTable, kParts> tables;
  for (int p = 0; p < kParts; p++)
    tables[p] = ByteTable([p](unsigned char c) { return shouldEscapeByRule(c, static_cast<Part>(p)); });
  return tables;
}();

bool shouldEscape(unsigned char c, Part part) { return kEscapes[static_cast<int>(part)][c]; }

Error escapeError(std::string_view s) { return Error("invalid URL escape " + Quote(s)); }

}  // namespace

std::string escape(std::string_view s, Part part) {
  std::string out;
  out.reserve(s.size());
  // Works byte by byte, so a multi-byte UTF-8 character gives one escape per byte: 0xC3 0xA9
  // becomes "%C3%A9".
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c == ' ' && part == Part::kQueryComponent) {
      out += '+';
    } else if (shouldEscape(c, part)) {
      out += '%';
      out += HexDigitUpper(c >> 4);
      out += HexDigitUpper(c);
    } else {
      out += ch;
    }
  }
  return out;
}

// Goes over the text twice: the first pass only checks, the second decodes. The second reads two
// digits after every "%" without a bounds check, which holds because the first has already refused
// short and non-hex escapes.
Result<std::string> unescape(std::string_view s, Part part) {
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '%') {
      // For "abc%4", i is 3 and i + 2 equals the size 5, so it is refused; substr clips at the end
      // and the error shows "%4".
      if (i + 2 >= s.size() || !IsHexDigit(s[i + 1]) || !IsHexDigit(s[i + 2])) {
        return std::unexpected(escapeError(s.substr(i, 3)));
      }
      // A first digit below 8 means an ASCII byte: "%41" is refused in a host, "%C3" passes.
      if (part == Part::kHost && HexValue(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return std::unexpected(escapeError(s.substr(i, 3)));
      }
      if (part == Part::kZone) {
        auto v = static_cast<unsigned char>(HexValue(s[i + 1]) << 4 | HexValue(s[i + 2]));
        if (s.substr(i, 3) != "%25" && v != ' ' && shouldEscape(v, Part::kHost)) {
          return std::unexpected(escapeError(s.substr(i, 3)));
        }
      }
      i += 3;
      continue;
    }
    if ((part == Part::kHost || part == Part::kZone) && static_cast<unsigned char>(s[i]) < 0x80 &&
        shouldEscape(static_cast<unsigned char>(s[i]), part)) {
      return Fail("invalid character " + Quote(s.substr(i, 1)) + " in host name");
    }
    i++;
  }
  // Most texts hold nothing to decode.
  if (s.find('%') == std::string_view::npos && (part != Part::kQueryComponent || s.find('+') == std::string_view::npos))
    return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '%') {
      out += static_cast<char>(HexValue(s[i + 1]) << 4 | HexValue(s[i + 2]));
      i += 2;
    } else if (s[i] == '+' && part == Part::kQueryComponent) {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}


}  // namespace url_escape

using url_escape::Part;

std::string PathEscape(std::string_view segment) { return escape(segment, Part::kPathSegment); }

std::string QueryEscape(std::string_view text) { return escape(text, Part::kQueryComponent); }

std::string EncodeQuery(const std::map<std::string, std::string>& query) {
  std::string out;
  for (const auto& [key, value] : query) {
    // Each pair adds at least "=", so out is empty only before the first one.
    if (!out.empty()) out += '&';
    out += QueryEscape(key) + "=" + QueryEscape(value);
  }
  return out;
}

Result<std::string> PathUnescape(std::string_view text) {
  return unescape(text, Part::kPathSegment);
}

}  // namespace vetra::base
