// Directed SQL commands (":<in" and ":>out" parameters) run on a connection.
#include "dbaccess/OVCompiler.hpp"

#include "dataset/DbErrors.hpp"
#include "dataset/PgConnection.hpp"
#include "dataset/PgTypes.hpp"
#include "dataset/SqlParams.hpp"
#include "dbaccess/OVConnection.hpp"
#include "platform/Utf8.hpp"

#include <libpq-fe.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <string_view>

namespace ostrolen {

namespace {

bool NameStart(unsigned char c) {
    return std::isalpha(c) || c == '_' || c >= 0x80;
}
bool NameChar(unsigned char c) {
    return NameStart(c) || std::isdigit(c);
}

// Length of the quoted text or comment starting at i (0 when none starts there).
std::size_t SkipQuotedOrComment(const std::string& s, std::size_t i) {
    const std::size_t n = s.size();
    // Quoted text may hold doubled quotes. An unclosed quote or comment runs to the end of the
    // text. Example: at "'it''s' x" the result is 7.
    char c = s[i], d = i + 1 < n ? s[i + 1] : 0;
    std::size_t e;
    if (c == '\'' || c == '"') {
        std::size_t j = i + 1;
        for (;;) {
            e = s.find(c, j);
            if (e == std::string::npos) return n - i;
            // A doubled quote is part of the text, so the search goes on after it.
            if (e + 1 < n && s[e + 1] == c) {
                j = e + 2;
                continue;
            }
            return e + 1 - i;
        }
    }
    if (c == '-' && d == '-') {
        e = s.find('\n', i + 2);
        return (e == std::string::npos ? n : e + 1) - i;
    }
    if (c == '/' && d == '*') {
        e = s.find("*/", i + 2);
        return (e == std::string::npos ? n : e + 2) - i;
    }
    return 0;
}

std::size_t NameEnd(const std::string& s, std::size_t i) {
    while (i < s.size() && NameChar(static_cast<unsigned char>(s[i])))
        ++i;
    return i;
}

std::size_t SkipBlankChars(const std::string& s, std::size_t i) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i])))
        ++i;
    return i;
}

// ":>name" at i: the end of the name, or npos.
std::size_t OutMarkEnd(const std::string& s, std::size_t i) {
    // A name-start character must follow ":>" directly, so ":>" alone or ":>1" is not a mark.
    if (i + 2 < s.size() && s[i] == ':' && s[i + 1] == '>' && NameStart(static_cast<unsigned char>(s[i + 2])))
        return NameEnd(s, i + 2);
    return std::string::npos;
}

} // namespace

