#include "internal/base/space.h"

#include <gtest/gtest.h>

#include <utility>

namespace vetra::base {
namespace {

TEST(TrimSpace, RemovesAsciiAndUnicodeSpace) {
  const std::pair<std::string, std::string> cases[] = {
      {" \t\n\v\f\r{} \r\n", "{}"},
      {"\xc2\xa0x\xe3\x80\x80", "x"},             // U+00A0, U+3000
      {"\xe2\x80\x8a" "a b\xc2\x85", "a b"},      // U+200A, U+0085
      {"\xe2\x80\xa8\xe2\x80\xa9", ""},           // U+2028, U+2029
      {"\xef\xbb\xbf{}", "\xef\xbb\xbf{}"},       // a byte-order mark is no space
      {"\xe2\x80\x8b", "\xe2\x80\x8b"},           // nor is U+200B
      {" \xff ", "\xff"},                         // invalid UTF-8 stops trimming but is kept
      {"", ""},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(TrimSpace(in), want);
  }
}

}  // namespace
}  // namespace vetra::base
