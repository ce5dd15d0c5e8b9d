/*
 * Quotes text for error messages by decoding it one code point at a time and copying, shortening
 * or hex-escaping what it finds. Bytes that do not decode are escaped singly, so the output still
 * shows exactly what came in.
 */
#include "internal/base/quote.h"

#include "internal/base/ascii.h"
#include "internal/base/utf8.h"

namespace vetra::base {

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  // Writes a fixed number of digits, highest first: 0x85 with 4 digits uses shifts 12, 8, 4 and 0
  // and gives 0085. HexDigit must look at the low four bits only.
  auto hex = [&](unsigned long v, int digits) {
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += HexDigit(v >> shift);
  };
  for (size_t i = 0; i < text.size();) {
    size_t width;
    int32_t decoded = DecodeRune(reinterpret_cast<const unsigned char*>(text.data()) + i,
                                 text.size() - i, &width);
    if (decoded < 0) {
      // An invalid byte is shown as the byte, not as the replacement character.
      out += "\\x";
      hex(static_cast<unsigned char>(text[i]), 2);
      i += 1;
      continue;
    }
    // From here on i is past the rune, so its bytes start at i - width.
    i += width;
    auto r = static_cast<char32_t>(decoded);
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrint(r)) {
      out.append(text.substr(i - width, width));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < 0x20 || r == 0x7F) {
            out += "\\x";
            hex(r, 2);
          } else if (r <= 0xFFFF) {
            out += "\\u";
            hex(r, 4);
          } else {
            out += "\\U";
            hex(r, 8);
          }
      }
    }
  }
  out += '"';
  return out;
}

}  // namespace vetra::base
