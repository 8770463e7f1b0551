// Real SELECT statements (tests/data/sql-corpus) against the server's own reading of them: each
// statement is either refused with the analyzer's error, or the model's FROM structure (tables,
// derived tables, join trees with their types, set-operation members, LIMIT, column names) and
// its set of tables equal what the server's parser made of the statement. The server's reading is
// its parse tree (debug_print_parse sent to the client), taken from a PREPARE on empty tables.
#include "dbaccess/OVCompiler.hpp"
#include "platform/ScopeExit.hpp"
#include "support/TestSupport.hpp"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

using namespace ostrolen;
using namespace ostrolen::test;

namespace {

// Root of the corpus; it ends with a slash because file names such as "schema.sql" are appended to
// it directly.
const std::string CorpusDir = std::string(OSTROLEN_SOURCE_DIR) + "/tests/data/sql-corpus/";

// ---------------------------------------------------------------------------------------------
// The server's node text ({NODE :field value ...}, (list), atoms; "\" escapes one character)

struct PNode {
    // Atom keeps only text; Node keeps its name in text and its values in fields; List keeps
    // items. A default PNode is an Atom with empty text, so a tree that was never found fails the
    // later check for "QUERY".
    enum Kind { Atom, Node, List } kind = Atom;
    std::string text; // an atom's raw text, or the node's name
    // Fields keep the order they were read in; each name is stored without its colon, and a field
    // may hold zero, one or several values.
    std::vector<std::pair<std::string, std::vector<PNode>>> fields;
    std::vector<PNode> items;

    // Gives the first value of the first field with that name; nullptr both when the field is
    // absent and when it was written with no value.
    const PNode* Field(const std::string& name) const {
        for (const auto& f : fields)
            if (f.first == name) return f.second.empty() ? nullptr : &f.second.front();
        return nullptr;
    }
    // "<>" is the atom this node text uses for an absent value, e.g. ":limitCount <>".
    bool IsNull() const { return kind == Atom && text == "<>"; }
    // The atom's value: quotes and escapes removed.
    std::string Value() const {
        std::string r;
        std::string_view s = text;
        // A pair of quotes is removed only when it sits at both ends; then each backslash is
        // dropped and the character after it kept, so \" yields a quote. A lone backslash at the
        // very end stays.
        if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
        for (std::size_t i = 0; i < s.size(); ++i) {
            if (s[i] == '\\' && i + 1 < s.size()) ++i;
            r += s[i];
        }
        return r;
    }
    // Gives "" for a missing field, so comparisons such as == "0" or == "true" are simply false
    // instead of failing.
    std::string FieldValue(const std::string& name) const {
        const PNode* f = Field(name);
        return f ? f->Value() : std::string();
    }
};

// Splits the whole text into tokens once; Read then builds nodes from them, and FPos is the only
// state it advances.
class PReader {
public:
    explicit PReader(const std::string& s) {
        std::size_t i = 0;
        while (i < s.size()) {
            if (std::isspace(static_cast<unsigned char>(s[i]))) {
                ++i;
            } else if (std::string("(){}").find(s[i]) != std::string::npos) {
                FTokens.push_back(s.substr(i++, 1));
            } else {
                std::size_t j = i;
                while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j])) &&
                       std::string("(){}").find(s[j]) == std::string::npos)
                    j += (s[j] == '\\' && j + 1 < s.size()) ? 2 : 1;
                FTokens.push_back(s.substr(i, j - i));
                i = j;
            }
        }
    }
    // Reads one value at the current token. After "{" comes the node name, then its fields: a
    // token beginning with ':' starts a field, and every value up to the next such token or "}"
    // belongs to it. Past the last token Peek gives "", which ends each loop, so cut-off text
    // yields a partial tree rather than an endless loop.
    PNode Read() {
        const std::string t = Next();
        PNode n;
        if (t == "{") {
            n.kind = PNode::Node;
            n.text = Next();
            while (Peek() != "}" && !Peek().empty()) {
                std::string name = Next();
                std::vector<PNode> values;
                while (!Peek().empty() && Peek() != "}" && Peek()[0] != ':')
                    values.push_back(Read());
                // Drops the colon: ":rtable" is stored as "rtable".
                n.fields.emplace_back(name.substr(1), std::move(values));
            }
            Next();
        } else if (t == "(") {
            n.kind = PNode::List;
            while (Peek() != ")" && !Peek().empty())
                n.items.push_back(Read());
            Next();
        } else {
            n.text = t;
        }
        return n;
    }

