// Request bodies: one JSON object checked against the fields a route takes.
//
// The service keeps a strict field list per route: a member that the list
// does not name, a member of the wrong JSON type, a value outside its range
// or choices, and a missing required member are all refused with 400 before
// anything changes. The error texts name the field ("features: this field is
// required"), so the caller can fix the request from the answer alone.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace vetra::sandbox {

using base::Result;

enum class Type { kString, kBool, kInt, kNumber, kArray, kObject, kAny };

struct Rule {
  std::string_view name;
  Type type;
  bool required = false;
  bool nullable = false;
  // For kInt: the allowed range, both ends included.
  int64_t min = INT64_MIN;
  int64_t max = INT64_MAX;
  // For kString: the allowed values joined by "|"; empty allows any text.
  std::string_view choices = {};
  // For kString: the longest allowed text in bytes; 0 for no limit.
  size_t maxLength = 0;
};

// The members of a checked body. Values are raw JSON of the checked type
// (or null where the rule allows it); the last of repeated members wins.
class Body {
 public:
  // True when the member is present and not null.
  bool has(std::string_view name) const;
  // True when the member is present, null included.
  bool present(std::string_view name) const { return raw_.contains(std::string(name)); }
  std::string text(std::string_view name, std::string_view fallback = {}) const;
  bool flag(std::string_view name, bool fallback = false) const;
  int64_t integer(std::string_view name, int64_t fallback = 0) const;
  double number(std::string_view name, double fallback = 0) const;
  // The raw value in compact form, "" when absent or null; it points into
  // the Body, so it lives as long as the Body does.
  std::string_view raw(std::string_view name) const;

  std::map<std::string, std::string, std::less<>> raw_;
};

// Parses text as one JSON object (a blank body counts as {}) and checks it
// against rules. Errors read "JSON parse error - REASON", "body must be a
// JSON object", "unknown field \"NAME\"", "NAME: expected TYPE",
// "NAME: this field is required", "NAME: this field may not be null",
// "NAME: must be between MIN and MAX" (or "NAME: must be at least MIN"
// without an upper end), "NAME: must be one of A, B",
// "NAME: at most N characters".
Result<Body> ParseBody(std::string_view text, std::span<const Rule> rules);

// Checks one value against a rule outside of a body (query parameters come
// as texts: a kInt rule parses the text). Same error texts as ParseBody.
base::Status CheckQueryValue(const Rule& rule, std::string_view text);

// True when choices ("a|b|c") holds value.
bool OneOf(std::string_view choices, std::string_view value);

}  // namespace vetra::sandbox
