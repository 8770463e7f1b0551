#include "dbaccess/OVQuery.hpp"

#include "dbaccess/OVCompiler.hpp"
#include "platform/DelimitedText.hpp"
#include "platform/ScopeExit.hpp"
#include "platform/Text.hpp"
#include "platform/Utf8.hpp"

#include <cctype>
#include <cinttypes>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cwctype>
#include <libpq-fe.h>
#include <locale.h>
#include <optional>
#include <wctype.h>

namespace ostrolen {

namespace {

TOVCondListFactory& CondListFactoryRef() {
    static TOVCondListFactory f;
    return f;
}

// Replaces every occurrence of an ASCII pattern, compared without regard to ASCII case.
std::string ReplaceAllCI(const std::string& s, const std::string& pat, const std::string& by) {
    std::string out;
    std::size_t i = 0;
    while (i < s.size()) {
        bool match = i + pat.size() <= s.size();
        for (std::size_t k = 0; match && k < pat.size(); ++k)
            match = std::tolower(static_cast<unsigned char>(s[i + k])) ==
                    std::tolower(static_cast<unsigned char>(pat[k]));
        if (match) {
            out += by;
            i += pat.size();
        } else {
            out += s[i++];
        }
    }
    return out;
}

// A name as the server knows it: a quoted name exactly as written between its quotes (a
// doubled quote standing for one), an unquoted one folded to lower case as the server folds it.
std::string ServerIdent(const std::string& ident) {
    if (ident.size() >= 2 && ident.front() == '"' && ident.back() == '"') {
        std::string out;
        for (std::size_t i = 1; i + 1 < ident.size(); ++i) {
            out += ident[i];
            if (ident[i] == '"' && i + 2 < ident.size() && ident[i + 1] == '"') ++i;
        }
        return out;
    }
    std::string out = ident;
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// A source-table name part for the list: quoted only where it must be. A quoted name that the
// server would not find folded (mixed case) keeps its quotes, so the look-ups find it again.
std::string ListIdent(const std::string& part) {
    const std::string naked = GetNakedIdent(part);
    if (!part.empty() && part.front() == '"' && naked != part) {
        bool folds = false;
        for (char c : naked)
            if (c >= 'A' && c <= 'Z') folds = true;
        if (folds) return QuoteIdent(naked);
    }
    return GetProperIdent(naked);
}

bool IsSeparator(char32_t c) {
    return c == U'\t' || c == U'\n' || c == U'\r' || c == U' ';
}

// Upper case of a value compared with UPPER(column): the server's C.UTF-8 character tables
// (the C library's), so that letters of every script match; without that locale the built-in
// Latin tables serve.
std::string ServerUpper(const std::string& text) {
    static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
    if (!loc) return utf8::Upper(text);
    std::u32string s = utf8::Decode(text);
    for (char32_t& c : s)
        c = c < 0x80 ? utf8::UpperChar(c) : static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), loc));
    return utf8::Encode(s);
}

std::u32string UpperText(const std::string& text) {
    std::u32string s = utf8::Decode(text);
    for (char32_t& c : s)
        c = utf8::UpperChar(c);
    return s;
}

// The order text's items: split at commas outside parentheses and quotes.
std::vector<std::string> SplitTopLevel(const std::string& text) {
    std::vector<std::string> items;
    std::string item;
    int depth = 0;
    char quote = 0;
    for (char c : text) {
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == '(') {
            ++depth;
        } else if (c == ')') {
            if (depth > 0) --depth;
        } else if (c == ',' && depth == 0) {
            items.push_back(item);
            item.clear();
            continue;
        }
        item += c;
    }
    items.push_back(item);
    return items;
}

} // namespace

const TOVSQLFormatSettings& OVSQLFormatSettings() {
    static const TOVSQLFormatSettings s;
    return s;
}

std::string RewriteNullComparisons(const std::string& text) {
    if (text.find(">=null") != std::string::npos || text.find("<=null") != std::string::npos) return text;
    return ReplaceAllCI(ReplaceAllCI(text, "^=null", " is null"), "=null", " is null");
}

