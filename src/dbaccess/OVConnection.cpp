/*
 * Configures a PostgreSQL connection subclass, and provides free functions that check, quote,
 * unquote and split SQL identifiers. The connection supplies its own options object and creates
 * TOVQuery data sets. It keeps the schema and application name as provider-specific option values.
 * It sends NOTIFY statements and passes incoming events to each attached TOVQuery. It also adapts
 * the base error and connection-lost callbacks so that handlers receive this TOVConnection. The
 * identifier functions work on decoded code points, so multi-byte UTF-8 names are handled
 * character by character.
 */
#include "dbaccess/OVConnection.hpp"

#include "dbaccess/OVQuery.hpp"
#include "platform/Utf8.hpp"

namespace ostrolen {

// ---- options and events ----

void TOVConnectionOptions::AssignTo(TPersistent& dest) const {
    // The base class copies its part first; DefaultSortType is then added for any
    // TPgConnectionOptions target.
    TPgConnectionOptions::AssignTo(dest);
    if (auto* d = dynamic_cast<TPgConnectionOptions*>(&dest)) d->DefaultSortType = DefaultSortType;
}

void TOVEvent::AssignTo(TPersistent& dest) const {
    // Only the four event fields are copied. A target of another type is passed to the base
    // AssignTo.
    if (auto* d = dynamic_cast<TOVEvent*>(&dest)) {
        d->EventName = EventName;
        d->ParamMask = ParamMask;
        d->ParamExact = ParamExact;
        d->Param = Param;
        return;
    }
    TPersistent::AssignTo(dest);
}

// ---- TOVConnection ----

TOVConnection::TOVConnection() {
    SetLoginPrompt(false);
    SetProviderName("PostgreSQL");
}

// Overriding the factory makes Options() hold a TOVConnectionOptions, which is what the
// static_cast in GetOptions relies on.
std::unique_ptr<TPgConnectionOptions> TOVConnection::CreateOptions() {
    return std::make_unique<TOVConnectionOptions>();
}

TOVConnectionOptions& TOVConnection::GetOptions() {
    return static_cast<TOVConnectionOptions&>(Options());
}

// Data sets created by the connection are TOVQuery objects, which DispatchEvent recognises.
std::unique_ptr<TPgQuery> TOVConnection::CreateDataSet() {
    return std::make_unique<TOVQuery>(this);
}

std::string TOVConnection::GetSchema() const {
    return SpecificOptions().Values("Schema");
}

void TOVConnection::SetSchema(const std::string& aValue) {
    SpecificOptions().SetValues("Schema", aValue);
}

std::string TOVConnection::GetApplicationName() const {
    return SpecificOptions().Values("ApplicationName");
}

// If FSystemDir is set, the value lacks the quoted marker and the database is not named postgres
// (case-insensitive), the marker is appended after a comma. For example, "app" gives the schema
// "app," followed by the marker. The result goes into Schema, which is written only when it
// changes. ApplicationName always receives the unmodified value.
void TOVConnection::SetApplicationName(const std::string& aValue) {
    std::string s = aValue;
    if (FSystemDir && aValue.find("\"$mirvalt$\"") == std::string::npos &&
        utf8::Lower(Database()) != "postgres")
        s = aValue + ",\"$mirvalt$\"";
    if (GetSchema() != s) SetSchema(s);
    SpecificOptions().SetValues("ApplicationName", aValue);
}

int TOVConnection::GetProcessID() const {
    // Throws when there is no live server connection.
    if (!CRConnection()) throw Exception("Chyba TOVConnection.GetProcessID: Databázový server není připojen");
    // Only the PostgreSQL provider exists here; the check stays for a renamed provider.
    if (utf8::Lower(ProviderName()) != "postgresql")
        throw Exception("Chyba TOVConnection.GetProcessID: Databázový server není PostgreSQL");
    return BackendPID();
}

void TOVConnection::SQL_execute(const std::string& aText) {
    ExecSQL(aText, {});
}

void TOVConnection::InvokeEvent(const TOVEvent& aEvent) {
    // The channel is one name and the payload one literal: neither can add a statement.
    // Ordinary channel names and payloads give "NOTIFY name,'payload'".
    std::string s = "NOTIFY " + (DoIsProperIdent(aEvent.EventName) ? aEvent.EventName
                                                                   : QuoteIdentifier(aEvent.EventName));
    // Without a payload only the channel is sent. A payload is added as a quoted literal after a
    // comma.
    if (!aEvent.Param.empty()) s += "," + QuoteLiteral(aEvent.Param);
    SQL_execute(s);
}

void TOVConnection::DispatchEvent(const TOVEvent& aEvent) {
    // One copy is made and refilled from aEvent before each handler, so changes made by one
    // handler never reach the next.
    std::unique_ptr<TOVEvent> copy = aEvent.NewInstance();
    // A handler may attach, detach or free data sets: walk the live list by index, so that a
    // query freed by an earlier handler is never reached.
    for (int i = 0; i < DataSetCount(); ++i) {
        if (auto* q = dynamic_cast<TOVQuery*>(DataSets()[static_cast<std::size_t>(i)])) {
            aEvent.AssignTo(*copy);
            q->DoOnOVEvent(*copy);
        }
    }
}

// The adapter captures this and replaces the base connection argument with this TOVConnection.
// Clearing the handler clears the base callback too.
void TOVConnection::SetOnError(TOVConnectionErrorEvent v) {
    onError_ = std::move(v);
    if (onError_)
        OnError = [this](TPgConnection&, const EDatabaseError& e, bool& fail) { onError_(*this, e, fail); };
    else
        OnError = nullptr;
}

void TOVConnection::SetOnConnectionLost(TOVConnectionLostEvent v) {
    onConnectionLost_ = std::move(v);
    if (onConnectionLost_)
        OnConnectionLost = [this](TPgConnection&, TPgDataSet* component, TConnLostCause cause,
                                  TRetryMode& mode) {
            // The retry mode is converted to the TOV type and back, so a choice made by the
            // handler reaches the base connection.
            auto m = static_cast<TOVRetryMode>(mode);
            onConnectionLost_(*this, component, static_cast<TOVConnLostCause>(cause), m);
            mode = static_cast<TRetryMode>(m);
        };
    else
        OnConnectionLost = nullptr;
}

// ---- identifier functions ----

namespace {

// Space and every control character count as blank.
bool IsBlank(char32_t c) {
    return c <= 0x20;
}

} // namespace

// ASCII letters and underscore are allowed anywhere, as is any code point at or above 0x20AC;
// digits are allowed except in first place. So "x2" passes while "2x", "a-b" and "" fail.
bool DoIsProperIdent(const std::string& aIdent) {
    const std::u32string s = utf8::Decode(aIdent);
    if (s.empty()) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char32_t c = s[i];
        const bool ok = c == U'_' || (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z') || c >= 0x20AC ||
                        (i > 0 && c >= U'0' && c <= U'9');
        if (!ok) return false;
    }
    return true;
}

// Splits the text into parts, strips their quotes, and quotes again only the parts that need it.
// For example, ` "My Tab" . col ` gives parts "My Tab" and "col" and the result "\"My Tab\".col".
// Blanks alone also separate parts, so "a b" gives "a.b".
std::string GetProperIdent(const std::string& aIdent) {
    if (aIdent.empty()) return "";
    const std::u32string s = utf8::Decode(aIdent);
    const std::size_t n = s.size();
    std::vector<std::u32string> parts;
    std::size_t i = 0;
    auto skipBlanks = [&] {
        while (i < n && IsBlank(s[i]))
            ++i;
    };
    skipBlanks();
    for (;;) {
        std::u32string part;
        // An unterminated quote takes the rest of the text as the part.
        if (i < n && s[i] == U'"') {
            ++i;
            while (i < n) {
                if (s[i] == U'"') {
                    if (i + 1 < n && s[i + 1] == U'"') {
                        part += U'"';
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                part += s[i++];
            }
        } else {
            while (i < n && s[i] != U'.' && !IsBlank(s[i]))
                part += s[i++];
        }
        parts.push_back(std::move(part));
        skipBlanks();
        if (i >= n) break;
        if (s[i] == U'.') {
            ++i;
            skipBlanks();
        }
        // Otherwise a run of blanks (or a closing quote) separated this part from the next.
    }
    std::string out;
    for (std::size_t k = 0; k < parts.size(); ++k) {
        if (k) out += '.';
        const std::string p = utf8::Encode(parts[k]);
        out += DoIsProperIdent(p) ? p : QuoteIdent(p); // a quote inside the name is doubled
    }
    return out;
}

// Unquotes only when the first inner quote is the last character. "\"x\"" becomes x, while
// "\"s\".\"t\"" and names with doubled quotes are returned unchanged.
std::string GetNakedIdent(const std::string& aIdent) {
    // Quotes are ASCII and never part of a multi-byte sequence, so byte positions are safe here.
    if (aIdent.size() >= 2 && aIdent.front() == '"') {
        const auto q = aIdent.find('"', 1);
        if (q == aIdent.size() - 1) return aIdent.substr(1, aIdent.size() - 2);
    }
    return aIdent;
}

// Splits at the first unquoted dot, or at a dot right after the closing quote, and keeps any
// quotes in both outputs. "public.t" gives public and t. "\"S\".\"T\"" gives "\"S\"" and "\"T\"".
// Text without a schema goes entirely into aTableName.
void ParseTableName(const std::string& aIdent, std::string& aSchemaName, std::string& aTableName) {
    aSchemaName.clear();
    aTableName.clear();
    const std::u32string s = utf8::Decode(aIdent);
    const std::size_t n = s.size();
    if (n == 0) return;
    std::u32string first;
    bool hasSchema = false;
    std::size_t dot = 0;
    if (s[0] == U'"') {
        const std::size_t q = s.find(U'"', 1);
        if (q == std::u32string::npos) {
            aTableName = aIdent;
            return;
        }
        first = s.substr(0, q + 1);
        // Anything after the closing quote other than a dot is dropped, so "\"a\"x" yields the
        // table "\"a\"" and no schema.
        if (q + 1 < n && s[q + 1] == U'.') {
            hasSchema = true;
            dot = q + 1;
        }
    } else {
        dot = s.find(U'.');
        if (dot == std::u32string::npos) {
            aTableName = aIdent;
            return;
        }
        first = s.substr(0, dot);
        hasSchema = true;
    }
    if (!hasSchema) {
        aTableName = utf8::Encode(first);
        return;
    }
    aSchemaName = utf8::Encode(first);
    const std::size_t t = dot + 1;
    if (t < n && s[t] == U'"') {
        // A quoted table name runs from its opening quote to the next quote found, with anything
        // after it dropped. Without a closing quote the rest of the text is taken.
        const std::size_t q = t + 2 <= n ? s.find(U'"', t + 2) : std::u32string::npos;
        aTableName = utf8::Encode(q == std::u32string::npos ? s.substr(t) : s.substr(t, q - t + 1));
    } else {
        // With a trailing dot, t equals n, so "s." gives the schema s and an empty table name.
        aTableName = utf8::Encode(s.substr(std::min(t, n)));
    }
}

} // namespace ostrolen
