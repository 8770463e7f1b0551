#pragma once
// PostgreSQL's keywords that cannot stand as a name without double quotes everywhere a name
// may stand (every category but "unreserved", as the server's quote_ident decides).
#include <string_view>

namespace ostrolen {

// True when `name` (compared without regard to ASCII case) is such a keyword.
bool IsQuotedKeyword(std::string_view name);

} // namespace ostrolen
