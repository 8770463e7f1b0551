#pragma once
// Named parameters in SQL text: ":name" outside string literals, quoted identifiers, comments
// and dollar-quoted bodies. "::" (a cast) and ":=" are not parameters; a name starts with a
// letter, "_" or a non-ASCII character (so array slices such as a[1:2] stay untouched) and
// continues with letters, digits, "_" and non-ASCII characters.
#include <string>
#include <vector>

namespace ostrolen {

struct TParsedSql {
    std::string Text;               // the SQL with every ":name" replaced by "$n"
    std::vector<std::string> Names; // distinct names in order of first appearance; $n is Names[n-1]
};

// Names are matched without regard to ASCII case (":X" and ":x" are one parameter).
TParsedSql ParseSqlParams(const std::string& sql);

} // namespace ostrolen
