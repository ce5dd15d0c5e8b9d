// Rules about single bytes, worked out for every byte value when the
// program is compiled, so that a loop over text tests a byte with one
// load instead of the rule's compares.
#pragma once

namespace vetra::base {

class ByteTable {
 public:
  constexpr ByteTable() = default;  // no byte
  // The bytes for which rule(c) holds.
  template <class Rule>
  explicit constexpr ByteTable(Rule rule) {
    for (int c = 0; c < 256; c++) in_[c] = rule(static_cast<unsigned char>(c));
  }
  constexpr bool operator[](unsigned char c) const { return in_[c]; }

 private:
  bool in_[256] = {};
};

}  // namespace vetra::base
