/*
 * Pins down the canonical spelling of header names, the sharing of one HeaderSet entry between
 * spellings, and the bytes that names and values may hold.
 */
#include "internal/backend/http_headers.h"

#include <gtest/gtest.h>

namespace vetra::backend {
namespace {

TEST(CanonicalHeaderKey, UpperCasesWordStarts) {
  // Only "-" starts a new word, hence "X_api_key". A digit uses up the capital, so the a in
  // "1a-b2" stays small.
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
  // Walking the set shows that both spellings of accept left one entry, which lookups alone would
  // not prove.
  std::vector<std::string> names;
  for (const auto& [k, v] : h) names.push_back(k);
  EXPECT_EQ(names, std::vector<std::string>{"Accept"});
}

TEST(HeaderValidity, RefusesControlBytes) {
  EXPECT_TRUE(ValidHeaderValue("abc \t~\x80\xff"));
  // The explicit length 3 keeps the NUL; without it the string would end at "a" and be valid.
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

}  // namespace
}  // namespace vetra::backend
