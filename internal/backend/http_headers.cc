#include "internal/backend/http_headers.h"

#include "internal/base/ascii.h"

namespace vetra::backend {

std::string CanonicalHeaderKey(std::string_view name) {
  for (char c : name)
    if (!base::IsTokenChar(c)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? base::ToUpperAscii(c) : base::ToLowerAscii(c);
    upper = c == '-';
  }
  return out;
}

bool ValidHeaderName(std::string_view name) { return base::IsToken(name); }

bool ValidHeaderValue(std::string_view value) {
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

std::string HeaderSet::Get(std::string_view name) const {
  auto it = m_.find(CanonicalHeaderKey(name));
  return it == m_.end() ? "" : it->second;
}

}  // namespace vetra::backend
