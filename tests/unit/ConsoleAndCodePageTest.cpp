/*
 * Tests the text conversions used for logs and the console. LogText keeps ASCII, maps UTF-8 that
 * was misread as Windows-1250 back, and writes one "?" for each character it cannot store. LogFold
 * folds to plain ASCII letters and punctuation. The Windows-1250 functions convert both ways, with
 * "?" for unmappable characters. The console cases cover the timestamp format and the spacing of a
 * line.
 */
#include "platform/CodePage.hpp"
#include "platform/Console.hpp"

#include <clocale>
#include <gtest/gtest.h>

using namespace ostrolen;

TEST(CodePage, LogTextKeepsAsciiRepairsMisreadUtf8AndMarksTheRest) {
    struct {
        const char* in;
        const char* stored;
    } cases[] = {
        {"Start modulu", "Start modulu"},
        {"Připojeno k databázi", "P?ipojeno k datab?zi"},
        {"Ăˇ", "á"},                              // the two UTF-8 bytes of á read as Windows-1250
        {"Nalezena úloha €", "Nalezena ?loha ?"}, // € is in the code page but 0x80 alone is no UTF-8
        {"O'Neil \\ \"x\"", "O'Neil \\ \"x\""},
        {"", ""},
        {"日本", "??"},
        {"teplota 20 í°C", "teplota 20 ??C"}, // í° is no UTF-8 prefix: each letter its own "?"
        {"ôš", "??"},
    };
    // Each case prints its input when it fails.
    for (auto& c : cases)
        EXPECT_EQ(codepage::LogText(c.in), c.stored) << c.in;
}

// The log row's text: diacritics folded, never "?" where a plain letter exists.
TEST(CodePage, LogFoldDropsDiacriticsAndRepairsMisreadUtf8) {
    struct {
        const char* in;
        const char* stored;
    } cases[] = {
        {"Nelze vytvořit dočasný soubor", "Nelze vytvorit docasny soubor"},
        {"ŘÍZENÍ Ůčtů ěščřžýáíéúůťďň", "RIZENI Uctu escrzyaieuutdn"},
        {"Ăˇ", "a"}, // the two UTF-8 bytes of á read as Windows-1250
        {"Łódź, Straße, señor", "Lodz, Strasse, senor"},
        {"pg_dump skončil s kódem 1: …chyba – „x“", "pg_dump skoncil s kodem 1: ...chyba - \"x\""},
        {"O'Neil \\ \"x\"", "O'Neil \\ \"x\""},
        {"日本", "??"},
        {"", ""},
    };
    for (auto& c : cases)
        EXPECT_EQ(codepage::LogFold(c.in), c.stored) << c.in;
}

TEST(CodePage, Win1250RoundTripAndUnmappable) {
    // In Windows-1250, ř is 0xF8 and á is 0xE1.
    EXPECT_EQ(codepage::ToWin1250("řá"), "\xF8\xE1");
    EXPECT_EQ(codepage::FromWin1250("\xF8\xE1\x8A"), "řáŠ");
    // ü exists in Windows-1250 as 0xFC; ñ does not, so it becomes "?".
    EXPECT_EQ(codepage::ToWin1250("ü ñ"), "\xFC ?");
    EXPECT_EQ(codepage::UTF8Win1250(""), "");
}

TEST(Console, TimestampInTheLocaleFormatsWithTheMidnightRule) {
    // tm_year 126 is 2026 and tm_mon 11 is December. In the C locale the date prints as
    // month/day/two-digit year.
    std::setlocale(LC_TIME, "C");
    std::tm t{};
    t.tm_year = 126;
    t.tm_mon = 11;
    t.tm_mday = 12;
    t.tm_hour = 17;
    t.tm_min = 5;
    t.tm_sec = 9;
    EXPECT_EQ(console::Timestamp(t, 0), "12/12/26 17:05:09");
    t.tm_hour = t.tm_min = t.tm_sec = 0;
    // A midnight time is left out when the second argument is 0; with 1 it is always printed.
    EXPECT_EQ(console::Timestamp(t, 0), "12/12/26");
    EXPECT_EQ(console::Timestamp(t, 1), "12/12/26 00:00:00");
    // The Czech locale may not be installed, so this check runs only when setlocale succeeds, and
    // the C locale is restored afterwards.
    if (std::setlocale(LC_TIME, "cs_CZ.UTF-8")) {
        t.tm_hour = 8;
        EXPECT_EQ(console::Timestamp(t, 0), "12.12.2026 08:00:00");
        std::setlocale(LC_TIME, "C");
    }
}

TEST(Console, ExactlyOneBlankAfterTheTimestamp) {
    std::string a = console::Line("Start");
    std::string b = console::Line(" Neošetřená vyjímka: x");
    EXPECT_EQ(a.substr(a.size() - 6), " Start");
    // The leading blank of the text merges into the single separator. The last 26 bytes count each
    // accented letter as two UTF-8 bytes.
    EXPECT_EQ(b.substr(b.size() - 26), " Neošetřená vyjímka: x");
    EXPECT_NE(a[a.size() - 7], ' ');
    EXPECT_NE(b[b.size() - 27], ' ');
}
