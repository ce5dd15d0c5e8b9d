// The %q quoting of error texts: a double-quoted text with backslash escapes.
#pragma once

#include <string>
#include <string_view>

namespace vetra::base {

// `"` and `\` get a backslash; printable Unicode stays; \a \b \f \n \r \t \v
// use their short escapes; other bytes below 0x20 and DEL become \xNN; other
// non-printable code points \uXXXX (\UXXXXXXXX above U+FFFF); each invalid
// UTF-8 byte \xNN. Hex digits are lower case.
std::string Quote(std::string_view text);

// Printable: a letter, mark, number, punctuation or symbol (Unicode 15.0
// general categories L, M, N, P, S), or the ASCII space. Other spaces,
// controls, format characters, surrogates, private-use and unassigned code
// points are not.
bool IsPrint(char32_t r);

}  // namespace vetra::base
