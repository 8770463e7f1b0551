#include "platform/Utf8.hpp"

#include <gtest/gtest.h>

using namespace ostrolen;

TEST(Utf8, CountsCodePointsAndReplacesIllFormedInput) {
    EXPECT_EQ(utf8::Length("Připojeno"), 9u);
    EXPECT_EQ(utf8::Decode("a\xF8z"), std::u32string(U"a\uFFFDz"));
    EXPECT_EQ(utf8::Decode("\xC3"), std::u32string(U"\uFFFD"));
    EXPECT_EQ(utf8::Encode(utf8::Decode("účty €")), "účty €");
}

TEST(Utf8, CaseOfCzechLetters) {
    EXPECT_EQ(utf8::Upper("příliš žluťoučký kůň"), "PŘÍLIŠ ŽLUŤOUČKÝ KŮŇ");
    EXPECT_EQ(utf8::Lower("ŘÍZENÍ Ě"), "řízení ě");
}
