// UTF-8 decoding shared by the JSON module and the %q quoting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vetra::base {

inline constexpr int32_t kRuneError = 0xFFFD;

// Decodes the rune at s[0..n). Sets *size to the bytes used. Returns -1 (with
// *size 1) for an invalid or incomplete sequence: overlong forms, surrogates
// and values above U+10FFFF are invalid.
int32_t DecodeRune(const unsigned char* s, size_t n, size_t* size);

// Appends the UTF-8 form of a valid rune.
void AppendRune(std::string& out, int32_t r);

}  // namespace vetra::base
