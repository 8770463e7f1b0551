/*
 * Implements the suite query on top of the data set. The command text and type become the base
 * SQL, with comparisons with null rewritten on the way in. Field names are upper-cased after each
 * field creation, and writable values are captured before an edit. Calculated fields are held back
 * during Last, Refresh and Locate, and the flag FCalcDisabled is cleared again by the after-scroll
 * and after-refresh steps. Filter and order changes go through a hidden reopen that sets
 * FInReOpen, which keeps the open and close handlers quiet, and then returns to the current
 * record. DoBeforeOpen compares the base SQL with FLastSQL to decide whether the condition list is
 * cleared or only reset.
 */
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

// One factory for the whole process, empty until SetCondListFactory assigns it. Every query reads
// it when it creates its condition list.
TOVCondListFactory& CondListFactoryRef() {
    static TOVCondListFactory f;
    return f;
}

// Replaces every occurrence of an ASCII pattern, compared without regard to ASCII case.
std::string ReplaceAllCI(const std::string& s, const std::string& pat, const std::string& by) {
    // Scans left to right and skips past each match, so replaced text is never scanned again. For
    // example, "a=NULL" with pattern "=null" gives "a is null".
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

// The only separators the keyword searches in ContainsNulls and ContainsDESC accept.
bool IsSeparator(char32_t c) {
    return c == U'\t' || c == U'\n' || c == U'\r' || c == U' ';
}

// Upper case of a value compared with UPPER(column): the server's C.UTF-8 character tables
// (the C library's), so that letters of every script match; without that locale the built-in
// Latin tables serve.
std::string ServerUpper(const std::string& text) {
    // Created once on first call. When the locale is unavailable, newlocale returns zero and every
    // call takes the Latin fallback.
    static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
    if (!loc) return utf8::Upper(text);
    std::u32string s = utf8::Decode(text);
    // ASCII stays on the built-in tables; every other code point goes through the locale's
    // towupper_l.
    for (char32_t& c : s)
        c = c < 0x80 ? utf8::UpperChar(c) : static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), loc));
    return utf8::Encode(s);
}

// Upper-cases code point by code point with the built-in tables, so positions found in the result
// count code points, not bytes.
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
    // The open quote character, or zero. Commas and parentheses inside quotes are copied as text.
    char quote = 0;
    for (char c : text) {
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == '(') {
            ++depth;
        } else if (c == ')') {
            // A stray closing parenthesis never drives the depth below zero.
            if (depth > 0) --depth;
        } else if (c == ',' && depth == 0) {
            items.push_back(item);
            item.clear();
            continue;
        }
        item += c;
    }
    // The last item is always pushed. An empty text gives one empty item, and "a, f(b,c) DESC"
    // gives "a" and " f(b,c) DESC".
    items.push_back(item);
    return items;
}

} // namespace

const TOVSQLFormatSettings& OVSQLFormatSettings() {
    static const TOVSQLFormatSettings s;
    return s;
}

std::string RewriteNullComparisons(const std::string& text) {
    // The guard looks only for these exact lower-case spellings, while the replacements ignore
    // case. "^=null" is replaced first so that its "^" goes too: "a^=NULL" becomes "a is null",
    // not "a^ is null".
    if (text.find(">=null") != std::string::npos || text.find("<=null") != std::string::npos) return text;
    return ReplaceAllCI(ReplaceAllCI(text, "^=null", " is null"), "=null", " is null");
}

// Defaults every suite query starts with, set before any connection is assigned.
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

// Delegates so the defaults above are in place before the connection is set.
TOVQuery::TOVQuery(TOVConnection* connection) : TOVQuery() {
    SetConnection(connection);
}

TOVQuery::~TOVQuery() {
    // Unregisters from the master's nested list so the master keeps no pointer to this query after
    // destruction.
    if (FParamDataSet) FParamDataSet->RemoveNestedDataSet(this);
    FParamDataSet = nullptr;
    FSrcTables.reset();
    FSignSourceFields.reset();
    FSignExcludedFieldNames.clear();
}

// ---- command ----

