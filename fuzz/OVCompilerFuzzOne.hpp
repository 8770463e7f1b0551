#pragma once
// One fuzz input for the SQL analyzer: the first byte picks the operation (and LineUpItems),
// the rest is the text. Only ECompException may come out of the analyzer; it is swallowed here,
// so anything that escapes this function is a fault.
#include "dbaccess/OVCompiler.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

namespace ostrolen::fuzz {

inline TGTable* FirstJoinedTable(TGTable* t) {
    if (!t) return nullptr;
    if (!t->Join().empty()) return t;
    if (auto j = dynamic_cast<TJoin*>(t)) {
        if (TGTable* r = FirstJoinedTable(j->DstTable.GTable.get())) return r;
        return FirstJoinedTable(j->SrcTable.GTable.get());
    }
    return nullptr;
}

inline void FuzzOne(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return;
    const std::uint8_t op = data[0];
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    TPgCompiler c;
    c.LineUpItems = (op & 0x80) != 0;
    try {
        switch (op % 5) {
        case 0:
            c.SetCmd(text);
            c.Compile(false);
            break;
        case 1: {
            // The join services on whatever the statement gave.
            c.SetCmd(text);
            c.Compile(true);
            c.WhereToJoin();
            (void)c.InsertableJoin();
            (void)c.GetAlias(1);
            if (TSelect* s = c.CurSelect()) {
                if (s->FromCount() > 0) (void)c.NeedsPrefix(s->GetFrom(0), "id");
                for (int i = 0; i < s->FromCount(); ++i)
                    if (TGTable* t = FirstJoinedTable(s->GetFrom(i))) {
                        s->DeleteTable(t);
                        break;
                    }
            }
            break;
        }
        case 2:
            c.AnalyzeColumn(text);
            break;
        case 3:
            c.AnalyzeWhereCond(text);
            break;
        case 4:
            c.AnalyzeOrderCond(text);
            (void)c.IsIdent(text);
            break;
        }
    } catch (const ECompException&) {
    }
}

} // namespace ostrolen::fuzz
