#include "internal/backend/http_headers.h"

#include <gtest/gtest.h>

#include "internal/backend/space.h"

namespace vetra::backend {
namespace {

TEST(CanonicalHeaderKey, UpperCasesWordStarts) {
  const std::pair<std::string, std::string> cases[] = {
      {"x-api-key", "X-Api-Key"},         {"CONTENT-TYPE", "Content-Type"}, {"accept", "Accept"},
      {"x--a", "X--A"},                   {"-x", "-X"},                     {"x_api_key", "X_api_key"},
      {"1a-b2", "1a-B2"},                 {"x api", "x api"},               {"x:y", "x:y"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},     {"", ""},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(CanonicalHeaderKey(in), want);
  }
}

TEST(HeaderSet, SetReplacesUnderTheCanonicalName) {
  HeaderSet h;
  h.Set("accept", "application/json");
  h.Set("ACCEPT", "text/csv");
  h.Set("x-api-key", "k");
  EXPECT_EQ(h.Get("Accept"), "text/csv");
  EXPECT_TRUE(h.Has("X-API-KEY"));
  h.Del("x-api-key");
  EXPECT_FALSE(h.Has("X-Api-Key"));
  std::vector<std::string> names;
  for (const auto& [k, v] : h) names.push_back(k);
  EXPECT_EQ(names, std::vector<std::string>{"Accept"});
}

TEST(HeaderValidity, RefusesControlBytes) {
  EXPECT_TRUE(ValidHeaderValue("abc \t~\x80\xff"));
  for (std::string v : {std::string("a\rb"), std::string("a\nb"), std::string("a\0b", 3), std::string("\x7f"),
                        std::string("\x01")}) {
    SCOPED_TRACE(v);
    EXPECT_FALSE(ValidHeaderValue(v));
  }
  EXPECT_TRUE(ValidHeaderName("X-Api-Key"));
  EXPECT_FALSE(ValidHeaderName(""));
  EXPECT_FALSE(ValidHeaderName("x api"));
  EXPECT_FALSE(ValidHeaderName("x:y"));
}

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
}  // namespace vetra::backend
