#pragma once
// Small text helpers shared by the layers.
#include <string>

namespace ostrolen {

// Removes leading and trailing characters with codes 32 and below (blanks and controls).
inline std::string Trim(const std::string& s) {
    std::size_t b = 0, e = s.size();
    while (b < e && static_cast<unsigned char>(s[b]) <= ' ')
        ++b;
    while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ')
        --e;
    return s.substr(b, e - b);
}

} // namespace ostrolen
