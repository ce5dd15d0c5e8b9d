// Answers of the sandbox and the small JSON pieces they are built from.
//
// Every answer but 204 carries a JSON body. Errors have the one shape
// {"detail": TEXT}, as the service writes them, so that a caller sees the
// reason in one line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/json.h"

namespace vetra::sandbox {

struct Reply {
  int status = 200;
  std::string body;  // empty only for 204
  std::string contentType = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
};

// A JSON answer with the given status and body.
Reply Json(int status, std::string body);
// {"detail": detail} with the given status.
Reply Fail(int status, std::string_view detail);
// 204 without a body.
Reply NoContent();

// Money kept in cents, written as a JSON number with two decimals ("10.00").
std::string Money(int64_t cents);
// "$10.00", for texts.
std::string Dollars(int64_t cents);
// A fraction in [0, 1] written with two decimals ("0.67").
std::string Fraction(double x);
// Seconds since the epoch as an ISO 8601 UTC text ("2025-01-02T03:04:05Z").
std::string IsoTime(int64_t unix);

// A random version-4 UUID in its canonical lower-case form.
std::string NewUuid();
// n random bytes in lower-case hex.
std::string RandomHex(size_t n);
// Makes RandomHex, and so NewUuid, draw from one fixed pseudo-random
// sequence instead, the same in every process: the same calls in the same
// order then mint the same ids, keys and tokens. Call it before serving.
void UseFixedSequence();

// Writes JSON null as the value of a member.
inline void Null(json::ObjectWriter& w, std::string_view name) { w.Member(name) += "null"; }
// Writes a raw value that the sandbox stored itself (already valid JSON),
// or null when it is empty.
void RawOrNull(json::ObjectWriter& w, std::string_view name, std::string_view raw);
// Writes a text, or null when it is empty.
void StringOrNull(json::ObjectWriter& w, std::string_view name, std::string_view text);

}  // namespace vetra::sandbox
