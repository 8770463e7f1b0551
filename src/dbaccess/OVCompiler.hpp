#pragma once
// TPgCompiler reads a PostgreSQL SELECT statement into the query model of OVCompilerDefs: it
// splits the text into tokens, recognises the clause structure and keeps each expression as a
// slice of the statement. It also resolves which table and attribute each side of a join
// condition refers to (join resolution), and offers a few related services.
//
// Positions are counted in characters (code points), never in bytes.
#include "dataset/Variant.hpp"
#include "dbaccess/OVCompilerDefs.hpp"
#include "platform/Exception.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ostrolen {

class TOVConnection;
class TPgConnection;

// A statement with direction-marked parameters: ":<name" passes a value in, ":>name" returns
// one; a plain ":name" passes a value in. The returned values are listed after INTO
// ("SELECT a, b INTO :>x, :>y FROM ..."): that INTO list is cut from the text sent to the
// server, and the parameters receive the columns of the first row in order.
struct TDirectedSql {
    std::string Text;                  // the text sent: ":<name" written ":name", no INTO list
    std::vector<std::string> OutNames; // the INTO list, in column order
};
TDirectedSql ParseDirectedSql(const std::string& sql);

// The SQL command object: runs one statement with direction-marked parameters, assigned by name.
class TOVSQLCommand {
public:
    explicit TOVSQLCommand(TPgConnection& Connection) : FConnection(Connection) {}
    void SetSQL(const std::string& Text);
    const std::string& ServerSQL() const { return FParsed.Text; }
    // The parameter of that name (ASCII case ignored); EDatabaseError when there is none.
    Variant& ParamByName(const std::string& Name);
    // Runs the statement (connecting first when needed). Out parameters get the columns of the
    // first row; without a row they keep their values.
    void Execute();

private:
    struct TParam {
        std::string Name;
        Variant Value;
    };
    TPgConnection& FConnection;
    TDirectedSql FParsed;
    std::vector<TParam> FParams;
};

// The analyzer's only exception: the message, a blank line and an excerpt of the statement with
// "|" at the error position.
class ECompException : public Exception {
public:
    ECompException(const std::string& Msg, const std::string& Cmd, std::int32_t Pos);
    ECompException(const std::string& Msg, const std::u32string& Cmd, std::int32_t Pos);
    static std::string Format(const std::string& Msg, const std::u32string& Cmd, std::int32_t Pos);
};

struct TKeyWord {
    const char* KeyName;
    std::int32_t KeyLen;
    TSQLToken KeyToken;
};

// The keyword table, sorted: the lookup stops at the first entry that sorts after the text.
extern const TKeyWord KeyWords[35];

using TDBTableClass = std::unique_ptr<TDBTable> (*)();

class TPgCompiler {
public:
    TPgCompiler();
    explicit TPgCompiler(TOVConnection* AConnection) : TPgCompiler() { FConnection = AConnection; }
    virtual ~TPgCompiler();
    TPgCompiler(const TPgCompiler&) = delete;
    TPgCompiler& operator=(const TPgCompiler&) = delete;

    // The statement (UTF-8), trimmed of blanks and control characters; setting it resets the model.
    std::string Statement() const;
    void SetCmd(const std::string& Value);
    void Reset();

    void Compile(bool AssignTNO = false);
    TQueryExpr* Query() const { return FRootQuery.get(); }
    TSelect* CurSelect();
    void SetCurSelect(TSelect* Value) { FCurSelect = Value; }
    TOVConnection* Connection() const { return FConnection; }
    void SetConnection(TOVConnection* Value) { FConnection = Value; }
    bool NotInsertable() const { return FNotInsertable; }
    std::int32_t TableNO() const { return FTableNO; }

    std::string GetAlias(std::int32_t Index) const;
    std::unique_ptr<TQColumn> AnalyzeColumn(const std::string& Column);
    std::unique_ptr<TCond> AnalyzeWhereCond(const std::string& Cond);
    void AnalyzeOrderCond(const std::string& Cond);
    bool IsIdent(const std::string& Ident);
    void LineUp(std::string& Text) const;

    // Join resolution
    void GetJoinAttrs(TJoin* Join);
    void SetMaster(TJoin* Join);
    TSQLToken IsEqualJoin(const std::string& Expr, std::string& DstTable, std::string& DstAttr,
                          std::string& SrcTable, std::string& SrcAttr);
    static void AliasAttrFromIdent(std::string& Attr, std::string& Alias);
    bool TableFromAliasAttr(const std::string& Alias, const std::string& Attr, TGTable* ScanTable,
                            TJoinTable& WrTable);
    TGTable* TableFromAliasAttr(const std::string& Alias, const std::string& Attr);
    bool GetAttrDef(TGTable* Table, const std::string& Attr);
    virtual bool IsUniKey(const std::string& Table, const std::string& Attr);
    bool WhereToJoin();
    bool WhereCondToJoin(const std::string& Cond, TGTable*& DstTable, std::string& DstAttr,
                         TGTable*& SrcTable, std::string& SrcAttr);
    bool NeedsPrefix(const TGTable* SrcTable, const std::string& SrcAttr);
    bool InsertableJoin() const;

