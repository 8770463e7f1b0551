#pragma once
// Small helpers the maintenance tasks share when they build their statements.
#include "agent/OstrolenA.hpp"
#include "dataset/DataSet.hpp"
#include "dataset/SqlKeywords.hpp"
#include "dataset/Variant.hpp"
#include "dbaccess/OVConnection.hpp"
#include "dbaccess/OVQuery.hpp"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ostrolen::tasks {

// One SQL name (database, schema) as it is pasted where a statement expects an identifier.
// A name that may stand without quotes is written as it is (the form GetProperIdent gives),
// any other name, and a keyword such as "order", is put in double quotes with its own double
// quotes doubled, so that a dot, a blank or a quote stays part of the one name and cannot
// change the statement. The empty name stays empty (a task without a company).
inline std::string SqlIdent(const std::string& name) {
    if (name.empty() || (DoIsProperIdent(name) && !IsQuotedKeyword(name))) return name;
    return QuoteIdent(name);
}

// A name that must reach exactly that object (a database for "reindex database", a schema
// found in the catalogue for the search path):
// like SqlIdent, but a name with capitals is quoted too, since the server would fold it to
// lower case and name another database. Lower-case names are written as they are.
inline std::string DatabaseIdent(const std::string& name) {
    bool lower = DoIsProperIdent(name);
    for (char c : name)
        lower = lower && !(c >= 'A' && c <= 'Z');
    if (name.empty() || (lower && !IsQuotedKeyword(name))) return name;
    return QuoteIdent(name);
}

// Starts a module of the suite in the company of the task through "$mirvalt$".comstart;
// `arguments` builds the function's arguments from the module password of the company's
// settings. KORVELT and TARVO differ only in the module name and those arguments.
// Returns the task's result code.
int32_t StartModule(TOstrolenA& agent, const TTaskInput& in, const std::string& module,
                    const std::function<std::vector<Variant>(const std::string& heslo)>& arguments);

} // namespace ostrolen::tasks
