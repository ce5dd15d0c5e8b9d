// Escaping and unescaping by the part of a URL a text belongs to; shared by
// the URL parser (url.cc) and the escaping functions of url.h.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace vetra::base::url_escape {

// Which part of a URL a text belongs to: each allows a different set of
// bytes unescaped and, for hosts, a different set of escapes.
enum class Part { kPath, kPathSegment, kHost, kZone, kUserinfo, kQueryComponent, kFragment };

// s with every byte that part does not allow unescaped written as %XX
// (and, in a query component, space as "+").
std::string escape(std::string_view s, Part part);

// Decodes %XX escapes, checking them for the part they are in: a host may
// escape only non-ASCII bytes (and "%25" before an IPv6 zone), a zone only
// bytes it could hold unescaped.
Result<std::string> unescape(std::string_view s, Part part);

}  // namespace vetra::base::url_escape
