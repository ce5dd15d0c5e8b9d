// Differential test of the reader and the compactor against nlohmann::json,
// used here only as an independent oracle of RFC 8259.
//
// The two readers must agree on every input, hand-written and generated,
// except where this module deliberately differs:
//   - invalid UTF-8 inside strings, and \u surrogates that are not part of a
//     valid pair: we accept both (decoding gives U+FFFD), nlohmann refuses;
//   - a leading UTF-8 byte-order mark: nlohmann skips it, we refuse it;
//   - nesting deeper than kMaxDepth: we refuse it, nlohmann has no limit;
//   - numbers beyond the range of a double: nlohmann refuses them as an
//     overflow, the grammar (and so this module) accepts them.
// The first two are not simply skipped: each input is also compared in a
// normalised form where every invalid UTF-8 byte becomes 'X' and every
// unpaired surrogate escape becomes \u0041, and our verdict must not change
// under that normalisation. The normal form also turns NUL bytes into 0x01,
// since nlohmann takes a NUL outside a string for the end of the input;
// both bytes are invalid everywhere in JSON.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/utf8.h"

namespace vetra::json {
namespace {

using nlohmann::json;  // the oracle; our module is vetra::json

// ---- the documented differences ----

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The value of the four hex digits of a \u escape at s[i] ("\uXXXX"), or -1.
int escapeAt(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int v = 0;
  for (size_t k = i + 2; k < i + 6; k++) {
    if (!isHexDigit(s[k])) return -1;
    v = v * 16 + (s[k] <= '9' ? s[k] - '0' : (s[k] | 0x20) - 'a' + 10);
  }
  return v;
}

std::string normalise(std::string_view in) {
  std::string s;
  const auto* b = reinterpret_cast<const unsigned char*>(in.data());
  for (size_t i = 0; i < in.size();) {
    size_t size;
    if (base::DecodeRune(b + i, in.size() - i, &size) < 0) {
      s.push_back('X');
      i++;
    } else if (b[i] == 0) {
      s.push_back('\x01');
      i++;
    } else {
      s.append(in.substr(i, size));
      i += size;
    }
  }
  for (size_t i = 0; i < s.size();) {
    if (s[i] != '\\') {
      i++;
      continue;
    }
    int r = escapeAt(s, i);
    if (r < 0) {
      i += 2;  // some other escape (or a bad one): skip the escaped byte
      continue;
    }
    if (r >= 0xD800 && r < 0xDC00) {
      int lo = escapeAt(s, i + 6);
      if (lo >= 0xDC00 && lo < 0xE000) {
        i += 12;
        continue;
      }
    }
    if (r >= 0xD800 && r < 0xE000) s.replace(i + 2, 4, "0041");
    i += 6;
  }
  return s;
}

bool hasBom(std::string_view s) { return s.starts_with("\xef\xbb\xbf"); }

// The deepest nesting of brackets outside strings; exact for valid input.
size_t roughDepth(std::string_view s) {
  size_t depth = 0, deepest = 0;
  bool inString = false;
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (inString) {
      if (c == '\\') i++;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') inString = true;
    else if (c == '[' || c == '{') deepest = std::max(deepest, ++depth);
    else if ((c == ']' || c == '}') && depth > 0) depth--;
  }
  return deepest;
}

// True when nlohmann refuses s because a number overflows a double
// (its error 406), told apart through its SAX interface.
bool oracleRefusesForOverflow(const std::string& s) {
  struct Sax : nlohmann::json_sax<json> {
    int errorId = 0;
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return true; }
    bool key(string_t&) override { return true; }
    bool end_object() override { return true; }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
      errorId = ex.id;
      return false;
    }
  } sax;
  json::sax_parse(s, &sax);
  return sax.errorId == 406;
}

std::string printable(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s.substr(0, 300)) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      out += "\\x";
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  if (s.size() > 300) out += "... (" + std::to_string(s.size()) + " bytes)";
  return out;
}

// ---- the inputs ----

