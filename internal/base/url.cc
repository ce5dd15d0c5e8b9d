/*
 * Parses URL text into its parts, resolves references against a base and turns the parts back into
 * text. ParseUrl cuts off the fragment, then parseNoFragment peels off scheme, query and authority
 * in that order and leaves the path. The path is held twice, escaped in rawPath and decoded in
 * path, and setPath keeps the two in step. Userinfo, query and fragment stay in their escaped
 * form, so UrlString can write them back unchanged.
 */
#include "internal/base/url.h"

#include "internal/base/url_escape.h"

#include <algorithm>

#include "internal/base/ascii.h"
#include "internal/base/quote.h"

namespace vetra::base {
namespace {

using url_escape::Part;
using url_escape::escape;
using url_escape::unescape;

// ":" followed by digits only, or nothing.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  // A lone ":" passes too, since all_of is true for an empty range; "host:" then parses with an
  // empty port.
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Looks at the text while it is still escaped, so "%" is let through here and the escapes are
// checked later by unescape. "@" is allowed because the authority is split at its last "@".
bool validUserinfo(std::string_view s) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (IsAlnumAscii(static_cast<char>(c))) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'':
      case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

// Splits off a scheme: letters first, then letters, digits, "+", "-", ".";
// anything else before the first ":" means there is none.
Result<std::pair<std::string_view, std::string_view>> splitScheme(std::string_view raw) {
  for (size_t i = 0; i < raw.size(); i++) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      // A digit or sign cannot start a scheme, so "1a:b" is returned whole with an empty scheme
      // rather than as an error.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail("missing protocol scheme");
      return std::pair{raw.substr(0, i), raw.substr(i + 1)};
    }
    break;
  }
  return std::pair{std::string_view{}, raw};
}

// Parses "host", "host:port", "[v6]" or "[v6%25zone]:port" into u.
Status parseHost(std::string_view hostport, Url& u) {
  std::string_view name = hostport, port;
  if (!hostport.empty() && hostport[0] == '[') {
    size_t close = hostport.rfind(']');
    if (close == std::string_view::npos) return Fail("missing ']' in host");
    std::string_view colonPort = hostport.substr(close + 1);
    if (!validOptionalPort(colonPort)) {
      return Fail("invalid port " + Quote(colonPort) + " after host");
    }
    // The brackets are dropped from the stored host; HostPort and UrlString add them again when
    // the host contains a colon.
    std::string_view inside = hostport.substr(1, close - 1);
    // A zone ("%25eth0") may use escapes that a host may not.
    size_t zone = inside.find("%25");
    auto addr = unescape(inside.substr(0, zone), Part::kHost);
    if (!addr) return std::unexpected(addr.error());
    std::string host = *addr;
    if (zone != std::string_view::npos) {
      // The "%25" is passed along with the zone, so it decodes to the "%" that separates it:
      // "[fe80::1%25eth0]" gives the host "fe80::1%eth0".
      auto z = unescape(inside.substr(zone), Part::kZone);
      if (!z) return std::unexpected(z.error());
      host += *z;
    }
    u.host = std::move(host);
    // The test for empty is needed because substr(1) on an empty view throws.
    u.port = colonPort.empty() ? "" : std::string(colonPort.substr(1));
    return {};
  }
  if (size_t colon = hostport.rfind(':'); colon != std::string_view::npos) {
    std::string_view colonPort = hostport.substr(colon);
    if (!validOptionalPort(colonPort)) {
      return Fail("invalid port " + Quote(colonPort) + " after host");
    }
    name = hostport.substr(0, colon);
    port = colonPort.substr(1);
  }
  auto host = unescape(name, Part::kHost);
  if (!host) return std::unexpected(host.error());
  u.host = std::move(*host);
  u.port = std::string(port);
  return {};
}

// Splits at the last "@", so "a@b@host" has the userinfo "a@b". The host is parsed first, so its
// error is the one reported when both halves are bad.
Status parseAuthority(std::string_view authority, Url& u) {
  size_t at = authority.rfind('@');
  auto st = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1), u);
  if (!st) return st;
  if (at == std::string_view::npos) return {};
  std::string_view userinfo = authority.substr(0, at);
  if (!validUserinfo(userinfo)) return Fail("net/url: invalid userinfo");
  size_t colon = userinfo.find(':');
  // User and password are decoded only to reject bad escapes; the decoded text is dropped. Without
  // a colon, substr(0, npos) takes the whole userinfo as the user.
  auto user = unescape(userinfo.substr(0, colon), Part::kUserinfo);
  if (!user) return std::unexpected(user.error());
  if (colon != std::string_view::npos) {
    auto password = unescape(userinfo.substr(colon + 1), Part::kUserinfo);
    if (!password) return std::unexpected(password.error());
  }
  u.userinfo = std::string(userinfo);
  return {};
}

// A byte that no URL may hold unescaped before its fragment.
bool isControlByte(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }

