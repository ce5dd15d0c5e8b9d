// The JSON reader against nlohmann's parser as an oracle: the same
// accept/refuse decision for every input, and where both accept, the
// compact and the indented forms and the object members mean the same
// value as the input does to the oracle.
//
// The reader differs from the oracle on purpose in four ways, which are
// the only disagreements allowed:
//  - invalid UTF-8 inside strings is accepted (the oracle refuses it);
//  - a \u escape of an unpaired surrogate is accepted (decoded to U+FFFD);
//  - a number beyond the range of a double is accepted (it stays raw text);
//  - a leading byte-order mark is refused (the oracle skips it);
// and nesting deeper than kMaxDepth is refused, which inputs of the default
// maximum length (4096 bytes) cannot reach.
//
// The oracle itself takes a NUL byte outside strings for the end of its
// input; the reader is compared with it on the text before that byte.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz/check.h"
#include "internal/base/json.h"

namespace {

namespace vj = vetra::json;
using nlohmann::json;

enum class Oracle { kAccept, kRefuse, kInvalidUTF8, kSurrogate, kOverflow };

Oracle Judge(std::string_view text, json* value) {
  try {
    *value = json::parse(text);
    return Oracle::kAccept;
  } catch (const json::parse_error& e) {
    std::string_view what = e.what();
    if (what.find("ill-formed UTF-8 byte") != what.npos) return Oracle::kInvalidUTF8;
    if (what.find("surrogate U+") != what.npos) return Oracle::kSurrogate;
    return Oracle::kRefuse;
  } catch (const json::out_of_range& e) {
    FUZZ_CHECK(e.id == 406);  // number overflow
    return Oracle::kOverflow;
  }
}

std::string_view KindOf(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "bool";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return "number";
    case json::value_t::string: return "string";
    case json::value_t::array: return "array";
    case json::value_t::object: return "object";
    default: return "?";
  }
}

void CheckMembers(std::string_view text, const json& want) {
  auto members = vj::Members(text);
  if (want.is_null()) {
    FUZZ_CHECK(members.has_value() && members->empty());
    return;
  }
  if (!want.is_object()) {
    FUZZ_CHECK(!members.has_value());
    FUZZ_CHECK(members.error().text() == "cannot decode " + std::string(KindOf(want)) + " into object");
    return;
  }
  FUZZ_CHECK(members.has_value());
  std::map<std::string, json> got;  // the last duplicate wins, as in the oracle
  for (const auto& m : *members) got[m.name] = json::parse(m.value);
  FUZZ_CHECK(got.size() == want.size());
  for (const auto& [name, value] : want.items()) {
    auto it = got.find(name);
    FUZZ_CHECK(it != got.end() && it->second == value);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  json want;
  Oracle oracle = Judge(text, &want);

  std::string_view ours = text;
  if (size_t nul = text.find('\0'); nul != text.npos && oracle != Oracle::kRefuse) {
    FUZZ_CHECK(!vj::Valid(text));
    ours = ours.substr(0, nul);
  }
  if (ours.starts_with("\xEF\xBB\xBF")) {
    FUZZ_CHECK(!vj::Valid(ours));
    ours.remove_prefix(3);
  }
  bool accepted = vj::Valid(ours);
  switch (oracle) {
    case Oracle::kRefuse: FUZZ_CHECK(!accepted); return 0;
    case Oracle::kInvalidUTF8:
    case Oracle::kSurrogate:
    case Oracle::kOverflow: return 0;  // either decision is allowed
    case Oracle::kAccept: FUZZ_CHECK(accepted); break;
  }

  auto compact = vj::Compact(ours);
  FUZZ_CHECK(compact.has_value());
  FUZZ_CHECK(json::parse(*compact) == want);
  FUZZ_CHECK(vj::Compact(*compact).value() == *compact);
  std::string unchecked = "[";  // compaction of a value known valid, appended
  vj::AppendCompactValid(unchecked, ours);
  FUZZ_CHECK(unchecked == "[" + *compact);
  FUZZ_CHECK(vj::CompactSize(ours) == compact->size());
  FUZZ_CHECK(json::parse(vj::Indent(ours)) == want);
  if (want.is_string()) {
    auto s = vj::DecodeString(*compact);
    FUZZ_CHECK(s.has_value() && *s == want.get<std::string>());
  }
  CheckMembers(ours, want);
  return 0;
}
