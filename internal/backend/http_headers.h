// Header names and values as the backend client sends them.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace vetra::backend {

// The canonical form of a header name: the first letter and every letter
// after "-" upper case, the other letters lower case ("x-api-key" gives
// "X-Api-Key"). A name holding a space or any byte that a header name may
// not hold is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// A header name is a non-empty token (RFC 9110: letters, digits and
// !#$%&'*+-.^_`|~).
bool ValidHeaderName(std::string_view name);

// A header value holds no control byte other than horizontal tab: no CR,
// LF or NUL that could end the header early or smuggle another one in.
bool ValidHeaderValue(std::string_view value);

// Request headers, one value per canonical name; Set replaces. Iteration
// is in name order, which is the order in which they are sent.
class HeaderSet {
 public:
  void Set(std::string_view name, std::string value) { m_[CanonicalHeaderKey(name)] = std::move(value); }
  void Del(std::string_view name) { m_.erase(CanonicalHeaderKey(name)); }
  bool Has(std::string_view name) const { return m_.count(CanonicalHeaderKey(name)) > 0; }
  // The value, "" when absent.
  std::string Get(std::string_view name) const;
  auto begin() const { return m_.begin(); }
  auto end() const { return m_.end(); }

 private:
  std::map<std::string, std::string> m_;
};

}  // namespace vetra::backend
