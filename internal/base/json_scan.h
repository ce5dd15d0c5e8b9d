// The scanner under the JSON reader, for the reader's own files (other code
// includes json.h): it checks text against the grammar and finds where
// values, object members and strings begin and end, without decoding any
// of them. Member and record decoding (json_decode.cc) builds on it.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "internal/base/json.h"

namespace vetra::json::scan {

// One object member as written: its name still a raw JSON string (quotes
// included) and its value raw, both pointing into the scanned text.
struct RawMember {
  std::string_view name;
  std::string_view value;
};

// The members of one object in document order. Records have few members:
// the first ones are kept in place (on the caller's stack), the rest on
// the heap.
class RawMembers {
 public:
  size_t size() const { return count_; }
  const RawMember& operator[](size_t k) const { return k < kInPlace ? inPlace_[k] : more_[k - kInPlace]; }
  void push_back(const RawMember& m) {
    if (count_ < kInPlace) {
      inPlace_[count_] = m;
    } else {
      more_.push_back(m);
    }
    count_++;
  }

 private:
  static constexpr size_t kInPlace = 16;
  RawMember inPlace_[kInPlace];
  std::vector<RawMember> more_;
  size_t count_ = 0;
};

// Checks that text is exactly one JSON value and, when it is an object,
// appends its members to out, duplicates included. The whole text is
// checked before the call returns, so a syntax error anywhere is reported
// whatever the members hold. The literal null appends nothing; any other
// kind of value fails with "cannot decode <kind> into <into>". On failure
// out holds an unspecified part of the members.
Status Members(std::string_view text, std::string_view into, RawMembers& out);

// Checks that raw, which begins with a double quote, is exactly one JSON
// string and nothing after it, so that a decoder may trust its escapes.
Status String(std::string_view raw);

}  // namespace vetra::json::scan
