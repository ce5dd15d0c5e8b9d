/*
 * Exercises the decoding half of the JSON code through its public functions: splitting an object
 * into members, turning a raw string into text, filling a record, and matching names by case
 * folding. The larger tests walk a table of inputs, with a trace naming the row so that a failure
 * can be located. Error rows compare the whole message, so rewording an error in the decoder or
 * the scanner breaks them. Results are checked with ASSERT before the value or error is read,
 * since reading the absent side of a Result is undefined. The tests share no state and can run in
 * any order.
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

// Puts all openers before all closers, so the innermost pair is empty and the result is valid JSON
// for a depth of 1 or more: '[' and ']' with depth 2 give "[[]]". Depth 0 gives an empty string.
std::string nested(char open, char close, size_t depth) {
  return std::string(depth, open) + std::string(depth, close);
}

// ---- members ----

TEST(Members, KeepsRawValuesByteForByte) {
  const std::string text =
      " { \"a\" : [ 1 , \"x\" ] ,\n\"b\":\"\xff\\u00e9 \\\"\" ,\"c\" : {\"d\" :null} , \"e\":-1.5e3 ,\"f\":true}\t";
  auto m = Members(text);
  ASSERT_TRUE(m) << m.error().text();
  // Must stop the test on a mismatch, because the loop below indexes m by the length of want.
  ASSERT_EQ(m->size(), 5u);
  const std::pair<std::string, std::string> want[] = {
      {"a", "[ 1 , \"x\" ]"},
      {"b", "\"\xff\\u00e9 \\\"\""},
      {"c", "{\"d\" :null}"},
      {"e", "-1.5e3"},
      {"f", "true"},
  };
  // The value of a runs from its bracket to the matching one: the spaces inside stay, the ones
  // before the comma go.
  for (size_t i = 0; i < std::size(want); i++) {
    SCOPED_TRACE(want[i].first);
    EXPECT_EQ((*m)[i].name, want[i].first);
    EXPECT_EQ((*m)[i].value, want[i].second);
  }
}

TEST(Members, DecodesNamesAndKeepsDuplicatesInOrder) {
  auto m = Members(R"({"a":1,"\u0041b":2,"a":3,"b\n":4,"a":5})");
  ASSERT_TRUE(m) << m.error().text();
  std::vector<std::pair<std::string, std::string>> got;
  for (const Member& x : *m) got.emplace_back(x.name, std::string(x.value));
  const std::vector<std::pair<std::string, std::string>> want = {
      {"a", "1"}, {"Ab", "2"}, {"a", "3"}, {"b\n", "4"}, {"a", "5"}};
  EXPECT_EQ(got, want);
}

// An empty result therefore can't tell null from {}; a caller that cares has to look at the text
// itself.
TEST(Members, NullAndEmptyObjectGiveNoMembers) {
  for (const char* text : {"null", " null\n", "{}", " { } "}) {
    SCOPED_TRACE(text);
    auto m = Members(text);
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_TRUE(m->empty());
  }
}

TEST(Members, RefusesOtherKindsAndBadInput) {
  // The whole text is checked before its kind is reported. A complete "[]" fails as an array, but
  // "[" fails as unfinished input and "[] x" on the trailing x, and neither message mentions the
  // array.
  struct Case {
    std::string text;
    std::string err;
  } cases[] = {
      {"[]", "cannot decode array into object"},
      {" [1,2] ", "cannot decode array into object"},
      {"1", "cannot decode number into object"},
      {"-1", "cannot decode number into object"},
      {R"("x")", "cannot decode string into object"},
      {"true", "cannot decode bool into object"},
      {"false", "cannot decode bool into object"},
      {"", "unexpected end of JSON input"},
      {"[", "unexpected end of JSON input"},
      {R"({"a":1)", "unexpected end of JSON input"},
      {R"({"a":1,)", "unexpected end of JSON input"},
      {R"({"a":1} x)", "invalid character 'x' after top-level value"},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a":1 2})", "invalid character '2' after object key:value pair"},
      {R"({"a":[1 2]})", "invalid character '2' after array element"},
      {"{\"a\n\":1}", "invalid character '\\n' in string literal"},
      {"[] x", "invalid character 'x' after top-level value"},
      {"nul", "unexpected end of JSON input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto m = Members(c.text);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().text(), c.err);
  }
}

TEST(Members, NestingCountsTheOuterObject) {
  // The object itself is one level, so 9999 arrays inside make 10000.
  EXPECT_TRUE(Members(R"({"a":)" + nested('[', ']', 9999) + "}"));
  // The joined text is a temporary that dies at the end of this statement, so values taken from m
  // would dangle. Reading the error is fine, as it owns its text.
  auto m = Members(R"({"a":)" + nested('[', ']', 10000) + "}");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().text(), "exceeded max depth");
}

// ---- decoding strings ----

TEST(DecodeString, DecodesEscapesAndReplacesBadUnicode) {
  // U+FFFD in UTF-8, three bytes for each replacement.
  const std::string fffd = "\xef\xbf\xbd";
  struct Case {
    std::string raw;
    std::string want;
  } cases[] = {
      {R"("")", ""},
      {R"("abc")", "abc"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0000")", std::string(1, '\0')},
      {R"("\u0041\u00e9\u00E9\u20ac\u20AC")", "A\xc3\xa9\xc3\xa9\xe2\x82\xac\xe2\x82\xac"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\uD83D\uDE00")", "\xf0\x9f\x98\x80"},
      {R"("\udbff\udfff")", "\xf4\x8f\xbf\xbf"},
      // Surrogates that are not part of a valid pair.
      {R"("\ud83d")", fffd},
      {R"("\ud83dx")", fffd + "x"},
      {R"("\ude00")", fffd},
      {R"("\ude00\ud83d")", fffd + fffd},
      {R"("\ud83d\ud83d\ude00")", fffd + "\xf0\x9f\x98\x80"},
      {R"("\ud83d\u0041")", fffd + "A"},
      {R"("\ud83d\n")", fffd + "\n"},
      // Valid UTF-8 stays; each invalid byte becomes U+FFFD.
      {"\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"\"\xff\"", fffd},
      {"\"a\xe2\x82" "b\"", "a" + fffd + fffd + "b"},  // truncated sequence
      {"\"\xc0\xaf\"", fffd + fffd},                   // overlong
      {"\"\xed\xa0\x80\"", fffd + fffd + fffd},        // encoded surrogate
      {"\"\xf4\x90\x80\x80\"", fffd + fffd + fffd + fffd},  // above U+10FFFF
      {"\"\x80\xbf\"", fffd + fffd},                   // stray continuation bytes
      {"\"\xe2\x82\xac\xe2\"", "\xe2\x82\xac" + fffd},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    auto s = DecodeString(c.raw);
    // A failure here ends the whole test, so later rows don't run; a wrong text below is reported
    // and the loop goes on.
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(*s, c.want);
  }
}

TEST(DecodeString, RefusesWhatIsNotOneString) {
  // The first byte is tested before the scanner runs, so a leading space gives "not a JSON string"
  // while a trailing one gives the scanner's message. A lone quote must fail before the decoder
  // computes size - 2, which would wrap around for a length of 1. In the last row the backslash
  // escapes the final quote, leaving the string unclosed.
  struct Case {
    std::string raw;
    std::string err;
  } cases[] = {
      {"", "not a JSON string"},
      {"abc", "not a JSON string"},
      {"1", "not a JSON string"},
      {R"( "a")", "not a JSON string"},
      {R"(")", "unexpected end of JSON input"},
      {R"("a" )", "invalid character ' ' after top-level value"},
      {R"("a""b")", "invalid character '\"' after top-level value"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {R"("\x")", "invalid character 'x' in string escape code"},
      {R"("\u12")", "invalid character '\"' in \\u hexadecimal character escape"},
      {R"("\u12zz")", "invalid character 'z' in \\u hexadecimal character escape"},
      {R"("\")", "unexpected end of JSON input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    auto s = DecodeString(c.raw);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), c.err);
  }
}

// ---- decoding records ----

struct Rec {
  // Preset values that differ from an empty string and from zero, so a field left alone can be
  // told from one that was cleared.
  std::string type = "keep";
  std::string reqId = "keep";
  std::string kind = "keep";
  std::string size = "keep";
  int64_t n = 42;
  std::string payload = "keep";
};

Status decode(std::string_view text, Rec& r) {
  // The fields hold pointers into r, so r is changed in place. The names given here are also the
  // ones that error messages quote, whatever case the member used.
  const Field fields[] = {
      StringField("type", &r.type), StringField("req_id", &r.reqId), StringField("kind", &r.kind),
      StringField("size", &r.size), Int64Field("n", &r.n),           RawField("payload", &r.payload),
  };
  return DecodeRecord(text, fields);
}

TEST(DecodeRecord, MatchesNamesAndAppliesMembersInOrder) {
  struct Case {
    const char* name;
    std::string text;
    // These defaults must equal those of Rec: a row states just the fields it expects to change,
    // and the rest are checked as untouched.
    std::string type = "keep", reqId = "keep", kind = "keep", size = "keep";
    int64_t n = 42;
    std::string payload = "keep";
  } cases[] = {
      {.name = "exact", .text = R"({"type":"req","req_id":"7","n":3,"payload":{ "a" : [1] }})",
       .type = "req", .reqId = "7", .n = 3, .payload = R"({ "a" : [1] })"},
      {.name = "case-insensitive", .text = R"({"TYPE":"req","Req_Id":"8","N":-4})", .type = "req", .reqId = "8", .n = -4},
      {.name = "escaped name", .text = R"({"\u0074ype":"t"})", .type = "t"},
      {.name = "Kelvin sign escaped", .text = R"({"\u212Aind":"k1"})", .kind = "k1"},
      {.name = "Kelvin sign raw", .text = "{\"\xe2\x84\xaaIND\":\"k2\"}", .kind = "k2"},
      {.name = "long s", .text = "{\"\xc5\xbfize\":\"s1\"}", .size = "s1"},
      {.name = "no other folding", .text = "{\"k\xc3\xafnd\":\"x\",\"typ\":\"x\",\"types\":\"x\",\"req-id\":\"x\"}"},
      {.name = "last duplicate wins", .text = R"({"type":"a","type":"b","n":1,"n":2})", .type = "b", .n = 2},
      {.name = "last folded duplicate wins", .text = R"({"type":"a","TYPE":"b","Type":"c"})", .type = "c"},
      {.name = "exact then folded", .text = R"({"TYPE":"a","type":"b"})", .type = "b"},
      {.name = "null leaves text and integer", .text = R"({"type":null,"n":null,"req_id":"r"})", .reqId = "r"},
      {.name = "null replaces earlier value", .text = R"({"type":"a","type":null})", .type = "a"},
      {.name = "null raw", .text = R"({"payload":null})", .payload = "null"},
      {.name = "raw keeps bytes", .text = "{\"payload\":\"\xff<\\u0041\"}", .payload = "\"\xff<\\u0041\""},
      {.name = "raw scalar", .text = R"({"payload": 1.5e3 })", .payload = "1.5e3"},
      {.name = "unknown members ignored", .text = R"({"x":[1,{"type":"no"}],"y":{}})"},
      {.name = "string decoded", .text = R"({"type":"a\u00e9\n\ud800"})", .type = "a\xc3\xa9\n\xef\xbf\xbd"},
      {.name = "null document", .text = " null "},
      {.name = "empty object", .text = "{}"},
      {.name = "int64 extremes", .text = R"({"n":-9223372036854775808})", .n = INT64_MIN},
      {.name = "int64 max", .text = R"({"n":9223372036854775807})", .n = INT64_MAX},
      {.name = "int64 negative zero", .text = R"({"n":-0})", .n = 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh record for each row, since decoding doesn't reset fields and a value would otherwise
    // carry over to the next row.
    Rec r;
    auto st = decode(c.text, r);
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(r.type, c.type);
    EXPECT_EQ(r.reqId, c.reqId);
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(r.size, c.size);
    EXPECT_EQ(r.n, c.n);
    EXPECT_EQ(r.payload, c.payload);
  }
}

TEST(DecodeRecord, ExactMatchIsPreferredOverFolded) {
  // Two fields whose names differ only in case: each takes its exact
  // member; a name that matches neither exactly goes to the first folded one.
  std::string lower = "-", upper = "-";
  // The order matters: "Name" comes first, so a single pass that accepted folded matches would
  // send the member "name" to upper. The decoder tries exact names over all fields before it folds
  // any.
  const Field fields[] = {StringField("Name", &upper), StringField("name", &lower)};
  ASSERT_TRUE(DecodeRecord(R"({"name":"l","Name":"u"})", fields));
  EXPECT_EQ(lower, "l");
  EXPECT_EQ(upper, "u");
  ASSERT_TRUE(DecodeRecord(R"({"NAME":"x"})", fields));
  EXPECT_EQ(upper, "x");
  // Still "l" from the first decode, because the second text has no member for this field.
  EXPECT_EQ(lower, "l");
}

TEST(DecodeRecord, FailsOnWrongTypesAndBadInput) {
  // A wrong type doesn't stop the decode: the first such error is kept, later members are still
  // applied, and the error is returned at the end. So n = 1.5 followed by type = 2 reports n, and
  // a record may be partly filled after a failure. Bad syntax is found before any field is
  // written. Integers are judged by spelling, so 1.0 and 1e3 are refused although their values are
  // whole, and one past either int64 limit is refused as out of range.
  struct Case {
    std::string text;
    std::string err;
  } cases[] = {
      {R"({"type":1})", "cannot decode number into text field \"type\""},
      {R"({"TYPE":true})", "cannot decode bool into text field \"type\""},
      {R"({"type":["a"]})", "cannot decode array into text field \"type\""},
      {R"({"type":{}})", "cannot decode object into text field \"type\""},
      {R"({"n":"5"})", "cannot decode string into integer field \"n\""},
      {R"({"n":1.5})", "cannot decode number 1.5 into integer field \"n\""},
      {R"({"n":1e3})", "cannot decode number 1e3 into integer field \"n\""},
      {R"({"n":1E3})", "cannot decode number 1E3 into integer field \"n\""},
      {R"({"n":1.0})", "cannot decode number 1.0 into integer field \"n\""},
      {R"({"n":9223372036854775808})", "cannot decode number 9223372036854775808 into integer field \"n\""},
      {R"({"n":-9223372036854775809})", "cannot decode number -9223372036854775809 into integer field \"n\""},
      {R"({"n":false})", "cannot decode bool into integer field \"n\""},
      {R"({"n":1.5,"type":2})", "cannot decode number 1.5 into integer field \"n\""},
      {"[]", "cannot decode array into record"},
      {"1", "cannot decode number into record"},
      {R"("x")", "cannot decode string into record"},
      {"", "unexpected end of JSON input"},
      {R"({"type":"a"} {})", "invalid character '{' after top-level value"},
      {R"({"type":"a",})", "invalid character '}' looking for beginning of object key string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Rec r;
    auto st = decode(c.text, r);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.err);
  }
}

TEST(FoldEqual, FoldsSimpleCaseOnly) {
  // "@" and "`", like "[" and "{", differ by 0x20 just as "A" and "a" do, so they catch folding
  // done by flipping that bit without a letter check. The invalid byte \xff equals itself but not
  // \xc3\xbf, the valid encoding of U+00FF. A truncated Kelvin sign is invalid bytes and no longer
  // folds to k. The "typ" and "types" rows need the final check that both names were used up.
  struct Case {
    std::string member, field;
    bool want;
  } cases[] = {
      {"type", "type", true},   {"TYPE", "type", true},  {"Req_Id", "req_id", true},
      {"type", "TYPE", true},   {"typ", "type", false},  {"types", "type", false},
      {"", "", true},           {"", "a", false},        {"a", "", false},
      {"\xe2\x84\xaa", "k", true},  // KELVIN SIGN
      {"\xc5\xbf", "s", true},      // LATIN SMALL LETTER LONG S
      {"\xc5\xbf", "k", false},     {"\xe2\x84\xaa", "s", false},
      {"\xe2\x84", "k", false},     {"\xe2\x84\xaa", "\xe2\x84\xaa", true},
      {"K\xc3\xa9Y", "k\xc3\xa9y", true},  {"\xc3\xa9", "\xc3\xa8", false},
      {"a\xff", "A\xff", true},     {"\xff", "\xfe", false},  {"\xff", "\xc3\xbf", false},
      {"req_id", "req-id", false},  {"@", "`", false},   {"[", "{", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.member + " vs " + c.field);
    EXPECT_EQ(FoldEqual(c.member, c.field), c.want);
  }
}

}  // namespace
}  // namespace vetra::json