TOVQuery::TOVQuery() {
    AutoCalcFields = true;
    AutoCommit = true;
    FetchAll = true;
    LocalConstraints = true;
    Options().SetEmptyStrToNull = true;
    Options().CacheCalcFields = true;
    Options().DefaultValues = true;
    Options().StrictUpdate = false;
}

TOVQuery::TOVQuery(TOVConnection* connection) : TOVQuery() {
    SetConnection(connection);
}

TOVQuery::~TOVQuery() {
    if (FParamDataSet) FParamDataSet->RemoveNestedDataSet(this);
    FParamDataSet = nullptr;
    FSrcTables.reset();
    FSignSourceFields.reset();
    FSignExcludedFieldNames.clear();
}

// ---- command ----

void TOVQuery::ApplyCommandSQL() {
    if (FCommandText.empty())
        SetSQL("");
    else if (FCommandType == ovdsctQuery)
        SetSQL(FCommandText);
    else
        SetSQL("SELECT * FROM " + GetProperIdent(FCommandText));
}

void TOVQuery::SetCommandText(const std::string& aValue) {
    if (aValue == FCommandText) return;
    const std::string text = RewriteNullComparisons(aValue);
    SetActive(false);
    FViewSource.clear();
    FCommandText = text;
    ApplyCommandSQL();
    FOriginalValues.clear();
}

void TOVQuery::SetCommandType(TOVCmdType value) {
    if (value == FCommandType) return;
    SetActive(false);
    FCommandType = value;
    ApplyCommandSQL();
    FOriginalValues.clear();
}

std::string TOVQuery::GetCommandText() const {
    const std::string base = Trim(BaseSQL());
    if (FCommandType == ovdsctQuery) return base;
    if (base == "SELECT * FROM " + GetProperIdent(FCommandText)) return FCommandText;
    return base;
}

void TOVQuery::SetActive(bool value) {
    if (value) {
        FActivating = true;
        // The same clause as an order change builds, so a reopen keeps the row order.
        if (FOrdered) SetOrderBy(OrderClause(FOrder));
    } else {
        FDeactivating = true;
    }
    try {
        TPgQuery::SetActive(value);
    } catch (...) {
        FActivating = FDeactivating = false;
        throw;
    }
    FActivating = FDeactivating = false;
}

// ---- options ----

TOVSequenceMode TOVQuery::SequenceMode() const {
    if (!GetConnection()) return ovsmPost;
    return const_cast<TOVQuery*>(this)->SpecificOptions().Values("SequenceMode") == "smInsert" ? ovsmInsert
                                                                                               : ovsmPost;
}

void TOVQuery::SetSequenceMode(TOVSequenceMode v) {
    SpecificOptions().SetValues("SequenceMode", v == ovsmPost ? "smPost" : "smInsert");
}

void TOVQuery::SetParamDataSet(TPgQuery* aValue) {
    if (aValue == FParamDataSet) return;
    if (FParamDataSet) FParamDataSet->RemoveNestedDataSet(this);
    FParamDataSet = aValue;
    if (FParamDataSet) FParamDataSet->AddNestedDataSet(this);
}

void TOVQuery::MasterDestroyed(TPgQuery* master) {
    TPgQuery::MasterDestroyed(master);
    if (master == FParamDataSet) FParamDataSet = nullptr;
}

// ---- fields ----

void TOVQuery::CreateFields() {
    TPgQuery::CreateFields();
    SetFieldNamesCase(fncUpper);
    FSignSourceFields.reset();
    FSignTargetField = nullptr;
}

void TOVQuery::SetFieldNamesCase(TOVFieldNamesCase aValue) {
    if (aValue == fncDefault) return;
    for (int i = 0; i < FieldCount(); ++i) {
        TField& f = Fields(i);
        if (f.FieldKind() != fkData) continue;
        f.SetFieldName(aValue == fncUpper ? utf8::Upper(f.FieldName()) : utf8::Lower(f.FieldName()));
    }
}

