/*
 * Turns a text such as "1h30m" into a signed count of nanoseconds in one pass from left to right.
 * After an optional sign, each turn of the loop takes one number and its unit, scales it and adds
 * it to an unsigned total; the sign is applied last. Magnitudes are held to 2^63 throughout, so
 * the checks run before a sum could wrap. Errors quote the whole text as given.
 */
#include "internal/base/duration.h"

#include <cstdint>
#include <string>

#include "internal/base/ascii.h"
#include "internal/base/utf8.h"

namespace vetra::base {
namespace {

constexpr uint64_t kLimit = uint64_t{1} << 63;  // the magnitude of the most negative duration

// The duration errors quote their text more plainly than Quote does: every
// byte of a non-ASCII or control character is written as \xNN.
std::string quoteDuration(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80 || c < 0x20) {
      size_t width;
      DecodeRune(reinterpret_cast<const unsigned char*>(s.data()) + i, s.size() - i, &width);
      for (size_t j = 0; j < width; j++) {
        unsigned char b = static_cast<unsigned char>(s[i + j]);
        out += "\\x";
        out += HexDigit(b >> 4);
        // The whole byte is passed here, which counts on HexDigit using only the low four bits.
        out += HexDigit(b);
      }
      i += width;
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += static_cast<char>(c);
    i++;
  }
  out += '"';
  return out;
}

// Nanoseconds in one unit, or 0 for an unknown one. The caller must rule out 0 before it divides
// by the result.
uint64_t unitOf(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\u00b5s" || u == "\u03bcs") return 1'000;  // micro sign or Greek mu
  if (u == "ms") return 1'000'000;
  if (u == "s") return 1'000'000'000;
  if (u == "m") return 60'000'000'000;
  if (u == "h") return 3'600'000'000'000;
  return 0;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  const std::string_view orig = text;
  auto invalid = [&] { return Fail("invalid duration " + quoteDuration(orig)); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Tested after the sign is gone, so "-0" and "+0" pass as well. "00" does not match and fails
  // later for want of a unit.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();

  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return invalid();

    // Whole part: an overflow here is an error.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); i++) {
      // Past this check v * 10 + 9 is at most 9223372036854775809, which fits in 64 unsigned bits,
      // so the comparison with kLimit below sees a true value.
      if (v > kLimit / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kLimit) return invalid();
    }
    bool pre = i > 0;
    s.remove_prefix(i);

    // Fraction: digits past what 63 bits hold only stop adding precision.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      size_t j = 0;
      for (; j < s.size() && isDigit(s[j]); j++) {
        // Surplus digits are still stepped over, or they would be taken for the start of the next
        // number.
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        // Kept in step with f: for "1.5s" f is 5 and scale 10, which adds 5 * (1e9 / 10) =
        // 500000000 ns to the whole second.
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return invalid();  // "." or ".s"

    // The unit is everything up to the next digit or point, blanks included, so "1s " has the
    // unknown unit "s ".
    size_t k = 0;
    while (k < s.size() && !(s[k] == '.' || isDigit(s[k]))) k++;
    if (k == 0) return Fail("missing unit in duration " + quoteDuration(orig));
    std::string_view u = s.substr(0, k);
    s.remove_prefix(k);
    uint64_t unit = unitOf(u);
    if (unit == 0) {
      return Fail("unknown unit " + quoteDuration(u) + " in duration " + quoteDuration(orig));
    }
    // Dividing the limit avoids an overflowing product. For hours it allows up to 2562047, so
    // "3000000h" stops here.
    if (v > kLimit / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // A double keeps fractions of an hour exact to the nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(f) *
                                 (static_cast<double>(unit) / scale));
      if (v > kLimit) return invalid();
    }
    // total never exceeds kLimit, so the subtraction cannot wrap.
    if (v > kLimit - total) return invalid();
    total += v;
  }
  // total may be exactly 2^63 here. The unsigned negation gives 2^63 again, which converts to the
  // lowest int64_t; a positive result must stay one below.
  if (neg) return std::chrono::nanoseconds(static_cast<int64_t>(0 - total));
  if (total > kLimit - 1) return invalid();
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

}  // namespace vetra::base
