/*
 * Checks the base64 codec in both directions and under both padding modes. The first test encodes
 * each row and decodes it back; the second gives the decoder texts that differ from valid base64
 * in one respect, and shows which of them an ignore list makes acceptable.
 */
#include "internal/base/base64.h"

#include <gtest/gtest.h>

namespace vetra::base {
namespace {

TEST(Base64, EncodesTheVectorsOfRfc4648WithAndWithoutPadding) {
  const struct {
    std::string bytes, padded, unpadded;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {std::string("\xfb\xff\x00", 3), "+/8A", "+/8A"},  // the two digits past the letters and numbers
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.padded);
    EXPECT_EQ(EncodeBase64(c.bytes, Base64Pad::kYes), c.padded);
    EXPECT_EQ(EncodeBase64(c.bytes, Base64Pad::kNo), c.unpadded);
    // The decoder's optional is compared with a plain string, so nullopt fails here even in the
    // row whose bytes are empty.
    EXPECT_EQ(DecodeBase64(c.padded, Base64Pad::kYes), c.bytes);
    EXPECT_EQ(DecodeBase64(c.unpadded, Base64Pad::kNo), c.bytes);
  }
}

TEST(Base64, DecodingRefusesAnythingButTheWholeText) {
  const struct {
    std::string text;
    Base64Pad pad;
    const char* ignore;
    std::optional<std::string> want;
  } cases[] = {
      {"Zm8", Base64Pad::kYes, nullptr, std::nullopt},    // padding missing
      {"Zm8=", Base64Pad::kNo, nullptr, std::nullopt},    // padding where none belongs
      {"Zm9v!", Base64Pad::kNo, nullptr, std::nullopt},   // a stray character after the end
      {"Zm-v", Base64Pad::kNo, nullptr, std::nullopt},    // the URL-safe alphabet is another one
      {"Zm9\r\nv", Base64Pad::kNo, nullptr, std::nullopt},
      {"Zm9\r\nv", Base64Pad::kNo, "\r\n", "foo"},
      {"Zm\n8=\n", Base64Pad::kYes, "\r\n", "fo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Ignored characters may split a group or follow the padding: without its line feeds the last
    // row is "Zm8=", which gives "fo".
    EXPECT_EQ(DecodeBase64(c.text, c.pad, c.ignore), c.want);
  }
}

}  // namespace
}  // namespace vetra::base