void TOVQuery::DoBeforeEdit() {
    if (!ReadOnly()) {
        if (FOriginalValues.size() < static_cast<std::size_t>(FieldCount()))
            FOriginalValues.resize(static_cast<std::size_t>(FieldCount()));
        for (int i = 0; i < FieldCount(); ++i) {
            const TField& f = Fields(i);
            if (f.FieldKind() == fkData && !f.ReadOnly())
                FOriginalValues[static_cast<std::size_t>(f.Index())] = f.Value();
        }
    }
    TPgQuery::DoBeforeEdit();
}

Variant TOVQuery::OriginalValue(const TField& aField) const {
    if (State() == dsInsert) return Variant();
    const auto i = static_cast<std::size_t>(aField.Index());
    if (State() != dsEdit || aField.FieldKind() != fkData || aField.ReadOnly() || i >= FOriginalValues.size())
        return aField.Value();
    return FOriginalValues[i];
}

bool TOVQuery::FieldModified(const TField& aField) const {
    if (State() == dsInsert) return true;
    const auto i = static_cast<std::size_t>(aField.Index());
    if (State() != dsEdit || aField.FieldKind() != fkData || aField.ReadOnly() || i >= FOriginalValues.size())
        return false;
    return !(FOriginalValues[i] == aField.Value());
}

bool TOVQuery::Locate(const std::string& keyFields, const Variant& keyValues, TLocateOptions options) {
    FCalcDisabled = true;
    const ScopeExit calc([this] { FCalcDisabled = false; });
    if (OnBeforeLocate) OnBeforeLocate(*this);
    const bool found = TPgQuery::Locate(keyFields, keyValues, options);
    if (OnAfterLocate) OnAfterLocate(*this);
    return found;
}

// ---- deferred calculated fields ----

bool TOVQuery::HasCalcFields() const {
    for (int i = 0; i < FieldCount(); ++i)
        if (Fields(i).FieldKind() != fkData) return true;
    return false;
}

void TOVQuery::DoOnCalcFields() {
    if (!FCalcDisabled) TPgQuery::DoOnCalcFields();
}

void TOVQuery::InternalLast() {
    FCalcDisabled = true;
    const ScopeExit calc([this] { FCalcDisabled = false; });
    TPgQuery::InternalLast();
}

void TOVQuery::InternalRefresh() {
    FCalcDisabled = true; // cleared by the after-refresh step
    TPgQuery::InternalRefresh();
}

void TOVQuery::RecalcBuffers() {
    const int n = std::min(BufferCount(), RecordCount());
    for (int i = 0; i < n; ++i)
        CalculateFields(i);
}

void TOVQuery::DoAfterScroll() {
    FCalcDisabled = false;
    if (HasCalcFields()) RecalcBuffers();
    TPgQuery::DoAfterScroll();
}

void TOVQuery::DoAfterRefresh() {
    FCalcDisabled = false;
    if (HasCalcFields()) RecalcBuffers();
    TPgQuery::DoAfterRefresh();
    if (FCondList) FCondList->Reset(true);
}

void TOVQuery::DoAfterDelete() {
    TPgQuery::DoAfterDelete();
    if (FCondList) FCondList->Reset(true);
}

void TOVQuery::DoAfterInsert() {
    TPgQuery::DoAfterInsert();
    if (FCondList) FCondList->Reset(true);
}

// ---- open and close ----

void TOVQuery::DoBeforeOpen() {
    const bool sqlChanged = FLastSQL != BaseSQL();
    if (FCondList) {
        if (sqlChanged)
            FCondList->Clear();
        else
            FCondList->Reset(true);
    }
    if (FOptions.Contains(ovdsoAutoPrimaryKey)) AutoPrimaryKey();
    if (sqlChanged) FSrcTables.reset();
    FLastSQL = BaseSQL();
    if (!FInReOpen) TPgQuery::DoBeforeOpen();
}

