#pragma once
// A compact, deterministic text form of an analyzed statement, so that tests can state a whole
// model in one line:
//   query expression  [member member ... ORDER(expr DESC NULLS LAST, ...) LIMIT(offset,count)]
//   SELECT block      {DISTINCT cols: c1 | c2 from: i1 | i2 where: ... group: g1 | g2 having: ...}
//                     followed by " UNION ALL CORRESPONDING BY(list)" when it has a set operator
//   column            expr AS alias INTO into, sub-queries as <prefix>query, a final entry <prefix>
//   condition         text, or a group (c1 AND c2); connectives between conditions
//   named table       name alias INDEX(ix) #number
//   join              (dst FLAGS src ON{cond}) and, when resolved, =dst.attr~src.attr
#include "dbaccess/OVCompilerDefs.hpp"

#include <string>

namespace ostrolen::test {

std::string Dump(const TGTable* t);

inline std::string DumpFlags(const TJoinFlags& f) {
    static const char* names[] = {"ON",   "USING", "CROSS", "NATURAL", "INNER", "LEFT", "RIGHT",
                                  "FULL", "JOIN",  "OUTER", "DSTM",    "SRCM",  "WIZ"};
    std::string r;
    for (int i = stON; i <= stWizardable; ++i)
        if (f.Contains(static_cast<TSQLToken>(i))) r += (r.empty() ? "" : ",") + std::string(names[i - stON]);
    return r;
}

inline std::string DumpRefs(const TQRObject& o) {
    std::string r;
    if (!o.FQuery) return r;
    for (const auto& q : *o.FQuery)
        r += " <" + q->Prefix + ">" + (q->Query ? Dump(q->Query.get()) : "");
    return r;
}

inline std::string DumpConds(const TConds& c) {
    std::string r;
    for (int i = 0; i < c.Count(); ++i) {
        const TCond* x = c[i];
        if (x->SubCondCount() > 0)
            r += "(" + DumpConds(*x->FSubCond) + ")";
        else
            r += x->Expr + DumpRefs(*x);
        if (x->Assoc == stAND) r += " AND ";
        if (x->Assoc == stOR) r += " OR ";
    }
    return r;
}

inline std::string DumpSide(const TJoinTable& s) {
    const auto* n = dynamic_cast<const TDBTable*>(s.Table);
    return (s.Table ? (n ? n->Name : "?" + s.Table->Alias) : std::string("-")) + "." + s.Attr;
}

inline std::string Dump(const TGTable* t) {
    if (!t) return "nil";
    std::string r;
    if (auto n = dynamic_cast<const TDBTable*>(t)) {
        r = n->Name;
        if (!n->Alias.empty()) r += " " + n->Alias;
        if (!n->Index.empty()) r += " INDEX(" + n->Index + ")";
    } else if (auto j = dynamic_cast<const TJoin*>(t)) {
        r = "(" + Dump(j->DstTable.GTable.get()) + " " + DumpFlags(j->JoinType) + " " +
            Dump(j->SrcTable.GTable.get());
        if (!j->Cond.empty()) r += " {" + j->Cond + "}";
        r += ")";
        if (j->DstTable.Table || j->SrcTable.Table)
            r += "=" + DumpSide(j->DstTable) + "~" + DumpSide(j->SrcTable);
    } else if (auto s = dynamic_cast<const TSelect*>(t)) {
        r = "{";
        if (s->FDistinct) r += "DISTINCT ";
        r += "cols:";
        for (std::size_t i = 0; i < s->FSelect.size(); ++i) {
            const TQColumn& c = *s->FSelect[i];
            r += (i ? " | " : " ") + c.Expr;
            if (!c.Alias.empty()) r += " AS " + c.Alias;
            if (!c.Into.empty()) r += " INTO " + c.Into;
            r += DumpRefs(c);
        }
        if (!s->FFrom.empty()) {
            r += " from:";
            for (std::size_t i = 0; i < s->FFrom.size(); ++i)
                r += (i ? " | " : " ") + Dump(s->FFrom[i].get());
        }
        if (s->FWhere) r += " where: " + DumpConds(*s->FWhere);
        if (s->FGroupBy) {
            r += " group:";
            for (std::size_t i = 0; i < s->FGroupBy->size(); ++i)
                r += (i ? " | " : " ") + (*s->FGroupBy)[i];
        }
        if (s->FHaving) r += " having: " + DumpConds(*s->FHaving);
        r += "}";
    } else if (auto q = dynamic_cast<const TQueryExpr*>(t)) {
        r = "[";
        for (std::size_t i = 0; i < q->FSelects.size(); ++i)
            r += (i ? " " : "") + Dump(q->FSelects[i].get());
        if (q->OrderCount() > 0) {
            r += " ORDER(";
            for (int i = 0; i < q->OrderCount(); ++i) {
                const TOrder* o = q->GetOrder(i);
                r += (i ? ", " : "") + o->Expr + (o->Desc ? " DESC" : "") +
                     (o->Nulls == noFirst  ? " NULLS FIRST"
                      : o->Nulls == noLast ? " NULLS LAST"
                                           : "");
            }
            r += ")";
        }
        if (!q->LimitOffset.empty() || !q->LimitCount.empty())
            r += " LIMIT(" + q->LimitOffset + "," + q->LimitCount + ")";
        r += "]";
    }
    if (auto u = dynamic_cast<const TUQuery*>(t)) {
        if (!u->Alias.empty()) r += " " + u->Alias;
        if (u->Assoc == stUNION) r += " UNION";
        if (u->Assoc == stEXCEPT) r += " EXCEPT";
        if (u->Assoc == stINTERSECT) r += " INTERSECT";
        if (u->All) r += " ALL";
        if (u->Corresp) r += " CORRESPONDING";
        if (!u->By.empty()) r += " BY(" + u->By + ")";
    }
    if (t->TableNO) r += " #" + std::to_string(t->TableNO);
    return r;
}

} // namespace ostrolen::test
