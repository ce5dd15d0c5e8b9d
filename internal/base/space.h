// Unicode white space: the ASCII space, tab, line feed,
// vertical tab, form feed and carriage return, and the other Unicode space
// characters (U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000), encoded in UTF-8.
#pragma once

#include <string_view>

namespace vetra::base {

// text without white space at either end. Trimming stops at a byte that
// is not valid UTF-8.
std::string_view TrimSpace(std::string_view text);

// True when text is empty or holds only white space.
inline bool IsBlank(std::string_view text) { return TrimSpace(text).empty(); }

}  // namespace vetra::base