void TOVQuery::DoAfterOpen() {
    if (!FInReOpen) TPgQuery::DoAfterOpen();
}

void TOVQuery::DoBeforeClose() {
    if (!FInReOpen) TPgQuery::DoBeforeClose();
}

void TOVQuery::DoAfterClose() {
    if (!FInReOpen) TPgQuery::DoAfterClose();
    FSignTargetField = nullptr;
}

// ---- SQL text services ----

namespace {
// An unassigned value has no literal of a number, date or boolean type: "0" or "False" would
// silently match the rows holding that value.
void RequireAssigned(const Variant& aValue, const char* aType) {
    if (aValue.IsEmpty())
        throw EConvertError(std::string("Could not convert variant of type (Empty) into type (") + aType +
                            ")");
}

// Floating-point values the server reads as such: NaN and the infinities are no numbers to
// paste, and a bare NAN or INF would be read as a column name.
std::string FloatLiteral(double aValue) {
    if (std::isnan(aValue)) return "'NaN'::float8";
    if (std::isinf(aValue)) return aValue > 0 ? "'Infinity'::float8" : "'-Infinity'::float8";
    return FloatToStr(aValue);
}
} // namespace

std::string TOVQuery::GetSQLLiteral(const Variant& aValue, TFieldType aType) {
    switch (aType) {
    case ftString:
    case ftWideString: {
        std::string out = "'";
        for (char c : aValue.AsString()) {
            if (c == '\'') out += '\'';
            out += c;
        }
        return out + "'";
    }
    case ftFloat:
    case ftCurrency:
    case ftBCD:
    case ftFMTBcd:
        RequireAssigned(aValue, "Double");
        return FloatLiteral(aValue.AsFloat());
    case ftDate:
        RequireAssigned(aValue, "Date");
        return "DATE '" + DateToText(aValue.AsDateTime()) + "'";
    case ftTime:
        RequireAssigned(aValue, "Date");
        return "TIME '" + TimeToText(aValue.AsDateTime()) + "'";
    case ftDateTime:
    case ftTimeStamp: {
        RequireAssigned(aValue, "Date");
        const TDateTime dt = aValue.AsDateTime();
        return "TIMESTAMP '" + DateToText(dt) + (IsMidnight(dt) ? "" : " " + TimeToText(dt)) + "'";
    }
    case ftSmallint:
    case ftInteger:
    case ftWord:
    case ftAutoInc:
    case ftLargeint:
        // Converted, so that only a number reaches the statement.
        RequireAssigned(aValue, "Int64");
        return std::to_string(aValue.AsInt64());
    case ftBoolean:
        RequireAssigned(aValue, "Boolean");
        return aValue.AsBoolean() ? "True" : "False";
    case ftBlob:
    case ftBytes:
    case ftVarBytes:
    case ftGraphic: {
        static const char* hex = "0123456789abcdef";
        std::string out = "'\\x";
        for (std::uint8_t b : aValue.AsBytes()) {
            out += hex[b >> 4];
            out += hex[b & 15];
        }
        return out + "'";
    }
    default: {
        // Text-like and other types: a string literal, never pasted bare.
        if (aValue.IsNull() || aValue.IsEmpty())
            throw EConvertError("Could not convert variant of type (Null) into type String");
        return GetSQLLiteral(Variant(aValue.AsString()), ftString);
    }
    }
}

std::string TOVQuery::Cond(const std::string& aKey, const Variant& aValue, TLocateOptions aOptions) const {
    // The field definition serves a closed query as well (prepared when needed).
    const TFieldDef f = const_cast<TOVQuery*>(this)->FieldDefOf(aKey);
    const bool isString = f.DataType == ftString || f.DataType == ftWideString;
    std::string left = GetProperIdent(aKey);
    if (isString && aOptions.Contains(loCaseInsensitive)) left = "UPPER(" + left + ")";
    if (aValue.IsNull()) return left + " IS NULL";
    if (!isString) return left + "=" + GetSQLLiteral(aValue, f.DataType);
    std::string text = aValue.AsString();
    if (aOptions.Contains(loCaseInsensitive)) text = ServerUpper(text);
    const std::string lit = GetSQLLiteral(Variant(text), f.DataType);
    if (aOptions.Contains(loSubKey)) return "POSITION(" + lit + " IN " + left + ") <> 0";
    if (aOptions.Contains(loPartialKey)) return "POSITION(" + lit + " IN " + left + ") = 1";
    return left + "=" + lit;
}

