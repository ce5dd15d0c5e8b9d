/*
 * Turns the text of a request into a Body whose members have passed a route's rules, or into an
 * error that names the field. ParseBody validates the JSON, checks each member through CheckMember
 * and stores its compact raw text, and only then looks for missing required fields. CheckValue
 * holds the range, choice and length checks, which CheckQueryValue shares for query texts. The
 * getters of Body decode the stored text on demand and rely on those checks, so they report no
 * errors and return the fallback for absent or null members.
 */
#include "cmd/vetra-sandbox/body.h"

#include <charconv>
#include <cstdlib>

#include "internal/base/json.h"

namespace vetra::sandbox {
namespace {

using base::Fail;
using base::Status;
using json::Kind;

std::string_view TypeName(Type t) {
  switch (t) {
    case Type::kString: return "a string";
    case Type::kBool: return "a boolean";
    case Type::kInt: return "an integer";
    case Type::kNumber: return "a number";
    case Type::kArray: return "an array";
    case Type::kObject: return "an object";
    case Type::kAny: return "a value";
  }
  return "a value";
}

std::string Listed(std::string_view choices) {
  std::string out;
  for (char c : choices) {
    if (c == '|')
      out += ", ";
    else
      out.push_back(c);
  }
  return out;
}

// The whole text has to be an integer that fits 64 bits. For "1.5" the parse stops at the dot,
// before the end, so the result is empty; "1e3", "" and a leading plus fail too.
std::optional<int64_t> ParseInt(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Range and choice checks shared by bodies and query strings.
Status CheckValue(const Rule& rule, std::string_view text, std::optional<int64_t> n) {
  std::string name(rule.name);
  if (rule.type == Type::kInt && n && (*n < rule.min || *n > rule.max)) {
    // INT64_MAX is the default of a rule without an upper end, so the text names only the minimum.
    if (rule.max == INT64_MAX) return Fail(name + ": must be at least " + std::to_string(rule.min));
    return Fail(name + ": must be between " + std::to_string(rule.min) + " and " + std::to_string(rule.max));
  }
  if (rule.type == Type::kString) {
    if (!rule.choices.empty() && !OneOf(rule.choices, text))
      return Fail(name + ": must be one of " + Listed(rule.choices));
    if (rule.maxLength > 0 && text.size() > rule.maxLength)
      return Fail(name + ": at most " + std::to_string(rule.maxLength) + " characters");
  }
  return {};
}

Status CheckMember(const Rule& rule, std::string_view raw) {
  std::string name(rule.name);
  Kind kind = json::KindOf(raw);
  // Null is settled before the type check. A nullable rule accepts it without further checks; a
  // required field gets its own error text, and an optional one is told which type was expected.
  if (kind == Kind::kNull) {
    if (rule.required && !rule.nullable) return Fail(name + ": this field may not be null");
    if (!rule.nullable) return Fail(name + ": expected " + std::string(TypeName(rule.type)));
    return {};
  }
  bool ok = false;
  switch (rule.type) {
    case Type::kString: ok = kind == Kind::kString; break;
    case Type::kBool: ok = kind == Kind::kBool; break;
    // JSON has a single number type, so the digits decide: 3 is an integer, while 3.0 and 1.5 are
    // not.
    case Type::kInt: ok = kind == Kind::kNumber && ParseInt(raw).has_value(); break;
    case Type::kNumber: ok = kind == Kind::kNumber; break;
    case Type::kArray: ok = kind == Kind::kArray; break;
    case Type::kObject: ok = kind == Kind::kObject; break;
    case Type::kAny: ok = true; break;
  }
  if (!ok) return Fail(name + ": expected " + std::string(TypeName(rule.type)));
  if (rule.type == Type::kString) {
    auto text = json::DecodeString(raw);
    if (!text) return Fail(name + ": expected " + std::string(TypeName(rule.type)));
    return CheckValue(rule, *text, std::nullopt);
  }
  if (rule.type == Type::kInt) return CheckValue(rule, raw, ParseInt(raw));
  return {};
}

}  // namespace

// Compares whole entries, case included. For "a|b" and "b", the first round compares "a" and cuts
// two characters, the second compares "b" and matches. With no bar left, substr takes the rest, so
// the last entry needs no special case.
bool OneOf(std::string_view choices, std::string_view value) {
  while (true) {
    size_t bar = choices.find('|');
    if (choices.substr(0, bar) == value) return true;
    if (bar == std::string_view::npos) return false;
    choices.remove_prefix(bar + 1);
  }
}

Result<Body> ParseBody(std::string_view text, std::span<const Rule> rules) {
  size_t first = text.find_first_not_of(" \t\r\n");
  // A blank body goes on as {}, so a route with required fields answers with the name of the
  // missing field and not with a parse error.
  if (first == std::string_view::npos) text = "{}";
  if (auto ok = json::Validate(text); !ok) return Fail("JSON parse error - " + ok.error().text());
  std::string_view trimmed = text.substr(text.find_first_not_of(" \t\r\n"));
  trimmed = trimmed.substr(0, trimmed.find_last_not_of(" \t\r\n") + 1);
  if (json::KindOf(trimmed) != Kind::kObject) return Fail("body must be a JSON object");
  auto members = json::Members(trimmed);
  if (!members) return Fail("JSON parse error - " + members.error().text());
  Body body;
  for (const json::Member& m : *members) {
    const Rule* rule = nullptr;
    for (const Rule& r : rules)
      if (r.name == m.name) rule = &r;
    if (!rule) return Fail("unknown field " + json::Quote(m.name));
    // Each occurrence of a repeated member is checked, even one that a later occurrence replaces:
    // {"name":1,"name":"x"} is refused.
    if (auto ok = CheckMember(*rule, m.value); !ok) return std::unexpected(ok.error());
    // The getters depend on the compact form: has() and flag() compare the stored text with "null"
    // and "true" exactly.
    auto compact = json::Compact(m.value);
    if (!compact) return std::unexpected(compact.error());
    body.raw_[m.name] = std::move(*compact);
  }
  // Runs after the loop, so an unknown or wrongly typed member is reported before a missing one.
  // It asks present() and not has(), which lets a required but nullable field be null.
  for (const Rule& r : rules)
    if (r.required && !body.present(r.name)) return Fail(std::string(r.name) + ": this field is required");
  return body;
}

Status CheckQueryValue(const Rule& rule, std::string_view text) {
  std::optional<int64_t> n;
  if (rule.type == Type::kInt) {
    n = ParseInt(text);
    if (!n) return Fail(std::string(rule.name) + ": expected an integer");
  }
  return CheckValue(rule, text, n);
}

bool Body::has(std::string_view name) const {
  auto it = raw_.find(name);
  return it != raw_.end() && it->second != "null";
}

std::string Body::text(std::string_view name, std::string_view fallback) const {
  if (!has(name)) return std::string(fallback);
  auto s = json::DecodeString(raw_.find(name)->second);
  return s ? *s : std::string(fallback);
}

bool Body::flag(std::string_view name, bool fallback) const {
  if (!has(name)) return fallback;
  // The fallback covers only absent and null members; a stored false stays false even when the
  // fallback is true.
  return raw_.find(name)->second == "true";
}

int64_t Body::integer(std::string_view name, int64_t fallback) const {
  if (!has(name)) return fallback;
  return ParseInt(raw_.find(name)->second).value_or(fallback);
}

double Body::number(std::string_view name, double fallback) const {
  if (!has(name)) return fallback;
  // A number too large for a double, such as 1e999, comes back as infinity, so callers need an
  // upper limit of their own.
  return std::strtod(raw_.find(name)->second.c_str(), nullptr);
}

std::string_view Body::raw(std::string_view name) const {
  if (!has(name)) return {};
  return raw_.find(name)->second;
}

}  // namespace vetra::sandbox
