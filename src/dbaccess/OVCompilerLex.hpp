#pragma once
// What the parts of the SQL analyzer share: its messages, the lexical rules of PostgreSQL's text
// (words, quoted names, strings, comments) on code points and on UTF-8 bytes, and the guards of
// nesting and of scanning another text.
#include "dbaccess/OVCompiler.hpp"
#include "platform/Utf8.hpp"

#include <string>
#include <string_view>

namespace ostrolen::compiler {

inline const char* const MsgEnd = "Očekávám konec příkazu";
inline const char* const MsgNotSelect = "Příkaz není SELECT";
inline const char* const MsgRBracket = "Očekávám pravou závorku";
inline const char* const MsgLBracket = "Očekávám levou závorku";
inline const char* const MsgBy = "Očekávám BY";
inline const char* const MsgFrom = "Očekávám FROM";
inline const char* const MsgColumnDef = "Očekávám definici sloupce";
inline const char* const MsgColumnError = "Chyba v definici sloupce";
inline const char* const MsgIdent = "Očekávám identifikátor";
inline const char* const MsgRenameCount =
    "Počet identifikátorů v seznamu přejmenování je větší než počet sloupců";
inline const char* const MsgTable = "Očekávám jméno tabulky nebo SELECT";
inline const char* const MsgJoin = "Očekávám JOIN";
inline const char* const MsgFirstLast = "Očekávám klíčové slovo FIRST nebo LAST";
inline const char* const MsgString = "Řetězec není ukončený";
// Not a syntax error of SQL: the analyzer's own limit (see MaxNesting).
inline const char* const MsgNesting = "Příliš hluboké vnoření";

constexpr std::size_t npos = std::u32string::npos;

inline bool IsSeparator(char32_t c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
inline bool IsAsciiLetter(char32_t c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
inline char32_t AsciiUpper(char32_t c) {
    return (c >= 'a' && c <= 'z') ? c - 32 : c;
}
inline bool IsWordStart(char32_t c) {
    return IsAsciiLetter(c) || c == '_' || c >= 0x80;
}
inline bool IsWordChar(char32_t c) {
    return IsWordStart(c) || (c >= '0' && c <= '9');
}

// End of one identifier part starting at pos (a quoted name, a word or "*"), npos when there is
// none. *unterminated is set for a quoted name without its closing quote.
inline std::size_t SubIdentEnd(const std::u32string& s, std::size_t pos, bool* unterminated = nullptr) {
    const std::size_t n = s.size();
    if (pos >= n) return npos;
    char32_t c = s[pos];
    if (c == '"') {
        // The closing quote is searched from the second character after the opening one.
        std::size_t k = pos + 2 < n ? s.find(U'"', pos + 2) : npos;
        if (k == npos) {
            if (unterminated) *unterminated = true;
            return npos;
        }
        return k + 1;
    }
    if (c == '*') return pos + 1;
    if (IsWordStart(c)) {
        std::size_t i = pos + 1;
        while (i < n && IsWordChar(s[i]))
            ++i;
        return i;
    }
    return npos;
}

// Lexical rules shared by the tokenizer (on code points) and LineUp (on UTF-8 bytes); every
// delimiter is ASCII, and bytes from 0x80 up count as letters, as the code points they form do.
template <class S> bool LexWordChar(const S& s, std::size_t i) {
    const auto c = static_cast<std::uint32_t>(s[i]);
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c >= 0x80;
}

// End of the opening delimiter of a dollar-quoted string ($$ or $tag$) at i, npos when none starts
// there. A dollar sign glued to a word belongs to the word ($ is allowed inside identifiers).
template <class S> std::size_t DollarDelimEnd(const S& s, std::size_t i) {
    const std::size_t n = s.size();
    if (i >= n || s[i] != '$') return npos;
    if (i > 0 && (LexWordChar(s, i - 1) || s[i - 1] == '$')) return npos;
    std::size_t j = i + 1;
    if (j < n && s[j] != '$') {
        const auto c = static_cast<std::uint32_t>(s[j]);
        if (c >= '0' && c <= '9') return npos; // $1 is a parameter
        while (j < n && LexWordChar(s, j))
            ++j;
    }
    return j < n && s[j] == '$' ? j + 1 : npos;
}

// End of the dollar-quoted string whose opening delimiter is s[i, delimEnd), npos when it is not
// closed.
template <class S> std::size_t DollarStringEnd(const S& s, std::size_t i, std::size_t delimEnd) {
    const auto tag = std::basic_string_view<typename S::value_type>(s).substr(i, delimEnd - i);
    const std::size_t k = std::basic_string_view<typename S::value_type>(s).find(tag, delimEnd);
    return k == npos ? npos : k + tag.size();
}

// An escape string E'...' starts at i: the letter E not glued to a word, then a quote.
template <class S> bool EscapeStringAt(const S& s, std::size_t i) {
    return i + 1 < s.size() && (s[i] == 'E' || s[i] == 'e') && s[i + 1] == '\'' &&
           (i == 0 || !LexWordChar(s, i - 1));
}

// End of the quoted text opened by the quote at i (doubled quotes stand for one; with Escapes a
// backslash takes the next character literally), npos when it is not closed.
template <class S> std::size_t QuotedEnd(const S& s, std::size_t i, bool Escapes) {
    const std::size_t n = s.size();
    const auto q = s[i];
    for (std::size_t j = i + 1; j < n; ++j) {
        if (Escapes && s[j] == '\\') {
            ++j;
            continue;
        }
        if (s[j] == q) {
            if (j + 1 < n && s[j + 1] == q) {
                ++j;
                continue;
            }
            return j + 1;
        }
    }
    return npos;
}

// End of the comment starting at i (the text's end when it is not closed), or i when none starts
// there. Block comments nest, as the server reads them.
template <class S> std::size_t CommentEnd(const S& s, std::size_t i) {
    const std::size_t n = s.size();
    const auto c = s[i];
    const auto d = i + 1 < n ? s[i + 1] : 0;
    if ((c == '-' && d == '-') || (c == '/' && d == '/')) {
        const std::size_t e = std::basic_string_view<typename S::value_type>(s).find('\n', i + 2);
        return e == npos ? n : e + 1;
    }
    if (c == '/' && d == '*') {
        int depth = 1;
        std::size_t j = i + 2;
        while (j < n) {
            if (s[j] == '/' && j + 1 < n && s[j + 1] == '*') {
                ++depth;
                j += 2;
            } else if (s[j] == '*' && j + 1 < n && s[j + 1] == '/') {
                j += 2;
                if (--depth == 0) return j;
            } else {
                ++j;
            }
        }
        return n;
    }
    if (c == '{') {
        const std::size_t e = std::basic_string_view<typename S::value_type>(s).find('}', i + 1);
        return e == npos ? n : e + 1;
    }
    return i;
}

inline std::string NakedName(const std::string& s) {
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"') return s.substr(1, s.size() - 2);
    return s;
}

} // namespace ostrolen::compiler

namespace ostrolen {

// Counts one level of nesting for the lifetime of the object.
class TPgCompiler::TNest {
public:
    explicit TNest(TPgCompiler& c) : FC(c), FSaved(c.FNest) {
        if (++c.FNest > MaxNesting) c.Error(compiler::MsgNesting);
    }
    ~TNest() { FC.FNest = FSaved; }
    TNest(const TNest&) = delete;
    TNest& operator=(const TNest&) = delete;

private:
    TPgCompiler& FC;
    int FSaved;
};

// Scans another text with the tokenizer and restores the statement and position afterwards.
class TPgCompiler::TSwapScan {
public:
    TSwapScan(TPgCompiler& c, const std::string& text)
        : FC(c), FState{c.FPtr,      c.FCurTokenPtr,  c.FFunc, c.FFuncNameEnd,
                        c.FTokenEnd, c.FPrevTokenEnd, stNone} {
        FCmd.swap(c.FCmd);
        c.FCmd = utf8::Decode(text);
        c.FPtr = c.FCurTokenPtr = c.FFunc = c.FFuncNameEnd = c.FTokenEnd = c.FPrevTokenEnd = 0;
    }
    ~TSwapScan() {
        FC.FCmd.swap(FCmd);
        FC.FPtr = FState.Ptr;
        FC.FCurTokenPtr = FState.CurTokenPtr;
        FC.FFunc = FState.Func;
        FC.FFuncNameEnd = FState.FuncNameEnd;
        FC.FTokenEnd = FState.TokenEnd;
        FC.FPrevTokenEnd = FState.PrevTokenEnd;
    }
    TSwapScan(const TSwapScan&) = delete;
    TSwapScan& operator=(const TSwapScan&) = delete;

private:
    TPgCompiler& FC;
    TScanState FState;
    std::u32string FCmd;
};

} // namespace ostrolen