void TOVQuery::DoOnOVEvent(TOVEvent& event) {
    if (OnOVEvent) OnOVEvent(*this, event);
}

// ---- condition list ----

void TOVQuery::SetCondListFactory(TOVCondListFactory factory) {
    CondListFactoryRef() = std::move(factory);
}

TOVCondListLink* TOVQuery::GetCondList() {
    if (!FCondList) {
        if (!CondListFactoryRef()) throw EDatabaseError("No condition list is available to this query");
        FCondList = CondListFactoryRef()(*this, nullptr);
    }
    return FCondList.get();
}

void TOVQuery::SetCondList(const TOVCondListLink* aValue) {
    if (aValue == FCondList.get()) return;
    FCondList.reset();
    if (aValue) {
        if (!CondListFactoryRef()) throw EDatabaseError("No condition list is available to this query");
        FCondList = CondListFactoryRef()(*this, aValue);
    }
}

// ---- record signing state ----

std::string TOVQuery::SignExcludedFieldNames() const {
    return JoinDelimitedText(FSignExcludedFieldNames);
}

void TOVQuery::SetSignExcludedFieldNames(const std::string& aValue) {
    FSignExcludedFieldNames = SplitDelimitedText(aValue);
    FSignSourceFields.reset();
}

void TOVQuery::SetSignTargetFieldName(const std::string& aValue) {
    FSignTargetFieldName = aValue;
    FSignTargetField = nullptr;
    FSignSourceFields.reset();
}

// ---- filter and order ----

void TOVQuery::SetFilter(const std::string& aValue) {
    if (aValue == FFilter) return;
    FFilter = aValue;
    DoSetFilter();
}

void TOVQuery::SetFiltered(bool value) {
    if (value == FFiltered) return;
    FFiltered = value;
    DoSetFilter();
}

template <class F> void TOVQuery::HiddenReopen(F change) {
    if (!Active() || FDeactivating) {
        change();
        return;
    }
    FInReOpen = true;
    const ScopeExit reopen([this] { FInReOpen = false; });
    // Observers see one data change, not a close and an open.
    DisableControls();
    const ScopeExit enable([this] { EnableControls(); });
    std::string key;
    Variant value;
    GetRecordIdentification(key, value);
    change();
    if (!Active()) Open();
    if (!key.empty()) Locate(key, value, TLocateOptions());
}

void TOVQuery::DoSetFilter() {
    const std::string f = FFiltered ? FFilter : std::string();
    std::string c;
    TOVCondListLink* list = CondListFactoryRef() ? GetCondList() : FCondList.get();
    if (list && list->Filtrate()) c = list->WhereCond();
    const std::string w = c.empty() ? f : (f.empty() ? c : "(" + f + ") AND (" + c + ")");
    if (w == FilterSQL()) return;
    HiddenReopen([&] { SetFilterSQL(w); });
}

void TOVQuery::SetOrder(const std::string& aValue) {
    if (aValue == FOrder) return;
    FOrder = aValue;
    if (FOrdered) DoSetOrder(FOrder);
}

void TOVQuery::SetOrdered(bool value) {
    if (value == FOrdered) return;
    FOrdered = value;
    DoSetOrder(value ? FOrder : std::string());
}

void TOVQuery::DoSetOrder(const std::string& aText) {
    std::optional<std::vector<std::string>> remembered;
    if (const auto* t = GetSrcTables()) remembered = *t;
    const std::string clause = OrderClause(aText);
    HiddenReopen([&] { SetOrderBy(clause); });
    if (remembered && FSrcTables && *FSrcTables != *remembered) *FSrcTables = *remembered;
}

