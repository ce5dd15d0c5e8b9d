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

}  // namespace vetra::base