private:
    // No token is ever empty, so "" means the tokens are used up.
    std::string Peek() const { return FPos < FTokens.size() ? FTokens[FPos] : std::string(); }
    std::string Next() { return FPos < FTokens.size() ? FTokens[FPos++] : std::string(); }
    std::vector<std::string> FTokens;
    std::size_t FPos = 0;
};

// ---------------------------------------------------------------------------------------------
// One text form for both readings

std::string Lower(std::string s) {
    // The cast keeps bytes above 127 valid for tolower; letters outside ASCII are left as they
    // are.
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The name a written identifier stands for: the last part, unquoted, or folded to lower case.
std::string NormName(const std::string& written) {
    // Unquoted: the part after the last dot, in lower case, e.g. Sch.Faktury gives faktury. Fully
    // quoted "a"."B": the part after the last quote-dot-quote is "B", unquoted to B with its case
    // kept. sch."B" takes the unquoted branch and still ends as B; a single quoted name with a dot
    // inside, "a.b", stays a.b.
    std::string s = written;
    if (!(s.size() >= 2 && s.front() == '"' && s.back() == '"')) {
        const std::size_t dot = s.rfind('.');
        if (dot != std::string::npos) s = s.substr(dot + 1);
    } else if (const std::size_t q = s.rfind("\".\""); q != std::string::npos) {
        s = s.substr(q + 2);
    }
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"') return s.substr(1, s.size() - 2);
    return Lower(s);
}

std::string Join(const std::vector<std::string>& v, const std::string& sep) {
    std::string r;
    for (std::size_t i = 0; i < v.size(); ++i)
        r += (i ? sep : "") + v[i];
    return r;
}

// The model. Column names the model does not know are "?"; a select list with "*" is "cols(*)".
std::string ModelQuery(const TUQuery* u);

std::string ModelItem(const TGTable* t) {
    // Table names go through the same NormName as the server side, so they compare as plain text.
    if (auto n = dynamic_cast<const TDBTable*>(t)) return NormName(n->Name);
    if (auto j = dynamic_cast<const TJoin*>(t)) {
        // LEFT, RIGHT and FULL are tested in this order; every other join type prints INNER. Dst
        // is printed first, in the place of the server's larg.
        const char* kind = j->JoinType.Contains(stLEFT)    ? "LEFT"
                           : j->JoinType.Contains(stRIGHT) ? "RIGHT"
                           : j->JoinType.Contains(stFULL)  ? "FULL"
                                                           : "INNER";
        return "(" + ModelItem(j->DstTable.GTable.get()) + " " + kind + " " +
               ModelItem(j->SrcTable.GTable.get()) + ")";
    }
    if (auto u = dynamic_cast<const TUQuery*>(t)) return "(" + ModelQuery(u) + ")";
    // Any other item prints "nil", which the server's text never contains, so it cannot match.
    return "nil";
}

// Prints one SELECT as "{from1, from2 cols(a,b)}". A column without an alias prints "?", and any
// "*" or "t.*" replaces the whole list by "*". Example: FROM t1, t2 JOIN t3 selecting x AS a, y
// gives "{t1, (t2 INNER t3) cols(a,?)}".
std::string ModelBlock(const TSelect* s) {
    std::vector<std::string> from, cols;
    for (const auto& f : s->FFrom)
        from.push_back(ModelItem(f.get()));
    bool star = false;
    for (const auto& c : s->FSelect) {
        const std::string& e = c->Expr;
        star = star || e == "*" || (e.size() > 1 && e.substr(e.size() - 2) == ".*");
        cols.push_back(c->Alias.empty() ? "?" : NormName(c->Alias));
    }
    return "{" + Join(from, ", ") + " cols(" + (star ? "*" : Join(cols, ",")) + ")}";
}

bool HasLimit(const TQueryExpr* q) {
    // Either LIMIT or OFFSET gives the same " LIMIT" mark, just as the server side checks
    // limitCount or limitOffset.
    return !q->LimitCount.empty() || !q->LimitOffset.empty();
}

// Members of nested set operations without ORDER BY and LIMIT are members of the enclosing one.
void ModelLeaves(const TQueryExpr* q, std::vector<std::string>& out) {
    // The kind of set operation is part of neither form; only the members, in order, are compared.
    // A nested member with ORDER BY or LIMIT stays one bracketed leaf.
    for (const auto& m : q->FSelects) {
        auto qe = dynamic_cast<const TQueryExpr*>(m.get());
        if (qe && qe->SelectCount() > 1 && qe->OrderCount() == 0 && !HasLimit(qe))
            ModelLeaves(qe, out);
        else
            out.push_back(ModelQuery(m.get()));
    }
}

std::string ModelQuery(const TUQuery* u) {
    if (auto s = dynamic_cast<const TSelect*>(u)) return ModelBlock(s);
    auto q = dynamic_cast<const TQueryExpr*>(u);
    if (!q) return "nil";
    std::vector<std::string> leaves;
    ModelLeaves(q, leaves);
    // A query expression with one leaf prints it bare; with more it prints "[a | b | c]".
    std::string r = leaves.size() == 1 ? leaves.front() : "[" + Join(leaves, " | ") + "]";
    return HasLimit(q) ? r + " LIMIT" : r;
}

// Every named table of the model, sub-queries of columns and conditions included.
void ModelTables(const TGTable* t, std::set<std::string>& out);

// Follows every sub-query an item refers to; an item with no query list adds nothing.
void RefTables(const TQRObject& o, std::set<std::string>& out) {
    if (o.FQuery)
        for (const auto& r : *o.FQuery)
            if (r->Query) ModelTables(r->Query.get(), out);
}

// Walks each condition and its nested sub-conditions; a null list is allowed and adds nothing.
void CondTables(const TConds* c, std::set<std::string>& out) {
    if (!c) return;
    for (const auto& x : c->FItems) {
        RefTables(*x, out);
        CondTables(x->FSubCond.get(), out);
    }
}

// Collects names from both sides of joins, from derived tables, select-list sub-queries, WHERE,
// HAVING and every member of a set operation; items of other kinds add nothing.
void ModelTables(const TGTable* t, std::set<std::string>& out) {
    if (auto n = dynamic_cast<const TDBTable*>(t)) {
        out.insert(NormName(n->Name));
    } else if (auto j = dynamic_cast<const TJoin*>(t)) {
        ModelTables(j->DstTable.GTable.get(), out);
        ModelTables(j->SrcTable.GTable.get(), out);
    } else if (auto s = dynamic_cast<const TSelect*>(t)) {
        for (const auto& c : s->FSelect)
            RefTables(*c, out);
        for (const auto& f : s->FFrom)
            ModelTables(f.get(), out);
        CondTables(s->FWhere.get(), out);
        CondTables(s->FHaving.get(), out);
    } else if (auto q = dynamic_cast<const TQueryExpr*>(t)) {
        for (const auto& m : q->FSelects)
            ModelTables(m.get(), out);
    }
}

// The server's parse tree in the same form.
class ServerReading {
public:
    // Only a reference to the oid-to-name map is kept, so the map must outlive this object, as it
    // does in the test.
    explicit ServerReading(const std::map<std::string, std::string>& Relations) : FRelations(Relations) {}

    // names, when given, replaces the result column names by position; in a set operation it
    // reaches only the first member, whose names the whole operation takes.
    std::string Query(const PNode& q, const std::vector<std::string>* names) const {
        std::string r;
        if (const PNode* ops = q.Field("setOperations"); ops && !ops->IsNull()) {
            std::vector<std::string> leaves;
            SetLeaves(q, *ops, names, leaves);
            r = "[" + Join(leaves, " | ") + "]";
        } else {
            r = Block(q, names);
        }
        const PNode* count = q.Field("limitCount");
        const PNode* offset = q.Field("limitOffset");
        if ((count && !count->IsNull()) || (offset && !offset->IsNull())) r += " LIMIT";
        return r;
    }

    // Visits every node and list under n, sub-queries included, and keeps each range entry of kind
    // 0, a plain relation. The set may hold more than the model sees; the test checks only the
    // model's names against it.
    void Tables(const PNode& n, std::set<std::string>& out) const {
        if (n.kind == PNode::Node && n.text == "RANGETBLENTRY" && n.FieldValue("rtekind") == "0")
            out.insert(Relation(n));
        for (const auto& f : n.fields)
            for (const auto& v : f.second)
                Tables(v, out);
        for (const auto& i : n.items)
            Tables(i, out);
    }

private:
    // An oid outside the test schema, such as a catalog table, prints "relid" plus the oid and so
    // never equals a model name.
    std::string Relation(const PNode& rte) const {
        auto it = FRelations.find(rte.FieldValue("relid"));
        return it == FRelations.end() ? "relid" + rte.FieldValue("relid") : it->second;
    }

    static const PNode& Rte(const PNode& q, int index) {
        // rtindex counts from 1; at() throws on an index outside the range table instead of
        // reading past it.
        return q.Field("rtable")->items.at(static_cast<std::size_t>(index - 1));
    }

    void SetLeaves(const PNode& q, const PNode& op, const std::vector<std::string>* names,
                   std::vector<std::string>& out) const {
        // Leaves are collected left before right, so they come in written order; a RANGETBLREF
        // leaf is the sub-query of the range entry it points at. names goes only to the first
        // leaf, while out is still empty.
        if (op.text == "RANGETBLREF") {
            const PNode* sub = Rte(q, std::stoi(op.FieldValue("rtindex"))).Field("subquery");
            out.push_back(Query(*sub, out.empty() ? names : nullptr));
            return;
        }
        SetLeaves(q, *op.Field("larg"), names, out);
        SetLeaves(q, *op.Field("rarg"), names, out);
    }

    std::string Item(const PNode& q, const PNode& n, bool top) const {
        if (n.text == "JOINEXPR") {
            // The array follows the server's join-type numbering for inner, left, full and right;
            // any other number prints "?".
            static const char* kinds[] = {"INNER", "LEFT", "FULL", "RIGHT"};
            const int k = std::stoi(n.FieldValue("jointype"));
            return "(" + Item(q, *n.Field("larg"), false) + " " + (k >= 0 && k < 4 ? kinds[k] : "?") + " " +
                   Item(q, *n.Field("rarg"), false) + ")";
        }
        const PNode& rte = Rte(q, std::stoi(n.FieldValue("rtindex")));
        switch (std::stoi(rte.FieldValue("rtekind"))) {
        case 0:
            return Relation(rte);
        // Derived table: its alias column names, from eref, replace the sub-query's own names, so
        // "(select a) s(x)" reads as cols(x).
        case 1: {
            std::vector<std::string> names;
            if (const PNode* eref = rte.Field("eref"))
                if (const PNode* cols = eref->Field("colnames"))
                    for (const auto& c : cols->items)
                        names.push_back(c.Value());
            return "(" + Query(*rte.Field("subquery"), &names) + ")";
        }
        case 3:
            // At the top level a function is left out of the FROM list; inside a join it prints
            // f().
            return top ? std::string() : "f()"; // a function is no item of the model
        case 5:
            return "VALUES";
        default:
            // Other kinds print their number, e.g. "rte2", so a mismatch shows which kind it was.
            return "rte" + rte.FieldValue("rtekind");
        }
    }

    std::string Block(const PNode& q, const std::vector<std::string>* names) const {
        std::vector<std::string> from, cols;
        // FROM items come from the jointree's fromlist; Item returns "" only for a top-level
        // function, which is skipped.
        if (const PNode* jt = q.Field("jointree"); jt && !jt->IsNull())
            if (const PNode* fl = jt->Field("fromlist"))
                for (const auto& i : fl->items)
                    if (std::string s = Item(q, i, true); !s.empty()) from.push_back(s);
        if (const PNode* tl = q.Field("targetList"))
            for (const auto& te : tl->items) {
                // Junk entries are columns the server adds for its own use, such as ORDER BY keys
                // that are not selected; the model has no column for them.
                if (te.FieldValue("resjunk") == "true") continue;
                const std::size_t i = cols.size();
                // Names given from outside win by position; past their end resname is used, so
                // names {x} over two columns give cols(x,b).
                cols.push_back(names && i < names->size() ? (*names)[i] : te.FieldValue("resname"));
            }
        return "{" + Join(from, ", ") + " cols(" + Join(cols, ",") + ")}";
    }

    const std::map<std::string, std::string>& FRelations;
};

// The model's form as a pattern: "?" stands for any one name, "cols(*)" for any column list.
bool Matches(const std::string& model, const std::string& server) {
    // Turns the model text into a regular expression matched against the whole server text,
    // escaping every other special character. Example: "{t cols(?,b)}" becomes \{t
    // cols\([^(),]*,b\)\}, which matches "{t cols(a,b)}".
    std::string re;
    for (std::size_t i = 0; i < model.size(); ++i) {
        if (model.compare(i, 7, "cols(*)") == 0) {
            re += "cols\\([^()]*\\)";
            // Together with the loop's ++i this skips all seven characters of "cols(*)".
            i += 6;
        } else if (model[i] == '?') {
            // A "?" matches any run without brackets or commas, the empty name included.
            re += "[^(),]*";
        } else {
            if (std::string("\\^$.|?*+()[]{}").find(model[i]) != std::string::npos) re += '\\';
            re += model[i];
        }
    }
    return std::regex_match(server, std::regex(re));
}

// Splits the file at each ";" followed by a newline; text after the last such pair is not a
// statement. Comments and blank lines before a statement stay part of it.
std::vector<std::string> Statements(const std::string& file) {
    std::vector<std::string> r;
    const std::string text = Slurp(CorpusDir + file);
    std::size_t b = 0;
    for (;;) {
        const std::size_t e = text.find(";\n", b);
        if (e == std::string::npos) break;
        r.push_back(text.substr(b, e - b));
        b = e + 2;
    }
    return r;
}

// Keeps only messages whose primary text is "parse tree:", whose detail is the tree itself; arg
// must be the vector<string> registered with it.
void NoticeCollector(void* arg, const PGresult* res) {
    const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
    const char* detail = PQresultErrorField(res, PG_DIAG_MESSAGE_DETAIL);
    if (primary && detail && std::string(primary) == "parse tree:")
        static_cast<std::vector<std::string>*>(arg)->push_back(detail);
}

class Server {
public:
    Server() : FConn(PQconnectdb(ConnInfo("postgres").c_str())) {}
    PGconn* get() const { return FConn.get(); }
    // Runs a command; the error message, or "" when it succeeded.
    std::string Exec(const std::string& sql) {
        const PgResultPtr r(PQexec(FConn.get(), sql.c_str()));
        const auto st = PQresultStatus(r.get());
        // Only the status of the one result PQexec returns is checked; the text is the
        // connection's latest error message.
        return st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK ? std::string() : PQerrorMessage(FConn.get());
    }

private:
    PgConn FConn;
};

} // namespace

