#include "internal/base/space.h"

#include "internal/base/utf8.h"

namespace vetra::base {
namespace {

bool isSpace(int32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// The size of the space rune that ends text, or 0.
size_t spaceAtEnd(std::string_view text) {
  // A UTF-8 sequence is at most 4 bytes: find where the last rune starts.
  for (size_t n = 1; n <= 4 && n <= text.size(); ++n) {
    auto c = static_cast<unsigned char>(text[text.size() - n]);
    if ((c & 0xC0) == 0x80) continue;  // continuation byte
    size_t size = 0;
    int32_t r = DecodeRune(reinterpret_cast<const unsigned char*>(text.data()) + text.size() - n, n, &size);
    return r >= 0 && size == n && isSpace(r) ? n : 0;
  }
  return 0;
}

}  // namespace

std::string_view TrimSpace(std::string_view text) {
  while (!text.empty()) {
    size_t size = 0;
    int32_t r = DecodeRune(reinterpret_cast<const unsigned char*>(text.data()), text.size(), &size);
    if (r < 0 || !isSpace(r)) break;
    text.remove_prefix(size);
  }
  while (size_t n = spaceAtEnd(text)) text.remove_suffix(n);
  return text;
}

}  // namespace vetra::base
