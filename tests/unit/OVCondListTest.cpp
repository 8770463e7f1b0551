// Condition lists without a server: texts, ownership, names, copies and streaming.
#include "dbaccess/OVCondList.hpp"

#include <gtest/gtest.h>
#include <random>
#include <sstream>
#include <tuple>

using namespace ostrolen;

// Each binding converts to a bit value. Every NOT variant adds 4 to its base and every All variant
// adds 8: cbANDNOT is 1+4=5, cbAllOR is 2+8=10, and cbAllORNOT is 2+4+8=14.
TEST(OVCondListBinds, ConstantsHaveTheirBitValues) {
    const std::pair<TOVCondBinds, int> cases[] = {{cbClear, 0},  {cbAND, 1},        {cbOR, 2},
                                                  {cbANDNOT, 5}, {cbORNOT, 6},      {cbAllAND, 9},
                                                  {cbAllOR, 10}, {cbAllANDNOT, 13}, {cbAllORNOT, 14}};
    for (const auto& [b, bits] : cases)
        EXPECT_EQ(b.Bits(), bits);
}

namespace {
// One item of a text case: the condition text, its binding to what comes before it, and whether it
// is switched off.
struct Item {
    std::string text;
    TOVCondBinds bind;
    bool disabled = false;
};
} // namespace

// WhereCond folds the enabled items from left to right. Each item is bracketed and joined to the
// text so far by its binding's operator, with NOT for a NOT binding. An All binding first encloses
// everything built so far, and cbClear discards it. The first enabled item writes only its NOT,
// never its operator. An empty list gives TRUE or FALSE according to SetEmptyMeansAll, while a
// list whose items are all disabled gives "".
TEST(OVCondListText, JoinsItemsByTheirBindings) {
    struct Case {
        std::vector<Item> items;
        bool emptyMeansAll;
        std::string expected;
    } cases[] = {
        {{}, true, "TRUE"},
        {{}, false, "FALSE"},
        {{{"a", cbAND, true}, {"b", cbOR, true}}, true, ""},
        {{{"a", cbAND}, {"b", cbAND}, {"c", cbAllOR}, {"d", cbAllANDNOT}},
         false,
         "(((a) AND (b)) OR (c)) AND NOT (d)"},
        {{{"a", cbANDNOT}}, false, "NOT (a)"},
        {{{"a", cbAllORNOT}, {"b", cbOR}}, false, "NOT (a) OR (b)"},
        {{{"a", cbAND, true}, {"b", cbORNOT}}, false, "NOT (b)"},
        // One group stays as it is; two groups joined by OR are enclosed, or NOT would bind
        // only to the first.
        {{{"x", cbAND}, {"(a)", cbANDNOT}}, false, "(x) AND NOT (a)"},
        {{{"x", cbAND}, {"(a) OR (b)", cbANDNOT}}, false, "(x) AND NOT ((a) OR (b))"},
        {{{"x", cbAND}, {"(a = ')') OR (b)", cbAND}}, false, "(x) AND ((a = ')') OR (b))"},
        {{{"x", cbAND}, {"(a = '(')", cbAND}}, false, "(x) AND (a = '(')"},
        {{{"a", cbAND}, {"b", cbClear}}, false, "(b)"},
    };
    // A text counts as one group only when its first bracket closes at its very end. The cases
    // with ')' and '(' inside quotes show that brackets in string literals are not counted.
    for (const auto& c : cases) {
        TOVCondList l;
        l.SetEmptyMeansAll(c.emptyMeansAll);
        for (const auto& i : c.items)
            l.Add(i.text, i.bind).SetDisabled(i.disabled);
        EXPECT_EQ(l.WhereCond(), c.expected);
    }
}

// Add(bind) without a text makes a condition that holds a nested list. Its own text is the
// sub-list's text in one pair of brackets, which the enclosing list does not wrap again. For deep,
// "(c)" becomes "((c))".
TEST(OVCondListText, NestedListsFollowChangesOnTheWholePathUp) {
    TOVCondList top;
    int changed = 0;
    // Counts OnChanged calls on the top list only. A change made several levels down must still
    // arrive here.
    top.OnChanged = [&](TOVCondList&) { ++changed; };
    top.Add("a", cbAND);
    TOVCond& holder = top.Add(cbOR);
    holder.SubConds().Add("b", cbAND);
    TOVCond& deep = holder.SubConds().Add(cbAND);
    deep.SubConds().Add("c", cbAND);
    EXPECT_EQ(top.WhereCond(), "(a) OR ((b) AND ((c)))");

    changed = 0;
    deep.SubConds().Add("d", cbORNOT);
    // One Add deep in the tree fires the top list's handler exactly once.
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(top.WhereCond(), "(a) OR ((b) AND ((c) OR NOT (d)))");

    // A sub-list given by Add(list) is a copy owned by the new condition; changes in it count too.
    TOVCondList other;
    other.Add("e", cbAND);
    // Add(list, bind) copies other into the new condition. Later Adds to other stay out, but edits
    // made through copied.SubConds() show in the top text.
    TOVCond& copied = top.Add(other, cbAND);
    EXPECT_EQ(top.WhereCond(), "(a) OR ((b) AND ((c) OR NOT (d))) AND ((e))");
    other.Add("never", cbAND);
    copied.SubConds().Items(0).SetWhereCond("f");
    EXPECT_EQ(top.WhereCond(), "(a) OR ((b) AND ((c) OR NOT (d))) AND ((f))");

    // A nested list whose items are all disabled says nothing, not "()".
    deep.SubConds().Items(0).SetDisabled(true);
    deep.SubConds().Items(1).SetDisabled(true);
    // With both items of deep disabled, deep drops out entirely, so holder's text shrinks to ((b))
    // and the copied condition is joined straight after it.
    EXPECT_EQ(top.WhereCond(), "(a) OR ((b)) AND ((f))");
    copied.SubConds().Items(0).SetDisabled(true);
    // Once its whole sub-list is disabled, the copied condition vanishes from the top text too.
    EXPECT_EQ(top.WhereCond(), "(a) OR ((b))");

    // Removing deep inside also travels up.
    ASSERT_TRUE(top.Remove(&holder.SubConds().Items(0)));
    deep.SubConds().Items(1).SetDisabled(false);
    // After b is removed and d is re-enabled, holder keeps only deep. Deep's sole enabled item
    // keeps its NOT, so the result is ((NOT (d))).
    EXPECT_EQ(top.WhereCond(), "(a) OR ((NOT (d)))");
}