std::vector<std::string> handWritten() {
  std::vector<std::string> v = {
      "", " ", "\t\r\n", "0", "-0", "00", "-01", "01", "1.", ".5", "+1", "-", "1e", "1e+", "1E-7", "1e07",
      "0.0001", "-0.0e-0", "1.5e308", "1e400", "-1e400", "1e-400", "123456789012345678901234567890",
      "9223372036854775807", "9223372036854775808", "-9223372036854775809", "NaN", "Infinity", "-Infinity",
      "0x10", "1_000", "true", "false", "null", "True", "nul", "nulll", "truefalse", "[true,false,null]",
      "\"\"", "\"", "\"\\\"", "\"\\\\\"", "\"\\/\"", "\"\\b\\f\\n\\r\\t\"", "\"\\a\"", "\"\\'\"", "\"\\x41\"",
      "\"\\u0041\"", "\"\\u00e9\\u00E9\"", "\"\\u12\"", "\"\\uGGGG\"", "\"\\U0041\"", "\"\\u0000\"",
      "\"\\ud83d\\ude00\"", "\"\\uD83D\\uDE00\"", "\"\\ud83d\"", "\"\\ude00\"", "\"\\ud83d\\ud83d\\ude00\"",
      "\"\\ud83dx\"", "\"\\\\ud800\"", "\"a\tb\"", "\"a\nb\"", std::string("\"\0\"", 3), "\"\x1f\"", "\"\x7f\"",
      "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"", "\"\xff\"", "\"\xc0\xaf\"", "\"\xed\xa0\x80\"",
      "\"\xf4\x90\x80\x80\"", "\"\xe2\x82\"", "\xff", "[\xff]", "\"\xe2\x80\xa8\xe2\x80\xa9 <>&\"",
      "\xef\xbb\xbf{}", "\xef\xbb\xbf", "\xef\xbb{}", " \xef\xbb\xbf{}", "\"\xef\xbb\xbf\"", "\f{}", "{}\f",
      "\v1", "\xc2\xa0" "1", "[1,\xc2\xa0" "2]", "\"\xc2\xa0\"", "[]", "{}", "[ ]", "{ }", "[[]]", "[[]", "[]]",
      "[1,]", "[,]", "[,1]", "[1 2]", "[1,,2]", "[1}", "{\"a\"}", "{\"a\":}", "{\"a\":1,}", "{,}", "{\"a\" 1}",
      "{\"a\":1 \"b\":2}", "{1:2}", "{a:1}", "{'a':1}", "{\"a\":1]", "{\"a\":1,\"a\":2}", "{\"\":{\"\":[]}}",
      " { \"a\" : [ 1 , { \"b\" : null } ] , \"c\" : \"d\" } ", "1 2", "[1] [2]", "{}}", "null,", "[1]x",
      "{\"<k>\":\"&\"}", "[\"\\\\\",\"<\"]", "{\"a\":[1,{\"b\":[true,{\"c\":\"\\u2028\"}]}]}",
  };
  // Nesting at the limit is accepted by both; one level deeper is one of
  // the documented differences.
  v.push_back(std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']'));
  v.push_back(std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']'));
  std::string objects;
  for (int i = 0; i < kMaxDepth; i++) objects += "{\"a\":";
  v.push_back(objects + "0" + std::string(kMaxDepth, '}'));
  v.push_back("[" + objects + "0" + std::string(kMaxDepth, '}') + "]");
  v.push_back(std::string(kMaxDepth - 1, '['));
  return v;
}

// A fixed-seed generator of valid documents and their mutations. Only the
// engine's raw output is used (not <random>'s distributions), so the inputs
// are the same on every standard library.
class Gen {
 public:
  explicit Gen(uint64_t seed) : rng_(seed) {}

  size_t below(size_t n) { return static_cast<size_t>(rng_() % n); }
  bool percent(size_t p) { return below(100) < p; }
  template <class T, size_t N>
  const T& pick(const T (&a)[N]) {
    return a[below(N)];
  }

  std::string ws() {
    static const char* const spaces[] = {"", "", "", " ", "\n", "\t", "\r\n", "  "};
    return pick(spaces);
  }

  std::string digits(size_t max) {
    std::string s;
    for (size_t n = 1 + below(max); n > 0; n--) s.push_back(static_cast<char>('0' + below(10)));
    return s;
  }

