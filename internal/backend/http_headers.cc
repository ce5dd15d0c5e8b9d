/*
 * Checks and normalizes header names and values byte by byte; HeaderSet::Get looks up by canonical
 * name, so the caller's letter case does not matter.
 */
#include "internal/backend/http_headers.h"

#include "internal/base/ascii.h"
#include "internal/base/byte_table.h"

namespace vetra::backend {

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    // Returns the input rather than out, whose earlier letters may have changed: "x api" must not
    // become "X api".
    if (!base::IsTokenChar(c)) return std::string(name);
    c = upper ? base::ToUpperAscii(c) : base::ToLowerAscii(c);
    upper = c == '-';
  }
  return out;
}

bool ValidHeaderName(std::string_view name) { return base::IsToken(name); }

namespace {

// The control bytes, other than horizontal tab.
constexpr base::ByteTable kBadValueBytes([](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; });

}  // namespace

bool ValidHeaderValue(std::string_view value) {
  // Unsigned, so bytes from 0x80 up index 128 to 255, not negative positions.
  for (unsigned char c : value)
    if (kBadValueBytes[c]) return false;
  return true;
}

std::string HeaderSet::Get(std::string_view name) const {
  auto it = m_.find(CanonicalHeaderKey(name));
  return it == m_.end() ? "" : it->second;
}

}  // namespace vetra::backend