// A condition built from a key name and a value has no text of its own. WhereCond raises because
// this list is connected to no dataset.
TEST(OVCondListText, KeyValueConditionsNeedADataSet) {
    TOVCondList l;
    l.Add("ID", Variant(1), cbAND);
    try {
        l.WhereCond();
        FAIL() << "no error";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Komponenta není napojena na dataset");
    }
    // Nothing was cached: the list still raises.
    EXPECT_THROW(l.WhereCond(), Exception);
}

// SetName checks names across the whole tree, ignoring case, including accented letters such as á
// against Á. A refused rename raises and leaves the old name in place.
TEST(OVCondListNames, NamesAreUniqueInTheWholeTreeIgnoringCase) {
    TOVCondList top;
    TOVCond& a = top.Add("a", cbAND);
    a.SetName("Prvni");
    TOVCond& holder = top.Add(cbAND);
    TOVCond& deep = holder.SubConds().Add("b", cbAND);
    deep.SetName("Druhá");
    for (TOVCond* c : {&a, &deep}) {
        for (const char* n : {"PRVNI", "druhá"}) {
            if (c->Name() == n) continue;
            try {
                // Renames that differ only in case clash too: a, named Prvni, may not be renamed
                // PRVNI.
                c->SetName(n);
                ADD_FAILURE() << n;
            } catch (const Exception& e) {
                EXPECT_EQ(std::string(e.what()), std::string("Podmínka ") + n + " už v seznamu existuje");
            }
        }
    }
    EXPECT_EQ(a.Name(), "Prvni");
    EXPECT_EQ(deep.Name(), "Druhá");
    EXPECT_EQ(top.CondByName("DRUHÁ"), &deep);
    // CondByName searches the whole tree from any list in it, so holder's sub-list finds a name
    // held by its parent.
    EXPECT_EQ(holder.SubConds().CondByName("prvni"), &a);
    EXPECT_EQ(top.CondByName("x"), nullptr);
}

// Items raises on an index outside 0..Count-1, while Remove(int) answers false instead. Both Find
// and Remove search nested lists.
TEST(OVCondListItems, FindRemoveAndIndexes) {
    TOVCondList top;
    TOVCond& a = top.Add("ID", Variant(1), cbAND);
    TOVCond& holder = top.Add(cbOR);
    TOVCond& b = holder.SubConds().Add("Kod", Variant("x"), cbAND);
    TOVCond& t = holder.SubConds().Add("x > 1", cbAND);
    EXPECT_EQ(top.Count(), 2);
    EXPECT_EQ(&top.Items(1), &holder);
    EXPECT_THROW(top.Items(2), Exception);
    EXPECT_THROW(top.Items(-1), Exception);
    // Lookup by key name ignores case, but the values are compared exactly, so x and X differ.
    // Lookup by text is exact in full.
    EXPECT_EQ(top.Find("id", Variant(1)), &a);
    EXPECT_EQ(top.Find("KOD", Variant("x")), &b);
    EXPECT_EQ(top.Find("KOD", Variant("X")), nullptr);
    EXPECT_EQ(top.Find("x > 1"), &t);
    EXPECT_EQ(top.Find("X > 1"), nullptr);
    EXPECT_EQ(top.Find(&t), &t);
    EXPECT_FALSE(top.Remove(2));
    EXPECT_TRUE(top.Remove("Kod", Variant("x")));
    EXPECT_EQ(holder.SubCondCount(), 1);
    EXPECT_TRUE(top.Remove("x > 1"));
    EXPECT_FALSE(top.Remove("x > 1"));
    // Removing index 0 shifts holder down to index 0.
    EXPECT_TRUE(top.Remove(0));
    EXPECT_EQ(&top.Items(0), &holder);
    top.Clear();
    EXPECT_EQ(top.Count(), 0);
}

