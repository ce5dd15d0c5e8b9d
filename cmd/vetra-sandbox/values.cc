/*
 * Takes checked JSON text apart without building a tree. ArrayElements cuts an array into raw
 * pieces, and StringElements decodes those pieces as strings. The pieces are views into the
 * caller's text, which must outlive them.
 */
#include "cmd/vetra-sandbox/values.h"

#include "internal/base/json.h"

namespace vetra::sandbox {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

// Tracks nesting depth and string state in one pass. From [1, {"a":[2,3]}] it returns 1 and
// {"a":[2,3]}, since the inner comma is at depth 2.
std::vector<std::string_view> ArrayElements(std::string_view array) {
  std::vector<std::string_view> out;
  size_t i = array.find('[');
  if (i == std::string_view::npos) return out;
  ++i;
  while (i < array.size() && IsSpace(array[i])) ++i;
  if (i >= array.size() || array[i] == ']') return out;
  while (i < array.size()) {
    while (i < array.size() && IsSpace(array[i])) ++i;
    size_t start = i;
    int depth = 0;
    bool inString = false;
    // The text is valid JSON, so a comma or closing bracket at depth zero
    // outside a string ends the element.
    for (; i < array.size(); ++i) {
      char c = array[i];
      if (inString) {
        // Skips the escaped character, so \" doesn't end the string.
        if (c == '\\')
          ++i;
        else if (c == '"')
          inString = false;
      } else if (c == '"') {
        inString = true;
      } else if (c == '[' || c == '{') {
        ++depth;
      } else if (c == ']' || c == '}') {
        // At depth zero the bracket closes the outer array itself.
        if (depth == 0) break;
        --depth;
      } else if (c == ',' && depth == 0) {
        break;
      }
    }
    size_t end = i;
    while (end > start && IsSpace(array[end - 1])) --end;
    out.push_back(array.substr(start, end - start));
    if (i >= array.size() || array[i] == ']') break;
    ++i;
  }
  return out;
}

std::optional<std::string> TextMember(std::string_view object, std::string_view name) {
  auto members = json::Members(object);
  if (!members) return std::nullopt;
  std::optional<std::string> found;
  for (const json::Member& m : *members) {
    if (m.name != name) continue;
    // Forgets an earlier duplicate, so a last member that isn't a string gives nullopt.
    found.reset();
    if (json::KindOf(m.value) == json::Kind::kString)
      if (auto s = json::DecodeString(m.value)) found = *s;
  }
  return found;
}

// Appends to out, which may already hold some elements when false is returned.
bool StringElements(std::string_view array, std::vector<std::string>& out) {
  for (std::string_view e : ArrayElements(array)) {
    if (json::KindOf(e) != json::Kind::kString) return false;
    auto s = json::DecodeString(e);
    if (!s) return false;
    out.push_back(*s);
  }
  return true;
}

}  // namespace vetra::sandbox
