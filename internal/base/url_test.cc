/*
 * Pins the behaviour of the URL functions with tables of inputs and exact expected results, from
 * parsing and resolving to writing back and escaping. Parsed URLs are compared through one string
 * holding all their fields, so a value that lands in the wrong field fails the row too. Errors are
 * compared by their full text, which makes the wording part of the contract. Each row runs under
 * SCOPED_TRACE to name the failing input, and an ASSERT on has_value comes before a Result is
 * read.
 */
#include "internal/base/url.h"

#include <gtest/gtest.h>

namespace vetra::base {
namespace {

// Every field of a Url in one line, so that a table row states all of them.
std::string fields(const Url& u) {
  // The order and spacing here are repeated in each expected string, so a change to this line
  // means changing those as well.
  return "scheme=" + u.scheme + " opaque=" + u.opaque + " user=" + u.userinfo + " host=" + u.host +
         " port=" + u.port + " raw=" + u.rawPath + " path=" + u.path + " query=" + u.rawQuery +
         " frag=" + u.fragment + " auth=" + (u.hasAuthority ? "1" : "0") +
         " force=" + (u.forceQuery ? "1" : "0");
}

TEST(UrlTest, ParsesUrlsAndReferences) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"https://api.vetra.example/v3",
       "scheme=https opaque= user= host=api.vetra.example port= raw=/v3 path=/v3 query= frag= "
       "auth=1 force=0"},
      {"HTTP://us%20r:pw@Host.example:8080/a%2Fb/%C3%A9?x=1&y=%20#frag%21",
       "scheme=http opaque= user=us%20r:pw host=Host.example port=8080 raw=/a%2Fb/%C3%A9 "
       "path=/a/b/\u00e9 query=x=1&y=%20 frag=frag%21 auth=1 force=0"},
      {"http://[fe80::1%25en0]:443/x",
       "scheme=http opaque= user= host=fe80::1%en0 port=443 raw=/x path=/x query= frag= auth=1 "
       "force=0"},
      {"http://[::1]",
       "scheme=http opaque= user= host=::1 port= raw= path= query= frag= auth=1 force=0"},
      {"http://h:/", "scheme=http opaque= user= host=h port= raw=/ path=/ query= frag= auth=1 force=0"},
      {"http://x/?", "scheme=http opaque= user= host=x port= raw=/ path=/ query= frag= auth=1 force=1"},
      {"/v3/sessions?limit=2",
       "scheme= opaque= user= host= port= raw=/v3/sessions path=/v3/sessions query=limit=2 frag= "
       "auth=0 force=0"},
      {"sessions/a:b", "scheme= opaque= user= host= port= raw=sessions/a:b path=sessions/a:b query= "
                       "frag= auth=0 force=0"},
      {"//cdn.example/a",
       "scheme= opaque= user= host=cdn.example port= raw=/a path=/a query= frag= auth=1 force=0"},
      {"///x", "scheme= opaque= user= host= port= raw=///x path=///x query= frag= auth=0 force=0"},
      {"mailto:joe@example.com?subject=hi",
       "scheme=mailto opaque=joe@example.com user= host= port= raw= path= query=subject=hi frag= "
       "auth=0 force=0"},
      {"", "scheme= opaque= user= host= port= raw= path= query= frag= auth=0 force=0"},
      {"*", "scheme= opaque= user= host= port= raw=* path=* query= frag= auth=0 force=0"},
      // The query is kept as written and not checked.
      {"/a?b%zz", "scheme= opaque= user= host= port= raw=/a path=/a query=b%zz frag= auth=0 force=0"},
      // Control bytes in the fragment are not checked, as elsewhere.
      {"#a\tb", "scheme= opaque= user= host= port= raw= path= query= frag=a\tb auth=0 force=0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = ParseUrl(c.in);
    ASSERT_TRUE(u.has_value()) << u.error().text();
    EXPECT_EQ(fields(*u), c.want);
  }
}

// Whatever the rest holds, ParseUrlAfter gives what ParseUrl gives for the
// whole text: the same fields, or the same error.
TEST(UrlTest, ParseUrlAfterAgreesWithParseUrl) {
  // The later bases go beyond what the header asks for: after "?k=1" or "#f" the rest continues a
  // query or fragment instead of a path, "mailto:x" has no authority and "/relative" no scheme.
  // The results must agree there too.
  const std::string bases[] = {"https://api.vetra.example/v3", "http://127.0.0.1:8080", "http://u:p@[::1]:9/a%20b",
                               "http://h/v3?k=1", "http://h/v3#f", "mailto:x", "/relative"};
  // Covers rests that can be taken over as they stand, rests with "%", "#" or a control byte that
  // need the full parse, and "" and "x/y", which do not start with "/". Joined to the base ending
  // in 8080, "x/y" makes the port "8080x", so both calls have to fail alike.
  const std::string rests[] = {"/session/ses_1/decision/",
                               "/users?limit=2&q=a+b",
                               "/a?b?c",
                               "/a?",
                               "/a%2Fb",
                               "/bad%zz",
                               "/a#frag",
                               "/ctl\x01",
                               "/del\x7f",
                               "",
                               "x/y",
                               "/a:b/@/;,$&+=!*'()~",
                               "/?x=%zz"};
  for (const auto& base : bases) {
    auto parsedBase = ParseUrl(base);
    ASSERT_TRUE(parsedBase.has_value()) << base;
    for (const auto& rest : rests) {
      std::string text = base + rest;
      SCOPED_TRACE(text);
      auto want = ParseUrl(text);
      // The size of base marks where the rest begins in text.
      auto got = ParseUrlAfter(*parsedBase, text, base.size());
      // Once both are known to agree, checking want alone tells which side of got may be read.
      ASSERT_EQ(got.has_value(), want.has_value());
      if (want) {
        EXPECT_EQ(fields(*got), fields(*want));
      } else {
        EXPECT_EQ(got.error().text(), want.error().text());
      }
    }
  }
}

