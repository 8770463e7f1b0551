/*
 * Converts between UTF-8 text and Windows-1250 bytes through one 256-entry table, built on first
 * use from the system iconv, with a reverse map for encoding. ToWin1250, FromWin1250 and
 * UTF8Win1250 use the table directly, and LogText chains them. LogFold maps text into the code
 * page, turns UTF-8 sequences among the bytes back into single characters, then gives each
 * non-ASCII character a plain ASCII form or "?". Once built, the table is shared and only read.
 */
#include "platform/CodePage.hpp"

#include "platform/Exception.hpp"
#include "platform/Utf8.hpp"

#include <array>
#include <iconv.h>
#include <mutex>
#include <unordered_map>

namespace ostrolen::codepage {

namespace {

// toUni holds the character of each byte. fromUni holds the reverse for defined bytes only, so
// encoding can never produce an undefined byte.
struct Table {
    std::array<char32_t, 256> toUni{};
    std::unordered_map<char32_t, unsigned char> fromUni;
};

// Built once from glibc's iconv so the mapping is the system's, not a hand-written copy.
const Table& Win1250() {
    static Table t;
    static std::once_flag once;
    // If the lambda throws, std::call_once leaves the flag unset, so the next call tries to build
    // the table again.
    std::call_once(once, [] {
        iconv_t cd = iconv_open("UTF-32LE", "WINDOWS-1250");
        if (cd == reinterpret_cast<iconv_t>(-1)) throw Exception("iconv: Windows-1250 is not available");
        for (int b = 0; b < 256; ++b) {
            char in = static_cast<char>(b);
            char out[8] = {};
            char* ip = &in;
            char* op = out;
            size_t il = 1, ol = sizeof out;
            // Resets the conversion state so that each byte is converted on its own.
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
            // ol != 4 means the byte did not give exactly one 32-bit character.
            if (iconv(cd, &ip, &il, &op, &ol) == static_cast<size_t>(-1) || ol != 4) {
                t.toUni[b] = 0xFFFD; // undefined byte of the code page
                continue;
            }
            // UTF-32LE puts the low byte first, so out[0] holds the lowest 8 bits.
            char32_t c = static_cast<unsigned char>(out[0]) | (static_cast<unsigned char>(out[1]) << 8) |
                         (static_cast<unsigned char>(out[2]) << 16) |
                         (static_cast<char32_t>(static_cast<unsigned char>(out[3])) << 24);
            t.toUni[b] = c;
            // emplace keeps the first byte if two bytes ever give the same character.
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
        // U+FFFD always becomes '?', even though undefined bytes map to it.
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
    // Each byte gives exactly one character, so the character count equals the byte count.
    for (unsigned char b : bytes)
        u.push_back(t.toUni[b]);
    return utf8::Encode(u);
}

std::string UTF8Win1250(std::string_view src) {
    // Empty input returns empty without building the table.
    if (src.empty()) return {};
    return EncodeChars(utf8::Decode(src));
}

namespace {

// The plain form of the letters and signs of the code page (and a few of the punctuation marks
// texts carry); anything else outside ASCII has none.
const std::unordered_map<char32_t, const char*>& PlainForms() {
    // Built once. Each key is a character decoded from the UTF-8 literal on the left, and emplace
    // keeps the first entry for a character listed twice.
    static const std::unordered_map<char32_t, const char*> m = [] {
        std::unordered_map<char32_t, const char*> t;
        const char* const pairs[][2] = {
            {"áäăą", "a"}, {"ÁÄĂĄ", "A"}, {"čćç", "c"},  {"ČĆÇ", "C"},    {"ďđ", "d"},   {"ĎĐ", "D"},
            {"éěëę", "e"}, {"ÉĚËĘ", "E"}, {"íî", "i"},   {"ÍÎ", "I"},     {"ĺľł", "l"},  {"ĹĽŁ", "L"},
            {"ňńñ", "n"},  {"ŇŃÑ", "N"},  {"óôöő", "o"}, {"ÓÔÖŐ", "O"},   {"ŕř", "r"},   {"ŔŘ", "R"},
            {"šśş", "s"},  {"ŠŚŞ", "S"},  {"ťţ", "t"},   {"ŤŢ", "T"},     {"úůüű", "u"}, {"ÚŮÜŰ", "U"},
            {"ý", "y"},    {"Ý", "Y"},    {"žźż", "z"},  {"ŽŹŻ", "Z"},    {"ß", "ss"},   {"„“”″", "\""},
            {"‚‘’′", "'"}, {"–—", "-"},   {"…", "..."},  {"\u00A0", " "}, {"€", "EUR"},  {"×", "x"},
            {"«", "<<"},   {"»", ">>"},
        };
        for (const auto& [from, to] : pairs)
            for (char32_t c : utf8::Decode(from))
                t.emplace(c, to);
        return t;
    }();
    return m;
}

// Reads Windows-1250 bytes, taking each valid UTF-8 sequence among them as its character and
// every other byte as the code page's character.
std::u32string RepairMisreadUtf8(std::string_view bytes) {
    const Table& t = Win1250();
    std::u32string out;
    size_t i = 0;
    auto cont = [&](size_t k) {
        return k < bytes.size() && (static_cast<unsigned char>(bytes[k]) & 0xC0) == 0x80;
    };
    while (i < bytes.size()) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        size_t n = 0;
        // The lead byte sets how many continuation bytes follow: C2–DF one, E0–EF two, F0–F4
        // three. C0, C1 and F5–FF never start a sequence.
        if (b >= 0xC2 && b <= 0xDF)
            n = 1;
        else if (b >= 0xE0 && b <= 0xEF)
            n = 2;
        else if (b >= 0xF0 && b <= 0xF4)
            n = 3;
        bool ok = n > 0;
        for (size_t k = 1; ok && k <= n; ++k)
            ok = cont(i + k);
        if (ok) {
            const std::u32string c = utf8::Decode(bytes.substr(i, n + 1));
            // Taken only when Decode reads exactly one character other than U+FFFD. Otherwise the
            // lead byte falls back to its code page character and the following bytes are tried on
            // their own. Example: bytes C5 99 become ř (U+0159), one character instead of two.
            if (c.size() == 1 && c[0] != 0xFFFD) {
                out.push_back(c[0]);
                i += n + 1;
                continue;
            }
        }
        out.push_back(t.toUni[b]);
        ++i;
    }
    return out;
}

} // namespace

std::string LogFold(std::string_view utf8) {
    const auto& plain = PlainForms();
    std::string out;
    // Into the code page, letters it lacks in their plain form already.
    const Table& t = Win1250();
    std::string bytes;
    // Step one: characters the code page has become their byte, and others become their plain form
    // or "?". Afterwards every byte is a code page byte.
    for (char32_t c : utf8::Decode(utf8)) {
        if (auto it = t.fromUni.find(c); it != t.fromUni.end() && c != 0xFFFD)
            bytes.push_back(static_cast<char>(it->second));
        else if (auto p = plain.find(c); p != plain.end())
            bytes += p->second;
        else
            bytes.push_back('?');
    }
    // Step two: bytes that form UTF-8 become one character, the rest their code page character.
    // ASCII passes through; other characters take their plain form or "?". Example: "ñ", which the
    // code page lacks, becomes "n" in step one; "€" becomes its byte, comes back as € and is
    // written "EUR".
    for (char32_t c : RepairMisreadUtf8(bytes)) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (auto it = plain.find(c); it != plain.end()) {
            out += it->second;
        } else {
            out.push_back('?');
        }
    }
    return out;
}

std::string LogText(std::string_view utf8) {
    // Innermost first: UTF-8 to code page bytes, those bytes read as UTF-8 and encoded again, then
    // back to UTF-8.
    return FromWin1250(UTF8Win1250(ToWin1250(utf8)));
}

} // namespace ostrolen::codepage