TEST(OVCompilerCorpus, AcceptedStatementsMeanWhatTheServerReads) {
    ASSERT_TRUE(LoadPgEnv());
    Server db;
    ASSERT_EQ(PQstatus(db.get()), CONNECTION_OK) << PQerrorMessage(db.get());
    // A schema named by the process id keeps concurrent runs on the same cluster apart.
    const std::string schema = "sqlcorpus_" + std::to_string(getpid());
    // Declared after db, so it runs before the connection closes, on every exit from the test, a
    // failed ASSERT included.
    const ScopeExit drop(
        [&] { db.Exec("SET client_min_messages = warning; DROP SCHEMA IF EXISTS " + schema + " CASCADE"); });
    // search_path on this connection makes schema.sql and every corpus statement resolve into the
    // new schema.
    ASSERT_EQ(db.Exec("SET client_min_messages = warning; DROP SCHEMA IF EXISTS " + schema +
                      " CASCADE; CREATE SCHEMA " + schema + "; SET search_path = " + schema),
              "");
    ASSERT_EQ(db.Exec(Slurp(CorpusDir + "schema.sql")), "");

    // Maps each relation's oid, as text, to its name, for this schema only, so ServerReading can
    // name relid values.
    std::map<std::string, std::string> relations;
    {
        const char* values[] = {schema.c_str()};
        const PgResultPtr r(PQexecParams(
            db.get(), "SELECT oid::text, relname::text FROM pg_class WHERE relnamespace = $1::regnamespace",
            1, nullptr, values, nullptr, nullptr, 0));
        ASSERT_EQ(PQresultStatus(r.get()), PGRES_TUPLES_OK);
        for (int i = 0; i < PQntuples(r.get()); ++i)
            relations[PQgetvalue(r.get(), i, 0)] = PQgetvalue(r.get(), i, 1);
    }
    const ServerReading server(relations);

    std::vector<std::string> trees;
    PQsetNoticeReceiver(db.get(), &NoticeCollector, &trees);
    // The collector leaves before the list it fills: removing the schema at the end still
    // brings the parse trees of its statements.
    const ScopeExit detach([&] {
        PQsetNoticeReceiver(
            db.get(), [](void*, const PGresult*) {}, nullptr);
    });
    // client_min_messages = log lets the LOG-level parse trees reach the client and so the
    // receiver.
    ASSERT_EQ(
        db.Exec("SET debug_print_parse = on; SET debug_pretty_print = off; SET client_min_messages = log"),
        "");

    int accepted = 0, refused = 0;
    for (const char* file : {"pg-regress-join.sql", "pg-regress-lateral.sql", "pg-regress-select.sql",
                             "pg-regress-subselect.sql", "pg-regress-union.sql", "tpch.sql"}) {
        const std::vector<std::string> statements = Statements(file);
        EXPECT_FALSE(statements.empty()) << file;
        for (const std::string& sql : statements) {
            // A fresh compiler per statement; a statement it refuses with ECompException is
            // counted and never sent to the server.
            TPgCompiler c;
            c.SetCmd(sql);
            try {
                c.Compile(false);
            } catch (const ECompException&) {
                ++refused;
                continue;
            }
            ++accepted;
            // Cleared before each PREPARE so that trees holds only what this statement produced.
            trees.clear();
            // PREPARE parses and analyses the statement without running it; every statement the
            // compiler accepts must be accepted by the server too.
            const std::string err = db.Exec("PREPARE corpus_stmt AS " + sql);
            ASSERT_EQ(err, "") << sql;
            // Frees the name for the next statement; its result is not checked.
            db.Exec("DEALLOCATE corpus_stmt");
            // The PREPARE itself is reported as well: the statement's own tree is the SELECT's.
            PNode tree;
            for (const std::string& t : trees) {
                PNode n = PReader(t).Read();
                // commandType 1 is the server's SELECT, and the first such tree is taken. If none
                // comes, tree keeps its empty text and the next assertion fails.
                if (n.FieldValue("commandType") == "1") {
                    tree = std::move(n);
                    break;
                }
            }
            ASSERT_EQ(tree.text, "QUERY") << sql;

            const std::string model = ModelQuery(c.Query());
            // No outer names at the top: the statement's own resname values are its column names.
            const std::string reading = server.Query(tree, nullptr);
            EXPECT_TRUE(Matches(model, reading)) << file << ":\n"
                                                 << sql << "\nmodel:  " << model << "\nserver: " << reading;
            std::set<std::string> modelTables, serverTables;
            ModelTables(c.Query(), modelTables);
            server.Tables(tree, serverTables);
            // One direction only: each table the model names must appear in the server's tree,
            // which may name more.
            for (const std::string& t : modelTables)
                EXPECT_TRUE(serverTables.count(t)) << file << ":\n"
                                                   << sql << "\nno table " << t << " in the statement";
        }
    }
    std::cout << "corpus: " << accepted << " statements accepted and compared, " << refused << " refused\n";
    // Guards against a corpus where every statement is refused and nothing was compared.
    EXPECT_GT(accepted, 0);
}
