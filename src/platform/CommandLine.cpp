#include "platform/CommandLine.hpp"

#include "platform/Exception.hpp"

namespace ostrolen {

namespace {

bool IsSwitch(const std::string& a) {
    return !a.empty() && (a[0] == '-' || a[0] == '/');
}

bool IsControlOrBlank(char c) {
    return static_cast<unsigned char>(c) <= ' ';
}

// Whether the parser would lose or split the text as a bare token: the text is trimmed of
// blanks and control characters at both ends, and a token ends at the first blank.
bool NeedsQuotes(const std::string& a) {
    return a.empty() || a.find(' ') != std::string::npos || IsControlOrBlank(a.front()) ||
           IsControlOrBlank(a.back());
}

[[noreturn]] void Malformed(const std::string& a) {
    throw Exception("Command line parameters malformed (" + a + ")");
}

// A token that must come back whole: quoted when needed; a quoted token ends at the next
// double quote and a bare one that starts with a quote is read as quoted, so a text with a
// quote can only travel bare.
std::string Token(const std::string& a, bool forceQuotes) {
    const bool hasQuote = a.find('"') != std::string::npos;
    if (!forceQuotes && !NeedsQuotes(a) && a.front() != '"') return a;
    if (hasQuote) Malformed(a);
    return '"' + a + '"';
}

} // namespace

std::string JoinCommandLine(int argc, const char* const* argv) {
    std::string line;
    if (argc <= 0) return line;
    const std::string prog = argv[0] ? argv[0] : "";
    // The path is quoted as the parser's own rebuilt line quotes it; with a quote inside it
    // can travel only bare.
    line = prog.find('"') == std::string::npos ? '"' + prog + '"' : Token(prog, false);

    enum class Place { File, Switch, Value } place = Place::File;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i] ? argv[i] : "";
        if (IsSwitch(a)) {
            // The switch character, then a name that ends at the first blank.
            if (NeedsQuotes(a) || (a.size() > 1 && a[1] == '"')) Malformed(a);
            line += ' ' + a;
            place = Place::Value;
            continue;
        }
        switch (place) {
        case Place::File:
            // Quoted, the first argument is always the file argument, whatever follows.
            line += ' ' + Token(a, true);
            place = Place::Switch;
            break;
        case Place::Value:
            line += ' ' + Token(a, false);
            place = Place::Switch;
            break;
        case Place::Switch:
            // A text where a switch belongs: the parser takes its first character for the
            // switch character, so it must be a single bare token.
            if (NeedsQuotes(a) || a.front() == '"') Malformed(a);
            line += ' ' + a;
            place = Place::Value;
            break;
        }
    }
    return line;
}

} // namespace ostrolen
