#include "dbaccess/OVQuery.hpp"

#include "platform/Utf8.hpp"
#include "platform/Text.hpp"

#include <cctype>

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

// The runtime's comma text: items separated by commas or blanks, double quotes around items
// that hold either (a doubled quote inside stands for one).
std::vector<std::string> ParseCommaText(const std::string& s) {
    std::vector<std::string> out;
    std::size_t i = 0;
    const std::size_t n = s.size();
    auto skipSeparators = [&] {
        while (i < n && static_cast<unsigned char>(s[i]) <= ' ')
            ++i;
    };
    skipSeparators();
    while (i < n) {
        std::string item;
        if (s[i] == '"') {
            ++i;
            while (i < n) {
                if (s[i] == '"') {
                    if (i + 1 < n && s[i + 1] == '"') {
                        item += '"';
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                item += s[i++];
            }
        } else {
            while (i < n && s[i] != ',' && static_cast<unsigned char>(s[i]) > ' ')
                item += s[i++];
        }
        out.push_back(item);
        skipSeparators();
        if (i < n && s[i] == ',') {
            ++i;
            skipSeparators();
        }
    }
    return out;
}

std::string CommaText(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& it : items) {
        if (!out.empty()) out += ',';
        bool quote = it.empty();
        for (char c : it)
            if (c == ',' || c == '"' || static_cast<unsigned char>(c) <= ' ') quote = true;
        if (!quote) {
            out += it;
            continue;
        }
        out += '"';
        for (char c : it) {
            if (c == '"') out += '"';
            out += c;
        }
        out += '"';
    }
    return out;
}

// A guard that restores a flag when the scope ends, also on an exception.
struct FlagScope {
    bool& flag;
    bool value;
    FlagScope(bool& f, bool set, bool restore) : flag(f), value(restore) { flag = set; }
    ~FlagScope() { flag = value; }
};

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
        if (FOrdered) SetOrderBy(FOrder);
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
    FlagScope calc(FCalcDisabled, true, false);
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
    FlagScope calc(FCalcDisabled, true, false);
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
        return FloatToStr(aValue.AsFloat());
    case ftDate:
        return "DATE '" + DateToText(aValue.AsDateTime()) + "'";
    case ftTime:
        return "TIME '" + TimeToText(aValue.AsDateTime()) + "'";
    case ftDateTime:
    case ftTimeStamp: {
        const TDateTime dt = aValue.AsDateTime();
        return "TIMESTAMP '" + DateToText(dt) + (IsMidnight(dt) ? "" : " " + TimeToText(dt)) + "'";
    }
    default:
        return aValue.AsString();
    }
}

std::string TOVQuery::Cond(const std::string& aKey, const Variant& aValue, TLocateOptions aOptions) const {
    const TField& f = FieldByName(aKey);
    const bool isString = f.DataType() == ftString || f.DataType() == ftWideString;
    std::string left = GetProperIdent(aKey);
    if (isString && aOptions.Contains(loCaseInsensitive)) left = "UPPER(" + left + ")";
    if (aValue.IsNull()) return left + " IS NULL";
    if (!isString) return left + "=" + GetSQLLiteral(aValue, f.DataType());
    std::string text = aValue.AsString();
    if (aOptions.Contains(loCaseInsensitive)) text = utf8::Upper(text);
    const std::string lit = GetSQLLiteral(Variant(text), f.DataType());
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
    return CommaText(FSignExcludedFieldNames);
}

void TOVQuery::SetSignExcludedFieldNames(const std::string& aValue) {
    FSignExcludedFieldNames = ParseCommaText(aValue);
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

void TOVQuery::DoSetFilter() {
    const std::string f = FFiltered ? FFilter : std::string();
    std::string c;
    TOVCondListLink* list = CondListFactoryRef() ? GetCondList() : FCondList.get();
    if (list && list->Filtrate()) c = list->WhereCond();
    const std::string w = c.empty() ? f : (f.empty() ? c : "(" + f + ") AND (" + c + ")");
    if (w == FilterSQL()) return;
    FlagScope reopen(FInReOpen, Active() && !FDeactivating, false);
    SetFilterSQL(w);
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
    FlagScope reopen(FInReOpen, Active() && !FDeactivating, false);
    SetOrderBy(aText);
}

} // namespace ostrolen