// Find and Remove by text also match a condition with a nested list, using the text it generates,
// here ((a) OR (b)).
TEST(OVCondListItems, FindByGeneratedTextAndClearAsAChange) {
    TOVCondList top;
    TOVCond& own = top.Add("x > 1", cbAND);
    TOVCond& holder = top.Add(cbOR);
    holder.SubConds().Add("a", cbAND);
    holder.SubConds().Add("b", cbOR);
    const std::string generated = holder.WhereCond();
    EXPECT_EQ(generated, "((a) OR (b))");
    // Own texts and generated ones are found alike; nothing is found by the empty text.
    EXPECT_EQ(top.Find("x > 1"), &own);
    EXPECT_EQ(top.Find(generated), &holder);
    EXPECT_EQ(top.Find(std::string()), nullptr);
    EXPECT_TRUE(top.Remove(generated));
    EXPECT_EQ(top.Count(), 1);

    // Clearing a list that has held items is a change, even when it is empty already.
    int changed = 0;
    TOVCondList l;
    l.OnChanged = [&](TOVCondList&) { ++changed; };
    l.Clear();
    EXPECT_EQ(changed, 0); // it never held any
    l.Add("a", cbAND);
    EXPECT_TRUE(l.Remove(0));
    changed = 0;
    l.Clear();
    EXPECT_EQ(changed, 1);
    l.Clear();
    // Each further Clear fires OnChanged again, even though nothing is left to remove.
    EXPECT_EQ(changed, 2);
}

// AssignTo copies a list or a single condition deeply. EmptyMeansAll, the Disabled flags, bindings
// and nested lists come along, but Hint and Name come back empty. The source text is ((n1) AND NOT
// (n2)) because the first item is disabled.
TEST(OVCondListCopy, CopiesAreDeepAndKeepDisabled) {
    auto src = std::make_unique<TOVCondList>();
    src->SetEmptyMeansAll(true);
    TOVCond& off = src->Add("off", cbAND);
    off.SetDisabled(true);
    off.SetHint("note");
    off.SetName("Vypnuta");
    TOVCond& holder = src->Add(cbOR);
    holder.SubConds().Add("n1", cbAND);
    holder.SubConds().Add("n2", cbANDNOT);
    const std::string text = src->WhereCond();
    EXPECT_EQ(text, "((n1) AND NOT (n2))");

    TOVCondList copy;
    src->AssignTo(copy);
    EXPECT_TRUE(copy.EmptyMeansAll());
    EXPECT_TRUE(copy.Items(0).Disabled());
    EXPECT_EQ(copy.Items(0).Hint(), "");
    EXPECT_EQ(copy.Items(0).Name(), "");
    EXPECT_EQ(copy.WhereCond(), text);

    // single is constructed with a pointer to copy. Editing its sub-list at the end still leaves
    // copy's text as it was.
    TOVCond single(&copy, cbAND);
    holder.AssignTo(single);
    src.reset(); // the copies own their nested lists
    EXPECT_EQ(copy.WhereCond(), text);
    EXPECT_EQ(single.SubCondCount(), 2);
    EXPECT_EQ(single.SubConds().WhereCond(), "(n1) AND NOT (n2)");
    single.SubConds().Items(1).SetBind(cbOR);
    EXPECT_EQ(copy.WhereCond(), text);
}

namespace {
// Writes a condition or a list into a byte string through Save. It serves the round trips and the
// tests that damage the bytes.
std::string Saved(TOVCustomCond& c) {
    std::ostringstream s;
    c.Save(s);
    return s.str();
}
} // namespace

// Unlike AssignTo, a Save and Load round trip keeps hints and names as well as EmptyMeansAll,
// bindings, Disabled flags, key names, values with their options, and nested lists. Accented text
// and quotes inside values survive.
TEST(OVCondListStream, RoundTripKeepsNestingAndProperties) {
    TOVCondList src;
    src.SetEmptyMeansAll(true);
    TOVCond& a = src.Add("a = 'ž'", cbANDNOT);
    a.SetHint("poznámka");
    a.SetName("A");
    TOVCond& holder = src.Add(cbAllOR);
    holder.SubConds().Add("b", cbAND).SetDisabled(true);
    TOVCond& kv = holder.SubConds().Add("Kod", Variant("O'Neill"), cbOR, {loCaseInsensitive, loSubKey});
    TOVCond& deep = holder.SubConds().Add(cbAND);
    deep.SubConds().Add("c", cbAND);
    deep.SetName("Hluboka");

    TOVCondList back;
    std::istringstream in(Saved(src));
    back.Load(in);
    EXPECT_TRUE(back.EmptyMeansAll());
    ASSERT_EQ(back.Count(), 2);
    EXPECT_EQ(back.Items(0).Hint(), "poznámka");
    EXPECT_EQ(back.Items(0).Bind(), cbANDNOT);
    // Names are found ignoring case after loading, so the saved name A answers to "a".
    EXPECT_EQ(back.CondByName("a"), &back.Items(0));
    TOVCondList& sub = back.Items(1).SubConds();
    ASSERT_EQ(sub.Count(), 3);
    EXPECT_TRUE(sub.Items(0).Disabled());
    EXPECT_EQ(sub.Items(1).KeyName(), "Kod");
    EXPECT_EQ(sub.Items(1).KeyValue(), Variant("O'Neill"));
    EXPECT_EQ(sub.Items(1).Options().Bits(), kv.Options().Bits());
    EXPECT_EQ(sub.Items(1).Bind(), cbOR);
    EXPECT_EQ(sub.Items(2).Name(), "Hluboka");
    EXPECT_EQ(sub.Items(2).SubConds().Items(0).WhereCond(), "c");
    // Loading is stable: a second round trip writes the same bytes.
    TOVCondList again;
    std::istringstream in3(Saved(back));
    again.Load(in3);
    EXPECT_EQ(Saved(again), Saved(back));

    // A generated text comes back as the condition's own text.
    TOVCondList tmp;
    TOVCond& host = tmp.Add(cbAND);
    host.SubConds().Add("y", cbAND);
    host.WhereCond(); // cached "(y)" in a condition with a nested list
    TOVCondList tmpBack;
    std::istringstream in2(Saved(tmp));
    tmpBack.Load(in2);
    EXPECT_EQ(tmpBack.WhereCond(), "((y))");
}

