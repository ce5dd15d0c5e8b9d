#include "internal/backend/http_headers.h"

#include "internal/base/ascii.h"

namespace vetra::backend {

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (!base::IsTokenChar(c)) return std::string(name);
    c = upper ? base::ToUpperAscii(c) : base::ToLowerAscii(c);
    upper = c == '-';
  }
  return out;
}

bool ValidHeaderName(std::string_view name) { return base::IsToken(name); }

namespace {

// The control bytes, other than horizontal tab.
struct BadValueBytes {
  bool is[256] = {};
  constexpr BadValueBytes() {
    for (int c = 0; c < 0x20; c++) is[c] = c != '\t';
    is[0x7f] = true;
  }
};
constexpr BadValueBytes kBadValueBytes;

}  // namespace

bool ValidHeaderValue(std::string_view value) {
  for (unsigned char c : value)
    if (kBadValueBytes.is[c]) return false;
  return true;
}

std::string HeaderSet::Get(std::string_view name) const {
  auto it = m_.find(CanonicalHeaderKey(name));
  return it == m_.end() ? "" : it->second;
}

}  // namespace vetra::backend
