/*
 * Runs ParseDuration over two tables: texts it must accept, with the exact count of nanoseconds,
 * and texts it must reject, with the full error message. Comparing whole messages also fixes which
 * error wins and how odd bytes are quoted.
 */
#include "internal/base/duration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace vetra::base {
namespace {

using std::chrono::nanoseconds;
constexpr int64_t kSecond = 1'000'000'000;

TEST(DurationTest, ParsesValidTexts) {
  // The long fractions test rounding and surplus digits: nineteen threes of an hour come out as
  // exactly 1200 s, and the 21-digit 0.1h stops adding precision after 19 digits. The last three
  // rows sit on the ends of the range, where only the negative side reaches 2^63.
  const struct {
    std::string in;
    int64_t want;
  } cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+0", 0},
      {"0s", 0},
      {"60s", 60 * kSecond},
      {"180s", 180 * kSecond},
      {"1h30m", 5400 * kSecond},
      {"2h45m30.5s", 9930 * kSecond + kSecond / 2},
      {"1.5s", kSecond * 3 / 2},
      {"-1.5h", -5400 * kSecond},
      {"+5m", 300 * kSecond},
      {".5s", kSecond / 2},
      {"1.s", kSecond},
      {"250ms", kSecond / 4},
      {"7us", 7000},
      {"7\u00b5s", 7000},  // micro sign
      {"7\u03bcs", 7000},  // Greek mu
      {"12ns", 12},
      {"1h1m1s1ms1us1ns", 3661 * kSecond + 1'001'001},
      {"0.3333333333333333333h", 1200 * kSecond},
      {"1.0000000001s", kSecond},  // digits beyond nanoseconds are dropped
      {"0.100000000000000000000h", 360 * kSecond},
      {"9223372036854775807ns", std::numeric_limits<int64_t>::max()},
      {"2562047h47m16.854775807s", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808ns", std::numeric_limits<int64_t>::min()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto d = ParseDuration(c.in);
    // Must stop the test on failure, since the next line reads the value.
    ASSERT_TRUE(d.has_value()) << d.error().text();
    EXPECT_EQ(d->count(), c.want);
  }
}

TEST(DurationTest, RejectsBadTexts) {
  // A valid start does not save a text: "1h5" fails on its second number. In "1.5.s" the second
  // point ends the fraction but cannot begin a unit, so the unit is missing.
  // "9223372036854775807ns1ns" passes each addition, as the total reaches just 2^63, and fails
  // only in the final check for positive results.
  const struct {
    std::string in, want;
  } cases[] = {
      {"", R"(invalid duration "")"},
      {"x", R"(invalid duration "x")"},
      {"-", R"(invalid duration "-")"},
      {"s", R"(invalid duration "s")"},
      {".s", R"(invalid duration ".s")"},
      {"-.", R"(invalid duration "-.")"},
      {" 1s", R"(invalid duration " 1s")"},
      {"1", R"(missing unit in duration "1")"},
      {"1h5", R"(missing unit in duration "1h5")"},
      {"1.5.s", R"(missing unit in duration "1.5.s")"},
      {"1d", R"(unknown unit "d" in duration "1d")"},
      {"1s ", R"(unknown unit "s " in duration "1s ")"},
      {"3 s", R"(unknown unit " s" in duration "3 s")"},
      {"1\"s", R"(unknown unit "\"s" in duration "1\"s")"},
      // Non-ASCII and control bytes are shown byte by byte.
      {"1\u00b5x", R"(unknown unit "\xc2\xb5x" in duration "1\xc2\xb5x")"},
      {"1\xffs\n", R"(unknown unit "\xffs\x0a" in duration "1\xffs\x0a")"},
      // Out of the range of a signed 64-bit count of nanoseconds.
      {"9223372036854775808ns", R"(invalid duration "9223372036854775808ns")"},
      {"-9223372036854775809ns", R"(invalid duration "-9223372036854775809ns")"},
      {"9223372036854775807ns1ns", R"(invalid duration "9223372036854775807ns1ns")"},
      {"3000000h", R"(invalid duration "3000000h")"},
      {"99999999999999999999s", R"(invalid duration "99999999999999999999s")"},
      {"-9223372036854775808ns9223372036854775808ns",
       R"(invalid duration "-9223372036854775808ns9223372036854775808ns")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto d = ParseDuration(c.in);
    // If a text is wrongly accepted, the parsed count is printed to show what it was taken for.
    ASSERT_FALSE(d.has_value()) << d->count();
    EXPECT_EQ(d.error().text(), c.want);
  }
}

}  // namespace
}  // namespace vetra::base