// The first item holds a nested list and the second is plain text. The loaded holder must keep
// following its list rather than freeze the text saved with it.
TEST(OVCondListStream, LoadedNestedConditionFollowsItsSubList) {
    TOVCondList src;
    TOVCond& host = src.Add(cbAND);
    host.SubConds().Add("y", cbAND);
    src.Add("t", cbOR);
    EXPECT_EQ(src.WhereCond(), "((y)) OR (t)"); // "((y))" cached in the host
    TOVCondList back;
    std::istringstream in(Saved(src));
    back.Load(in);
    EXPECT_EQ(back.WhereCond(), "((y)) OR (t)");
    // The saved text was generated from the sub-list: a change there reaches the list's text.
    back.Items(0).SubConds().Add("z", cbOR);
    EXPECT_EQ(back.WhereCond(), "((y) OR (z)) OR (t)");
    back.Items(0).SubConds().Items(0).SetDisabled(true);
    EXPECT_EQ(back.WhereCond(), "((z)) OR (t)");
    // A text condition keeps its own text.
    EXPECT_EQ(back.Items(1).WhereCond(), "t");
}

// Fifty conditions, each with a named child, exercise the name registry of a loaded tree. Clashes
// are found across levels regardless of case, and renaming, removing or clearing frees names for
// reuse.
TEST(OVCondListNames, NamesOfALoadedTreeStayUnique) {
    TOVCondList src;
    for (int i = 0; i < 50; ++i) {
        TOVCond& c = src.Add("c" + std::to_string(i), cbAND);
        c.SetName("N" + std::to_string(i));
        c.SubConds().Add("x", cbAND).SetName("Sub" + std::to_string(i));
    }
    const std::string saved = Saved(src);
    TOVCondList back;
    std::istringstream in(saved);
    back.Load(in);
    EXPECT_EQ(back.CondByName("sub49"), &back.Items(49).SubConds().Items(0));
    EXPECT_THROW(back.Items(0).SetName("n7"), Exception);
    EXPECT_THROW(back.Items(3).SubConds().Items(0).SetName("SUB9"), Exception);
    // A renamed or removed condition gives its name free.
    back.Items(7).SetName("Sedm");
    back.Items(0).SetName("N7");
    EXPECT_EQ(back.CondByName("n7"), &back.Items(0));
    // Removing item 9 also drops its child Sub9, which frees that name for the child of item 1.
    EXPECT_TRUE(back.Remove(9));
    back.Items(1).SubConds().Items(0).SetName("sub9");
    EXPECT_EQ(back.CondByName("SUB9"), &back.Items(1).SubConds().Items(0));
    back.Clear();
    back.Add("a", cbAND).SetName("N1");
    EXPECT_EQ(back.CondByName("n1"), &back.Items(0));

    // A stream that names two conditions alike is refused with the duplicate-name message.
    TOVCondList twice;
    twice.Add("a", cbAND).SetName("Stejne");
    TOVCond& holder = twice.Add(cbAND);
    holder.SubConds().Add("b", cbAND).SetName("Jine");
    std::string bytes = Saved(twice);
    const auto at = bytes.find("Jine");
    ASSERT_NE(at, std::string::npos);
    // The four bytes before Jine and the name itself are replaced by ten bytes ending in STEJNE.
    // The stream then names two conditions alike apart from case, and Load must reject that just
    // as SetName would.
    bytes.replace(at - 4, 8, std::string("\x06\x00\x00\x00STEJNE", 10));
    TOVCondList l;
    std::istringstream dup(bytes);
    try {
        l.Load(dup);
        FAIL() << "no error";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Podmínka STEJNE už v seznamu existuje");
    }
}