Status setPath(Url& u, std::string_view raw) {
  // Decoding comes before either field is set, so a bad escape leaves both as they were.
  auto path = unescape(raw, Part::kPath);
  if (!path) return std::unexpected(path.error());
  u.rawPath = std::string(raw);
  u.path = std::move(*path);
  return {};
}

// Everything before the fragment: scheme, authority, path and query.
Status parseNoFragment(std::string_view raw, Url& u) {
  if (std::any_of(raw.begin(), raw.end(), isControlByte)) {
    return Fail("net/url: invalid control character in URL");
  }
  if (raw == "*") {
    u.rawPath = u.path = '*';
    return {};
  }
  auto split = splitScheme(raw);
  if (!split) return std::unexpected(split.error());
  auto [scheme, rest] = *split;
  u.scheme = ToLowerAscii(scheme);

  // A single "?" at the very end means an empty query, which rawQuery alone could not tell from no
  // query. "a?b?" has two and takes the other branch, with the query "b?".
  if (!rest.empty() && rest.back() == '?' && std::count(rest.begin(), rest.end(), '?') == 1) {
    u.forceQuery = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (rest.empty() || rest[0] != '/') {
    if (!u.scheme.empty()) {
      // A rootless path after a scheme ("mailto:x@y") is opaque.
      u.opaque = std::string(rest);
      return {};
    }
    // In a relative reference a colon in the first segment would read as a
    // scheme ("cache_object:foo/bar").
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return Fail("first path segment in URL cannot contain colon");
    }
  }

  // "///x" without a scheme is a path, not an empty authority.
  if ((!u.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    u.hasAuthority = true;
    auto st = parseAuthority(authority, u);
    if (!st) return st;
  }
  return setPath(u, rest);
}

// Removes "." and ".." segments from an escaped path, resolving ref against
// base first; the result begins with "/" unless it is empty.
std::string resolvePath(std::string_view base, std::string_view ref) {
  std::string full;
  if (ref.empty()) {
    full = base;
  } else if (ref[0] != '/') {
    // A relative reference replaces what follows the last slash of base: "/a/b" with "c" gives
    // "/a/c". If base has no slash, nothing of it is kept.
    size_t slash = base.rfind('/');
    full = std::string(base.substr(0, slash == std::string_view::npos ? 0 : slash + 1));
    full += ref;
  } else {
    full = ref;
  }
  if (full.empty()) return "";

  // The leading slash of full yields an empty first segment, so dst usually grows with two slashes
  // in front: "/a/b/../c" goes through "//a/b" and "//a" to "//a/c", and the extra slash is
  // removed at the end.
  std::string dst = "/";
  bool first = true;
  std::string_view remaining = full, elem;
  bool found = true;
  while (found) {
    size_t slash = remaining.find('/');
    found = slash != std::string_view::npos;
    elem = remaining.substr(0, slash);
    remaining = found ? remaining.substr(slash + 1) : std::string_view{};
    if (elem == ".") {
      first = false;
      continue;
    }
    if (elem == "..") {
      // The search skips the first slash of dst, so ".." can never climb above the root. When
      // nothing is left to remove, first is set again so that "/../x" becomes "/x".
      size_t index = std::string_view(dst).substr(1).rfind('/');
      if (index == std::string_view::npos) {
        dst = "/";
        first = true;
      } else {
        dst.resize(index + 1);
      }
    } else {
      if (!first) dst += '/';
      dst += elem;
      first = false;
    }
  }
  // A final dot segment stands for a directory, so the result keeps a trailing slash: "/a/b/.."
  // gives "/a/".
  if (elem == "." || elem == "..") dst += '/';
  if (dst.size() > 1 && dst[1] == '/') dst.erase(0, 1);
  return dst;
}

// Prefers the escaped form kept from parsing, which preserves the escapes as they were written;
// path is escaped anew only when rawPath was never filled in.
std::string escapedPath(const Url& u) {
  if (!u.rawPath.empty() || u.path.empty()) return u.rawPath;
  return escape(u.path, Part::kPath);
}

}  // namespace

// The brackets keep the colons of an IPv6 address apart from the port: "::1" with port "80" gives
// "[::1]:80".
std::string Url::HostPort() const {
  std::string out = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (!port.empty()) out += ":" + port;
  return out;
}

// Returns an empty string when there is no explicit port and the scheme is neither http nor https,
// so callers must be ready for that.
std::string Url::EffectivePort() const {
  if (!port.empty()) return port;
  if (scheme == "https") return "443";
  if (scheme == "http") return "80";
  return "";
}

