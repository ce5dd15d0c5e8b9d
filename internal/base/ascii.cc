/*
 * Builds the whole-string helpers on the header's per-byte functions. TrimOws returns a view into
 * the caller's buffer; the lower-case and hex forms are new strings.
 */
#include "internal/base/ascii.h"

#include <algorithm>

namespace vetra::base {

std::string ToLowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ToLowerAscii(c);
  return out;
}

std::string_view TrimOws(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::string ToHex(std::string_view bytes) {
  std::string out;
  out.reserve(2 * bytes.size());
  for (unsigned char c : bytes) {
    out.push_back(HexDigit(c >> 4));
    // HexDigit masks off the high bits: 0x3A gives "3", then "a".
    out.push_back(HexDigit(c));
  }
  return out;
}

bool IsToken(std::string_view text) {
  // all_of holds for an empty range, hence the separate test.
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return IsTokenChar(c); });
}

}  // namespace vetra::base