// Load must raise EOVCondStreamError on every prefix of a valid stream and survive single damaged
// bytes. It must also refuse a huge text length and runaway nesting.
TEST(OVCondListStream, DamagedStreamsRaise) {
    TOVCondList src;
    TOVCond& holder = src.Add(cbAND);
    holder.SubConds().Add("Kod", Variant("x"), cbOR);
    holder.SubConds().Add("b", cbAND).SetHint("h");
    const std::string good = Saved(src);
    // Every truncation raises a clean error.
    for (std::size_t n = 0; n < good.size(); ++n) {
        TOVCondList l;
        std::istringstream in(good.substr(0, n));
        EXPECT_THROW(l.Load(in), EOVCondStreamError) << n;
    }
    // Damaged bytes either read or raise; they never crash.
    for (std::size_t i = 5; i < good.size(); ++i)
        for (int v : {0x00, 0x02, 0x07, 0xff}) {
            // Bytes from index 5 onward are damaged with four values each. The first five bytes,
            // which every hand-made stream below also starts with, stay as they are.
            std::string bad = good;
            bad[i] = static_cast<char>(v);
            TOVCondList l;
            std::istringstream in(bad);
            try {
                // Any Exception is accepted here. The case fails only if Load crashes or throws
                // some other type.
                l.Load(in);
            } catch (const Exception&) {
            }
        }
    // A huge text length is refused before anything is allocated.
    {
        // The bytes after the five-byte start claim a huge text length. Load must raise instead of
        // allocating it.
        std::string huge = std::string("OVCL\x01", 5) + "\x06\xff\xff\xff\x7f";
        TOVCondList l;
        std::istringstream in(huge);
        EXPECT_THROW(l.Load(in), EOVCondStreamError);
    }
    // Absurd nesting is refused, not recursed into.
    {
        // 100000 copies of one three-byte group nest far past any limit, and the message must say
        // "nested too deeply".
        std::string deep = std::string("OVCL\x01", 5) + std::string("\x00\x01", 2);
        for (int i = 0; i < 100000; ++i)
            deep += std::string("\x02\x00\x01", 3);
        TOVCondList l;
        std::istringstream in(deep);
        try {
            l.Load(in);
            FAIL() << "no error";
        } catch (const EOVCondStreamError& e) {
            EXPECT_NE(std::string(e.what()).find("nested too deeply"), std::string::npos);
        }
    }
    {
        TOVCondList l;
        // A stream with different leading bytes is refused outright.
        std::istringstream in("XXXX\x01");
        EXPECT_THROW(l.Load(in), EOVCondStreamError);
    }
}

namespace {
// Opens the cache operations of a list to the tests.
class CacheProbe : public TOVCondList {
public:
    using TOVCondList::AddToCache;
    using TOVCondList::CacheCount;
    using TOVCondList::CacheFlag;
    using TOVCondList::CacheRecNO;
    using TOVCondList::CacheSize;
    using TOVCondList::CheckNextCache;
    using TOVCondList::CheckPrevCache;
    using TOVCondList::IsInCache;
    using TOVCondList::ModiCache;
    // Records a run of count records from recNo that share one flag. IsInCache fills pos with the
    // slot where recNo falls, or where it would be inserted. AddToCache then takes that slot as
    // its starting point.
    void Learn(int recNo, int count, bool sel) {
        int pos = 0;
        IsInCache(recNo, pos);
        AddToCache(pos, recNo, count, sel);
    }
};
} // namespace

TEST(OVCondListCache, DescriptionAndNeighbourMerging) {
    CacheProbe c;
    c.Learn(1, 2, false);
    c.Learn(3, 1, true);
    // GetCacheDescr writes one line per run: its index, first record, count, and Sel or Unsel,
    // separated by tabs and each ended by CR LF.
    EXPECT_EQ(c.GetCacheDescr(), "0:\t1\t2\tUnsel\r\n1:\t3\t1\tSel\r\n");
    c.Learn(4, 3, false);
    c.Learn(7, 1, true);
    EXPECT_EQ(c.GetCacheDescr(), "0:\t1\t2\tUnsel\r\n1:\t3\t1\tSel\r\n2:\t4\t3\tUnsel\r\n3:\t7\t1\tSel\r\n");

    CacheProbe m;
    m.Learn(1, 4, false);
    m.Learn(5, 1, false);
    // Touching runs with the same flag merge: records 1..4 Unsel plus record 5 Unsel become one
    // run from 1 with count 5.
    EXPECT_EQ(m.GetCacheDescr(), "0:\t1\t5\tUnsel\r\n");
    m.Learn(6, 1, true);
    EXPECT_EQ(m.GetCacheDescr(), "0:\t1\t5\tUnsel\r\n1:\t6\t1\tSel\r\n");
    // A run bridging two runs of its flag joins them; a later fact replaces what it covers.
    m.Learn(9, 2, true);
    m.Learn(7, 2, true);
    // Learning 9..10 Sel and then 7..8 Sel fills the gap after record 6. Record 6, 7..8 and 9..10
    // become one Sel run of 5 starting at 6.
    EXPECT_EQ(m.GetCacheDescr(), "0:\t1\t5\tUnsel\r\n1:\t6\t5\tSel\r\n");
    m.Learn(3, 5, true);
    // 3..7 Sel overwrites records 3..5 of the Unsel run, leaving it at 1..2. It also touches the
    // Sel run from 6, giving one Sel run of 8 from record 3.
    EXPECT_EQ(m.GetCacheDescr(), "0:\t1\t2\tUnsel\r\n1:\t3\t8\tSel\r\n");
    m.Reset(false);
    EXPECT_EQ(m.GetCacheDescr(), "");
}

