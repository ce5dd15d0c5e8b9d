// Member and record decoding, on top of the scanner (json_scan.h): object
// members with decoded names, JSON strings decoded to text, and records
// filled from an object's members under the reading rules.
#include <charconv>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/json_bytes.h"
#include "internal/base/json_scan.h"
#include "internal/base/utf8.h"
#include "internal/base/ascii.h"

namespace vetra::json {

using base::Error;
using base::Fail;

namespace {

// The text of a raw string value (validated already) that holds neither an
// escape nor a byte outside ASCII: its bytes between the quotes, which is
// what decoding it would give. False for any other string.
bool plainText(std::string_view raw, std::string_view* text) {
  std::string_view inner = raw.substr(1, raw.size() - 2);
  for (char c : inner) {
    if (c == '\\' || static_cast<unsigned char>(c) >= 0x80) return false;
  }
  *text = inner;
  return true;
}

}  // namespace

Result<std::vector<Member>> Members(std::string_view text) {
  scan::RawMembers raw;
  if (auto st = scan::Members(text, "object", raw); !st) return std::unexpected(st.error());
  std::vector<Member> members;
  for (size_t k = 0; k < raw.size(); k++) {
    auto name = DecodeString(raw[k].name);
    if (!name) return std::unexpected(name.error());
    members.push_back(Member{std::move(*name), raw[k].value});
  }
  return members;
}

namespace {

int32_t hex4(std::string_view s, size_t i) {
  int32_t r = 0;
  for (size_t k = 0; k < 4; k++) r = r * 16 + base::HexValue(s[i + k]);
  return r;
}

}  // namespace

Result<std::string> DecodeString(std::string_view raw) {
  // The decoding below trusts the grammar (four hex digits after \u, a
  // closing quote at the end), so check it first: callers may hand in any
  // bytes.
  if (raw.empty() || raw.front() != '"') return Fail("not a JSON string");
  if (auto st = scan::String(raw); !st) return std::unexpected(st.error());
  std::string out;
  out.reserve(raw.size() - 2);
  size_t end = raw.size() - 1;
  size_t i = 1;
  const auto* u = reinterpret_cast<const unsigned char*>(raw.data());
  while (i < end) {
    if (size_t run = bytes::LiteralAsciiRun(u + i, end - i)) {
      out.append(raw.substr(i, run));
      i += run;
      continue;
    }
    unsigned char c = u[i];
    if (c == '\\') {
      if (i + 1 >= end) return Fail("invalid escape at end of string");
      char e = raw[i + 1];
      i += 2;
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          if (i + 4 > end) return Fail("invalid \\u escape");
          int32_t r = hex4(raw, i);
          i += 4;
          if (r >= 0xD800 && r < 0xDC00) {
            // A high surrogate counts only when a low one follows.
            if (i + 6 <= end && raw[i] == '\\' && raw[i + 1] == 'u') {
              int32_t lo = hex4(raw, i + 2);
              if (lo >= 0xDC00 && lo < 0xE000) {
                base::AppendRune(out, 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00));
                i += 6;
                break;
              }
            }
            r = base::kRuneError;
          } else if (r >= 0xDC00 && r < 0xE000) {
            r = base::kRuneError;
          }
          base::AppendRune(out, r);
          break;
        }
        default:
          return Fail("invalid escape in string");
      }
      continue;
    }
    size_t size;
    int32_t r = base::DecodeRune(u + i, end - i, &size);
    if (r < 0) {
      base::AppendRune(out, base::kRuneError);
      i++;
    } else {
      out.append(raw.substr(i, size));
      i += size;
    }
  }
  return out;
}

namespace {

// Simple case folding as far as names made of ASCII need it: the ASCII
// letters, and the only two other runes that fold onto them, the Kelvin
// sign (to k) and the long s (to s). Every other rune stands for itself.
int32_t foldRune(int32_t r) {
  if (r >= 'A' && r <= 'Z') return r - 'A' + 'a';
  if (r == 0x212A) return 'k';
  if (r == 0x017F) return 's';
  return r;
}

}  // namespace

bool FoldEqual(std::string_view member, std::string_view field) {
  const auto* m = reinterpret_cast<const unsigned char*>(member.data());
  const auto* f = reinterpret_cast<const unsigned char*>(field.data());
  size_t i = 0, j = 0;
  while (i < member.size() && j < field.size()) {
    size_t mSize, fSize;
    int32_t mr = base::DecodeRune(m + i, member.size() - i, &mSize);
    int32_t fr = base::DecodeRune(f + j, field.size() - j, &fSize);
    if (mr < 0 || fr < 0) {
      // An invalid byte matches only the same invalid byte.
      if (mr >= 0 || fr >= 0 || m[i] != f[j]) return false;
    } else if (foldRune(mr) != foldRune(fr)) {
      return false;
    }
    i += mSize;
    j += fSize;
  }
  return i == member.size() && j == field.size();
}

Status DecodeRecord(std::string_view text, std::span<const Field> fields) {
  scan::RawMembers members;
  if (auto st = scan::Members(text, "record", members); !st) return st;
  std::optional<Error> typeError;
  std::string decodedName;
  for (size_t k = 0; k < members.size(); k++) {
    const scan::RawMember& m = members[k];
    // Most names are plain ASCII and need no decoding (nor a copy).
    std::string_view name;
    if (!plainText(m.name, &name)) {
      auto decoded = DecodeString(m.name);
      if (!decoded) return std::unexpected(decoded.error());
      decodedName = std::move(*decoded);
      name = decodedName;
    }
    const Field* field = nullptr;
    for (const Field& f : fields) {
      if (f.name == name) {
        field = &f;
        break;
      }
    }
    if (field == nullptr) {
      for (const Field& f : fields) {
        if (FoldEqual(name, f.name)) {
          field = &f;
          break;
        }
      }
    }
    if (field == nullptr) continue;
    Kind kind = KindOf(m.value);
    switch (field->type) {
      case Field::Type::kRaw:
        static_cast<std::string*>(field->target)->assign(m.value);
        break;
      case Field::Type::kString: {
        if (kind == Kind::kNull) break;
        if (kind != Kind::kString) {
          if (!typeError) {
            typeError = Error("cannot decode " + std::string(KindName(kind)) + " into text field \"" +
                              std::string(field->name) + "\"");
          }
          break;
        }
        auto* target = static_cast<std::string*>(field->target);
        if (std::string_view plain; plainText(m.value, &plain)) {
          target->assign(plain);
        } else if (auto s = DecodeString(m.value)) {
          *target = std::move(*s);
        } else {
          return std::unexpected(s.error());
        }
        break;
      }
      case Field::Type::kInt64: {
        if (kind == Kind::kNull) break;
        int64_t v = 0;
        bool ok = kind == Kind::kNumber && m.value.find_first_of(".eE") == std::string_view::npos;
        if (ok) {
          auto [p, ec] = std::from_chars(m.value.data(), m.value.data() + m.value.size(), v);
          ok = ec == std::errc() && p == m.value.data() + m.value.size();
        }
        if (!ok) {
          if (!typeError) {
            std::string what = kind == Kind::kNumber ? "number " + std::string(m.value) : std::string(KindName(kind));
            typeError = Error("cannot decode " + what + " into integer field \"" + std::string(field->name) + "\"");
          }
          break;
        }
        *static_cast<int64_t*>(field->target) = v;
        break;
      }
    }
  }
  if (typeError) return std::unexpected(*typeError);
  return {};
}

}  // namespace vetra::json