std::string TOVQuery::OrderClause(const std::string& aText) {
    if (aText.empty() || ContainsNulls(aText)) return aText;
    std::string out;
    bool first = true;
    for (const auto& item : SplitTopLevel(aText)) {
        if (!first) out += ',';
        first = false;
        out += item;
        if (!Trim(item).empty()) out += ContainsDESC(item) ? " NULLS LAST" : " NULLS FIRST";
    }
    return out;
}

bool TOVQuery::ContainsNulls(const std::string& aText) {
    const std::u32string S = UpperText(aText);
    const std::u32string nulls = U"NULLS";
    const long L = static_cast<long>(S.size());
    // 1-based positions, as the rules are stated.
    auto at = [&](long pos) { return S[static_cast<std::size_t>(pos - 1)]; };
    auto startsAt = [&](long pos, const std::u32string& w) {
        return pos >= 1 && S.compare(static_cast<std::size_t>(pos - 1), w.size(), w) == 0;
    };
    long from = 1;
    for (;;) {
        const auto found = S.find(nulls, static_cast<std::size_t>(from - 1));
        if (found == std::u32string::npos) return false;
        const long p = static_cast<long>(found) + 1;
        if (p <= 2) return false;
        if (!IsSeparator(at(p - 1))) {
            from = p + static_cast<long>(nulls.size());
            continue;
        }
        long j = p + static_cast<long>(nulls.size());
        if (j > L - 4 || !IsSeparator(at(j))) {
            from = j;
            continue;
        }
        // Any run of separators may stand between the two words.
        while (j <= L && IsSeparator(at(j)))
            ++j;
        if (startsAt(j, U"FIRST") || startsAt(j, U"LAST")) return true;
        from = j;
    }
}

bool TOVQuery::ContainsDESC(const std::string& aItem) {
    const std::u32string S = UpperText(aItem);
    const auto found = S.find(U"DESC");
    if (found == std::u32string::npos) return false;
    const long p = static_cast<long>(found) + 1, L = static_cast<long>(S.size());
    if (p <= 1 || !IsSeparator(S[static_cast<std::size_t>(p - 2)])) return false;
    return p >= L - 3 || IsSeparator(S[static_cast<std::size_t>(p + 3)]);
}

// ---- source tables and keys ----

namespace {

struct SrcTableWalker {
    TOVConnection* connection;
    std::vector<std::string>& list;

    void Query(TUQuery* q) {
        if (!q) return;
        if (auto* e = dynamic_cast<TQueryExpr*>(q)) {
            for (auto& m : e->Selects())
                Query(m.get());
        } else if (auto* s = dynamic_cast<TSelect*>(q)) {
            Select(*s);
        }
    }
    void References(TQRObject& o) {
        if (!o.FQuery) return;
        for (auto& r : *o.FQuery)
            if (r && r->Query) Query(r->Query.get());
    }
    void Select(TSelect& s) {
        for (auto& c : s.FSelect)
            if (c) References(*c);
        for (auto& f : s.FFrom)
            From(f.get());
        if (s.FWhere)
            for (auto& c : s.FWhere->FItems)
                Cond(c.get());
        if (s.FHaving)
            for (auto& c : s.FHaving->FItems)
                Cond(c.get());
    }
    void Cond(TCond* c) {
        if (!c) return;
        References(*c);
        if (c->FSubCond)
            for (auto& sc : c->FSubCond->FItems)
                Cond(sc.get());
    }
    void From(TGTable* t) {
        if (!t) return;
        if (auto* j = dynamic_cast<TJoin*>(t)) {
            From(j->DstTable.GTable.get());
            From(j->SrcTable.GTable.get());
        } else if (auto* q = dynamic_cast<TUQuery*>(t)) {
            Query(q);
        } else if (auto* d = dynamic_cast<TDBTable*>(t)) {
            Table(d->Name);
        }
    }
    void Table(const std::string& name) {
        const auto dot = name.find('.');
        std::string schemaPart, tablePart = name;
        if (dot != std::string::npos) {
            schemaPart = name.substr(0, dot);
            tablePart = name.substr(dot + 1);
        }
        const std::u32string t = utf8::Decode(tablePart);
        if (t.size() > 64) tablePart = utf8::Encode(t.substr(0, 64));
        std::string entry = ListIdent(tablePart);
        if (dot != std::string::npos) {
            const std::string schema = GetNakedIdent(schemaPart);
            if (!(connection && utf8::Upper(schema) == utf8::Upper(connection->GetApplicationName())))
                entry = ListIdent(schemaPart) + "." + entry;
        }
        const std::string up = utf8::Upper(entry);
        for (const auto& e : list)
            if (utf8::Upper(e) == up) return;
        list.push_back(entry);
    }
};

} // namespace

