/*
 * Builds the replies that handlers return, formats amounts, fractions and times as text, and mints
 * random ids. RandomHex is the one source of randomness here: it uses libsodium's generator or,
 * once UseFixedSequence has set the flag, a numbered sequence shared by all threads.
 */
#include "cmd/vetra-sandbox/reply.h"

#include <sodium.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "internal/base/ascii.h"
#include "internal/base/mutex.h"

namespace vetra::sandbox {

Reply Json(int status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

Reply Fail(int status, std::string_view detail) {
  std::string body;
  // The writer fills body by reference, so the object must be closed before body is moved out.
  json::ObjectWriter(body).String("detail", detail).Close();
  return Json(status, std::move(body));
}

Reply NoContent() {
  Reply r;
  r.status = 204;
  r.contentType.clear();
  return r;
}

std::string Money(int64_t cents) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lld.%02lld", static_cast<long long>(cents / 100),
                static_cast<long long>(cents % 100));
  return buf;
}

std::string Dollars(int64_t cents) { return '$' + Money(cents); }

std::string Fraction(double x) {
  char buf[32];
  // Rounding first sends exact halves away from zero: 0.125 becomes 13 / 100 and prints "0.13",
  // where "%.2f" alone would give "0.12".
  std::snprintf(buf, sizeof buf, "%.2f", std::round(x * 100) / 100);
  return buf;
}

std::string IsoTime(int64_t unix) {
  std::time_t t = static_cast<std::time_t>(unix);
  std::tm tm{};
  // gmtime_r fills the local tm, so concurrent requests share no static buffer.
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

namespace {

std::atomic<bool> fixedSequence{false};
base::Mutex fixedMu;
uint64_t fixedDraws GUARDED_BY(fixedMu) = 0;

}  // namespace

void UseFixedSequence() { fixedSequence = true; }

std::string RandomHex(size_t n) {
  std::string bytes(n, '\0');
  if (fixedSequence) {
    // Each draw has a seed of its own, the draw's number, so the sequence
    // depends on the order of the draws alone.
    unsigned char seed[randombytes_SEEDBYTES] = {};
    {
      base::MutexLock lock(fixedMu);
      // The lock covers only the counter; the bytes are generated outside it. The first draw is
      // number 1.
      uint64_t draw = ++fixedDraws;
      std::memcpy(seed, &draw, sizeof draw);
    }
    randombytes_buf_deterministic(bytes.data(), n, seed);
  } else {
    randombytes_buf(bytes.data(), n);
  }
  return base::ToHex(bytes);
}

std::string NewUuid() {
  std::string h = RandomHex(16);
  h[12] = '4';                               // version 4
  // Keeps two bits of the digit to pick 8, 9, a or b. For 'c', 99 - 48 = 51 and 51 & 3 = 3, which
  // gives 'b'.
  h[16] = "89ab"[(h[16] - '0') & 3];         // RFC 4122 variant
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20);
}

void RawOrNull(json::ObjectWriter& w, std::string_view name, std::string_view raw) {
  if (raw.empty()) {
    Null(w, name);
    return;
  }
  // Appended without escaping, so raw must already be valid JSON.
  w.Member(name) += raw;
}

void StringOrNull(json::ObjectWriter& w, std::string_view name, std::string_view text) {
  if (text.empty()) {
    Null(w, name);
    return;
  }
  w.String(name, text);
}

}  // namespace vetra::sandbox
