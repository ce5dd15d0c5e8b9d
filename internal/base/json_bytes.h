// Runs of bytes that the JSON reader passes over without a second look,
// found eight bytes at a time. Internal to the JSON files.
//
// Each function returns how many bytes at the start of s[0, n) belong to
// its run: the offset of the first byte that needs care, or n.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vetra::json::bytes {

namespace word {

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;

inline uint64_t load(const unsigned char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The high bit of each byte of v below n (n at most 0x80). Set only from
// the first such byte up: bytes after it may be marked too, but none
// before it, which is all the callers ask (they take the lowest mark).
constexpr uint64_t below(uint64_t v, unsigned char n) { return (v - kOnes * n) & ~v & kHighs; }
// Marks the bytes of v equal to c, on the same terms.
constexpr uint64_t equal(uint64_t v, unsigned char c) { return below(v ^ (kOnes * c), 1); }
// The first marked byte, counting from the lowest address.
inline size_t firstMarked(uint64_t marks) { return static_cast<size_t>(std::countr_zero(marks)) / 8; }

// Whole words are read on little-endian machines only, where the lowest
// byte of a loaded word is the first in memory.
constexpr bool kWords = std::endian::native == std::endian::little;

}  // namespace word

// Bytes inside a JSON string other than its closing quote, an escape and
// the control bytes, which may not stand unescaped.
constexpr bool isPlainStringByte(unsigned char c) { return c != '"' && c != '\\' && c >= 0x20; }

inline size_t PlainStringRun(const unsigned char* s, size_t n) {
  size_t i = 0;
  if constexpr (word::kWords) {
    for (; i + 8 <= n; i += 8) {
      uint64_t v = word::load(s + i);
      uint64_t marks = word::equal(v, '"') | word::equal(v, '\\') | word::below(v, 0x20);
      if (marks) return i + word::firstMarked(marks);
    }
  }
  while (i < n && isPlainStringByte(s[i])) i++;
  return i;
}

// ASCII other than the backslash: in a checked string, bytes that decode
// to themselves.
constexpr bool isLiteralAscii(unsigned char c) { return c < 0x80 && c != '\\'; }

inline size_t LiteralAsciiRun(const unsigned char* s, size_t n) {
  size_t i = 0;
  if constexpr (word::kWords) {
    for (; i + 8 <= n; i += 8) {
      uint64_t v = word::load(s + i);
      uint64_t marks = (v & word::kHighs) | word::equal(v, '\\');
      if (marks) return i + word::firstMarked(marks);
    }
  }
  while (i < n && isLiteralAscii(s[i])) i++;
  return i;
}

}  // namespace vetra::json::bytes
