/*
 * Splits separator lists into trimmed items and compares names after UTF-8 upper-casing, for the
 * data set's field and key lists.
 */
#pragma once
// Helpers shared by the data set's sources.
#include "platform/Text.hpp"
#include "platform/Utf8.hpp"

#include <string>
#include <vector>

namespace ostrolen::dataset {

inline std::vector<std::string> Split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        auto p = s.find(sep, start);
        std::string item = Trim(s.substr(start, p == std::string::npos ? std::string::npos : p - start));
        // Empty items are dropped, so "A;;B;" gives just A and B.
        if (!item.empty()) out.push_back(item);
        if (p == std::string::npos) break;
        start = p + 1;
    }
    return out;
}

inline bool SameName(const std::string& a, const std::string& b) {
    return utf8::Upper(a) == utf8::Upper(b);
}

} // namespace ostrolen::dataset
