/*
 * Runs ProxyFor over a table of environments and URLs and compares the returned string exactly.
 * Each row supplies both spellings of the three variables that ProxyFor reads, plus a URL that is
 * parsed before the call. The rows go from the choice of variable, through hosts that bypass the
 * proxy by themselves, to the forms a NO_PROXY entry can take, often pairing a match with a near
 * miss.
 */
#include "internal/backend/proxy.h"

#include <gtest/gtest.h>

#include <optional>

#include "internal/testsupport/env.h"

namespace vetra::backend {
namespace {

using testsupport::ScopedEnv;
using std::nullopt;

// One row of the table. The fields are filled by position, so a new field or a changed order
// affects every row below.
struct ProxyCase {
  const char* name;
  std::string url;
  // Upper-case and lower-case value of each variable. An optional tells a variable without a value
  // (nullopt) from an empty one, which the fallback row needs: an empty HTTPS_PROXY must give way
  // to https_proxy.
  std::optional<std::string> httpsUpper, httpsLower, httpUpper, httpLower, noUpper, noLower;
  std::string want;
};

TEST(ProxyFor, ChoosesFromTheEnvironment) {
  // The proxy expected wherever one applies. Rows that must ignore a variable give it another
  // address, so a wrong choice shows up as a different string.
  const std::string P = "http://proxy:3128";
  const ProxyCase cases[] = {
      {"https uses HTTPS_PROXY", "https://api.test/v3", P, nullopt, "http://other:1", nullopt, nullopt, nullopt, P},
      {"lower-case https_proxy", "https://api.test/v3", nullopt, P, nullopt, nullopt, nullopt, nullopt, P},
      {"upper case wins", "https://api.test/v3", P, "http://lower:1", nullopt, nullopt, nullopt, nullopt, P},
      {"empty upper case falls back", "https://api.test/v3", "", P, nullopt, nullopt, nullopt, nullopt, P},
      {"http uses HTTP_PROXY", "http://api.test/v3", "http://other:1", nullopt, P, nullopt, nullopt, nullopt, P},
      {"lower-case http_proxy", "http://api.test/v3", nullopt, nullopt, nullopt, P, nullopt, nullopt, P},
      {"https ignores HTTP_PROXY", "https://api.test/v3", nullopt, nullopt, P, nullopt, nullopt, nullopt, ""},
      {"no scheme gets http://", "https://api.test/", "proxy:3128", nullopt, nullopt, nullopt, nullopt, nullopt, P},
      {"localhost never", "http://localhost:8080/", nullopt, nullopt, P, nullopt, nullopt, nullopt, ""},
      {"LOCALHOST never", "http://LOCALHOST:8080/", nullopt, nullopt, P, nullopt, nullopt, nullopt, ""},
      {"127/8 never", "http://127.9.8.7/", nullopt, nullopt, P, nullopt, nullopt, nullopt, ""},
      {"::1 never", "http://[::1]:80/", nullopt, nullopt, P, nullopt, nullopt, nullopt, ""},
      {"NO_PROXY star", "https://api.test/", P, nullopt, nullopt, nullopt, "*", nullopt, ""},
      {"no_proxy lower case", "https://api.test/", P, nullopt, nullopt, nullopt, nullopt, "api.test", ""},
      {"domain matches itself", "https://API.Test/", P, nullopt, nullopt, nullopt, " x.org , api.test", nullopt, ""},
      {"domain matches subdomain", "https://a.api.test/", P, nullopt, nullopt, nullopt, "api.test", nullopt, ""},
      {"no partial label match", "https://xapi.test/", P, nullopt, nullopt, nullopt, "api.test", nullopt, P},
      {"leading dot: not itself", "https://api.test/", P, nullopt, nullopt, nullopt, ".api.test", nullopt, P},
      {"leading dot: subdomain", "https://a.api.test/", P, nullopt, nullopt, nullopt, ".api.test", nullopt, ""},
      {"star dot: subdomain", "https://a.api.test/", P, nullopt, nullopt, nullopt, "*.api.test", nullopt, ""},
      {"port must match", "https://api.test/", P, nullopt, nullopt, nullopt, "api.test:8443", nullopt, P},
      {"default port matches", "https://api.test/", P, nullopt, nullopt, nullopt, "api.test:443", nullopt, ""},
      {"explicit port matches", "https://api.test:8443/", P, nullopt, nullopt, nullopt, "api.test:8443", nullopt, ""},
      {"ip exact", "http://10.1.2.3/", nullopt, nullopt, P, nullopt, "10.1.2.3", nullopt, ""},
      {"ip other", "http://10.1.2.4/", nullopt, nullopt, P, nullopt, "10.1.2.3", nullopt, P},
      {"cidr v4", "http://10.200.0.1/", nullopt, nullopt, P, nullopt, "10.0.0.0/8", nullopt, ""},
      {"cidr v4 outside", "http://11.0.0.1/", nullopt, nullopt, P, nullopt, "10.0.0.0/8", nullopt, P},
      {"cidr v6", "http://[fd00::5]/", nullopt, nullopt, P, nullopt, "fd00::/8", nullopt, ""},
      {"bracketed v6 with port", "http://[fd00::5]:81/", nullopt, nullopt, P, nullopt, "[fd00::5]:81", nullopt, ""},
      {"empty entries skipped", "https://api.test/", P, nullopt, nullopt, nullopt, ",, ,", nullopt, P},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message, since all rows share the same assertions.
    SCOPED_TRACE(c.name);
    // Declared inside the loop, so these guards are destroyed at the end of each row, before the
    // next row makes its own. The two ALL_PROXY spellings get no value in any row.
    ScopedEnv e1("HTTPS_PROXY", c.httpsUpper), e2("https_proxy", c.httpsLower), e3("HTTP_PROXY", c.httpUpper),
        e4("http_proxy", c.httpLower), e5("NO_PROXY", c.noUpper), e6("no_proxy", c.noLower),
        e7("ALL_PROXY", nullopt), e8("all_proxy", nullopt);
    auto u = base::ParseUrl(c.url);
    // Ends the whole test on a URL that does not parse, because the next line dereferences the
    // result.
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(ProxyFor(*u), c.want);
  }
}

}  // namespace
}  // namespace vetra::backend
