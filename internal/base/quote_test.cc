#include "internal/base/quote.h"

#include <gtest/gtest.h>

namespace vetra::base {
namespace {

TEST(QuoteTest, EscapesEachKindOfCharacter) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"session_id", R"("session_id")"},
      {R"(say "hi" \ now)", R"("say \"hi\" \\ now")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1b\x1f\x7f", 5), R"("\x00\x01\x1b\x1f\x7f")"},
      // Printable non-ASCII stays: letters, marks, symbols, emoji, U+FFFD itself.
      {"h\u00e9llo \u65e5\u672c e\u0301 \u20ac \U0001F600 \uFFFD",
       "\"h\u00e9llo \u65e5\u672c e\u0301 \u20ac \U0001F600 \uFFFD\""},
      // A letter added in Unicode 15.0.
      {"\U0001E030", "\"\U0001E030\""},
      // Spaces other than ASCII space, format characters, separators, C1
      // controls, private use and unassigned code points are escaped.
      {"a\u00a0b", R"("a\u00a0b")"},
      {"\u200b\ufeff\u2028\u00ad", R"("\u200b\ufeff\u2028\u00ad")"},
      {"\u0085", R"("\u0085")"},
      {"\ue000\u0378", R"("\ue000\u0378")"},
      {"\U000F0000\U000E0001\U0010FFFF", R"("\U000f0000\U000e0001\U0010ffff")"},
      // Each byte of invalid UTF-8 on its own: stray, truncated, surrogate,
      // overlong, above U+10FFFF.
      {"a\xff" "b\x80", R"("a\xffb\x80")"},
      {"\xe2\x82", R"("\xe2\x82")"},
      {"\xe2\x82" "A", R"("\xe2\x82A")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

TEST(QuoteTest, IsPrintFollowsGeneralCategories) {
  const struct {
    char32_t r;
    bool want;
  } cases[] = {
      {0x1F, false}, {0x20, true},     {0x7E, true},     {0x7F, false},   {0x9F, false},
      {0xA0, false}, {0xA1, true},     {0xAC, true},     {0xAD, false},   {0xAE, true},
      {0x0300, true}, {0x3000, false}, {0xD800, false},  {0xFFFD, true},  {0xFFFE, false},
      {0x1F600, true}, {0xE0100, true}, {0xE01EF, true}, {0xE01F0, false}, {0x10FFFF, false},
      {0x110000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<unsigned>(c.r));
    EXPECT_EQ(IsPrint(c.r), c.want);
  }
}

}  // namespace
}  // namespace vetra::base
