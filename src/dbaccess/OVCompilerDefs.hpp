#pragma once
// The object model of an analyzed SELECT statement: query expressions, SELECT blocks, columns,
// FROM items and join trees, conditions, GROUP BY, ORDER BY and LIMIT. Expressions are kept as
// slices of the statement text; they are not parsed further.
//
// Ownership runs strictly downwards (std::unique_ptr); the join lists of the tables only refer
// to joins that live in the FROM trees.
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ostrolen {

// The analyzer's tokens; the ordinals are part of the interface.
enum TSQLToken : std::uint8_t {
    stNone,
    stComma,
    stLBracket,
    stRBracket,
    stAND,
    stOR,
    stSELECT,
    stDISTINCT,
    stFROM,
    stWHERE,
    stGROUP,
    stBY,
    stHAVING,
    stUNION,
    stEXCEPT,
    stINTERSECT,
    stORDER,
    stASC,
    stDESC,
    stNULLS,
    stFIRST,
    stLAST,
    stLIMIT,
    stAS,
    stINTO,
    stINDEX,
    stON,
    stUSING,
    stCROSS,
    stNATURAL,
    stINNER,
    stLEFT,
    stRIGHT,
    stFULL,
    stJOIN,
    stOUTER,
    stDstMaster, // never produced by the tokenizer: join flags only
    stSrcMaster,
    stWizardable,
    stALL,
    stCORRESPONDING,
    stEQ,
    stString,
    stBinary,
    stIdent,
    stFunc,
    stExpr
};

// The set operator after a query member (stUNION..stINTERSECT, stNone after the last member).
using TQueryAssoc = TSQLToken;
// The connective after a condition (stAND or stOR, stNone after the last one).
using TAndOr = TSQLToken;

enum TNullsOrder : std::uint8_t { noNone, noFirst, noLast };

// A set of join flags (stON..stWizardable), held in 16 bits.
class TJoinFlags {
public:
    TJoinFlags() = default;
    TJoinFlags(std::initializer_list<TSQLToken> flags);
    bool Contains(TSQLToken t) const { return (FBits & Bit(t)) != 0; }
    void Include(TSQLToken t) { FBits = static_cast<std::uint16_t>(FBits | Bit(t)); }
    void Exclude(TSQLToken t) { FBits = static_cast<std::uint16_t>(FBits & ~Bit(t)); }
    std::uint16_t Bits() const { return FBits; }
    bool operator==(const TJoinFlags&) const = default;

private:
    static std::uint16_t Bit(TSQLToken t) {
        return (t >= stON && t <= stWizardable) ? static_cast<std::uint16_t>(1u << (t - stON))
                                                : std::uint16_t{0};
    }
    std::uint16_t FBits = 0;
};

// Case-insensitive text equality (the comparison of names and aliases in the searches).
bool SameText(const std::string& a, const std::string& b);

class TJoin;
class TSelect;
class TQueryExpr;
class TUQuery;
class TCond;

class TRObject {
public:
    virtual ~TRObject() = default;
    std::int32_t Row = 0;
};

// Anything that can stand in a FROM clause.
class TGTable : public TRObject {
public:
    std::string Alias;
    // Column names of the item, supplied by the analyzer's column source; empty optional = not
    // asked yet.
    std::optional<std::vector<std::string>> ColumnsNames;
    TRObject* TableLB = nullptr; // not owned
    TRObject* Node = nullptr;    // not owned
    // The joins whose destination or source base table is this item; refers, does not own.
    std::vector<TJoin*> FJoin;
    std::int32_t TableNO = 0;

    std::vector<TJoin*>& Join() { return FJoin; }
    std::string GetAlias(std::int32_t Index) const;
    // True when Table is this item or lies inside it (joins are searched on both sides).
    virtual bool FindTable(const TGTable* Table) const;
};

// A named table or view.
class TDBTable : public TGTable {
public:
    std::string Name;  // as written, schema prefix and quotes included
    std::string Index; // the text after INDEX
    const std::string& AliasName() const { return Alias.empty() ? Name : Alias; }
};

// One side of a join.
struct TJoinTable {
    std::unique_ptr<TGTable> GTable; // the item on this side, as placed in the tree
    TGTable* Table = nullptr;        // the table whose attribute the join condition uses (inside GTable)
    std::string Attr;
};

class TJoin : public TGTable {
public:
    TJoinTable DstTable; // left side
    TJoinTable SrcTable; // right side
    TJoinFlags JoinType;
    std::string Cond; // ON condition or USING column list

    bool FindTable(const TGTable* Table) const override;
    // The master side's item (the source side when stDstMaster is set), descending through joins.
    TGTable* GetRootTable() const;
};

class TOrder : public TRObject {
public:
    std::string Expr;
    bool Desc = false;
    TNullsOrder Nulls = noNone;
};

// A member of a query expression (a SELECT block or a nested query expression).
class TUQuery : public TGTable {
public:
    std::string QueryName;
    std::string SourceText;
    TQueryAssoc Assoc = stNone;
    bool All = false;
    bool Corresp = false;
    std::string By; // CORRESPONDING BY list without brackets

    void SetUnion(TQueryAssoc AAssoc, bool AAll, bool ACorresp, const std::string& ABy);
};

// A reference from a column or condition to a sub-query inside it. A final entry holds the
// text after the last sub-query and no query.
class TColumnQuery {
public:
    std::string Prefix;
    std::unique_ptr<TUQuery> Query;
};

// Text with sub-queries.
class TQRObject : public TRObject {
public:
    std::unique_ptr<std::vector<std::unique_ptr<TColumnQuery>>> FQuery;
    std::string Expr;
    bool SError = false;

    std::vector<std::unique_ptr<TColumnQuery>>& Queries();
    std::int32_t QueryCount() const;
    TColumnQuery* AddQuery();
    // The reference at Index; an index not below the count appends one new reference.
    TColumnQuery* GetQuery(std::int32_t Index);
};

class TQColumn : public TQRObject {
public:
    std::string Alias;
    std::string Into;
};

// An ordered, owning list of conditions.
class TConds {
public:
    std::vector<std::unique_ptr<TCond>> FItems;
    TAndOr FAssoc = stNone;

    TAndOr Assoc() const { return FAssoc; }
    std::int32_t Count() const { return static_cast<std::int32_t>(FItems.size()); }
    TCond* operator[](std::int32_t Index) const { return FItems.at(static_cast<std::size_t>(Index)).get(); }
    // The condition at Index; an index not below the count appends one new condition.
    TCond* GetCond(std::int32_t Index);
    TCond* AddCond();
    void SetCond(std::int32_t Index, const std::string& AExpr, TAndOr AAssoc);
    // Removes and frees ACond; a single group left over is dissolved into this list.
    void Remove(TCond* ACond);
    bool OnlyAndConds() const;
    // Takes ACond out of the list without freeing it.
    std::unique_ptr<TCond> Extract(TCond* ACond);
};

// One condition: a text (Expr) or a bracketed group of at least two sub-conditions.
class TCond : public TQRObject {
public:
    std::unique_ptr<TConds> FSubCond;
    TAndOr Assoc = stNone;
    std::string CondName;

    TConds& SubCond() { return GetSubCond(); }
    std::int32_t SubCondCount() const { return FSubCond ? FSubCond->Count() : 0; }
    TConds& GetSubCond();
    void DeleteSubCond() { FSubCond.reset(); }
    bool Empty() const { return Expr.empty() && SubCondCount() == 0; }
};

// A SELECT block.
class TSelect : public TUQuery {
public:
    bool FDistinct = false;
    std::vector<std::unique_ptr<TQColumn>> FSelect;
    std::vector<std::unique_ptr<TGTable>> FFrom; // may hold nullptr only transiently
    std::unique_ptr<TConds> FWhere;
    std::unique_ptr<std::vector<std::string>> FGroupBy;
    std::unique_ptr<TConds> FHaving;
    std::int32_t JoinNO = 0;
    std::int32_t CondNO = 0;

    bool Distinct() const { return FDistinct; }
    void SetDistinct(bool v) { FDistinct = v; }
    using TGTable::FindTable;

    // Columns
    std::vector<std::unique_ptr<TQColumn>>& Columns() { return FSelect; }
    TQColumn* AddColumn();
    TQColumn* GetColumn(std::int32_t Index);
    std::int32_t ColumnCount() const { return static_cast<std::int32_t>(FSelect.size()); }
    void SetColumn(std::int32_t Index, const std::string& SelExpr, const std::string& AAlias);
    void SetColumnInto(std::int32_t Index, const std::string& SelExpr, const std::string& Into);

    // FROM
    TGTable* GetFrom(std::int32_t Index) const { return FFrom.at(static_cast<std::size_t>(Index)).get(); }
    // Replaces the entry and hands the previous one back to the caller.
    std::unique_ptr<TGTable> SetFrom(std::int32_t Index, std::unique_ptr<TGTable> Table);
    std::int32_t FromCount() const { return static_cast<std::int32_t>(FFrom.size()); }
    TGTable* AddFrom(std::unique_ptr<TGTable> Table);
    TQueryExpr* AddQueryExpr();
    // Takes the FROM item out of the list without freeing it.
    std::unique_ptr<TGTable> RemoveFrom(const TGTable* Table);

    // WHERE
    TConds& Where();
    TCond* AddWhereCond() { return Where().AddCond(); }
    TCond* GetWhereCond(std::int32_t Index) { return Where().GetCond(Index); }
    std::int32_t WhereCount() const { return FWhere ? FWhere->Count() : 0; }
    void SetWhereCond(std::int32_t Index, const std::string& AExpr, TAndOr AAssoc) {
        Where().SetCond(Index, AExpr, AAssoc);
    }

    // HAVING
    TConds& Having();
    TCond* AddHavingCond() { return Having().AddCond(); }
    TCond* GetHavingCond(std::int32_t Index) { return Having().GetCond(Index); }
    std::int32_t HavingCount() const { return FHaving ? FHaving->Count() : 0; }

    // GROUP BY
    std::vector<std::string>& Groups();
    void AddGroup(const std::string& Value) { Groups().push_back(Value); }
    void SetGroup(std::int32_t Index, const std::string& Value);
    const std::string& GetGroup(std::int32_t Index) const {
        return FGroupBy->at(static_cast<std::size_t>(Index));
    }
    std::int32_t GroupCount() const { return FGroupBy ? static_cast<std::int32_t>(FGroupBy->size()) : 0; }

    // Searches (FROM items in order, first hit wins)
    TGTable* FindRoot(const TGTable* Table) const;
    TGTable* FindRoot(const std::string& AliasName) const;
    static TGTable* FindTable(const std::string& AliasName, TGTable* Table);
    TGTable* FindTable(const std::string& AliasName) const;
    TDBTable* FindTable(const std::string& AName, const std::string& AAlias) const;

    // Join graph maintenance
    std::unique_ptr<TGTable> ExtractJoin();
    void DeleteTable(TGTable* Table);
    // False (and nothing changed) when Join is not part of this block's FROM trees.
    bool DeleteJoin(TJoin* Join);
    TGTable* FindRootJoin(const TJoin* Join) const;
    static bool FindJoin(const TGTable* ScanJoin, const TJoin* Join);

    // The items handed to BuildJoin are free (owned by Pool, not by any tree); BuildJoin takes the
    // ones it places out of Pool and returns the tree that owns them.
    using TPool = std::vector<std::unique_ptr<TGTable>>;
    static std::unique_ptr<TGTable> BuildJoin(TGTable* Table, TPool& Pool);
    static std::unique_ptr<TGTable> BuildJoin(std::unique_ptr<TGTable> Root, TGTable* Table,
                                              const TGTable* Parent, TPool& Pool);
};

// A query expression: members joined by set operators, ORDER BY and LIMIT.
class TQueryExpr : public TUQuery {
public:
    std::vector<std::unique_ptr<TUQuery>> FSelects;
    std::unique_ptr<std::vector<std::unique_ptr<TOrder>>> FOrderBy;
    std::string LimitOffset;
    std::string LimitCount;

    std::vector<std::unique_ptr<TUQuery>>& Selects() { return FSelects; }
    TSelect* AddSelect();
    TQueryExpr* AddQueryExpr();
    TUQuery* GetSelect(std::int32_t Index) const {
        return FSelects.at(static_cast<std::size_t>(Index)).get();
    }
    std::int32_t SelectCount() const { return static_cast<std::int32_t>(FSelects.size()); }

    std::vector<std::unique_ptr<TOrder>>& Orders();
    TOrder* AddOrder();
    TOrder* GetOrder(std::int32_t Index) const { return FOrderBy->at(static_cast<std::size_t>(Index)).get(); }
    std::int32_t OrderCount() const { return FOrderBy ? static_cast<std::int32_t>(FOrderBy->size()) : 0; }
    void SetOrder(std::int32_t Index, const std::string& Value, bool Desc);
};

} // namespace ostrolen
