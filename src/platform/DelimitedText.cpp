/*
 * Splits and joins delimited lists quoted with double quotes. JoinDelimitedText quotes the items
 * that SplitDelimitedText would otherwise split apart or lose, so a joined list reads back as the
 * same items.
 */
#include "platform/DelimitedText.hpp"

namespace ostrolen {

namespace {

bool IsBlank(char c) {
    return static_cast<unsigned char>(c) <= ' ';
}

} // namespace

std::vector<std::string> SplitDelimitedText(std::string_view text, char delimiter) {
    std::vector<std::string> items;
    std::size_t i = 0;
    const std::size_t n = text.size();
    auto skipBlanks = [&] {
        while (i < n && IsBlank(text[i]))
            ++i;
    };
    // Empty text, or text of blanks alone, gives no items.
    skipBlanks();
    while (i < n) {
        std::string item;
        // An unclosed quote takes the rest of the text. Characters right after a closing quote
        // start a new item, so "\"a\"b" gives a and b.
        if (text[i] == '"') {
            ++i;
            while (i < n) {
                if (text[i] == '"') {
                    if (i + 1 < n && text[i + 1] == '"') {
                        item += '"';
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                item += text[i++];
            }
        } else {
            // Blanks end an item too, so "a b" gives two items.
            while (i < n && text[i] != delimiter && !IsBlank(text[i]))
                item += text[i++];
        }
        items.push_back(std::move(item));
        skipBlanks();
        // Only one delimiter is consumed. A second one right after starts an empty item, so "a,,b"
        // gives a, "", b.
        if (i < n && text[i] == delimiter) {
            ++i;
            skipBlanks();
            if (i >= n) items.emplace_back();
        }
    }
    return items;
}

std::string JoinDelimitedText(const std::vector<std::string>& items, char delimiter) {
    std::string out;
    for (std::size_t k = 0; k < items.size(); ++k) {
        if (k) out += delimiter;
        const std::string& s = items[k];
        // An empty item is quoted so it reads back as "" instead of vanishing.
        bool quote = s.empty();
        for (char c : s)
            quote = quote || IsBlank(c) || c == '"' || c == delimiter;
        if (!quote) {
            out += s;
            continue;
        }
        out += '"';
        for (char c : s) {
            if (c == '"') out += '"';
            out += c;
        }
        out += '"';
    }
    return out;
}

} // namespace ostrolen