// The cache against a plain per-record model under random runs of true facts.
TEST(OVCondListCache, AgreesWithAPerRecordModel) {
    // A fixed seed makes every round repeatable.
    std::mt19937 rng(12345);
    for (int round = 0; round < 200; ++round) {
        // Each round draws 1 to 80 records. Each record after the first keeps its predecessor's
        // flag about three times in four, so runs of equal flags form.
        const int n = 1 + static_cast<int>(rng() % 80);
        std::vector<bool> truth(static_cast<std::size_t>(n) + 2);
        for (int r = 1; r <= n; ++r)
            truth[static_cast<std::size_t>(r)] =
                (r > 1 && rng() % 4 != 0) ? truth[static_cast<std::size_t>(r) - 1] : (rng() % 2 == 0);
        std::vector<int> known(static_cast<std::size_t>(n) + 2, -1);
        CacheProbe c;
        for (int step = 0; step < 40; ++step) {
            const int a = 1 + static_cast<int>(rng() % static_cast<unsigned>(n));
            const bool sel = truth[static_cast<std::size_t>(a)];
            int len = 1;
            const int want = 1 + static_cast<int>(rng() % 12);
            // A learned run extends only while the truth keeps the same flag. Every fact given to
            // the cache is therefore true, and no two facts contradict each other.
            while (len < want && a + len <= n && truth[static_cast<std::size_t>(a + len)] == sel)
                ++len;
            c.Learn(a, len, sel);
            for (int r = a; r < a + len; ++r)
                known[static_cast<std::size_t>(r)] = sel;

            // After every step, each run must be non-empty, runs must be sorted without overlap,
            // and no two touching runs may share a flag, since those would have been merged.
            for (int i = 0; i < c.CacheSize(); ++i) {
                ASSERT_GT(c.CacheCount(i), 0);
                if (i > 0) {
                    const int prevEnd = c.CacheRecNO(i - 1) + c.CacheCount(i - 1);
                    ASSERT_LE(prevEnd, c.CacheRecNO(i)) << c.GetCacheDescr();
                    ASSERT_FALSE(prevEnd == c.CacheRecNO(i) && c.CacheFlag(i - 1) == c.CacheFlag(i))
                        << c.GetCacheDescr();
                }
            }
            // Records 0 and n+1 are never learned and must be reported unknown. On a miss, pos
            // must be the insertion slot: the first run starting after r, with the run before it
            // ending at or before r.
            for (int r = 0; r <= n + 1; ++r) {
                int pos = -1;
                const bool in = c.IsInCache(r, pos);
                ASSERT_EQ(in, known[static_cast<std::size_t>(r)] != -1) << r << "\n" << c.GetCacheDescr();
                if (in) {
                    ASSERT_LE(c.CacheRecNO(pos), r);
                    ASSERT_LT(r, c.CacheRecNO(pos) + c.CacheCount(pos));
                    ASSERT_EQ(c.CacheFlag(pos), known[static_cast<std::size_t>(r)] == 1);
                } else {
                    ASSERT_TRUE(pos == c.CacheSize() || c.CacheRecNO(pos) > r);
                    ASSERT_TRUE(pos == 0 || c.CacheRecNO(pos - 1) + c.CacheCount(pos - 1) <= r);
                }
            }
        }
    }
}

namespace {
// The cache's invariants and its answer for every record against the model (-1 unknown, 0 not
// selected, 1 selected).
void ExpectMatchesModel(CacheProbe& c, const std::vector<int>& known) {
    for (int i = 0; i < c.CacheSize(); ++i) {
        ASSERT_GT(c.CacheCount(i), 0) << c.GetCacheDescr();
        if (i > 0) {
            const int prevEnd = c.CacheRecNO(i - 1) + c.CacheCount(i - 1);
            ASSERT_LE(prevEnd, c.CacheRecNO(i)) << c.GetCacheDescr();
            ASSERT_FALSE(prevEnd == c.CacheRecNO(i) && c.CacheFlag(i - 1) == c.CacheFlag(i))
                << c.GetCacheDescr();
        }
    }
    // A record that was never learned holds -1. Index 0 and the last index never get learned,
    // because every run starts at 1 or later and ends by n.
    for (int r = 0; r < static_cast<int>(known.size()); ++r) {
        int pos = -1;
        const bool in = c.IsInCache(r, pos);
        const int want = known[static_cast<std::size_t>(r)];
        ASSERT_EQ(in, want != -1) << r << "\n" << c.GetCacheDescr();
        if (in) {
            ASSERT_LE(c.CacheRecNO(pos), r);
            ASSERT_LT(r, c.CacheRecNO(pos) + c.CacheCount(pos));
            ASSERT_EQ(c.CacheFlag(pos), want == 1) << r << "\n" << c.GetCacheDescr();
        } else {
            ASSERT_TRUE(pos == c.CacheSize() || c.CacheRecNO(pos) > r);
            ASSERT_TRUE(pos == 0 || c.CacheRecNO(pos - 1) + c.CacheCount(pos - 1) <= r);
        }
    }
}
} // namespace

