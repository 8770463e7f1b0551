#pragma once
// The suite's delimited lists (schema lists, field-name lists, version numbers): items
// separated by a delimiter or by blanks, an item in double quotes may hold either.
#include <string>
#include <string_view>
#include <vector>

namespace ostrolen {

// Splits a delimited list. Characters up to ' ' (blanks and controls) separate items like the
// delimiter and are dropped around it; a doubled quote inside a quoted item stands for one.
// A delimiter at the very end leaves one empty item after it ("a,b," has three items), so
// that a list written with an empty last item reads back the same.
std::vector<std::string> SplitDelimitedText(std::string_view text, char delimiter = ',');

// The inverse: items joined by the delimiter; an item that is empty or holds the delimiter, a
// quote or a character up to ' ' is put in double quotes with its quotes doubled.
std::string JoinDelimitedText(const std::vector<std::string>& items, char delimiter = ',');

} // namespace ostrolen
