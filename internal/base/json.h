// The program's JSON reader and writer.
//
// Reading is strict RFC 8259: exactly one value, JSON's own white space
// (space, tab, line feed, carriage return) around tokens, nesting at most
// kMaxDepth deep. Objects are read as members whose values stay raw: the
// exact bytes of the value as written, inner white space, escapes and
// invalid UTF-8 included. Invalid UTF-8 inside strings is accepted; decoding
// a string to text replaces each invalid byte (and each unpaired \u
// surrogate) with U+FFFD.
//
// Writing escapes <, >, & and U+2028/U+2029, writes other non-ASCII as
// UTF-8 and replaces invalid UTF-8 with U+FFFD.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace vetra::json {

using base::Result;
using base::Status;

inline constexpr int kMaxDepth = 10000;

enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

// Succeeds when text holds exactly one JSON value, with optional white space
// around it. Error texts read like
// "invalid character 'x' looking for beginning of value".
Status Validate(std::string_view text);
inline bool Valid(std::string_view text) { return Validate(text).has_value(); }

// The kind of a raw value that is known to be valid and carries no
// surrounding white space.
Kind KindOf(std::string_view raw);
// "null", "bool" ("true"/"false" give "bool"), "number", "string", "array", "object".
std::string_view KindName(Kind kind);

// One object member: its name decoded to text and its value raw (no
// surrounding white space), pointing into the parsed text.
struct Member {
  std::string name;
  std::string_view value;
};

// Reads text as one JSON object and returns its members in document order,
// duplicates included. The literal null gives no members. Any other kind of
// value fails with "cannot decode <kind> into object".
Result<std::vector<Member>> Members(std::string_view text);

// Decodes a raw JSON string value to text.
Result<std::string> DecodeString(std::string_view raw);

// A record field for DecodeRecord. Record decoding follows the reading
// rules: an exact member-name match wins, else a case-insensitive one
// (simple case folding); members apply in order, so the last duplicate
// wins; a known member of the wrong JSON type fails the decode; null leaves
// text and integer fields as they were and gives a raw field the text null.
struct Field {
  enum class Type { kString, kInt64, kRaw };
  std::string_view name;
  Type type;
  void* target;
};
inline Field StringField(std::string_view name, std::string* target) {
  return {name, Field::Type::kString, target};
}
inline Field Int64Field(std::string_view name, int64_t* target) {
  return {name, Field::Type::kInt64, target};
}
inline Field RawField(std::string_view name, std::string* target) {
  return {name, Field::Type::kRaw, target};
}

// Decodes text (one JSON object, or null) into the given fields. Members
// that no field names are ignored.
Status DecodeRecord(std::string_view text, std::span<const Field> fields);

// True when the member name matches the field name under the reading
// rules' case folding. The folding is complete for field names made of
// ASCII (every rune that folds onto an ASCII letter: A-Z, the Kelvin sign
// U+212A and the long s U+017F); other non-ASCII runes match only
// themselves.
bool FoldEqual(std::string_view member, std::string_view field);

// ---- writing ----

// Appends text as a quoted JSON string under the writing rules.
void AppendString(std::string& out, std::string_view text);
inline std::string Quote(std::string_view text) {
  std::string out;
  AppendString(out, text);
  return out;
}
// The length of what AppendString appends for text, counted without
// building it (one pass, no allocation).
size_t QuotedSize(std::string_view text);

// Appends a raw value in compact form: white space between tokens removed,
// <, >, &, U+2028 and U+2029 inside strings escaped, every other byte kept.
// An empty or invalid raw value is an error, and nothing is appended then.
Status AppendCompact(std::string& out, std::string_view raw);
Result<std::string> Compact(std::string_view raw);
// AppendCompact of a raw value already known to be valid JSON, which is not
// checked again.
void AppendCompactValid(std::string& out, std::string_view valid);
// The length of what AppendCompact appends for valid, a raw value already
// known to be valid JSON, counted without building it.
size_t CompactSize(std::string_view valid);

// Re-indents a valid JSON text with two spaces per level and ": " after
// names; empty objects and arrays stay "{}" and "[]". No trailing newline.
std::string Indent(std::string_view valid);

// Builds one JSON object member by member, compact. Fields are written in
// the order of the calls; the caller sorts map keys.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }
  ObjectWriter& String(std::string_view name, std::string_view value);
  ObjectWriter& Int(std::string_view name, int64_t value);
  ObjectWriter& Bool(std::string_view name, bool value);
  // value must be valid JSON; it is written compact. Fails without writing
  // the member otherwise.
  Status Raw(std::string_view name, std::string_view value);
  // Starts a member whose value the caller appends to out() itself.
  std::string& Member(std::string_view name);
  std::string& out() { return out_; }
  void Close() { out_.push_back('}'); }

 private:
  void Name(std::string_view name);
  std::string& out_;
  bool first_ = true;
};

// A compact object of text values, keys sorted by bytes.
std::string EncodeStringMap(const std::map<std::string, std::string>& m);

}  // namespace vetra::json