void TOVQuery::ApplyCommandSQL() {
    // An empty text clears the SQL, and a query text is used as is. A table name is quoted where
    // needed and wrapped, so that orders becomes "SELECT * FROM orders".
    if (FCommandText.empty())
        SetSQL("");
    else if (FCommandType == ovdsctQuery)
        SetSQL(FCommandText);
    else
        SetSQL("SELECT * FROM " + GetProperIdent(FCommandText));
}

void TOVQuery::SetCommandText(const std::string& aValue) {
    // The raw text is compared with the stored, rewritten text.
    if (aValue == FCommandText) return;
    const std::string text = RewriteNullComparisons(aValue);
    // Closes before the SQL is replaced. The view definition and the captured original values
    // belong to the old command and are dropped.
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
    // Hands back the table name only while the SQL is still the one generated for it. If the SQL
    // was replaced in another way, the SQL itself is returned.
    if (base == "SELECT * FROM " + GetProperIdent(FCommandText)) return FCommandText;
    return base;
}

void TOVQuery::SetActive(bool value) {
    if (value) {
        // Activating and Deactivating can be read while the base open or close runs. Both flags
        // are cleared on success and when the base call throws.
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
    // Without a connection, or with any value other than "smInsert" (unset included), the mode is
    // ovsmPost.
    if (!GetConnection()) return ovsmPost;
    return const_cast<TOVQuery*>(this)->SpecificOptions().Values("SequenceMode") == "smInsert" ? ovsmInsert
                                                                                               : ovsmPost;
}

void TOVQuery::SetSequenceMode(TOVSequenceMode v) {
    SpecificOptions().SetValues("SequenceMode", v == ovsmPost ? "smPost" : "smInsert");
}

void TOVQuery::SetParamDataSet(TPgQuery* aValue) {
    // Moves this query's registration from the old master to the new one. Assigning the same
    // master changes nothing.
    if (aValue == FParamDataSet) return;
    if (FParamDataSet) FParamDataSet->RemoveNestedDataSet(this);
    FParamDataSet = aValue;
    if (FParamDataSet) FParamDataSet->AddNestedDataSet(this);
}

void TOVQuery::MasterDestroyed(TPgQuery* master) {
    TPgQuery::MasterDestroyed(master);
    // Forgets the destroyed master so that the destructor does not unregister from it.
    if (master == FParamDataSet) FParamDataSet = nullptr;
}

// ---- fields ----

void TOVQuery::CreateFields() {
    TPgQuery::CreateFields();
    // The captured signing fields point at the fields just replaced, so the source list and the
    // target pointer are dropped and looked up again.
    SetFieldNamesCase(fncUpper);
    FSignSourceFields.reset();
    FSignTargetField = nullptr;
}

void TOVQuery::SetFieldNamesCase(TOVFieldNamesCase aValue) {
    // fncDefault leaves names alone. Only data fields are renamed; calculated and lookup names
    // stay as defined.
    if (aValue == fncDefault) return;
    for (int i = 0; i < FieldCount(); ++i) {
        TField& f = Fields(i);
        if (f.FieldKind() != fkData) continue;
        f.SetFieldName(aValue == fncUpper ? utf8::Upper(f.FieldName()) : utf8::Lower(f.FieldName()));
    }
}

void TOVQuery::DoBeforeEdit() {
    // Captured only on a writable query, indexed by field index, before the base edit handling
    // runs. The vector grows to the field count and is emptied only when the command changes.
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
    // An inserted row has no earlier values, so the answer is an empty Variant. Outside an edit,
    // for non-data or read-only fields, or an index never captured, the current value is returned.
    if (State() == dsInsert) return Variant();
    const auto i = static_cast<std::size_t>(aField.Index());
    if (State() != dsEdit || aField.FieldKind() != fkData || aField.ReadOnly() || i >= FOriginalValues.size())
        return aField.Value();
    return FOriginalValues[i];
}

bool TOVQuery::FieldModified(const TField& aField) const {
    // Mirrors OriginalValue: an insert counts every field as modified, and the cases without a
    // captured value count as unmodified.
    if (State() == dsInsert) return true;
    const auto i = static_cast<std::size_t>(aField.Index());
    if (State() != dsEdit || aField.FieldKind() != fkData || aField.ReadOnly() || i >= FOriginalValues.size())
        return false;
    return !(FOriginalValues[i] == aField.Value());
}

bool TOVQuery::Locate(const std::string& keyFields, const Variant& keyValues, TLocateOptions options) {
    // Calculated fields are skipped while the search moves through records. The ScopeExit
    // re-enables them even when Locate throws, and the after-scroll step computes them for the
    // buffered rows.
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
    // Stays set if the refresh throws, until the next after-scroll or after-refresh step.
    FCalcDisabled = true; // cleared by the after-refresh step
    TPgQuery::InternalRefresh();
}

void TOVQuery::RecalcBuffers() {
    // Only buffers that hold records are computed: with 10 buffers and 3 records, 3 are
    // calculated.
    const int n = std::min(BufferCount(), RecordCount());
    for (int i = 0; i < n; ++i)
        CalculateFields(i);
}

void TOVQuery::DoAfterScroll() {
    FCalcDisabled = false;
    // Computes the calculated fields that were skipped while the flag was set, before the base
    // after-scroll handlers see the row.
    if (HasCalcFields()) RecalcBuffers();
    TPgQuery::DoAfterScroll();
}

void TOVQuery::DoAfterRefresh() {
    FCalcDisabled = false;
    if (HasCalcFields()) RecalcBuffers();
    TPgQuery::DoAfterRefresh();
    // The rows were reloaded, so the condition list is told after the base handlers have run.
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
    // Compared before FLastSQL is overwritten. New SQL clears the condition list and drops the
    // source tables, while the same SQL only resets the list.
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
    // During a hidden reopen the base handlers are skipped, so observers never see that close and
    // open.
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
    // The field object is gone after a close, so the pointer is dropped even during a hidden
    // reopen.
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

// Builds literals for pasting into SQL text. Every kind except text and bytes requires an assigned
// value.
std::string TOVQuery::GetSQLLiteral(const Variant& aValue, TFieldType aType) {
    switch (aType) {
    case ftString:
    case ftWideString: {
        std::string out = "'";
        for (char c : aValue.AsString()) {
            // Each quote is doubled, so O'Neil becomes 'O''Neil'.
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
        // A value at midnight yields only the date part inside the timestamp literal.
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
        // PostgreSQL hex bytea form: the bytes 0x01 and 0xAB become '\x01ab'.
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
    // Both sides are upper-cased: the column by the server's UPPER and the value by ServerUpper,
    // so the two use matching tables.
    if (isString && aOptions.Contains(loCaseInsensitive)) left = "UPPER(" + left + ")";
    // A null value gives an IS NULL test on the column, wrapped in UPPER when the test ignores
    // case.
    if (aValue.IsNull()) return left + " IS NULL";
    if (!isString) return left + "=" + GetSQLLiteral(aValue, f.DataType);
    std::string text = aValue.AsString();
    if (aOptions.Contains(loCaseInsensitive)) text = ServerUpper(text);
    const std::string lit = GetSQLLiteral(Variant(text), f.DataType);
    // loSubKey wins over loPartialKey. For name = "ab" with case ignored and a partial key, the
    // result is "POSITION('AB' IN UPPER(name)) = 1", a prefix test.
    if (aOptions.Contains(loSubKey)) return "POSITION(" + lit + " IN " + left + ") <> 0";
    if (aOptions.Contains(loPartialKey)) return "POSITION(" + lit + " IN " + left + ") = 1";
    return left + "=" + lit;
}

void TOVQuery::DoOnOVEvent(TOVEvent& event) {
    if (OnOVEvent) OnOVEvent(*this, event);
}

// ---- condition list ----

void TOVQuery::SetCondListFactory(TOVCondListFactory factory) {
    // Lists that already exist keep working; only lists created afterwards use the new factory.
    CondListFactoryRef() = std::move(factory);
}

TOVCondListLink* TOVQuery::GetCondList() {
    if (!FCondList) {
        if (!CondListFactoryRef()) throw EDatabaseError("No condition list is available to this query");
        // Created on first call and owned by the query. This throws while no factory is
        // registered.
        FCondList = CondListFactoryRef()(*this, nullptr);
    }
    return FCondList.get();
}

void TOVQuery::SetCondList(const TOVCondListLink* aValue) {
    if (aValue == FCondList.get()) return;
    // The current list is dropped before the factory check, so a throw below leaves the query
    // without a list. Passing null just removes the list.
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
    // The source-field cache depends on the excluded names, so it is built again on next use.
    FSignSourceFields.reset();
}

void TOVQuery::SetSignTargetFieldName(const std::string& aValue) {
    FSignTargetFieldName = aValue;
    // Both the target pointer and the source list are derived from this name, so both are rebuilt
    // lazily.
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
    // A closed query, or one that is closing, just takes the change.
    if (!Active() || FDeactivating) {
        change();
        return;
    }
    FInReOpen = true;
    // The ScopeExits undo in reverse order: controls are enabled first, then FInReOpen is cleared.
    // Both run when the change throws.
    const ScopeExit reopen([this] { FInReOpen = false; });
    // Observers see one data change, not a close and an open.
    DisableControls();
    const ScopeExit enable([this] { EnableControls(); });
    std::string key;
    Variant value;
    // The key is read before the change, which may close the query. Whether Locate finds the row
    // again is not checked.
    GetRecordIdentification(key, value);
    change();
    if (!Active()) Open();
    if (!key.empty()) Locate(key, value, TLocateOptions());
}

void TOVQuery::DoSetFilter() {
    const std::string f = FFiltered ? FFilter : std::string();
    std::string c;
    // When a factory exists, the list is created here so its condition counts. Otherwise only an
    // existing list is asked.
    TOVCondListLink* list = CondListFactoryRef() ? GetCondList() : FCondList.get();
    if (list && list->Filtrate()) c = list->WhereCond();
    // Both parts are parenthesised: Filter "a>1" and condition "b=2" give "(a>1) AND (b=2)". An
    // unchanged result causes no reopen.
    const std::string w = c.empty() ? f : (f.empty() ? c : "(" + f + ") AND (" + c + ")");
    if (w == FilterSQL()) return;
    HiddenReopen([&] { SetFilterSQL(w); });
}

void TOVQuery::SetOrder(const std::string& aValue) {
    if (aValue == FOrder) return;
    // The text is kept while not ordered and applied once Ordered is set. Turning ordering off
    // applies an empty clause.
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
    // The source tables read before the reopen are copied back if the reopen leaves a different
    // list.
    if (const auto* t = GetSrcTables()) remembered = *t;
    const std::string clause = OrderClause(aText);
    HiddenReopen([&] { SetOrderBy(clause); });
    if (remembered && FSrcTables && *FSrcTables != *remembered) *FSrcTables = *remembered;
}

std::string TOVQuery::OrderClause(const std::string& aText) {
    // An empty text, or one that already places its nulls, is passed through unchanged. Blank
    // items get no suffix.
    if (aText.empty() || ContainsNulls(aText)) return aText;
    std::string out;
    bool first = true;
    for (const auto& item : SplitTopLevel(aText)) {
        if (!first) out += ',';
        first = false;
        out += item;
        // "a, b DESC" becomes "a NULLS FIRST, b DESC NULLS LAST".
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
        // NULLS must follow a separator and be followed by one, with room left for a further word.
        // The separators are then skipped, and FIRST or LAST must start there. In "a NULLS LAST"
        // (12 code points), NULLS starts at 3, j is 8, and LAST starts at 9.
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
    // DESC must follow a separator and either end the text or be followed by one. In " b DESC" it
    // starts at 4 of 7, so it counts. In "DESCRIPTION" it starts at 1, so it does not.
    if (p <= 1 || !IsSeparator(S[static_cast<std::size_t>(p - 2)])) return false;
    return p >= L - 3 || IsSeparator(S[static_cast<std::size_t>(p + 3)]);
}

} // namespace ostrolen
