#include "platform/Utf8.hpp"

#include <gtest/gtest.h>

using namespace ostrolen;

TEST(Utf8, CountsCodePointsAndReplacesIllFormedInput) {
    EXPECT_EQ(utf8::Length("Připojeno"), 9u);
    EXPECT_EQ(utf8::Decode("a\xF8z"), std::u32string(U"a\uFFFDz"));
    EXPECT_EQ(utf8::Decode("\xC3"), std::u32string(U"\uFFFD"));
    EXPECT_EQ(utf8::Encode(utf8::Decode("účty €")), "účty €");
}

TEST(Utf8, OneReplacementPerMaximalSubpart) {
    struct {
        const char* in;
        std::u32string out;
    } cases[] = {
        // The example of the Unicode standard: truncated sequences give one U+FFFD each,
        // stray continuation bytes one each.
        {"a\xF1\x80\x80\xE1\x80\xC2"
         "b\x80"
         "c\x80\xBF"
         "d",
         U"a\uFFFD\uFFFD\uFFFDb\uFFFDc\uFFFD\uFFFDd"},
        // Overlong forms, surrogates and values beyond U+10FFFF fail at their second byte.
        {"\xE0\x80\x80", U"\uFFFD\uFFFD\uFFFD"},
        {"\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD"},
        {"\xF0\x80\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"\xF4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"\xC0\xAF", U"\uFFFD\uFFFD"},
        {"\xED\x9F\xBF\xF4\x8F\xBF\xBF", U"\uD7FF\U0010FFFF"},
        {"\xE0\xA0", U"\uFFFD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(utf8::Decode(c.in), c.out);
    }
}

TEST(Utf8, CaseOfCzechLetters) {
    EXPECT_EQ(utf8::Upper("příliš žluťoučký kůň"), "PŘÍLIŠ ŽLUŤOUČKÝ KŮŇ");
    EXPECT_EQ(utf8::Lower("ŘÍZENÍ Ě"), "řízení ě");
}
