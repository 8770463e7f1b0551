// The one tokenizer of the suite's delimited lists (schema lists, field names, versions).
#include "platform/DelimitedText.hpp"

#include <gtest/gtest.h>

using namespace ostrolen;

using Items = std::vector<std::string>;

TEST(DelimitedText, SplitsOnTheDelimiterAndOnBlanksAndKeepsQuotedItemsWhole) {
    struct Case {
        const char* text;
        char delimiter;
        Items items;
    };
    const Case cases[] = {
        {"", ',', {}},
        {"   ", ',', {}},
        {"a,b", ',', {"a", "b"}},
        {" a  b ,c", ',', {"a", "b", "c"}},
        {"a,,b", ',', {"a", "", "b"}},
        // The rule for a delimiter at the end: one empty item after it.
        {"a,b,", ',', {"a", "b", ""}},
        {"a,b, ", ',', {"a", "b", ""}},
        {"\"x, y\",z", ',', {"x, y", "z"}},
        {"\"q\"\"t\"", ',', {"q\"t"}},
        {"\"\",z", ',', {"", "z"}},
        {"\"unterminated", ',', {"unterminated"}},
        {"Žluťoučký,kůň", ',', {"Žluťoučký", "kůň"}},
        {"16.4", '.', {"16", "4"}},
        {"9.6.", '.', {"9", "6", ""}},
        {"a,b", '.', {"a,b"}},
    };
    // Blanks outside quotes split items the same way the delimiter does, but blanks next to a
    // delimiter add no item. A trailing delimiter adds one empty item, a doubled quote inside
    // quotes is one literal quote, and an unterminated quote runs to the end of the text.
    for (const auto& c : cases)
        EXPECT_EQ(SplitDelimitedText(c.text, c.delimiter), c.items) << c.text;
}

TEST(DelimitedText, JoinedListsReadBackItemForItem) {
    const Items lists[] = {
        {}, {"a"}, {"a", "b"}, {"", ""}, {"a b", "c,d", "e\"f"}, {"tab\there", "x"}, {"Firma$Velka"}};
    // Join must quote items so that every list splits back unchanged. An item holding a blank or
    // the delimiter is put in quotes, as the last two checks show.
    for (const auto& items : lists)
        EXPECT_EQ(SplitDelimitedText(JoinDelimitedText(items)), items) << JoinDelimitedText(items);
    EXPECT_EQ(JoinDelimitedText({"a b", "c"}), "\"a b\",c");
    EXPECT_EQ(JoinDelimitedText({"1.2", "3"}, '.'), "\"1.2\".3");
}
