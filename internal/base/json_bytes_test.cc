#include "internal/base/json_bytes.h"

#include <gtest/gtest.h>

#include <string>

namespace vetra::json::bytes {
namespace {

struct RunCase {
  const char* name;
  size_t (*run)(const unsigned char*, size_t);
  bool (*inRun)(unsigned char);
  // Bytes of the run to surround the byte under test with: each kind
  // that the word-wise test must pass over.
  std::string filler;
};

// Every byte value, at every offset of a text that spans two words and a
// tail, after every kind of byte that belongs to the run, and with a
// second byte that ends the run after it: the run ends exactly at the
// first byte that the byte-wise rule stops at.
TEST(JsonBytes, RunsEndAtTheFirstByteThatNeedsCare) {
  const RunCase cases[] = {
      {"PlainStringRun", PlainStringRun, isPlainStringByte, std::string("a ~\x7f\xc3\xff\x80", 7)},
      {"LiteralAsciiRun", LiteralAsciiRun, isLiteralAscii, std::string("a \"\x01\x7f", 5)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (unsigned char fill : c.filler) ASSERT_TRUE(c.inRun(fill)) << int(fill);
    for (size_t n = 0; n <= 19; n++) {
      for (size_t at = 0; at < n; at++) {
        for (int b = 0; b < 256; b++) {
          std::string text;
          for (size_t k = 0; k < n; k++) text.push_back(c.filler[k % c.filler.size()]);
          text[at] = static_cast<char>(b);
          if (at + 3 < n) text[at + 3] = '\\';  // ends every run, after the byte under test
          size_t want = 0;
          while (want < n && c.inRun(static_cast<unsigned char>(text[want]))) want++;
          ASSERT_EQ(c.run(reinterpret_cast<const unsigned char*>(text.data()), n), want)
              << "length " << n << ", byte " << b << " at " << at;
        }
      }
      std::string plain;
      for (size_t k = 0; k < n; k++) plain.push_back(c.filler[k % c.filler.size()]);
      EXPECT_EQ(c.run(reinterpret_cast<const unsigned char*>(plain.data()), n), n) << "length " << n;
    }
  }
}

}  // namespace
}  // namespace vetra::json::bytes