// Every cache operation against the model: runs learned in any order (a later fact, as after a
// mark, replaces what it covers), runs widened in place, and the neighbour checks, which change
// nothing in a cache that keeps its invariants.
TEST(OVCondListCache, EveryOperationAgreesWithAPerRecordModel) {
    // Here runs are random facts that may contradict what is stored, so a later run must replace
    // whatever it covers.
    std::mt19937 rng(777);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    for (int round = 0; round < 300; ++round) {
        const int n = 1 + pick(60);
        std::vector<int> known(static_cast<std::size_t>(n) + 2, -1);
        CacheProbe c;
        for (int step = 0; step < 60; ++step) {
            const int op = pick(10);
            const bool sel = pick(2) == 0;
            // About half the steps learn a run, and always when the cache is empty, because the
            // other operations need an existing run index.
            if (op < 5 || c.CacheSize() == 0) {
                const int a = 1 + pick(n), len = 1 + pick(std::min(n - a + 1, 10));
                int hint = 0;
                c.IsInCache(a, hint);
                if (pick(4) == 0) hint = pick(c.CacheSize() + 1); // a stale hint changes nothing
                c.AddToCache(hint, a, len, sel);
                for (int r = a; r < a + len; ++r)
                    known[static_cast<std::size_t>(r)] = sel;
            } else if (op < 8) {
                // ModiCache widens run i to cover both its old span and a..a+len-1 under the new
                // flag. The model sets every record from the smaller start to the larger end, gaps
                // included. Here len may be 0.
                const int i = pick(c.CacheSize());
                const int a = 1 + pick(n), len = pick(std::min(n - a + 1, 8));
                const int from = std::min(c.CacheRecNO(i), a);
                const int to = std::max(c.CacheRecNO(i) + c.CacheCount(i), a + len);
                c.ModiCache(i, a, len, sel);
                for (int r = from; r < to; ++r)
                    known[static_cast<std::size_t>(r)] = sel;
            } else if (op == 8) {
                // The neighbour checks get indexes from -1 to CacheSize, one past each end. The
                // model is not updated, because on a cache that keeps its invariants these checks
                // must change nothing.
                c.CheckPrevCache(pick(c.CacheSize() + 2) - 1, sel);
            } else {
                c.CheckNextCache(pick(c.CacheSize() + 2) - 1, sel);
            }
            ExpectMatchesModel(c, known);
            // An ASSERT inside a helper returns only from the helper, so the test stops itself
            // here after the first broken invariant.
            if (HasFatalFailure()) return;
        }
    }
}

// The rules by which a run joins its neighbours, one case each.
TEST(OVCondListCache, RunsJoinTheirNeighboursByTheRules) {
    // Each case learns the runs in before, then learns run, and compares the resulting
    // description.
    struct Case {
        const char* name;
        std::vector<std::tuple<int, int, bool>> before;
        std::tuple<int, int, bool> run;
        const char* expected;
    } cases[] = {
        {"appended to the run before", {{1, 4, false}}, {5, 2, false}, "0:\t1\t6\tUnsel\r\n"},
        {"prepended to the run after", {{5, 2, true}}, {3, 2, true}, "0:\t3\t4\tSel\r\n"},
        {"extends the run it starts in", {{3, 2, true}}, {4, 5, true}, "0:\t3\t6\tSel\r\n"},
        {"bridges two runs", {{1, 2, true}, {6, 2, true}}, {3, 3, true}, "0:\t1\t7\tSel\r\n"},
        {"covers a run whole",
         {{4, 1, true}, {9, 1, false}},
         {2, 5, true},
         "0:\t2\t5\tSel\r\n1:\t9\t1\tUnsel\r\n"},
        {"other flag stays apart", {{1, 2, false}}, {3, 1, true}, "0:\t1\t2\tUnsel\r\n1:\t3\t1\tSel\r\n"},
        {"a mark splits a run",
         {{1, 9, false}},
         {5, 1, true},
         "0:\t1\t4\tUnsel\r\n1:\t5\t1\tSel\r\n2:\t6\t4\tUnsel\r\n"},
        {"a mark joins its neighbours",
         {{1, 4, true}, {5, 1, false}, {6, 2, true}},
         {5, 1, true},
         "0:\t1\t7\tSel\r\n"},
    };
    for (const auto& tc : cases) {
        // SCOPED_TRACE adds the case name to any failure reported inside the loop.
        SCOPED_TRACE(tc.name);
        CacheProbe c;
        for (const auto& [r, n, sel] : tc.before)
            c.Learn(r, n, sel);
        const auto& [r, n, sel] = tc.run;
        c.Learn(r, n, sel);
        EXPECT_EQ(c.GetCacheDescr(), tc.expected);
    }
    // Widening a run in place takes its new flag and absorbs what it reaches.
    CacheProbe w;
    w.Learn(1, 2, false);
    w.Learn(3, 2, true);
    w.Learn(8, 2, true);
    // Widening run 1, Sel over 3..4, by 5..7 Sel gives 3..7. That touches the Sel run at 8..9, so
    // the two merge into one Sel run of 7 from record 3.
    w.ModiCache(1, 5, 3, true);
    EXPECT_EQ(w.GetCacheDescr(), "0:\t1\t2\tUnsel\r\n1:\t3\t7\tSel\r\n");
    // The neighbour checks join only touching runs that both carry the flag.
    w.CheckPrevCache(1, true);
    w.CheckNextCache(0, false);
    EXPECT_EQ(w.GetCacheDescr(), "0:\t1\t2\tUnsel\r\n1:\t3\t7\tSel\r\n");
}

