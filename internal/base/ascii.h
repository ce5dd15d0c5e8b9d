// ASCII text as protocols spell it: letter case, optional white space, hex
// digits and HTTP tokens. Only the ASCII bytes named here count: a byte from
// 0x80 up is never a letter, digit, space or token character, and the C
// library's locale plays no part.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/byte_table.h"

namespace vetra::base {

// c with A-Z turned into a-z; any other byte as it is.
constexpr char ToLowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
// c with a-z turned into A-Z; any other byte as it is.
constexpr char ToUpperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
// text with A-Z turned into a-z.
std::string ToLowerAscii(std::string_view text);

// A letter A-Z or a-z, or a digit 0-9.
constexpr bool IsAlnumAscii(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// text without optional white space (RFC 9110 OWS: space and horizontal
// tab) at either end. CR and LF are not white space here.
std::string_view TrimOws(std::string_view text);

// The value of the hex digit c (0-9, a-f, A-F), or -1 when c is none.
constexpr int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
constexpr bool IsHexDigit(char c) { return HexValue(c) >= 0; }

// The hex digit of v's low four bits: lower case, as this program writes
// hex everywhere but in percent-escapes, which are upper case.
constexpr char HexDigit(unsigned v) { return "0123456789abcdef"[v & 0xF]; }
constexpr char HexDigitUpper(unsigned v) { return "0123456789ABCDEF"[v & 0xF]; }

// bytes in lower-case hex, two digits a byte.
std::string ToHex(std::string_view bytes);

namespace ascii_tables {
inline constexpr ByteTable kTokenChars([](unsigned char c) {
  return IsAlnumAscii(static_cast<char>(c)) ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
});
}  // namespace ascii_tables

// A tchar of RFC 9110: a letter, a digit or one of !#$%&'*+-.^_`|~.
constexpr bool IsTokenChar(char c) { return ascii_tables::kTokenChars[static_cast<unsigned char>(c)]; }

// A token: one or more tchars, such as a method or a header name.
bool IsToken(std::string_view text);

}  // namespace vetra::base
