// URL parsing and escaping.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace vetra::base {

// A parsed URL reference. Fields hold the text as written (escapes kept),
// except where noted.
struct Url {
  std::string scheme;    // lower case, without ":"; empty for a relative reference
  std::string opaque;    // for "scheme:opaque" forms without "//"
  std::string userinfo;  // without "@"
  std::string host;      // host name or address, escapes decoded; IPv6 without brackets
  std::string port;      // digits only, may be empty
  std::string rawPath;   // the path as written, escapes kept
  std::string path;      // rawPath with percent escapes decoded
  std::string rawQuery;  // without "?"
  std::string fragment;  // without "#", as written
  bool hasAuthority = false;  // "//" was present
  bool forceQuery = false;    // a "?" with nothing after it

  // "host" or "host:port", IPv6 in brackets.
  std::string HostPort() const;
  // The port, or the scheme's default ("443" for https, "80" for http).
  std::string EffectivePort() const;
};

// Parses an absolute URL or a relative reference. Refuses control bytes, bad
// percent escapes, a bad port, an unclosed IPv6 bracket and a colon before
// any scheme (":foo"). Error texts read `parse "TEXT": REASON`.
Result<Url> ParseUrl(std::string_view text);

// ParseUrl(text) for a text that begins with the text of base, an absolute
// URL with an authority, already parsed: the rest, a path from "/" with
// perhaps "?" and a query, is taken over as it stands when it holds nothing
// to decode or check (no "%", "#" or control byte); otherwise the whole
// text is parsed.
Result<Url> ParseUrlAfter(const Url& base, std::string_view text, size_t baseSize);

// Resolves a reference (as found in a Location header) against a base URL.
Result<Url> ResolveReference(const Url& base, std::string_view ref);
// Writes a URL back as text.
std::string UrlString(const Url& u);

// Escapes one path segment: A-Z a-z 0-9 - . _ ~ $ & + : = @ stay, every
// other byte becomes %XX (upper-case hex).
std::string PathEscape(std::string_view segment);

// Form-encodes one query key or value: A-Z a-z 0-9 - _ . ~ stay, space
// becomes +, every other byte %XX (upper-case hex).
std::string QueryEscape(std::string_view text);

// key=value pairs joined by "&", keys sorted by bytes, both sides escaped.
std::string EncodeQuery(const std::map<std::string, std::string>& query);

// Decodes %XX escapes ("+" stays "+"). Fails on a bad escape.
Result<std::string> PathUnescape(std::string_view text);

}  // namespace vetra::base
