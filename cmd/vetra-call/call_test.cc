// SPDX-License-Identifier: Apache-2.0
//
// The payload check and the form --pretty prints.
#include "cmd/vetra-call/call.h"

#include <gtest/gtest.h>

namespace vetra::call {
namespace {

// The check looks at one character, the first that is not whitespace. Hence the rows with leading
// blanks, with a string that holds braces, and with a number that starts with a minus sign.
TEST(PayloadProblem, OnlyAnObjectOrNullIsAPayload) {
  struct Case {
    std::string payload;
    std::optional<std::string> want;
  } cases[] = {
      {"{}", std::nullopt},
      {" \n{\"a\":[1]}", std::nullopt},
      {"null", std::nullopt},
      {"[1,2]", "payload must be a JSON object or null, not an array"},
      {" []", "payload must be a JSON object or null, not an array"},
      {"\"{}\"", "payload must be a JSON object or null, not a string"},
      {"-1.5", "payload must be a JSON object or null, not a number"},
      {"0", "payload must be a JSON object or null, not a number"},
      {"false", "payload must be a JSON object or null, not a boolean"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(PayloadProblem(c.payload), c.want);
  }
}

// Each payload is a whole document, so the expected text covers the rewriting of strings and
// json::Indent together. In the plain literals a doubled backslash is one backslash of the
// payload, while \x puts in a raw byte.
TEST(Pretty, PrintsWhatPrintsAndEscapesTheRest) {
  struct Case {
    const char* name;
    std::string payload, want;
  } cases[] = {
      {"layout", R"({"a":[1,{}],"b":null})", "{\n  \"a\": [\n    1,\n    {}\n  ],\n  \"b\": null\n}"},
      {"the app's escapes of <, > and &", R"(["\u003cb\u003e \u0026 \u003C"])", "[\n  \"<b> & <\"\n]"},
      {"non-ASCII, raw or escaped", "[\"é \\u00e9 \\u65e5 日 \\ud83d\\ude00 \xf0\x9f\x98\x80\"]",
       "[\n  \"é é 日 日 \xf0\x9f\x98\x80 \xf0\x9f\x98\x80\"\n]"},
      {"quotes, backslashes and slashes", R"(["a\"b\\c\/d\u0022\u005c"])", R"([
  "a\"b\\c/d\"\\"
])"},
      {"control characters", R"(["\n\t\r\b\f\u0000\u001b[31m\u000a"])",
       "[\n  \"\\n\\t\\r\\b\\f\\u0000\\u001b[31m\\n\"\n]"},
      {"DEL and the C1 controls, raw or escaped", "[\"\x7f \\u007f \xc2\x85 \\u009b \xc2\x9f\"]",
       "[\n  \"\\u007f \\u007f \\u0085 \\u009b \\u009f\"\n]"},
      {"code points that do not print", "[\"\\u00a0 \\u2028 \xe2\x80\xae \\ufeff \\ue000 \xf3\xa0\x80\x81\"]",
       "[\n  \"\\u00a0 \\u2028 \\u202e \\ufeff \\ue000 \\udb40\\udc01\"\n]"},
      {"invalid UTF-8", "[\"a\xff\xc3(\xed\xa0\x80z\"]", "[\n  \"a\\ufffd\\ufffd(\\ufffd\\ufffd\\ufffdz\"\n]"},
      {"lone surrogates", R"(["\ud800 \uDC00x \ud83d\u0041"])", "[\n  \"\\ud800 \\uDC00x \\ud83dA\"\n]"},
      {"names too", R"({"\u003ckey\u003e":"v"})", "{\n  \"<key>\": \"v\"\n}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Pretty(c.payload), c.want);
  }
}

}  // namespace
}  // namespace vetra::call