Result<Url> ParseUrl(std::string_view text) {
  // The fragment goes first, so that a "?", "/" or ":" inside it is not taken for a part of the
  // URL before it.
  size_t hash = text.find('#');
  std::string_view rest = text.substr(0, hash);
  Url u;
  if (auto st = parseNoFragment(rest, u); !st) {
    return Fail("parse " + Quote(rest) + ": " + st.error().text());
  }
  if (hash != std::string_view::npos) {
    std::string_view fragment = text.substr(hash + 1);
    // Decoded only to check the escapes; the escaped text is what is stored.
    auto decoded = unescape(fragment, Part::kFragment);
    if (!decoded) return Fail("parse " + Quote(text) + ": " + decoded.error().text());
    u.fragment = std::string(fragment);
  }
  return u;
}

Result<Url> ParseUrlAfter(const Url& base, std::string_view text, size_t baseSize) {
  std::string_view rest = text.substr(std::min(baseSize, text.size()));
  // The leading "/" keeps the remainder from extending the host or port. Having no "%" lets the
  // same bytes go to rawPath and path, and a trailing "?" is left to ParseUrl, which may have to
  // set forceQuery.
  bool asItStands = base.hasAuthority && base.opaque.empty() && base.rawQuery.empty() && !base.forceQuery &&
                    base.fragment.empty() && rest.starts_with('/') && !rest.ends_with('?') &&
                    std::none_of(rest.begin(), rest.end(), [](char c) {
                      return c == '%' || c == '#' || isControlByte(c);
                    });
  if (!asItStands) return ParseUrl(text);
  Url u = base;
  size_t q = rest.find('?');
  std::string_view path = rest.substr(0, q);
  u.rawPath += path;
  u.path += path;
  if (q != std::string_view::npos) u.rawQuery = std::string(rest.substr(q + 1));
  return u;
}

Result<Url> ResolveReference(const Url& base, std::string_view ref) {
  auto parsed = ParseUrl(ref);
  if (!parsed) return parsed;
  Url r = std::move(*parsed);
  // Starts from the reference and fills in from base only what the reference lacks; r stays
  // unchanged for the tests below.
  Url url = r;
  if (r.scheme.empty()) url.scheme = base.scheme;
  if (!r.scheme.empty() || !r.host.empty() || !r.userinfo.empty()) {
    // An absolute URL or a network-path reference: only its dot segments go.
    auto st = setPath(url, resolvePath(escapedPath(r), ""));
    if (!st) return std::unexpected(st.error());
    return url;
  }
  if (!r.opaque.empty()) {
    url.userinfo.clear();
    url.host.clear();
    url.port.clear();
    url.rawPath.clear();
    url.path.clear();
    return url;
  }
  // A reference with neither path nor query keeps the query of base, so "#x" changes only the
  // fragment. An entirely empty reference keeps the fragment too, while a bare "?" drops the
  // query.
  if (r.path.empty() && !r.forceQuery && r.rawQuery.empty()) {
    url.rawQuery = base.rawQuery;
    url.forceQuery = base.forceQuery;
    if (r.fragment.empty()) url.fragment = base.fragment;
  }
  if (r.path.empty() && !base.opaque.empty()) {
    url.opaque = base.opaque;
    url.userinfo.clear();
    url.host.clear();
    url.port.clear();
    url.rawPath.clear();
    url.path.clear();
    return url;
  }
  url.hasAuthority = base.hasAuthority;
  url.userinfo = base.userinfo;
  url.host = base.host;
  url.port = base.port;
  // Both paths go in escaped, so an encoded slash is not taken for a separator. Base "/a/b" with
  // "../c" joins to "/a/../c" and ends as "/c".
  auto st = setPath(url, resolvePath(escapedPath(base), escapedPath(r)));
  if (!st) return std::unexpected(st.error());
  return url;
}

// An opaque part takes the place of both authority and path, but query and fragment still follow
// it.
std::string UrlString(const Url& u) {
  std::string out;
  if (!u.scheme.empty()) out += u.scheme + ":";
  if (!u.opaque.empty()) {
    out += u.opaque;
  } else {
    if (u.hasAuthority || !u.host.empty() || !u.userinfo.empty()) {
      out += "//";
      if (!u.userinfo.empty()) out += u.userinfo + "@";
      std::string hostport = escape(u.host, Part::kHost);
      if (u.host.find(':') != std::string::npos) hostport = "[" + hostport + "]";
      if (!u.port.empty()) hostport += ":" + u.port;
      out += hostport;
    }
    std::string path = escapedPath(u);
    // Keeps a relative path from running into the host or port.
    if (!path.empty() && path[0] != '/' && !u.host.empty()) out += '/';
    if (out.empty() && path.substr(0, path.find('/')).find(':') != std::string::npos) {
      // "./" keeps a colon in the first segment from reading as a scheme.
      out += "./";
    }
    out += path;
  }
  // With forceQuery set and an empty query, this writes the bare "?" that was parsed.
  if (u.forceQuery || !u.rawQuery.empty()) out += "?" + u.rawQuery;
  if (!u.fragment.empty()) out += "#" + u.fragment;
  return out;
}

}  // namespace vetra::base
