/*
 * Checks the code that writes JSON: quoting strings, compacting and indenting raw text, and
 * building objects from a map or member by member. Tables of inputs are compared with the exact
 * bytes expected. The size functions are held to the length of the text really written, and output
 * strings start non-empty where a test must show that appending keeps what is there or that a
 * failure adds nothing.
 */
#include "internal/base/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vetra::json {
namespace {

using namespace std::string_literals;

// ---- writing ----

TEST(AppendString, EscapesUnderTheWritingRules) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"\"\\", R"("\"\\")"},
      {"\n\r\t", R"("\n\r\t")"},
      {"\b", R"("\u0008")"},
      {"\f", R"("\u000c")"},
      {std::string(1, '\0'), R"("\u0000")"},
      {"\x01\x1f\x0b", R"("\u0001\u001f\u000b")"},
      {"<a>&b", R"("\u003ca\u003e\u0026b")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"\x7f/'", "\"\x7f/'\""},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xc2\xa0", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xc2\xa0\""},
      {"\xff", R"("\ufffd")"},
      {"a\xe2\x82" "b", R"("a\ufffd\ufffdb")"},
      {"\xe2\x80", R"("\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"x\xef\xbf\xbdy", "\"x\xef\xbf\xbdy\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Quote(c.text), c.want);
    // The size counts quotes and escapes: <a>&b is 5 bytes long but 22 when quoted, from three
    // escapes of 6, two letters and two quotes.
    EXPECT_EQ(QuotedSize(c.text), c.want.size());
    std::string out = "prefix";
    AppendString(out, c.text);
    EXPECT_EQ(out, "prefix" + c.want);
  }
}

// A default view holds no pointer at all; the sanitizer build reports any
// copy from it.
TEST(AppendString, AnEmptyViewWithoutAPointerIsTwoQuotes) {
  std::string out = "x";
  AppendString(out, std::string_view());
  EXPECT_EQ(out, R"(x"")");
}

TEST(AppendCompact, RemovesWhiteSpaceAndEscapesOnlyWhatTheRulesSay) {
  // Unlike quoting, compaction leaves existing escapes and invalid UTF-8 bytes as they are. U+2028
  // and U+2029 are escaped but their neighbours U+2027 and U+202A are not, so matching the first
  // two bytes e2 80 is not enough.
  struct Case {
    std::string raw;
    std::string want;
  } cases[] = {
      {" { \"a\" : [ 1 , 2 ] ,\n\t\"b\" : \"x  y\" } \r\n", R"({"a":[1,2],"b":"x  y"})"},
      {"1", "1"},
      {" -1.5E+3 ", "-1.5E+3"},
      {"null", "null"},
      {"[ ]", "[]"},
      {R"("\u003c\n\"\\\/\u00e9\ud800")", R"("\u003c\n\"\\\/\u00e9\ud800")"},
      {R"("<>&")", R"("\u003c\u003e\u0026")"},
      {R"(["\\", "<", "\"&"])", R"(["\\","\u003c","\"\u0026"])"},
      {"\"\xe2\x80\xa8-\xe2\x80\xa9\"", R"("\u2028-\u2029")"},
      {"\"\xff\xe2\x80 \xc0\xaf\"", "\"\xff\xe2\x80 \xc0\xaf\""},
      {"\"\xe2\x80\xa7\xe2\x80\xaa\"", "\"\xe2\x80\xa7\xe2\x80\xaa\""},
      {"\"\x7f/' \xc3\xa9\"", "\"\x7f/' \xc3\xa9\""},
      {R"({"<k>" : "v"})", R"({"\u003ck\u003e":"v"})"},
      {"[\"\xe2\", \"\xe2\x80\"\n]", "[\"\xe2\",\"\xe2\x80\"]"},
      {"{\"a\\\"<\"\t:\r\"\\\\\"}", R"({"a\"\u003c":"\\"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    auto got = Compact(c.raw);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(CompactSize(c.raw), c.want.size());
    std::string appended = "[";
    AppendCompactValid(appended, c.raw);
    EXPECT_EQ(appended, "[" + c.want);
  }
}

TEST(AppendCompact, EmptyOrInvalidAppendsNothing) {
  struct Case {
    std::string raw;
    std::string err;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {"  ", "unexpected end of JSON input"},
      {"{\"a\":1", "unexpected end of JSON input"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"1 2", "invalid character '2' after top-level value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    // With input such as [1,] the error comes only after several good bytes, so this fails if a
    // partial copy is left behind.
    std::string out = "kept";
    auto st = AppendCompact(out, c.raw);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.err);
    EXPECT_EQ(out, "kept");
  }
}

TEST(Indent, TwoSpacesPerLevel) {
  // Brackets, commas and colons inside a string must not start a new line, and an empty container
  // stays on one line even when its input holds white space.
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {R"({"a":"1","b":"2"})", "{\n  \"a\": \"1\",\n  \"b\": \"2\"\n}"},
      {"{}", "{}"},
      {"[]", "[]"},
      {"{ \n }", "{}"},
      {"1", "1"},
      {R"("s")", R"("s")"},
      {R"({"a":[1,{"b":[]}],"c":{}})",
       "{\n  \"a\": [\n    1,\n    {\n      \"b\": []\n    }\n  ],\n  \"c\": {}\n}"},
      {R"([[ ],{ "x" : null }])", "[\n  [],\n  {\n    \"x\": null\n  }\n]"},
      {R"({"k,:{ ":"v\"}] \\"})", "{\n  \"k,:{ \": \"v\\\"}] \\\\\"\n}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Indent(c.in), c.want);
  }
}

TEST(EncodeStringMap, SortsKeysByBytesAndEscapes) {
  // std::map compares strings as unsigned bytes, so "B" (42) comes before "a" (61), and the key
  // starting with c3 comes after "z" (7a).
  const std::map<std::string, std::string> m = {
      {"b", "2"}, {"a", "1"}, {"\xc3\xa9", "e"}, {"z", "<&>"}, {"B", "\xff"}, {"", ""},
  };
  EXPECT_EQ(EncodeStringMap(m),
            "{\"\":\"\",\"B\":\"\\ufffd\",\"a\":\"1\",\"b\":\"2\",\"z\":\"\\u003c\\u0026\\u003e\",\"\xc3\xa9\":\"e\"}");
  EXPECT_EQ(EncodeStringMap({}), "{}");
}

TEST(ObjectWriter, WritesMembersInCallOrder) {
  std::string out;
  ObjectWriter w(out);
  w.String("s", "<x>").Int("i", -7).Bool("t", true).Bool("f", false);
  // A refused value must leave neither its key nor a comma behind: in the expected text "r"
  // directly follows "f".
  auto bad = w.Raw("bad", "[1,");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "unexpected end of JSON input");
  ASSERT_TRUE(w.Raw("r", " { \"a\" : \"&\" } "));
  // Member leaves the value to the caller, who must append exactly one valid JSON value before the
  // next call.
  w.Member("m") += "null";
  w.Close();
  EXPECT_EQ(out, R"({"s":"\u003cx\u003e","i":-7,"t":true,"f":false,"r":{"a":"\u0026"},"m":null})");

  std::string first;
  ObjectWriter w2(first);
  // A failed first member must not count as written, or "n" would get a leading comma.
  ASSERT_FALSE(w2.Raw("bad", ""));
  w2.Int("n", 1).Close();
  EXPECT_EQ(first, R"({"n":1})");
}

}  // namespace
}  // namespace vetra::json