std::unique_ptr<std::vector<std::string>> TOVQuery::AnalyzeSrcTables(const std::string& aSQL) {
    auto list = std::make_unique<std::vector<std::string>>();
    try {
        TPgCompiler compiler(GetConnection());
        compiler.SetCmd(aSQL);
        compiler.Compile(false);
        SrcTableWalker{GetConnection(), *list}.Query(compiler.Query());
    } catch (const std::exception&) {
        // A statement the analyzer cannot read yields what was found so far.
    }
    return list;
}

const std::vector<std::string>* TOVQuery::GetSrcTables() {
    // Read again whenever the base SQL is not the one the list was read from (this also covers
    // a statement changed on a query that was never opened).
    if (FSrcTables && FSrcTablesSQL == BaseSQL()) return FSrcTables.get();
    FSrcTables.reset();
    FSrcTablesSQL = BaseSQL();
    if (FCommandType == ovdsctQuery) {
        FSrcTables = AnalyzeSrcTables(BaseSQL());
    } else {
        const std::string view = ViewSource();
        if (view == "Table")
            FSrcTables = std::make_unique<std::vector<std::string>>(1, FCommandText);
        else if (!view.empty())
            FSrcTables = AnalyzeSrcTables(view);
    }
    return FSrcTables.get();
}

std::vector<std::vector<std::string>> TOVQuery::LookUp(const std::string& aSQL,
                                                       const std::vector<Variant>& aParams) {
    std::vector<std::optional<std::string>> params;
    for (const auto& p : aParams)
        params.emplace_back(p.AsString());
    PgResultPtr r = GetConnection()->Execute(aSQL, params, this, TConnLostCause::clServiceQuery);
    std::vector<std::vector<std::string>> rows;
    for (int i = 0; i < PQntuples(r.get()); ++i) {
        std::vector<std::string> row;
        for (int c = 0; c < PQnfields(r.get()); ++c)
            row.emplace_back(PQgetvalue(r.get(), i, c));
        rows.push_back(std::move(row));
    }
    return rows;
}

std::string TOVQuery::ViewSource() {
    TOVConnection* c = GetConnection();
    if (FViewSource.empty() && c && c->Connected()) {
        std::string schema, name;
        ParseTableName(FCommandText, schema, name);
        if (schema.empty()) schema = c->GetApplicationName();
        // Names travel as parameters, folded as the server folds unquoted names.
        std::string sql = "SELECT definition FROM pg_catalog.pg_views WHERE viewname=$1";
        std::vector<Variant> params{Variant(ServerIdent(name))};
        if (!schema.empty()) {
            sql += " AND schemaname=$2";
            params.emplace_back(ServerIdent(schema));
        }
        const auto rows = LookUp(sql, params);
        FViewSource = rows.empty() ? std::string("Table") : rows[0][0];
    }
    return FViewSource;
}

std::string TOVQuery::GetPrimaryKey() {
    if (!KeyFields().empty()) return KeyFields();
    const auto* t = GetSrcTables();
    if (t && t->size() == 1) SetKeyFields(GetKeyFields(t->front()));
    return KeyFields();
}