// Key values may be arrays: key names listing several parts separated by semicolons, arrays of
// arrays, an empty array, and items of mixed types. All must round-trip with their types and
// options intact.
TEST(OVCondListStream, ArrayValuesRoundTripAndDamagedArraysRaise) {
    TOVCondList src;
    const Variant composite(std::vector<Variant>{Variant(7), Variant("Žán"), Variant::Null()});
    const Variant tuples(
        std::vector<Variant>{Variant(std::vector<Variant>{Variant(1), Variant("a")}),
                             Variant(std::vector<Variant>{Variant(2LL), Variant(EncodeDate(2024, 1, 31))})});
    src.Add("A;B;C", composite, cbAND);
    src.Add("A;B", tuples, cbOR);
    src.Add("ID", Variant(std::vector<Variant>{}), cbAllANDNOT);
    src.Add("ID", Variant(std::vector<Variant>{Variant(1.5), Variant(true)}), cbOR, {loCaseInsensitive});
    const std::string saved = Saved(src);
    TOVCondList back;
    std::istringstream in(saved);
    back.Load(in);
    ASSERT_EQ(back.Count(), 4);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(back.Items(i).KeyName(), src.Items(i).KeyName());
        EXPECT_EQ(back.Items(i).KeyValue(), src.Items(i).KeyValue()) << i;
        EXPECT_TRUE(back.Items(i).KeyValue().IsArray());
        EXPECT_EQ(back.Items(i).Bind(), src.Items(i).Bind());
    }
    // The date inside the nested array must keep its DateTime type through the stream.
    EXPECT_EQ(back.Items(1).KeyValue()[1][1].VarType(), TVarType::DateTime);
    EXPECT_EQ(back.Items(3).Options().Bits(), src.Items(3).Options().Bits());
    // Saving the loaded list reproduces the original bytes exactly.
    EXPECT_EQ(Saved(back), saved);
    // A condition found by its array value.
    EXPECT_EQ(back.Find("a;b;c", composite), &back.Items(0));

    // Every truncation of a stream that holds arrays must also raise EOVCondStreamError.
    for (std::size_t n = 0; n < saved.size(); ++n) {
        TOVCondList l;
        std::istringstream cut(saved.substr(0, n));
        EXPECT_THROW(l.Load(cut), EOVCondStreamError) << n;
    }
    auto load = [](const std::string& bytes) {
        TOVCondList l;
        std::istringstream s(bytes);
        l.Load(s);
    };
    // The hand-made streams below start with the same five bytes used elsewhere in this file,
    // followed by one more byte.
    const std::string head = std::string("OVCL\x01", 5) + "\x02";
    // An array claiming more items than the stream holds, or more than the format allows.
    EXPECT_THROW(load(head + std::string("\x0a\x00\x00\x10\x00", 5) + "\x00"), EOVCondStreamError);
    EXPECT_THROW(load(head + std::string("\x0a\xff\xff\xff\xff", 5)), EOVCondStreamError);
    // Items take far more room in memory than in the stream: one stream holds at most 2^20 of
    // them, array items and conditions together.
    {
        // array carries 1u << 20 zero bytes after its six leading bytes. Under the budget stated
        // above, a second such array, or one more condition, must exceed it, while a single one
        // loads.
        const std::string array = std::string("\x02\x0a\x00\x00\x10\x00", 6) + std::string(1u << 20, '\0');
        const std::string end = std::string("\x00\x01\x00\x01", 4);
        const std::string oneCond = std::string("\x02\x04\x01\x00\x01\x00", 6);
        const std::string cases[] = {
            std::string("OVCL\x01", 5) + array + array + end + std::string(1, '\0'),
            std::string("OVCL\x01", 5) + array + end + oneCond + std::string(1, '\0'),
        };
        for (const auto& bytes : cases) {
            try {
                load(bytes);
                ADD_FAILURE() << "no error";
            } catch (const EOVCondStreamError& e) {
                EXPECT_NE(std::string(e.what()).find("more items than a condition list may hold"),
                          std::string::npos)
                    << e.what();
            }
        }
        // Up to the budget the stream loads.
        EXPECT_NO_THROW(load(std::string("OVCL\x01", 5) + array + end + std::string(1, '\0')));
    }
    // Arrays nested without end.
    std::string deep = head;
    // 1000 copies of the same five bytes nest arrays without end, and the message must say "nested
    // too deeply".
    for (int i = 0; i < 1000; ++i)
        deep += std::string("\x0a\x01\x00\x00\x00", 5);
    try {
        load(deep);
        FAIL() << "no error";
    } catch (const EOVCondStreamError& e) {
        EXPECT_NE(std::string(e.what()).find("nested too deeply"), std::string::npos);
    }
}