// Gives the statement text with each direction mark cut to ":" and each INTO out list removed,
// plus OutNames in written order. Example: "SELECT a INTO :>x, :>y FROM t WHERE id = :<k" gives
// text "SELECT a  FROM t WHERE id = :k" and OutNames x, y.
TDirectedSql ParseDirectedSql(const std::string& sql) {
    TDirectedSql r;
    const std::size_t n = sql.size();
    std::size_t i = 0;
    while (i < n) {
        // Quoted text and comments are copied as they are, so marks inside them stay literal.
        if (std::size_t k = SkipQuotedOrComment(sql, i)) {
            r.Text.append(sql, i, k);
            i += k;
            continue;
        }
        const unsigned char c = static_cast<unsigned char>(sql[i]);
        // A word starts only after a non-name character. So in "1INTO" the INTO is copied one
        // character at a time and never taken for the keyword.
        const bool wordStart = i == 0 || !NameChar(static_cast<unsigned char>(sql[i - 1]));
        if (wordStart && NameStart(c)) {
            std::size_t e = NameEnd(sql, i);
            std::size_t j = SkipBlankChars(sql, e);
            // INTO is dropped with its list only when an out mark follows it; "INTO t" and "INTO
            // :a" are copied unchanged.
            if (e - i == 4 && strncasecmp(sql.c_str() + i, "INTO", 4) == 0 &&
                OutMarkEnd(sql, j) != std::string::npos) {
                // INTO :>a, :>b ... : the list leaves the statement.
                for (;;) {
                    std::size_t m = OutMarkEnd(sql, j);
                    r.OutNames.push_back(sql.substr(j + 2, m - j - 2));
                    std::size_t k = SkipBlankChars(sql, m);
                    // The list goes on only when another out mark follows the comma. In "INTO :>a,
                    // b" the text keeps ", b" and only a is an out name.
                    if (k < n && sql[k] == ',' &&
                        OutMarkEnd(sql, SkipBlankChars(sql, k + 1)) != std::string::npos) {
                        j = SkipBlankChars(sql, k + 1);
                        continue;
                    }
                    // Resumes right after the last out name, so the blanks around the removed list
                    // stay in the text.
                    i = m;
                    break;
                }
                continue;
            }
            // The whole word is copied at once, so no character inside it is read as the start of
            // a new word.
            r.Text.append(sql, i, e - i);
            i = e;
            continue;
        }
        // A cast is copied as one unit, so its second colon is never taken as the start of a
        // direction mark.
        if (c == ':' && i + 1 < n && sql[i + 1] == ':') {
            r.Text += "::";
            i += 2;
            continue;
        }
        if (c == ':' && i + 2 < n && (sql[i + 1] == '<' || sql[i + 1] == '>') &&
            NameStart(static_cast<unsigned char>(sql[i + 2]))) {
            // The direction mark goes; the name stays a parameter of the statement.
            r.Text += ':';
            // Skips only the colon and the mark; on the next pass the word branch copies the name.
            i += 2;
            continue;
        }
        r.Text += sql[i++];
    }
    return r;
}

// Out names are added first, then the input names of the rewritten text. A name seen again in any
// letter case is added once, so an INTO target that is also an input is one parameter. Every value
// starts as Null, so calling this discards values set before.
void TOVSQLCommand::SetSQL(const std::string& Text) {
    FParsed = ParseDirectedSql(Text);
    FParams.clear();
    auto add = [this](const std::string& name) {
        for (const auto& p : FParams)
            if (SameText(p.Name, name)) return;
        FParams.push_back({name, Variant::Null()});
    };
    for (const auto& name : FParsed.OutNames)
        add(name);
    for (const auto& name : ParseSqlParams(FParsed.Text).Names)
        add(name);
}

// Case-insensitive lookup through SameText. It returns a reference, so callers set values in
// place; an unknown name throws EDatabaseError.
Variant& TOVSQLCommand::ParamByName(const std::string& Name) {
    for (auto& p : FParams)
        if (SameText(p.Name, Name)) return p.Value;
    throw EDatabaseError("Parameter '" + Name + "' not found");
}

void TOVSQLCommand::Execute() {
    // The text is parsed again on each call. Values follow parsed.Names in order, so a name used
    // twice is passed twice with the same value.
    TParsedSql parsed = ParseSqlParams(FParsed.Text);
    std::vector<std::optional<std::string>> values;
    for (const auto& name : parsed.Names)
        values.push_back(PgTextOfVariant(ParamByName(name)));
    PgResultPtr r = FConnection.Execute(parsed.Text, values);
    // With no row set or no rows, the out parameters keep the values they had.
    if (PQresultStatus(r.get()) != PGRES_TUPLES_OK || PQntuples(r.get()) == 0) return;
    // Out names map to columns by position: the i-th name takes column i of the first row only. A
    // name with no such column, or with a NULL field, becomes Null.
    for (std::size_t i = 0; i < FParsed.OutNames.size(); ++i) {
        const int col = static_cast<int>(i);
        Variant& v = ParamByName(FParsed.OutNames[i]);
        if (col >= PQnfields(r.get()) || PQgetisnull(r.get(), 0, col))
            v = Variant::Null();
        else
            v = VariantFromPgText(FieldTypeOfPg(PQftype(r.get(), col)), PQgetvalue(r.get(), 0, col),
                                  static_cast<std::size_t>(PQgetlength(r.get(), 0, col)));
    }
}

} // namespace ostrolen
