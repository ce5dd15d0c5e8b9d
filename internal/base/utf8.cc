/*
 * Converts between UTF-8 bytes and code points. Decoding takes the length from the first byte,
 * narrows the range of the second where needed and uses up one byte on failure, so a caller can
 * step over it. Encoding picks the length from the value and checks nothing.
 */
#include "internal/base/utf8.h"

namespace vetra::base {

int32_t DecodeRune(const unsigned char* s, size_t n, size_t* size) {
  *size = 1;
  // The size is 1 even for empty input, so callers must test for the end themselves.
  if (n == 0) return -1;
  unsigned char c0 = s[0];
  if (c0 < 0x80) return c0;
  int need;
  int32_t r;
  unsigned char lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
  // 0xC0 and 0xC1 could only begin overlong forms.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    need = 1;
    r = c0 & 0x1F;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    need = 2;
    r = c0 & 0x0F;
    if (c0 == 0xE0) lo = 0xA0;  // overlong
    if (c0 == 0xED) hi = 0x9F;  // surrogates
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    need = 3;
    r = c0 & 0x07;
    if (c0 == 0xF0) lo = 0x90;  // overlong
    if (c0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return -1;
  }
  if (n < static_cast<size_t>(need) + 1) return -1;
  if (s[1] < lo || s[1] > hi) return -1;
  // E2 82 AC: 2, then 130, then 0x20AC.
  r = (r << 6) | (s[1] & 0x3F);
  for (int i = 2; i <= need; i++) {
    if ((s[i] & 0xC0) != 0x80) return -1;
    r = (r << 6) | (s[i] & 0x3F);
  }
  *size = static_cast<size_t>(need) + 1;
  return r;
}

// 0xE9 gives C3 A9.
void AppendRune(std::string& out, int32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

}  // namespace vetra::base
