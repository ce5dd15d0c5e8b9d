/*
 * Pins the ASCII helpers down in two ways. Predicates on single bytes run over all 256 values
 * through bytesWhere, so a byte wrongly accepted fails as surely as one wrongly refused. String
 * functions run through tables of inputs and wanted results, with the input traced to name the
 * failing row.
 */
#include "internal/base/ascii.h"

#include <gtest/gtest.h>

namespace vetra::base {
namespace {

// The bytes 0x00 to 0xFF for which pred holds, in order.
template <class Pred>
std::string bytesWhere(Pred pred) {
  std::string out;
  // b is an int because an unsigned char would wrap from 255 to 0 and never end the loop.
  for (int b = 0; b < 256; ++b)
    if (pred(static_cast<char>(b))) out.push_back(static_cast<char>(b));
  return out;
}

TEST(Ascii, CaseChangesOnlyAsciiLetters) {
  const struct {
    std::string in, lower, upper;
  } cases[] = {
      {"X-Api-KEY", "x-api-key", "X-API-KEY"},
      {"@AZ[`az{", "@az[`az{", "@AZ[`AZ{"},  // the neighbours of the letters stay
      {"\xc3\x84\xc3\xb6", "\xc3\x84\xc3\xb6", "\xc3\x84\xc3\xb6"},  // so does UTF-8
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ToLowerAscii(c.in), c.lower);
    std::string upper = c.in;
    // ToUpperAscii takes single characters only, so the string is converted in place.
    for (char& ch : upper) ch = ToUpperAscii(ch);
    EXPECT_EQ(upper, c.upper);
  }
}

TEST(Ascii, TrimOwsRemovesSpaceAndTabAtBothEnds) {
  const std::pair<std::string, std::string> cases[] = {
      {" \t a b \t ", "a b"},
      {"\r\n x \n", "\r\n x \n"},
      {"\v\fx", "\v\fx"},
      {"\xc2\xa0x", "\xc2\xa0x"},  // U+00A0 is no OWS
      {" \t ", ""},
      {"", ""},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(TrimOws(in), want);
  }
}

TEST(Ascii, HexDigitsReadBothCasesAndWriteEach) {
  // The wanted string follows byte order: digits, then upper case, then lower case.
  EXPECT_EQ(bytesWhere(IsHexDigit), "0123456789ABCDEFabcdef");
  std::string lower, upper;
  for (unsigned v = 0; v < 16; ++v) {
    lower += HexDigit(v);
    upper += HexDigitUpper(v);
    EXPECT_EQ(HexValue(lower.back()), static_cast<int>(v));
    EXPECT_EQ(HexValue(upper.back()), static_cast<int>(v));
  }
  EXPECT_EQ(lower, "0123456789abcdef");
  EXPECT_EQ(upper, "0123456789ABCDEF");
  EXPECT_EQ(HexDigit(0x3A), 'a');  // the low four bits only
  EXPECT_EQ(HexValue('g'), -1);
  // The length is given because the literal starts with a NUL, at which a plain conversion would
  // stop and leave an empty string.
  EXPECT_EQ(ToHex(std::string("\x00\x09\x7f\x80\xff", 5)), "00097f80ff");
  EXPECT_EQ(ToHex(""), "");
}

TEST(Ascii, TokenCharsAreThoseOfRfc9110) {
  EXPECT_EQ(bytesWhere(IsTokenChar),
            "!#$%&'*+-.0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ^_`abcdefghijklmnopqrstuvwxyz|~");
  const std::pair<std::string, bool> cases[] = {
      {"GET", true}, {"X-Api-Key", true}, {"", false}, {"a b", false}, {"a:b", false}, {"caf\xc3\xa9", false},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(IsToken(in), want);
  }
}

}  // namespace
}  // namespace vetra::base
