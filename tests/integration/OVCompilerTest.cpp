// The analyzer's natural-join lookup and the direction-marked command against the private cluster.
#include "dbaccess/OVCompiler.hpp"
#include "../unit/OVCompilerDump.hpp"
#include "dataset/DbErrors.hpp"
#include "dbaccess/OVConnection.hpp"
#include "support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

using namespace ostrolen;
using namespace ostrolen::test;

namespace {

void Configure(TPgConnection& c, const std::string& db) {
    ASSERT_TRUE(LoadPgEnv());
    PointAtCluster(c, db);
    c.SetPooling(false);
}

// A company schema of its own in the suite database, dropped at the end of the test.
class CompanySchema {
public:
    explicit CompanySchema(const std::string& tables) : Name("natjoin_" + std::to_string(getpid())) {
        Psql("drop schema if exists " + Name + " cascade; create schema " + Name +
                 "; set search_path = " + Name + "; " + tables,
             "ostrolen");
    }
    ~CompanySchema() {
        try {
            Psql("drop schema if exists " + Name + " cascade", "ostrolen");
        } catch (...) {
        }
    }
    const std::string Name;
};

std::string JoinOf(TPgCompiler& c, const std::string& sql) {
    c.SetCmd(sql);
    c.Compile(false);
    return Dump(c.CurSelect()->GetFrom(0));
}

} // namespace

TEST(OVCompilerNaturalJoin, CommonColumnComesFromTheServer) {
    CompanySchema company("create table faktury (id int, cislo text, firma int);"
                          "create table polozky (id_p int, faktura int, firma int);"
                          "create table sklad (kod int);");
    TOVConnection conn;
    Configure(conn, "ostrolen");
    conn.SetAddSystemDir(true);
    conn.SetApplicationName(company.Name); // the search path reaches "$mirvalt$" as well
    conn.Connect();

    TPgCompiler c(&conn);
    EXPECT_EQ(JoinOf(c, "select * from faktury natural join polozky"),
              "(faktury NATURAL,WIZ polozky)=faktury.firma~polozky.firma");
    EXPECT_EQ(JoinOf(c, "select * from faktury natural join sklad"), "(faktury NATURAL sklad)");
    // Names are looked up as written.
    EXPECT_EQ(JoinOf(c, "select * from " + company.Name + ".faktury natural join polozky"),
              "(" + company.Name + ".faktury NATURAL polozky)");
}

TEST(OVCompilerNaturalJoin, ALookupErrorEndsCompile) {
    CompanySchema company("create table a (id int); create table b (id int);");
    TOVConnection conn;
    Configure(conn, "ostrolen");
    conn.SetApplicationName(company.Name); // without AddSystemDir the view is out of reach
    conn.Connect();
    TPgCompiler c(&conn);
    c.SetCmd("select * from a natural join b");
    EXPECT_THROW(c.Compile(false), EPgError);
    // The connection stays usable.
    EXPECT_EQ(conn.ExecSQL("select 1").AsString(), "1");
}

TEST(OVSQLCommand, OutParametersReceiveTheFirstRow) {
    TOVConnection conn;
    Configure(conn, "postgres");
    TOVSQLCommand cmd(conn);
    cmd.SetSQL("SELECT g + :<a, :<b || g::text INTO :>r1, :>r2 FROM generate_series(1, 3) g ORDER BY g");
    cmd.ParamByName("A") = 10;
    cmd.ParamByName("b") = "x:<y"; // a value is never taken for a mark
    cmd.Execute();
    EXPECT_EQ(cmd.ParamByName("r1").AsString(), "11");
    EXPECT_EQ(cmd.ParamByName("r2").AsString(), "x:<y1");

    cmd.SetSQL("SELECT 1 INTO :>r WHERE false");
    cmd.ParamByName("r") = "kept";
    cmd.Execute();
    EXPECT_EQ(cmd.ParamByName("r").AsString(), "kept");
    EXPECT_THROW(cmd.ParamByName("nope"), EDatabaseError);
}