std::string TOVQuery::GetKeyFields(const std::string& aTableName) {
    TOVConnection* c = GetConnection();
    if (!c) throw EDatabaseError("The data set has no connection");
    std::string schema, name;
    ParseTableName(aTableName, schema, name);
    if (schema.empty()) schema = c->GetApplicationName();
    std::string sql =
        "SELECT "
        "key_column_usage.constraint_name,key_column_usage.column_name,table_constraints.constraint_type "
        "FROM information_schema.table_constraints,information_schema.key_column_usage "
        "WHERE key_column_usage.table_name = $1 AND ";
    std::vector<Variant> params{Variant(ServerIdent(name))};
    if (!schema.empty()) {
        sql += "key_column_usage.table_schema = $2 AND ";
        params.emplace_back(ServerIdent(schema));
    }
    sql +=
        "table_constraints.constraint_name = key_column_usage.constraint_name AND "
        "table_constraints.table_catalog = key_column_usage.table_catalog AND "
        "table_constraints.table_schema = key_column_usage.table_schema AND "
        "table_constraints.table_name = key_column_usage.table_name AND "
        "(table_constraints.constraint_type = 'PRIMARY KEY' OR table_constraints.constraint_type = 'UNIQUE') "
        "ORDER BY "
        "table_constraints.constraint_type,key_column_usage.constraint_name,key_column_usage.ordinal_"
        "position";
    // The rows come primary key first, then the unique constraints by name: the first
    // constraint is the key, its columns in key order.
    std::string key;
    const auto rows = LookUp(sql, params);
    for (const auto& row : rows) {
        if (row[0] != rows.front()[0]) break;
        if (!key.empty()) key += ';';
        key += row[1];
    }
    return key;
}

bool TOVQuery::GetRecordIdentification(std::string& aKey, Variant& aValue) {
    aKey.clear();
    aValue = Variant::Null();
    if (!Active() || RecordCount() == 0) return false;
    if (!KeyFields().empty()) {
        std::vector<std::string> names;
        for (std::size_t start = 0;;) {
            const auto p = KeyFields().find(';', start);
            names.push_back(
                KeyFields().substr(start, p == std::string::npos ? std::string::npos : p - start));
            if (p == std::string::npos) break;
            start = p + 1;
        }
        if (names.size() == 1) {
            aValue = FieldByName(names[0]).Value();
        } else {
            std::vector<Variant> values;
            for (const auto& n : names)
                values.push_back(FieldByName(n).Value());
            aValue = Variant(std::move(values));
        }
        aKey = KeyFields();
        return true;
    }
    std::vector<Variant> values(static_cast<std::size_t>(FieldCount()));
    std::size_t n = 0;
    for (int i = 0; i < FieldCount(); ++i) {
        const TField& f = Fields(i);
        const TFieldType t = f.DataType();
        if (f.FieldKind() != fkData || !f.ProviderFlags().Contains(pfInWhere) || t == ftVarBytes ||
            t == ftBlob || t == ftMemo || t == ftGraphic || t == ftFmtMemo)
            continue;
        if (!aKey.empty()) aKey += ';';
        aKey += f.FieldName();
        values[n++] = f.Value();
    }
    aValue = Variant(std::move(values));
    return true;
}

void TOVQuery::AutoPrimaryKey() {
    if (FOrdered) return;
    const std::string& sql = SQL();
    for (const char* word : {"analyze", "verbose", "explain"})
        if (sql.find(word) != std::string::npos) return;
    std::string k = utf8::Lower(GetPrimaryKey());
    if (!k.empty() && FindField(k)) return;
    SetIndexFieldNames("");
    UnPrepare();
    ClearFieldDefs();
    Prepare();
    if (KeyFields().empty()) {
        k = utf8::Lower(GetPrimaryKey());
        if (!k.empty())
            for (const auto& d : FieldDefs())
                if (d.Name == k) {
                    SetIndexFieldNames(k);
                    break;
                }
    }
}

} // namespace ostrolen