  std::string number() {
    std::string s = percent(30) ? "-" : "";
    if (percent(25)) s += "0";
    else s += static_cast<char>('1' + below(9)) + (percent(50) ? digits(6) : "");
    if (percent(30)) s += "." + digits(4);
    if (percent(25)) {
      s += percent(50) ? "e" : "E";
      static const char* const signs[] = {"", "+", "-"};
      s += pick(signs) + digits(3);
    }
    return s;
  }

  std::string hex4(int v) {
    static const char* lower = "0123456789abcdef";
    static const char* upper = "0123456789ABCDEF";
    const char* h = percent(50) ? lower : upper;
    return {'\\', 'u', h[(v >> 12) & 15], h[(v >> 8) & 15], h[(v >> 4) & 15], h[v & 15]};
  }

  std::string string() {
    static const char* const parts[] = {
        "a", "Zz", " ", "key", "<", ">", "&", "'", "/", "\x7f", "\\\"", "\\\\", "\\/", "\\b", "\\f", "\\n",
        "\\r", "\\t", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xe2\x80\xa8", "\xe2\x80\xa9",
        "\xef\xbb\xbf", "\xc2\xa0",
    };
    std::string s = "\"";
    for (size_t n = below(6); n > 0; n--) {
      size_t kind = below(100);
      if (kind < 70) {
        s += pick(parts);
      } else if (kind < 85) {
        s += hex4(static_cast<int>(below(0x10000)));  // may be a lone surrogate
      } else if (kind < 93) {
        int r = 0x10000 + static_cast<int>(below(0x100000));
        s += hex4(0xD800 + ((r - 0x10000) >> 10)) + hex4(0xDC00 + ((r - 0x10000) & 0x3FF));
      } else {
        static const char* const invalid[] = {"\xff", "\xc3", "\x80", "\xed\xa0\x80", "\xe2\x82", "\xc0\xaf"};
        s += pick(invalid);
      }
    }
    return s + "\"";
  }

  std::string value(int depth) {
    size_t kind = below(depth >= 4 ? 5 : 8);
    switch (kind) {
      case 0: return "null";
      case 1: return percent(50) ? "true" : "false";
      case 2: return number();
      case 3:
      case 4: return string();
      case 5: {
        std::string s = "[" + ws();
        for (size_t n = below(4), i = 0; i < n; i++) {
          if (i > 0) s += ws() + "," + ws();
          s += value(depth + 1);
        }
        return s + ws() + "]";
      }
      default: {
        std::string s = "{" + ws();
        for (size_t n = below(4), i = 0; i < n; i++) {
          if (i > 0) s += ws() + "," + ws();
          s += string() + ws() + ":" + ws() + value(depth + 1);
        }
        return s + ws() + "}";
      }
    }
  }

  std::string document() { return ws() + value(0) + ws(); }

  std::string mutate(std::string s) {
    static constexpr std::string_view tokens[] = {
        "{", "}", "[", "]", ",", ":", "\"", "\\", "\\u", "\\ud800", "\\udc00", "0", "-", "+", ".", "e", "E",
        "1", "true", "null", "nul", " ", "\t", "\n", "\f", "\v", std::string_view("\0", 1), "\x1f",
        "\x7f", "\xff", "\xc3", "\xef\xbb\xbf", "\xc2\xa0", "\xe2\x80\xa8", "'", "/", "x",
    };
    for (size_t rounds = 1 + below(3); rounds > 0; rounds--) {
      size_t at = s.empty() ? 0 : below(s.size() + 1);
      switch (below(6)) {
        case 0:  // replace one byte
          if (at < s.size()) {
            if (percent(70)) {
              s[at] = pick(tokens)[0];
            } else {
              s[at] = static_cast<char>(below(256));
            }
          }
          break;
        case 1:  // insert a token
          s.insert(at, pick(tokens));
          break;
        case 2:  // delete a byte
          if (at < s.size()) s.erase(at, 1);
          break;
        case 3:  // truncate
          s.resize(at);
          break;
        case 4: {  // duplicate a slice
          size_t len = below(8);
          if (at + len <= s.size()) s.insert(at, s.substr(at, len));
          break;
        }
        default:  // swap two bytes
          if (!s.empty()) std::swap(s[below(s.size())], s[below(s.size())]);
      }
    }
    return s;
  }

