#pragma once
// UTF-8 helpers: the system counts characters (code points), never bytes.
#include <cstddef>
#include <string>
#include <string_view>

namespace ostrolen::utf8 {

// Decodes the code points of a UTF-8 text; an ill-formed sequence yields U+FFFD.
std::u32string Decode(std::string_view s);
// Encodes code points as UTF-8.
std::string Encode(std::u32string_view s);
std::string Encode(char32_t c);
// Number of code points.
std::size_t Length(std::string_view s);
// Upper / lower case of a UTF-8 text (ASCII and the Latin letters of the Czech alphabet
// and Latin-1/Latin Extended-A; other characters are kept).
std::string Upper(std::string_view s);
std::string Lower(std::string_view s);
char32_t UpperChar(char32_t c);
char32_t LowerChar(char32_t c);

} // namespace ostrolen::utf8
