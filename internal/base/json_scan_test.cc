/*
 * Pins down what the strict JSON scanner accepts, the exact message it gives for what it refuses,
 * and how deep it lets values nest. Most tests are tables: each text goes through Validate, and
 * refusals are compared with the full error text, so rewording a message in the scanner breaks
 * them. The depth tests build their input with a helper or a loop, and also send a million levels
 * through Members, Compact and DecodeRecord to show that these fail with an error and do not
 * crash. The last test checks KindOf and KindName together.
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

// Depth counts the brackets on each side: nested('[', ']', 2) is [[]], so the innermost container
// is empty and the text is twice depth bytes long.
std::string nested(char open, char close, size_t depth) {
  return std::string(depth, open) + std::string(depth, close);
}

// ---- grammar ----

TEST(Validate, AcceptsTheGrammar) {
  // Covers each kind of value, the empty containers, an empty key, white space at every place it
  // may stand, and string bytes that the scanner lets through without judging them, such as
  // invalid UTF-8.
  const std::string cases[] = {
      "0", "-0", "7", "-123", "1.5", "-0.25", "1e5", "1E5", "1e+5", "1e-5", "2.5E-3", "0.0e0",
      "true", "false", "null", R"("")", "[]", "{}", "[[]]", R"({"":{}})",
      " \t\r\n[ 1 ,\t2 ,\r\n3 ] \n",
      R"({"a":[1,{"b":null}],"c":"d"})",
      R"(" \" \\ \/ \b \f \n \r \t ")",
      R"("\u00e9 \u00E9 \uABCD \uabcd \uD83D\uDE00")",
      R"("\ud800 alone")",                      // a lone surrogate escape is grammatical
      "\"\xff\xfe \xc0\xaf \xed\xa0\x80\"",    // invalid UTF-8 inside strings is not checked
      "\"\x7f / ' < > & \xe2\x80\xa8\"",
      "\"\xc2\xa0\"",                          // NBSP inside a string is an ordinary character
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    // The streamed part is evaluated only when the expectation fails, which is the one case in
    // which error() may be read.
    EXPECT_TRUE(Validate(text)) << Validate(text).error().text();
  }
}

TEST(Validate, RefusesWithExactText) {
  struct Case {
    // A std::string and not a C string, so that the case with a zero byte can be held; that entry
    // passes its length of 3, as the text would otherwise end at the zero.
    std::string text;
    // The whole message. Where the text is cut off it is the shared end-of-input error; elsewhere
    // it names the offending byte and the place, so a case also proves which branch refused the
    // text.
    std::string err;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {" \t\r\n", "unexpected end of JSON input"},
      // White space is JSON's own four bytes only.
      {"\xef\xbb\xbf{}", "invalid character '\\u00ef' looking for beginning of value"},
      {"\f{}", "invalid character '\\f' looking for beginning of value"},
      {"{}\f", "invalid character '\\f' after top-level value"},
      {"\xc2\xa0{}", "invalid character '\\u00c2' looking for beginning of value"},
      {"[1,\xc2\xa0" "2]", "invalid character '\\u00c2' looking for beginning of value"},
      {"\v1", "invalid character '\\x0b' looking for beginning of value"},
      // Numbers.
      {"-01", "invalid character '1' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"1.", "unexpected end of JSON input"},
      {"[1.]", "invalid character ']' after decimal point in numeric literal"},
      {".5", "invalid character '.' looking for beginning of value"},
      {"+1", "invalid character '+' looking for beginning of value"},
      {"NaN", "invalid character 'N' looking for beginning of value"},
      {"-", "unexpected end of JSON input"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"1e", "unexpected end of JSON input"},
      {"1e+", "unexpected end of JSON input"},
      {"[1e]", "invalid character ']' in exponent of numeric literal"},
      {"0x1", "invalid character 'x' after top-level value"},
      // Strings.
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {"\"\x01\"", "invalid character '\\x01' in string literal"},
      {"\"\t\"", "invalid character '\\t' in string literal"},
      {"\"\x1f\"", "invalid character '\\x1f' in string literal"},
      {std::string("\"\0\"", 3), "invalid character '\\x00' in string literal"},
      {R"("\x")", "invalid character 'x' in string escape code"},
      {R"("\'")", "invalid character '\\'' in string escape code"},
      {R"("\U00e9")", "invalid character 'U' in string escape code"},
      {R"("\u12g4")", "invalid character 'g' in \\u hexadecimal character escape"},
      {R"("\u12")", "invalid character '\"' in \\u hexadecimal character escape"},
      {R"("abc)", "unexpected end of JSON input"},
      {R"("abc\)", "unexpected end of JSON input"},
      {"'a'", "invalid character '\\'' looking for beginning of value"},
      // Literals.
      {"tru", "unexpected end of JSON input"},
      {"trUe", "invalid character 'U' in literal true (expecting 'u')"},
      {"nul", "unexpected end of JSON input"},
      {"nulL", "invalid character 'L' in literal null (expecting 'l')"},
      {"True", "invalid character 'T' looking for beginning of value"},
      // Structure.
      {"[", "unexpected end of JSON input"},
      {"[1,", "unexpected end of JSON input"},
      {"{", "unexpected end of JSON input"},
      {R"({"a")", "unexpected end of JSON input"},
      {R"({"a":)", "unexpected end of JSON input"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"[,1]", "invalid character ',' looking for beginning of value"},
      {"[1 2]", "invalid character '2' after array element"},
      {"[1}", "invalid character '}' after array element"},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair"},
      {R"({"a":1])", "invalid character ']' after object key:value pair"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {"{a:1}", "invalid character 'a' looking for beginning of object key string"},
      // Exactly one value.
      {"1 2", "invalid character '2' after top-level value"},
      {"[1] [2]", "invalid character '[' after top-level value"},
      {"{}}", "invalid character '}' after top-level value"},
      {"null,", "invalid character ',' after top-level value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto st = Validate(c.text);
    // Must be an ASSERT: it leaves the test when a text is wrongly accepted, before error() is
    // read on a success. The remaining cases are then not run.
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.err);
  }
}

// Tests both sides of the limit: 10000 levels pass and 10001 fail, for arrays, for objects and for
// a mix, since both kinds of bracket share one count.
TEST(Validate, NestingLimitIsTenThousand) {
  EXPECT_TRUE(Validate(nested('[', ']', 10000)));
  std::string objects;
  for (int i = 0; i < 10000; i++) objects += R"({"a":)";
  // The 1 is the innermost value, needed because a key must be followed by one. The result is
  // exactly 10000 objects deep, and the cases below wrap it once more to reach 10001.
  objects += "1" + std::string(10000, '}');
  EXPECT_TRUE(Validate(objects));

  // The last entry never closes its brackets, yet expects the depth error: the limit must stop the
  // scan long before the end of the text is reached.
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"arrays 10001", nested('[', ']', 10001)},
      {"objects 10001", R"({"a":)" + objects + "}"},
      {"mixed 10001", "[" + objects + "]"},
      {"arrays 1000000", nested('[', ']', 1000000)},
      {"unclosed 1000000", std::string(1000000, '[')},
  };
  for (const Case& c : cases) {
    // Traces the short name, because the texts themselves run to as many as two million bytes.
    SCOPED_TRACE(c.name);
    auto st = Validate(c.text);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "exceeded max depth");
  }
}

// A scanner that called itself per level would risk overflowing the stack here. Each entry point
// gets a million levels, a hundred times the limit.
TEST(Validate, DeepInputDoesNotExhaustTheStackAnywhere) {
  const std::string deep = nested('[', ']', 1000000);
  std::string objects;
  // Only the opening half is built, with empty keys, so each level also passes through the key
  // scan.
  for (int i = 0; i < 1000000; i++) objects += R"({"":)";
  EXPECT_FALSE(Validate(objects));
  // The deep array sits inside a member, so the outer object is level one and the array may use
  // only the levels left.
  auto m = Members(R"({"a":)" + deep + "}");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().text(), "exceeded max depth");
  // Compact validates before it writes anything, so the deep text is refused there.
  EXPECT_FALSE(Compact(deep));
  std::string decoded;
  // The field takes raw text, so the refusal must come from scanning the record, not from decoding
  // the array.
  const Field fields[] = {RawField("a", &decoded)};
  EXPECT_FALSE(DecodeRecord(R"({"a":)" + deep + "}", fields));
}

TEST(KindOf, NamesEachKind) {
  const std::pair<const char*, const char*> cases[] = {
      {"null", "null"}, {"true", "bool"}, {"false", "bool"}, {"-1", "number"}, {"0.5", "number"},
      {R"("s")", "string"}, {"[]", "array"}, {"{}", "object"},
  };
  // The two numbers start with a minus and a digit, neither of which KindOf lists; they check its
  // default branch.
  for (auto [raw, name] : cases) {
    SCOPED_TRACE(raw);
    EXPECT_EQ(KindName(KindOf(raw)), name);
  }
}

}  // namespace
}  // namespace vetra::json
