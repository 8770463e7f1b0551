/*
 * Parses an agent command line into a module path, an optional file argument and an ordered list
 * of "name=value" switch entries, and builds such a line back from them. SetAsString takes tokens
 * off the front of a working copy and renormalises it after each step, so the copy always ends in
 * a single blank. SetValue and GetValue find entries by a case-insensitive name match, and an
 * empty value deletes an entry.
 */
#include "agent/CmdLine.hpp"

#include "platform/Exception.hpp"
#include "platform/Text.hpp"
#include "platform/Utf8.hpp"

namespace ostrolen {

namespace {

// The working text always ends in exactly one blank, so a token always ends at a blank.
void Normalise(std::string& S) {
    S = Trim(S) + " ";
}

// Searches the whole remaining text, not only its first character, for a '-' or a '/'.
bool HasSwitchChar(const std::string& S) {
    return S.find('-') != std::string::npos || S.find('/') != std::string::npos;
}

// Takes a token that begins with a double quote. Without a closing quote the token is empty
// and S keeps everything after the opening quote.
std::string TakeQuoted(std::string& S) {
    S.erase(0, 1);
    auto q = S.find('"');
    if (q == std::string::npos) return {};
    std::string tok = S.substr(0, q);
    S.erase(0, q + 1);
    return tok;
}

std::string TakeUntilBlank(std::string& S) {
    auto b = S.find(' ');
    if (b == std::string::npos) b = S.size();
    std::string tok = S.substr(0, b);
    S.erase(0, b < S.size() ? b + 1 : b);
    return tok;
}

std::string NameOf(const std::string& item) {
    return item.substr(0, item.find('='));
}

bool SameTextAsciiCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        // Folds ASCII letters only, unlike IndexOfName, which uses utf8::Upper, so names that
        // differ in the case of a non-ASCII letter can match in GetValue but not in Exists.
        if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
        if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
        if (x != y) return false;
    }
    return true;
}

} // namespace

int TCmdLine::IndexOfName(const std::string& Name) const {
    const std::string key = utf8::Upper(Name);
    for (std::size_t i = 0; i < FItems.size(); ++i)
        if (utf8::Upper(NameOf(FItems[i])) == key) return static_cast<int>(i);
    return -1;
}

bool TCmdLine::Exists(const std::string& N, bool IgnoreCase) const {
    for (const auto& item : FItems) {
        const std::string name = NameOf(item);
        if (IgnoreCase ? SameTextAsciiCase(name, N) : name == N) return true;
    }
    return false;
}

std::string TCmdLine::GetName(int Index) const {
    if (Index < 0 || Index >= Count())
        throw Exception("List index out of bounds (" + std::to_string(Index) + ")");
    return NameOf(FItems[static_cast<std::size_t>(Index)]);
}

std::string TCmdLine::GetValue(const std::string& Name) const {
    int i = IndexOfName(Name);
    if (i < 0) return {};
    const std::string& item = FItems[static_cast<std::size_t>(i)];
    auto eq = item.find('=');
    // A missing name and an entry without '=' both give an empty value.
    return eq == std::string::npos ? std::string() : item.substr(eq + 1);
}

void TCmdLine::SetValue(const std::string& Name, const std::string& Value) {
    int i = IndexOfName(Name);
    // An empty value deletes the entry. A replaced entry keeps its place in the order.
    if (Value.empty()) {
        if (i >= 0) FItems.erase(FItems.begin() + i);
        return;
    }
    if (i >= 0)
        FItems[static_cast<std::size_t>(i)] = Name + "=" + Value;
    else
        FItems.push_back(Name + "=" + Value);
}

void TCmdLine::SetAsString(const std::string& Value) {
    FItems.clear();
    FModuleFilename.clear();
    FOpenFilename.clear();
    std::string S = Trim(Value) + " ";

    if (!S.empty() && S[0] == '"')
        FModuleFilename = TakeQuoted(S);
    else
        FModuleFilename = TakeUntilBlank(S);
    Normalise(S);

    // S[0] always exists here because Normalise leaves at least the trailing blank.
    if (S[0] == '"')
        FOpenFilename = TakeQuoted(S);
    else if (!HasSwitchChar(S))
        FOpenFilename = TakeUntilBlank(S);
    Normalise(S);

    // For example, `prog "my file" -a x` gives module "prog", open file "my file", then S = "-a x
    // ": the '-' is dropped, the name is "a", the value is "x", and the items become {"a=x"}, with
    // S reduced to " ", which ends the loop.
    while (!Trim(S).empty()) {
        if (!HasSwitchChar(S)) throw Exception("Command line parameters malformed (" + S + ")");
        S.erase(0, 1); // the switch character, whatever it is
        auto b = S.find(' ');
        std::string name = Trim(S.substr(0, b));
        S.erase(0, b + 1);
        if (!name.empty() && name[0] == '"') {
            name.erase(0, 1);
            auto q = name.find('"');
            if (q != std::string::npos) name.erase(q, 1);
        }
        Normalise(S);
        std::string value;
        if (S[0] == '-' || S[0] == '/')
            value.clear();
        else if (S[0] == '"')
            value = TakeQuoted(S);
        else
            value = TakeUntilBlank(S);
        // A bare switch is stored as " " so that SetValue keeps it. GetAsString trims that value
        // to nothing and prints the switch alone.
        if (value.empty()) value = " ";
        SetValue(name, value);
        Normalise(S);
    }
}

std::string TCmdLine::GetAsString() const {
    std::string r = "\"" + FModuleFilename + "\"";
    if (!Trim(FOpenFilename).empty()) r += " \"" + FOpenFilename + "\"";
    for (const auto& item : FItems) {
        const std::string name = NameOf(item);
        r += " -" + name;
        const std::string v = GetValue(name);
        // A value that contains a blank is quoted so that SetAsString reads it back as one token.
        if (!Trim(v).empty()) r += v.find(' ') != std::string::npos ? " \"" + v + "\"" : " " + v;
    }
    return r;
}

} // namespace ostrolen
