#include "platform/CodePage.hpp"

#include "platform/Exception.hpp"
#include "platform/Utf8.hpp"

#include <array>
#include <iconv.h>
#include <mutex>
#include <unordered_map>

namespace ostrolen::codepage {

namespace {

struct Table {
    std::array<char32_t, 256> toUni{};
    std::unordered_map<char32_t, unsigned char> fromUni;
};

// Built once from glibc's iconv so the mapping is the system's, not a hand-written copy.
const Table& Win1250() {
    static Table t;
    static std::once_flag once;
    std::call_once(once, [] {
        iconv_t cd = iconv_open("UTF-32LE", "WINDOWS-1250");
        if (cd == reinterpret_cast<iconv_t>(-1)) throw Exception("iconv: Windows-1250 is not available");
        for (int b = 0; b < 256; ++b) {
            char in = static_cast<char>(b);
            char out[8] = {};
            char* ip = &in;
            char* op = out;
            size_t il = 1, ol = sizeof out;
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
            if (iconv(cd, &ip, &il, &op, &ol) == static_cast<size_t>(-1) || ol != 4) {
                t.toUni[b] = 0xFFFD; // undefined byte of the code page
                continue;
            }
            char32_t c = static_cast<unsigned char>(out[0]) | (static_cast<unsigned char>(out[1]) << 8) |
                         (static_cast<unsigned char>(out[2]) << 16) |
                         (static_cast<char32_t>(static_cast<unsigned char>(out[3])) << 24);
            t.toUni[b] = c;
            t.fromUni.emplace(c, static_cast<unsigned char>(b));
        }
        iconv_close(cd);
    });
    return t;
}

std::string EncodeChars(const std::u32string& chars) {
    const Table& t = Win1250();
    std::string out;
    out.reserve(chars.size());
    for (char32_t c : chars) {
        auto it = t.fromUni.find(c);
        out.push_back(it == t.fromUni.end() || c == 0xFFFD ? '?' : static_cast<char>(it->second));
    }
    return out;
}

} // namespace

std::string ToWin1250(std::string_view utf8) {
    return EncodeChars(utf8::Decode(utf8));
}

std::string FromWin1250(std::string_view bytes) {
    const Table& t = Win1250();
    std::u32string u;
    u.reserve(bytes.size());
    for (unsigned char b : bytes)
        u.push_back(t.toUni[b]);
    return utf8::Encode(u);
}

std::string UTF8Win1250(std::string_view src) {
    if (src.empty()) return {};
    return EncodeChars(utf8::Decode(src));
}

std::string LogText(std::string_view utf8) {
    return FromWin1250(UTF8Win1250(ToWin1250(utf8)));
}

} // namespace ostrolen::codepage
