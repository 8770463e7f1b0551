/*
 * Converts between UTF-8 bytes and code points, and changes letter case by decoding to a
 * u32string, mapping each code point, then encoding back. Decode never fails: each ill-formed
 * stretch becomes one U+FFFD, so Upper and Lower also turn bad bytes into U+FFFD. Case mapping
 * covers ASCII, the Latin-1 letters and the Latin Extended-A block through fixed offsets and
 * parity rules, and returns every other code point unchanged. Length counts bytes without
 * validating them.
 */
#include "platform/Utf8.hpp"

namespace ostrolen::utf8 {

std::u32string Decode(std::string_view s) {
    std::u32string out;
    // Reserving s.size() is enough, since each code point takes at least one byte.
    out.reserve(s.size());
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            out.push_back(c);
            ++i;
            continue;
        }
        int len = 0;
        char32_t cp = 0;
        // The second byte's range rules out overlong forms, surrogates and values beyond
        // U+10FFFF as soon as they can be seen, so a sequence ends where it stops being a
        // prefix of a well-formed one.
        unsigned char lo = 0x80, hi = 0xBF;
        // 0xC0 and 0xC1 could only start overlong two-byte forms, so they are not lead bytes here.
        // They, 0xF5..0xFF and stray continuation bytes fall to the else branch below and give one
        // U+FFFD per byte.
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            cp = c & 0x0F;
            // E0 needs A0..BF next, which rejects three-byte forms below U+0800. ED needs 80..9F,
            // which rejects the surrogates U+D800..U+DFFF.
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            cp = c & 0x07;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        int k = 1;
        for (; k < len; ++k) {
            if (i + k >= n) break;
            unsigned char cc = static_cast<unsigned char>(s[i + k]);
            // Example: F0 9F 98 80 passes (9F lies in 90..BF) and yields U+1F600. F4 90 80 80
            // stops at k=1 because 90 is above 8F.
            if (cc < (k == 1 ? lo : 0x80) || cc > (k == 1 ? hi : 0xBF)) break;
            cp = (cp << 6) | (cc & 0x3F);
        }
        if (k < len) {
            // Maximal subpart replaced by one U+FFFD, as the standard decoders do.
            out.push_back(0xFFFD);
            // k is the lead byte plus the continuation bytes that matched. Example: E2 82 followed
            // by 'A' gives k=2, so both bytes become one U+FFFD and 'A' is decoded on its own.
            i += (k > 1 ? k : 1);
            continue;
        }
        out.push_back(cp);
        i += len;
    }
    return out;
}

// Picks the byte count from the value's range and puts six bits in each continuation byte: U+010D
// gives 0xC4 0x8D.
std::string Encode(char32_t c) {
    std::string out;
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
    return out;
}

std::string Encode(std::u32string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char32_t c : s)
        out += Encode(c);
    return out;
}

// Counts every byte that is not of the form 10xxxxxx. A stray continuation byte counts 0 here but
// becomes one U+FFFD in Decode, so the two counts can differ on ill-formed input.
std::size_t Length(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

char32_t UpperChar(char32_t c) {
    if (c >= 'a' && c <= 'z') return c - 32;
    if (c < 0x80) return c;
    // Latin-1 small letters 0xE0..0xFE sit 32 above their capitals. 0xF7 is skipped, and 0xDF and
    // 0xFF are returned unchanged.
    if ((c >= 0xE0 && c <= 0xFE && c != 0xF7)) return c - 32;
    if (c >= 0x100 && c <= 0x17F) {
        // Latin Extended-A pairs: even upper, odd lower, except the 0x138..0x148 and
        // 0x179..0x17E ranges where the pairs start at an odd code point.
        if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c % 2 == 0) ? c - 1 : c;
        // These three have no partner here. In the rest of the block an odd code point drops by
        // one, so 0x10D gives 0x10C.
        if (c == 0x138 || c == 0x149 || c == 0x17F) return c;
        return (c % 2 == 1) ? c - 1 : c;
    }
    return c;
}

char32_t LowerChar(char32_t c) {
    if (c >= 'A' && c <= 'Z') return c + 32;
    if (c < 0x80) return c;
    // Latin-1 capitals 0xC0..0xDE rise by 32, except 0xD7.
    if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 32;
    if (c >= 0x100 && c <= 0x17F) {
        // Mirror of UpperChar. In 0x139..0x148 and 0x179..0x17E an odd code point rises by one
        // (0x17D gives 0x17E); elsewhere in the block an even one does (0x10C gives 0x10D).
        if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c % 2 == 1) ? c + 1 : c;
        if (c == 0x138 || c == 0x149 || c == 0x17F) return c;
        return (c % 2 == 0) ? c + 1 : c;
    }
    return c;
}

// Because the text is decoded first, ill-formed bytes come back as U+FFFD, and the byte length of
// the result can differ from the input.
std::string Upper(std::string_view s) {
    std::u32string u = Decode(s);
    for (auto& c : u)
        c = UpperChar(c);
    return Encode(u);
}

std::string Lower(std::string_view s) {
    std::u32string u = Decode(s);
    for (auto& c : u)
        c = LowerChar(c);
    return Encode(u);
}

} // namespace ostrolen::utf8