    TDBTableClass TableClass;
    bool LineUpItems = false;

    // Deepest nesting of sub-queries, bracketed members, condition groups and joins of one
    // FROM item that the analyzer accepts; deeper input is refused with an ECompException
    // instead of exhausting the stack.
    static constexpr int MaxNesting = 200;

protected:
    // The column source: the column names of a FROM item, or nothing when unknown.
    virtual std::optional<std::vector<std::string>> GetColumns(TGTable* Table);
    // The common column of two named tables for NATURAL JOIN (empty when there is none).
    virtual std::string NaturalJoinColumn(const TDBTable& Dst, const TDBTable& Src);

private:
    struct TScanState {
        std::size_t Ptr, CurTokenPtr, Func, FuncNameEnd, TokenEnd, PrevTokenEnd;
        TSQLToken Tok;
    };
    class TNest;
    class TSwapScan;

    // Tokenizer
    TSQLToken GetToken();
    TSQLToken ScanOne(bool FuncLookahead);
    void PutBack();
    void SkipBlanks();
    bool IsSep(char32_t c) const { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
    void ReadString(bool Escapes);
    TSQLToken GetKeyWord();
    bool GetIdent();
    bool GetSubIdent();
    void ReadFragment();
    std::string Text(std::size_t From, std::size_t To) const;
    std::string TokenText() const { return Text(FCurTokenPtr, FPtr); }
    // The current token is the given (upper-case) word, case ignored.
    bool TokenIs(std::string_view Word) const { return WordAt(FCurTokenPtr, FPtr, Word); }
    bool WordAt(std::size_t From, std::size_t To, std::string_view Word) const;
    // A word that ends any expression: it starts a clause the analyzer does not model.
    bool IsClauseWord(TSQLToken Tok) const;
    [[noreturn]] void Error(const char* Msg, std::size_t Pos) const;
    [[noreturn]] void Error(const char* Msg) const { Error(Msg, FCurTokenPtr); }
    // Raises Msg at a token inside the brackets of an expression that starts or continues a
    // query the model cannot hold (a set operator after a sub-query, a SELECT after WITH).
    void RefuseUnmodelledQuery(TSQLToken Tok, TSQLToken Prev, int Depth, const char* Msg) const;
    void Store(std::string& Target, std::string Value) const;

    // Parser
    TSQLToken AnalyzeQuery(TQueryExpr* QueryExpr);
    TSQLToken GetUnion(TUQuery* Query);
    TSQLToken GetSelect(TSelect* Select);
    TSQLToken GetColumn(std::unique_ptr<TQColumn>& Column);
    TSQLToken GetTable(std::unique_ptr<TGTable>& Item, bool AllowJoins = true);
    TSQLToken ReadJoins(std::unique_ptr<TGTable>& Item, TSQLToken Tok, int& Count, bool AllowJoins);
    void RenameColumns(TGTable* Item);
    TSQLToken GetWhereConds(TConds& Conds);
    TSQLToken GetWhereCond(TCond* Cond);
    TSQLToken GetValue(std::string& Value, bool InLimit = false);
    TSQLToken GetOrder(TQueryExpr* Query);
    TSQLToken GetLimit(TQueryExpr* Query);
    TSQLToken GetBracketList(std::string& List);
    TSQLToken ReadSubQuery(std::unique_ptr<TUQuery>& Result, bool Reuse);
    static bool Collapsible(const TQueryExpr& Query);
    static std::unique_ptr<TUQuery> Collapse(std::unique_ptr<TQueryExpr> Query);
    void Harvest(TConds& Conds);
    void NewScan();

    // Join resolution helpers
    TGTable* FindAliasAttr(const std::string& Alias, const std::string& Attr, TGTable* Item);
    void NumberTables();
    void NumberTable(TGTable* Table);
    bool IsSingleIdent(const std::string& Text);
    std::string NaturalJoinLookup(const TDBTable& Dst, const TDBTable& Src);

    std::u32string FCmd;
    std::size_t FPtr = 0;
    std::size_t FCurTokenPtr = 0;
    std::size_t FFunc = 0;
    std::size_t FFuncNameEnd = 0; // where the name of the last function call ends
    std::unique_ptr<TQueryExpr> FRootQuery;
    TSelect* FCurSelect = nullptr;
    TOVConnection* FConnection = nullptr;
    bool FNotInsertable = false;
    std::int32_t FTableNO = 0;

    // Where the current and the previous token end (for slices that stop before a token).
    std::size_t FTokenEnd = 0;
    std::size_t FPrevTokenEnd = 0;
    int FNest = 0;
    // How many brackets around the query being read are still open (a ")" there ends a column).
    int FOpen = 0;
    // Where the FROM item read last starts.
    std::size_t FItemStart = 0;
    // A condition group of one member is read again as text; the sub-queries read the first
    // time are kept here (by start position) so that the second reading does not repeat work.
    std::unordered_map<std::size_t, TScanState> FSubEnds;
    std::unordered_map<std::size_t, std::unique_ptr<TUQuery>> FSubCache;
    std::unordered_map<const TUQuery*, std::size_t> FSubStart;
};

} // namespace ostrolen