 private:
  std::mt19937_64 rng_;
};

// ---- the comparison ----

struct Tally {
  int inputs = 0, bothAccept = 0, bothRefuse = 0, differences = 0;
};

void compareOne(const std::string& input, Tally& tally) {
  SCOPED_TRACE(printable(input));
  tally.inputs++;
  const std::string norm = normalise(input);
  // Invalid UTF-8 and unpaired surrogate escapes never change our verdict.
  ASSERT_EQ(Valid(input), Valid(norm));
  if (hasBom(norm)) {
    // nlohmann skips a leading byte-order mark; it is not JSON white space.
    EXPECT_FALSE(Valid(input));
    tally.differences++;
    return;
  }
  if (roughDepth(norm) > static_cast<size_t>(kMaxDepth)) {
    // Deeper than our limit: refused here, accepted by nlohmann if valid.
    auto st = Validate(input);
    EXPECT_FALSE(st);
    tally.differences++;
    return;
  }
  const bool ours = Valid(norm);
  const bool theirs = json::accept(norm);
  if (ours && !theirs && oracleRefusesForOverflow(norm)) {
    // A number beyond the range of a double is still grammatical.
    tally.differences++;
    return;
  }
  ASSERT_EQ(ours, theirs) << (ours ? "we accept, nlohmann refuses" : Validate(norm).error().text());
  if (!ours) {
    tally.bothRefuse++;
    return;
  }
  tally.bothAccept++;
  const json want = json::parse(norm);

  // Compacting keeps the value.
  auto compact = Compact(norm);
  ASSERT_TRUE(compact) << compact.error().text();
  ASSERT_TRUE(json::accept(*compact)) << printable(*compact);
  EXPECT_EQ(json::parse(*compact), want) << printable(*compact);
  EXPECT_EQ(Compact(*compact), *compact) << "compacting is idempotent";

  // A top-level string decodes to the same text.
  if (want.is_string()) {
    auto text = DecodeString(*compact);
    ASSERT_TRUE(text) << text.error().text();
    EXPECT_EQ(*text, want.get<std::string>());
  }

  // Members agree with the object, the last duplicate winning.
  auto members = Members(norm);
  if (want.is_object()) {
    ASSERT_TRUE(members) << members.error().text();
    std::map<std::string, std::string_view> last;
    for (const Member& m : *members) last[m.name] = m.value;
    ASSERT_EQ(last.size(), want.size());
    for (const auto& [name, raw] : last) {
      ASSERT_TRUE(want.contains(name)) << printable(name);
      EXPECT_EQ(json::parse(raw), want[name]) << printable(name);
    }
  } else if (want.is_null()) {
    ASSERT_TRUE(members) << members.error().text();
    EXPECT_TRUE(members->empty());
  } else {
    ASSERT_FALSE(members);
    std::string kind = want.is_array() ? "array" : want.is_string() ? "string" : want.is_boolean() ? "bool" : "number";
    EXPECT_EQ(members.error().text(), "cannot decode " + kind + " into object");
  }
}

TEST(JsonDiff, HandWrittenInputsAgreeWithOracle) {
  Tally tally;
  for (const std::string& input : handWritten()) compareOne(input, tally);
  EXPECT_GT(tally.bothAccept, 20);
  EXPECT_GT(tally.bothRefuse, 50);
}

TEST(JsonDiff, GeneratedAndMutatedInputsAgreeWithOracle) {
  Gen gen(20240611);
  Tally tally;
  for (int doc = 0; doc < 400 && !HasFatalFailure(); doc++) {
    const std::string valid = gen.document();
    compareOne(valid, tally);
    for (int k = 0; k < 8 && !HasFatalFailure(); k++) compareOne(gen.mutate(valid), tally);
  }

  // The mix must exercise both verdicts in earnest.
  EXPECT_EQ(tally.inputs, 3600);
  EXPECT_GT(tally.bothAccept, 500);
  EXPECT_GT(tally.bothRefuse, 1000);
}

}  // namespace
}  // namespace vetra::json