TEST(UrlTest, RefusesBadUrls) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"http://a\x01" "b/", R"(parse "http://a\x01b/": net/url: invalid control character in URL)"},
      {"http://h/\x7f", R"(parse "http://h/\x7f": net/url: invalid control character in URL)"},
      {"http://h/a\nb", R"(parse "http://h/a\nb": net/url: invalid control character in URL)"},
      {"http://h/%zz", R"(parse "http://h/%zz": invalid URL escape "%zz")"},
      {"http://h/%4", R"(parse "http://h/%4": invalid URL escape "%4")"},
      {"http://h:abc/", R"(parse "http://h:abc/": invalid port ":abc" after host)"},
      {"http://h:8o/#f", R"(parse "http://h:8o/": invalid port ":8o" after host)"},
      {"http://[::1/", R"(parse "http://[::1/": missing ']' in host)"},
      {"http://[::1]x/", R"(parse "http://[::1]x/": invalid port "x" after host)"},
      {":foo", R"(parse ":foo": missing protocol scheme)"},
      {"a b:c", R"(parse "a b:c": first path segment in URL cannot contain colon)"},
      {"http://a b/", R"(parse "http://a b/": invalid character " " in host name)"},
      {"http://%41/", R"(parse "http://%41/": invalid URL escape "%41")"},
      {"http://u%zz@h/", R"(parse "http://u%zz@h/": invalid URL escape "%zz")"},
      {"http://u<@h/", R"(parse "http://u<@h/": net/url: invalid userinfo)"},
      {"http://h/#%zz", R"(parse "http://h/#%zz": invalid URL escape "%zz")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = ParseUrl(c.in);
    ASSERT_FALSE(u.has_value()) << fields(*u);
    EXPECT_EQ(u.error().text(), c.want);
  }
}

TEST(UrlTest, StringWritesTheUrlBack) {
  for (const std::string in : {"https://u:p@h.example:8443/a%2Fb?q=1#f", "http://[fe80::1%25en0]:80/",
                               "http://[::1]/x", "/rel?x", "rel/a", "./a:b", "mailto:joe@example.com",
                               "http://x/?", "//h/p", "http://h", "http://h/?#", "file:///etc/hosts"}) {
    SCOPED_TRACE(in);
    auto u = ParseUrl(in);
    ASSERT_TRUE(u.has_value()) << u.error().text();
    // A lone "#" does not survive: an empty fragment looks the same as none in Url, while
    // forceQuery preserves the lone "?".
    EXPECT_EQ(UrlString(*u), in == "http://h/?#" ? "http://h/?" : in);
  }
}

// With rawPath left empty, the text comes from escaping path: the space and "?" are escaped and
// "/" stays. Setting host is enough to get "//", without hasAuthority, and a "/" is put before the
// path. The second URL gets "./" in front, as "a:b/c" alone would parse with the scheme "a".
TEST(UrlTest, StringEscapesFieldsSetByHand) {
  Url u;
  u.scheme = "https";
  u.host = "h";
  u.path = "a b?/c";
  EXPECT_EQ(UrlString(u), "https://h/a%20b%3F/c");
  Url rel;
  rel.path = "a:b/c";
  EXPECT_EQ(UrlString(rel), "./a:b/c");
}

// The base path is /b/c/d;p, and a relative path replaces its last segment: "../g" is joined to
// /b/c/ and gives /b/g. Surplus ".." stops at the root, so "../../../g" is /g. An empty reference
// keeps the base's query, "?y" replaces it, and a final "." or ".." leaves a trailing slash.
// "%2Fg" stays one segment: an escaped slash does not make the path absolute.
TEST(UrlTest, ResolvesReferencesAsRfc3986) {
  auto base = ParseUrl("http://a/b/c/d;p?q");
  ASSERT_TRUE(base.has_value());
  const struct {
    std::string ref, want;
  } cases[] = {
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},
      {"g?y#s", "http://a/b/c/g?y#s"},
      {";x", "http://a/b/c/;x"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../g", "http://a/g"},
      {"../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {"..g", "http://a/b/c/..g"},
      {"./g/.", "http://a/b/c/g/"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"https://other.example:8443/x/../y?z", "https://other.example:8443/y?z"},
      {"%2Fg", "http://a/b/c/%2Fg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref);
    auto u = ResolveReference(*base, c.ref);
    ASSERT_TRUE(u.has_value()) << u.error().text();
    EXPECT_EQ(UrlString(*u), c.want);
  }
}

// Checks the fields, not just the text: user, host and port come from the base, and both forms of
// the path are filled in. /v3/sessions with "../files/a%20b" climbs out of /v3 to /files/a%20b.
TEST(UrlTest, ResolvedUrlKeepsBaseAuthorityAndDecodesPath) {
  auto base = ParseUrl("https://user@h.example:8443/v3/sessions");
  ASSERT_TRUE(base.has_value());
  auto u = ResolveReference(*base, "../files/a%20b");
  ASSERT_TRUE(u.has_value()) << u.error().text();
  EXPECT_EQ(fields(*u),
            "scheme=https opaque= user=user host=h.example port=8443 raw=/files/a%20b "
            "path=/files/a b query= frag= auth=1 force=0");

  // A reference that fails to parse reports its own text, not that of the base.
  auto bad = ResolveReference(*base, "http://h:abc/");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), R"(parse "http://h:abc/": invalid port ":abc" after host)");
}

// HostPort puts the brackets back but adds no default port, which only EffectivePort supplies. A
// scheme other than http and https has no default, so ftp gives an empty port.
TEST(UrlTest, HostPortAndEffectivePort) {
  const struct {
    std::string in, hostPort, port;
  } cases[] = {
      {"https://h.example/", "h.example", "443"},
      {"http://h.example/", "h.example", "80"},
      {"http://h.example:8080", "h.example:8080", "8080"},
      {"https://[::1]:9/", "[::1]:9", "9"},
      {"http://[::1]/", "[::1]", "80"},
      {"ftp://h/", "h", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = ParseUrl(c.in);
    ASSERT_TRUE(u.has_value()) << u.error().text();
    EXPECT_EQ(u->HostPort(), c.hostPort);
    EXPECT_EQ(u->EffectivePort(), c.port);
  }
}

// "%" becomes "%25", so text that is already escaped gets escaped again. The bytes need not be
// valid UTF-8: a lone 0xFF is written as %FF.
TEST(UrlTest, PathEscapeKeepsSegmentCharacters) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"AZaz09-._~$&+:=@", "AZaz09-._~$&+:=@"},
      {"a b/c?d#e%f;g,h", "a%20b%2Fc%3Fd%23e%25f%3Bg%2Ch"},
      {"\u00e9\x01\xff", "%C3%A9%01%FF"},
      {"!*'()[]", "%21%2A%27%28%29%5B%5D"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(PathEscape(c.in), c.want);
  }
}

// Stricter than a path segment: "$", "&", "+", ":", "=" and "@" are escaped as well. A literal
// plus has to become %2B, since "+" stands for a space here.
TEST(UrlTest, QueryEscapeFormEncodes) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"AZaz09-_.~", "AZaz09-_.~"},
      {"a b+c&d=e/\u00e9", "a+b%2Bc%26d%3De%2F%C3%A9"},
      {"$:@;,?#%", "%24%3A%40%3B%2C%3F%23%25"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(QueryEscape(c.in), c.want);
  }
}

// Upper case sorts before lower case by byte value, so "B" (0x42) comes ahead of "a b" (0x61). An
// empty value still writes its "=".
TEST(UrlTest, EncodeQuerySortsKeysByBytes) {
  EXPECT_EQ(EncodeQuery({{"z", "1"}, {"a b", "x&y"}, {"B", ""}, {"limit", "20"}}),
            "B=&a+b=x%26y&limit=20&z=1");
  EXPECT_EQ(EncodeQuery({}), "");
}

// Hex digits of either case are accepted, and the decoded bytes may be invalid UTF-8, such as a
// lone 0xE9. Errors carry no "parse" prefix and show at most three bytes: "%4g1" is reported as
// "%4g".
TEST(UrlTest, PathUnescape) {
  const struct {
    std::string in, want, err;
  } cases[] = {
      {"a%20b+c%2F", "a b+c/", ""},
      {"%e9%C3%A9", "\xe9\u00e9", ""},
      {"", "", ""},
      {"%zz", "", R"(invalid URL escape "%zz")"},
      {"abc%", "", R"(invalid URL escape "%")"},
      {"abc%4", "", R"(invalid URL escape "%4")"},
      {"%4g1", "", R"(invalid URL escape "%4g")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto s = PathUnescape(c.in);
    // An empty err marks a row that must succeed.
    if (c.err.empty()) {
      ASSERT_TRUE(s.has_value()) << s.error().text();
      EXPECT_EQ(*s, c.want);
    } else {
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().text(), c.err);
    }
  }
}

}  // namespace
}  // namespace vetra::base
