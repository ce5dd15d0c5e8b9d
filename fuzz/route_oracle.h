// The rules of the forwarder's path filling, restated plainly for the
// fuzz targets that check it (fields, forward).
#pragma once

#include <string>
#include <string_view>

#include "cmd/vetra-app/forward.h"
#include "internal/base/json.h"
#include "internal/base/quote.h"

namespace fuzz {

namespace app = vetra::app;
namespace vj = vetra::json;

// One route beyond the table, with what the table does not use: a
// parameter that occurs twice in the path, one substituted raw, and header
// parameters.
inline const app::route kExtra = {.method = "GET",
                                  .pathTmpl = "/a/{x}/{y}/{x}/{raw}",
                                  .pathParams = {"x", "y"},
                                  .rawPathParams = {"raw"},
                                  .queryParams = {"q"},
                                  .headerParams = {"X-Fuzz", "x-other"}};

// Path-segment escaping as the URL rules state it.
inline std::string Escape(std::string_view s) {
  static constexpr std::string_view kKeep =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~$&+:=@";
  std::string out;
  for (unsigned char c : s) {
    if (kKeep.find(static_cast<char>(c)) != kKeep.npos) {
      out.push_back(static_cast<char>(c));
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out;
}

// The text of a raw value by the rules of jsonScalar.
inline std::string Scalar(std::string_view v) {
  if (vj::KindOf(v) == vj::Kind::kString) return vj::DecodeString(v).value();
  if (v == "null") return "";
  return std::string(v);
}

// fillPath restated: the expected path, or the expected error text.
inline std::string ExpectPath(const app::route& r, const app::FieldMap& fields, bool* ok) {
  std::string path = r.pathTmpl;
  auto one = [&](const std::string& name, bool escape) -> std::string {
    auto it = fields.find(name);
    if (it == fields.end()) return "missing required path parameter " + vetra::base::Quote(name);
    std::string text = Scalar(it->second);
    if (text.empty()) return "path parameter " + vetra::base::Quote(name) + " must not be empty";
    if (text == "." || text == "..")
      return "path parameter " + vetra::base::Quote(name) + " must not be \".\" or \"..\"";
    if (escape) text = Escape(text);
    const std::string ph = "{" + name + "}";
    std::string out;
    size_t from = 0;
    for (size_t at; (at = path.find(ph, from)) != path.npos; from = at + ph.size()) {
      out.append(path, from, at - from);
      out += text;
    }
    out.append(path, from);
    path = out;
    return "";
  };
  for (const auto& n : r.pathParams) {
    if (auto err = one(n, true); !err.empty()) return *ok = false, err;
  }
  for (const auto& n : r.rawPathParams) {
    if (auto err = one(n, false); !err.empty()) return *ok = false, err;
  }
  *ok = true;
  return path;
}

}  // namespace fuzz
