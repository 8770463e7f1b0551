/*
 * Rewrites SQL with named ":name" parameters into PostgreSQL's positional "$n" form, scanning the
 * text once from left to right. String literals, quoted identifiers, line and nested block
 * comments, dollar-quoted bodies and "::" casts are copied unchanged. Each distinct name, compared
 * case-insensitively, gets the next number in the order it first appears.
 */
#include "dataset/SqlParams.hpp"

#include <cctype>
#include <strings.h>

namespace ostrolen {

namespace {

// Bytes from 0x80 up count as letters, so UTF-8 names pass byte by byte.
bool NameStart(unsigned char c) {
    return std::isalpha(c) || c == '_' || c >= 0x80;
}
bool NameChar(unsigned char c) {
    return std::isalnum(c) || c == '_' || c >= 0x80;
}
// Includes '$', which can continue a word. It decides whether an E or $ belongs to a preceding
// word.
bool IdentChar(unsigned char c) {
    return std::isalnum(c) || c == '_' || c >= 0x80 || c == '$';
}

} // namespace

TParsedSql ParseSqlParams(const std::string& sql) {
    TParsedSql out;
    const std::size_t n = sql.size();
    std::size_t i = 0;
    auto copyUntil = [&](std::size_t end) {
        out.Text.append(sql, i, end - i);
        i = end;
    };
    while (i < n) {
        const char c = sql[i];
        if (c == '\'') {
            // E'...' strings allow backslash escapes; standard strings only doubled quotes.
            const bool escapes = i > 0 && (sql[i - 1] == 'E' || sql[i - 1] == 'e') &&
                                 (i < 2 || !IdentChar(static_cast<unsigned char>(sql[i - 2])));
            std::size_t j = i + 1;
            while (j < n) {
                if (escapes && sql[j] == '\\') {
                    j += 2;
                    continue;
                }
                if (sql[j] == '\'') {
                    if (j + 1 < n && sql[j + 1] == '\'') {
                        j += 2;
                        continue;
                    }
                    ++j;
                    break;
                }
                ++j;
            }
            // j can pass n when the literal is unterminated or ends in a backslash, so it is
            // capped, and the rest of the text is copied as is.
            copyUntil(std::min(j, n));
        } else if (c == '"') {
            std::size_t j = sql.find('"', i + 1);
            copyUntil(j == std::string::npos ? n : j + 1);
        } else if (c == '-' && i + 1 < n && sql[i + 1] == '-') {
            std::size_t j = sql.find('\n', i);
            copyUntil(j == std::string::npos ? n : j + 1);
        } else if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
            int depth = 0;
            std::size_t j = i;
            while (j < n) {
                if (sql[j] == '/' && j + 1 < n && sql[j + 1] == '*') {
                    ++depth;
                    j += 2;
                } else if (sql[j] == '*' && j + 1 < n && sql[j + 1] == '/') {
                    j += 2;
                    if (--depth == 0) break;
                } else {
                    ++j;
                }
            }
            copyUntil(std::min(j, n));
        } else if (c == '$' && (i == 0 || !IdentChar(static_cast<unsigned char>(sql[i - 1])))) {
            // Dollar quote: $$ or $tag$ ... the same tag.
            std::size_t j = i + 1;
            // A digit after '$' means a positional parameter such as $1. Only the '$' is copied,
            // and the digits follow as plain characters.
            if (j < n && !std::isdigit(static_cast<unsigned char>(sql[j])))
                while (j < n && NameChar(static_cast<unsigned char>(sql[j])))
                    ++j;
            if (j < n && sql[j] == '$') {
                // The tag includes both dollars, e.g. "$fn$". The body ends at the next occurrence
                // of that exact tag, or at the end of the text when there is none.
                const std::string tag = sql.substr(i, j - i + 1);
                std::size_t end = sql.find(tag, j + 1);
                copyUntil(end == std::string::npos ? n : end + tag.size());
            } else {
                copyUntil(i + 1);
            }
        } else if (c == ':' && i + 1 < n && sql[i + 1] == ':') {
            // Both colons are consumed together, so the second cannot start a parameter in
            // x::text.
            copyUntil(i + 2);
        } else if (c == ':' && i + 1 < n && NameStart(static_cast<unsigned char>(sql[i + 1]))) {
            std::size_t j = i + 1;
            while (j < n && NameChar(static_cast<unsigned char>(sql[j])))
                ++j;
            const std::string name = sql.substr(i + 1, j - i - 1);
            // Linear, case-insensitive search for an earlier occurrence. For example, ":a, :B, :A"
            // becomes "$1, $2, $1" with Names {"a", "B"}.
            std::size_t k = 0;
            while (k < out.Names.size() && strcasecmp(out.Names[k].c_str(), name.c_str()) != 0)
                ++k;
            if (k == out.Names.size()) out.Names.push_back(name);
            out.Text += "$" + std::to_string(k + 1);
            i = j;
        } else {
            out.Text += c;
            ++i;
        }
    }
    return out;
}

} // namespace ostrolen
