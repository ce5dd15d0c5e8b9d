// Reading parts of JSON values that have already been checked: the
// elements of an array and the text members of an object.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vetra::sandbox {

// The raw elements of a valid JSON array (surrounding white space allowed),
// in order, each without surrounding white space.
std::vector<std::string_view> ArrayElements(std::string_view array);

// The text of the last string member called name of a valid JSON object;
// nullopt when there is none or it is not a string.
std::optional<std::string> TextMember(std::string_view object, std::string_view name);

// The decoded texts of the string elements of a valid JSON array; false
// when an element is not a string.
bool StringElements(std::string_view array, std::vector<std::string>& out);

}  // namespace vetra::sandbox
