// TOVQuery and the data set against the private cluster.
#include "dbaccess/OVQuery.hpp"
#include "dataset/PgEncryptor.hpp"
#include "dataset/SqlMonitor.hpp"
#include "support/TestSupport.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <unistd.h>

using namespace ostrolen;
using namespace ostrolen::test;

namespace {

// The fixture gives each test a connection to the cluster's postgres database and a schema named
// after the process id, so test processes running at the same time do not share tables. SetUp
// rebuilds the schema and its typy table with two rows, and TearDown drops it with cascade. Every
// test may therefore change typy freely.
class OVQueryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // An ASSERT failing in SetUp stops the test before its body runs, so no test reaches the
        // server without the connection environment.
        ASSERT_TRUE(LoadPgEnv());
        PointAtCluster(conn, "postgres");
        conn.Connect();
        // A process with id 4321 gets the schema ovq_4321.
        schema = "ovq_" + std::to_string(::getpid());
        // The schema is dropped first because a run that died before TearDown leaves a schema
        // behind, and a later process can reuse the same id.
        conn.SQL_execute("drop schema if exists " + schema + " cascade; create schema " + schema);
        conn.SQL_execute("create table " + schema +
                         ".typy (id int primary key, i bigint, n numeric(12,2), b boolean, t text, "
                         "v varchar(20), d date, tm time, ts timestamp, by bytea, nic text)");
        // Row 1 carries non-ASCII text, a doubled quote, a time with a fraction of a second and
        // three bytes. Row 2 carries the edge values: negative, zero, false, empty text, empty
        // bytea and the date 1899-12-29. That date is one day before 1899-12-30, which the first
        // test reads as day zero of TDateTime.
        conn.SQL_execute("insert into " + schema +
                         ".typy values (1, 9000000000, 1234.5, true, 'žluťoučký kůň', 'O''Neil', "
                         "'2024-03-05', '13:04:05.25', '2024-03-05 13:04:05.123', '\\x00ff10', null), "
                         "(2, -1, 0, false, '', 'b', '1899-12-29', '00:00', '2024-01-01 00:00', '', null)");
    }
    // Cascade also removes the tables that single tests create inside the schema, such as slozeny,
    // log and bezklice.
    void TearDown() override { conn.SQL_execute("drop schema if exists " + schema + " cascade"); }

    // The caller passes a table name followed by its condition, for example "typy where id = 1".
    // Psql returns the count as text, so callers compare it against strings like "1".
    std::string Count(const std::string& where) {
        return Psql("select count(*) from " + schema + "." + where);
    }

    // conn is shared by the fixture's own statements and by every TOVQuery a test builds on it.
    TOVConnection conn;
    std::string schema;
};

} // namespace

// Opening a statement reads field names in upper case, maps each PostgreSQL type to a TFieldType
// and converts values, including nulls and empty values. It also checks the messages for a missing
// field and for a failed conversion.
TEST_F(OVQueryTest, OpenStatementReadsTypedValuesWithUpperCaseNames) {
    TOVQuery q(&conn);
    q.SetCommandType(ovdsctQuery);
    q.SetCommandText("select id, i, n, b, t, v, d, tm, ts, by, nic from " + schema + ".typy order by id");
    q.Open();
    ASSERT_EQ(q.RecordCount(), 2);
    EXPECT_EQ(q.Fields(0).FieldName(), "ID");
    EXPECT_EQ(q.FieldByName("ts").FieldName(), "TS");
    // The table maps numeric to ftFloat, both text and varchar to ftString and bytea to ftBlob.
    // NIC is left out of the table.
    struct Col {
        const char* name;
        TFieldType type;
    } cols[] = {{"ID", ftInteger}, {"I", ftLargeint}, {"N", ftFloat}, {"B", ftBoolean},   {"T", ftString},
                {"V", ftString},   {"D", ftDate},     {"TM", ftTime}, {"TS", ftDateTime}, {"BY", ftBlob}};
    for (const auto& c : cols)
        EXPECT_EQ(q.FieldByName(c.name).DataType(), c.type) << c.name;
    // The size comes from the column's varchar(20) declaration.
    EXPECT_EQ(q.FieldByName("V").Size(), 20);

    EXPECT_EQ(q.FieldByName("ID").AsInteger(), 1);
    EXPECT_EQ(q.FieldByName("I").AsInt64(), 9000000000LL);
    // 1234.5 has an exact binary form, so comparing with == is reliable here.
    EXPECT_EQ(q.FieldByName("N").AsFloat(), 1234.5);
    EXPECT_TRUE(q.FieldByName("B").AsBoolean());
    EXPECT_EQ(q.FieldByName("T").AsString(), "žluťoučký kůň");
    EXPECT_EQ(q.FieldByName("V").AsString(), "O'Neil");
    EXPECT_EQ(q.FieldByName("D").AsDateTime(), EncodeDate(2024, 3, 5));
    // A time without a date decodes on day zero, 1899-12-30, and its .25 seconds come back as 250
    // milliseconds.
    EXPECT_EQ(DecodeDateTime(q.FieldByName("TM").AsDateTime()),
              (TDateTimeParts{1899, 12, 30, 13, 4, 5, 250}));
    EXPECT_EQ(DecodeDateTime(q.FieldByName("TS").AsDateTime()), (TDateTimeParts{2024, 3, 5, 13, 4, 5, 123}));
    // The hex literal '\x00ff10' arrives as the three bytes 0, 255 and 16.
    EXPECT_EQ(q.FieldByName("BY").AsBytes(), (TBytes{0, 0xff, 0x10}));
    // A null reads as an empty string and as 0 instead of throwing, while IsNull and
    // Value().IsNull still report the null.
    EXPECT_TRUE(q.FieldByName("NIC").IsNull());
    EXPECT_EQ(q.FieldByName("NIC").AsString(), "");
    EXPECT_EQ(q.FieldByName("NIC").AsInteger(), 0);
    EXPECT_TRUE(q.FieldByName("NIC").Value().IsNull());

    q.Next();
    EXPECT_FALSE(q.FieldByName("B").AsBoolean());
    // 1899-12-29 lies one day before the zero date, so its raw value is -1.
    EXPECT_EQ(q.FieldByName("D").AsDateTime().Value, -1);
    // Empty bytea and empty text are values, not nulls, unlike NIC in row 1.
    EXPECT_TRUE(q.FieldByName("BY").AsBytes().empty());
    EXPECT_FALSE(q.FieldByName("BY").IsNull());
    EXPECT_EQ(q.FieldByName("T").AsString(), "");
    EXPECT_FALSE(q.FieldByName("T").IsNull());

    // FAIL only runs if FieldByName returns, so the test needs the throw and checks its exact
    // text.
    try {
        q.FieldByName("NEEXISTUJE");
        FAIL();
    } catch (const EDatabaseError& e) {
        EXPECT_STREQ(e.what(), "Field 'NEEXISTUJE' not found");
    }
    // The message only has to contain the field's name; the rest of the wording is not fixed here.
    try {
        (void)q.FieldByName("T").AsInteger();
        FAIL();
    } catch (const EConvertError& e) {
        EXPECT_NE(std::string(e.what()).find("Field 'T'"), std::string::npos) << e.what();
    }
}

// With no command type set, the text is treated as a table name and wrapped in SELECT * FROM.
// IndexFieldNames then sorts the rows, here by id in descending order.
TEST_F(OVQueryTest, OpenTableNameAndNavigate) {
    TOVQuery q(&conn);
    q.SetCommandText(schema + ".typy");
    EXPECT_EQ(q.SQL(), "SELECT * FROM " + schema + ".typy");
    q.SetIndexFieldNames("id DESC");
    q.Open();
    // The table has 11 columns, and each one becomes a field.
    EXPECT_EQ(q.FieldCount(), 11);
    // Right after Open the cursor is on record 1 with Bof set; RecNo counts from 1.
    EXPECT_TRUE(q.Bof());
    EXPECT_FALSE(q.Eof());
    EXPECT_EQ(q.RecNo(), 1);
    EXPECT_EQ(q.FieldByName("ID").AsInteger(), 2);
    std::vector<int> ids;
    while (!q.Eof()) {
        ids.push_back(q.FieldByName("ID").AsInteger());
        q.Next();
    }
    EXPECT_EQ(ids, (std::vector<int>{2, 1}));
    // After Next from the last record, RecNo stays at 2 with Eof set rather than moving past the
    // end.
    EXPECT_EQ(q.RecNo(), 2); // Eof stays on the last record
    // The first Prior clears Eof and steps back to record 1 (id 2). The second Prior cannot move
    // and sets Bof.
    q.Prior();
    EXPECT_FALSE(q.Eof());
    EXPECT_EQ(q.FieldByName("ID").AsInteger(), 2);
    q.Prior();
    EXPECT_TRUE(q.Bof());
    q.Last();
    EXPECT_TRUE(q.Eof());
    // From record 2, only one step back is possible, so MoveBy returns -1, the distance actually
    // moved, not -5.
    EXPECT_EQ(q.MoveBy(-5), -1);
    EXPECT_TRUE(q.Bof());
    // In id DESC order, record 2 is the row with id 1.
    q.SetRecNo(2);
    EXPECT_EQ(q.FieldByName("ID").AsInteger(), 1);
    // Re-sorting keeps the current row (id 1) rather than the current position.
    q.SetIndexFieldNames("id");
    EXPECT_EQ(q.FieldByName("ID").AsInteger(), 1);
    q.Close();
    EXPECT_FALSE(q.Active());
    // FindField returns nullptr on a closed query, whereas FieldByName throws for a field it
    // cannot find.
    EXPECT_EQ(q.FindField("ID"), nullptr);

    // Same text again: the open query stays open.
    q.Open();
    // Setting the text the query already has does not close it.
    q.SetCommandText(schema + ".typy");
    EXPECT_TRUE(q.Active());
}

// An Edit and Post on a statement over one table writes the changed columns with an UPDATE keyed
// on the primary key id. A text snapshot of row 2 taken before and after shows the neighbouring
// row is untouched.
TEST_F(OVQueryTest, EditPostUpdatesExactlyTheRowByPrimaryKey) {
    TOVQuery q(&conn);
    q.SetCommandType(ovdsctQuery);
    q.SetCommandText("select * from " + schema + ".typy where id = 1");
    q.Open();
    // row(t.*)::text renders every column of row 2 as one string, so any change to that row alters
    // the snapshot.
    const std::string before2 = Psql("select row(t.*)::text from " + schema + ".typy t where id = 2");
    q.Edit();
    const TDateTime when = EncodeDateTime(2025, 1, 2, 3, 4, 5, 0);
    q.FieldByName("TS").SetAsDateTime(when);
    q.FieldByName("T").SetAsString("it's");
    q.FieldByName("D").SetAsDateTime(EncodeDateTime(2025, 6, 7, 8, 9, 10, 0));
    q.FieldByName("NIC").SetAsString(""); // empty text is stored as null
    q.Post();
    EXPECT_EQ(q.State(), dsBrowse);
    // D is a date column, so the 08:09:10 part of the assigned value is dropped and only
    // 2025-06-07 is stored.
    EXPECT_EQ(Psql("select ts || '|' || t || '|' || d || '|' || (nic is null) from " + schema +
                   ".typy where id = 1"),
              "2025-01-02 03:04:05|it's|2025-06-07|true");
    EXPECT_EQ(Psql("select row(t.*)::text from " + schema + ".typy t where id = 2"), before2);
    // After Post the field holds the value that was posted.
    EXPECT_EQ(q.FieldByName("TS").AsDateTime(), when);
    // The key's value is sent as a numbered $ parameter and not spelled into the statement text.
    EXPECT_NE(q.LastUpdateSQL().find("WHERE \"id\" = $"), std::string::npos) << q.LastUpdateSQL();

    // An edit without a change sends nothing.
    q.Edit();
    // "it's" is already the stored value, so nothing counts as changed, no statement is built and
    // LastUpdateSQL is left empty.
    q.FieldByName("T").SetAsString("it's");
    q.Post();
    EXPECT_EQ(q.LastUpdateSQL(), "");
}

TEST_F(OVQueryTest, EditPostWithCompositeKeyAndJoin) {
    conn.SQL_execute("create table " + schema + ".slozeny (a int, b text, hodnota int, primary key (a, b))");
    conn.SQL_execute("insert into " + schema + ".slozeny values (1, 'x', 10), (1, 'y', 20), (2, 'x', 30)");
    {
        // The key (a, b) is used even though the select list puts its columns in a different order
        // from the table.
        TOVQuery q(&conn);
        q.SetCommandType(ovdsctQuery);
        q.SetCommandText("select hodnota, b, a from " + schema + ".slozeny order by a, b");
        q.Open();
        // Ordered by a, b the rows are (1,x), (1,y), (2,x), so one Next lands on (1,y).
        q.Next(); // (1, 'y')
        q.Edit();
        q.FieldByName("HODNOTA").SetAsInteger(21);
        q.Post();
        EXPECT_EQ(Psql("select string_agg(a || b || hodnota, ',' order by a, b) from " + schema + ".slozeny"),
                  "1x10,1y21,2x30");
        // Delete removes the row by its key, and the cursor moves to the following record, (2,x)
        // with hodnota 30.
        q.Delete();
        EXPECT_EQ(q.RecordCount(), 2);
        EXPECT_EQ(q.FieldByName("HODNOTA").AsInteger(), 30);
        EXPECT_EQ(Psql("select string_agg(a || b || hodnota, ',' order by a, b) from " + schema + ".slozeny"),
                  "1x10,2x30");
    }
    {
        // A join: the first table's columns are editable, the other table's are read-only.
        TOVQuery q(&conn);
        q.SetCommandType(ovdsctQuery);
        q.SetCommandText("select s.hodnota, s.a, s.b, t.v from " + schema + ".slozeny s join " + schema +
                         ".typy t on t.id = s.a order by s.a");
        q.Open();
        // V belongs to typy, the second table of the join, so it is read-only and assigning to it
        // throws.
        EXPECT_TRUE(q.FieldByName("V").ReadOnly());
        q.Edit();
        EXPECT_THROW(q.FieldByName("V").SetAsString("nelze"), EDatabaseError);
        q.FieldByName("HODNOTA").SetAsInteger(11);
        q.Post();
        EXPECT_EQ(Psql("select string_agg(a || b || hodnota, ',' order by a, b) from " + schema + ".slozeny"),
                  "1x11,2x30");
        // The join's other table keeps its row, so the post touched slozeny only.
        EXPECT_EQ(Count("typy where v = 'O''Neil'"), "1");
    }
    {
        // Without the key columns in the query the row is found by the values of all its
        // columns, and such a statement must hit exactly one row.
        conn.SQL_execute("insert into " + schema + ".slozeny values (3, 'z', 30)");
        TOVQuery q(&conn);
        q.SetCommandType(ovdsctQuery);
        // Only hodnota is selected, so the row is found by hodnota = 30. The row (3,'z',30)
        // inserted just above also matches, and the UPDATE would hit two rows.
        q.SetCommandText("select hodnota from " + schema + ".slozeny where a = 2");
        q.Open();
        q.Edit();
        q.FieldByName("HODNOTA").SetAsInteger(0);
        // Post throws, and both rows with hodnota 30 stay as they were.
        EXPECT_THROW(q.Post(), EDatabaseError);
        EXPECT_EQ(Count("slozeny where hodnota = 30"), "2");
        // After Cancel and the removal of (3,'z'), hodnota 30 matches one row only, so the same
        // edit now posts.
        q.Cancel();
        conn.SQL_execute("delete from " + schema + ".slozeny where a = 3");
        q.Edit();
        q.FieldByName("HODNOTA").SetAsInteger(31);
        q.Post();
        EXPECT_EQ(Count("slozeny where a = 2 and hodnota = 31"), "1");
        // hodnota goes back to 30 so the KeyFields case below starts from the same row.
        conn.SQL_execute("update " + schema + ".slozeny set hodnota = 30 where a = 2");
        // KeyFields names the key when the table has none that helps.
        q.Cancel();
        // With KeyFields set to HODNOTA, the row is found by hodnota = 30, which is unique again,
        // and its a changes from 2 to 3.
        q.SetCommandText("select hodnota, a from " + schema + ".slozeny where a = 2");
        q.SetKeyFields("HODNOTA");
        q.Open();
        q.Edit();
        q.FieldByName("A").SetAsInteger(3);
        q.Post();
        EXPECT_EQ(Count("slozeny where a = 3 and hodnota = 30"), "1");
    }
}

// A Post the server rejects keeps the record in its edit or insert state with the entered values,
// so the user can correct them and post again.
TEST_F(OVQueryTest, FailedPostStaysInEditAndLeavesTheServerUnchanged) {
    conn.SQL_execute("alter table " + schema + ".typy add constraint kladne check (i > -100)");
    TOVQuery q(&conn);
    q.SetCommandText(schema + ".typy");
    q.SetIndexFieldNames("ID");
    q.Open();
    q.Edit();
    q.FieldByName("I").SetAsInteger(-500);
    q.FieldByName("T").SetAsString("změněno");
    try {
        q.Post();
        FAIL();
    } catch (const EPgError& e) {
        // what() holds only the server's message text.
        EXPECT_EQ(std::string(e.what()),
                  "new row for relation \"typy\" violates check constraint \"kladne\"");
        // The failed statement is the update of the record, its values passed as parameters.
        EXPECT_EQ(e.Statement.rfind("UPDATE ", 0), 0u) << e.Statement;
        EXPECT_EQ(e.Statement.find("-500"), std::string::npos) << e.Statement;
    }
    // Both the state and the rejected value survive the exception.
    EXPECT_EQ(q.State(), dsEdit);
    EXPECT_EQ(q.FieldByName("I").AsInteger(), -500);
    // The server still holds the original row, so neither of the two changes was written.
    EXPECT_EQ(Count("typy where i = 9000000000 and t = 'žluťoučký kůň'"), "1");
    // Correcting only the offending value and posting again writes both changes, T included.
    q.FieldByName("I").SetAsInteger(5);
    q.Post();
    EXPECT_EQ(Count("typy where id = 1 and i = 5 and t = 'změněno'"), "1");

    // Duplicate key on insert: the message of the server, the row is not added.
    q.Insert();
    // Id 2 already exists, so the insert breaks the primary key.
    q.FieldByName("ID").SetAsInteger(2);
    EXPECT_THROW(q.Post(), EPgError);
    // The data set stays in insert mode until Cancel discards the new record, which brings the
    // count back to 2.
    EXPECT_EQ(q.State(), dsInsert);
    q.Cancel();
    EXPECT_EQ(q.RecordCount(), 2);
}

// An insert leaves unassigned columns to the server's defaults, the serial id and the date
// default. After Post the record shows the values the server stored.
TEST_F(OVQueryTest, InsertTakesServerDefaultsAndAppendsTheRow) {
    conn.SQL_execute("create table " + schema +
                     ".log (id serial primary key, txt text, kdy date default "
                     "'2020-02-02', bin bytea)");
    TOVQuery q(&conn);
    q.SetCommandText(schema + ".log");
    q.Open();
    EXPECT_TRUE(q.Eof());
    q.Edit(); // on an empty data set this inserts
    EXPECT_EQ(q.State(), dsInsert);
    q.FieldByName("TXT").SetAsString("první");
    {
        // The stream exists only inside this block, so it is gone before Post runs.
        auto s = q.CreateBlobStream(q.FieldByName("BIN"), bmWrite);
        s->Write("\x01\x02\x03", 3);
    }
    q.Post();
    // Post reads back the id generated by the serial, 1 for the first row, and the default date.
    EXPECT_EQ(q.FieldByName("ID").AsInteger(), 1);
    EXPECT_EQ(q.FieldByName("KDY").AsDateTime(), EncodeDate(2020, 2, 2));
    q.Append();
    q.Post(); // nothing assigned: all defaults
    EXPECT_EQ(q.RecordCount(), 2);
    EXPECT_EQ(q.FieldByName("ID").AsInteger(), 2);
    // coalesce turns the nulls of row 2 into '-', so the expected text shows that neither txt nor
    // bin was written.
    EXPECT_EQ(
        Psql("select string_agg(id || ':' || coalesce(txt, '-') || ':' || coalesce(encode(bin, 'hex'), '-'), "
             "',' order by id) from " +
             schema + ".log"),
        "1:první:010203,2:-:-");
    q.First();
    auto r = q.CreateBlobStream(q.FieldByName("BIN"), bmRead);
    char buf[8] = {};
    // The three bytes are read as 2, then 1 of the 8 asked for, then 0 at the end of the stream.
    EXPECT_EQ(r->Read(buf, 2), 2u);
    EXPECT_EQ(r->Read(buf + 2, 8), 1u);
    EXPECT_EQ(r->Read(buf, 8), 0u);
    EXPECT_EQ(std::string(buf, 3), "\x01\x02\x03");
    EXPECT_THROW(q.CreateBlobStream(q.FieldByName("BIN"), bmWrite), EDatabaseError); // not editing
}

// OriginalValue and FieldModified depend on the state. In browse and edit they compare against the
// fetched row; in insert every field counts as modified and the original is empty.
TEST_F(OVQueryTest, OriginalValueAndFieldModifiedByState) {
    TOVQuery q(&conn);
    q.SetCommandText(schema + ".typy");
    q.SetIndexFieldNames("ID");
    q.Open();
    TField& t = q.FieldByName("T");
    EXPECT_EQ(q.OriginalValue(t).AsString(), "žluťoučký kůň");
    EXPECT_FALSE(q.FieldModified(t));
    q.Edit();
    // Entering Edit alone marks no field as modified.
    EXPECT_FALSE(q.FieldModified(t));
    t.SetAsString("nový");
    EXPECT_TRUE(q.FieldModified(t));
    EXPECT_FALSE(q.FieldModified(q.FieldByName("V")));
    EXPECT_EQ(q.OriginalValue(t).AsString(), "žluťoučký kůň");
    EXPECT_EQ(t.OldValue().AsString(), "žluťoučký kůň");
    // Assigning the original value back clears the mark, so modification is judged by value and
    // not by the fact of an assignment.
    t.SetAsString("žluťoučký kůň");
    EXPECT_FALSE(q.FieldModified(t));
    q.Cancel();
    q.Insert();
    EXPECT_TRUE(q.FieldModified(t));
    EXPECT_TRUE(q.FieldModified(q.FieldByName("ID")));
    EXPECT_TRUE(q.OriginalValue(t).IsEmpty());
    q.Cancel();
    // After Cancel the cursor is back on the fetched first row, so its original value returns.
    EXPECT_EQ(q.OriginalValue(t).AsString(), "žluťoučký kůň");
}

// Each case builds a condition with Cond and then runs it as a WHERE clause on the server, which
// checks both the exact text and that the SQL is valid with the expected row count.
TEST_F(OVQueryTest, CondBuildsConditionsThatTheServerAccepts) {
    TOVQuery q(&conn);
    q.SetCommandText(schema + ".typy");
    q.Open();
    // loPartialKey tests with POSITION(...) = 1, a prefix match. Adding loSubKey tests for <> 0, a
    // match anywhere. loCaseInsensitive upper-cases the value and wraps the column in UPPER for
    // text, leaves numbers alone and turns null into IS NULL. The column is written as the caller
    // spelled it.
    struct Case {
        const char* key;
        Variant value;
        TLocateOptions options;
        std::string cond;
        int rows;
    } cases[] = {
        {"V", Variant("O'Neil"), {}, "V='O''Neil'", 1},
        {"v", Variant("o'n"), {loCaseInsensitive, loPartialKey}, "POSITION('O''N' IN UPPER(v)) = 1", 1},
        {"v",
         Variant("nei"),
         {loCaseInsensitive, loPartialKey, loSubKey},
         "POSITION('NEI' IN UPPER(v)) <> 0",
         1},
        {"v", Variant::Null(), {loCaseInsensitive}, "UPPER(v) IS NULL", 0},
        {"id", Variant(2), {loCaseInsensitive}, "id=2", 1},
        {"n", Variant(1234.5), {}, "n=1234.5", 1},
        {"d", Variant(EncodeDate(2024, 3, 5)), {}, "d=DATE '2024-03-05'", 1},
        {"ts", Variant(EncodeDate(2024, 1, 1)), {}, "ts=TIMESTAMP '2024-01-01'", 1},
        {"b", Variant(true), {}, "b=True", 1},
    };
    for (const auto& c : cases) {
        const std::string cond = q.Cond(c.key, c.value, c.options);
        EXPECT_EQ(cond, c.cond);
        // The condition is valid SQL over the table (unquoted names fold to lower case).
        EXPECT_EQ(Count("typy where " + cond), std::to_string(c.rows)) << cond;
    }
    // A column the result does not have throws instead of producing a condition.
    EXPECT_THROW(q.Cond("NEEXISTUJE", Variant(1), {}), EDatabaseError);
}

// A calculated field is computed only for records that become current, not for the rows Locate
// passes over. Locate also fires its before and after events around exactly one scroll.
TEST_F(OVQueryTest, LocateDefersCalculatedFieldsAndFiresItsEvents) {
    TOVQuery q(&conn);
    q.SetCommandType(ovdsctQuery);
    q.SetCommandText("select g as id, 'Řádek ' || g as nazev from generate_series(1, 50) g");
    // The calculated field is added before Open so it exists in the field list.
    q.AddCalculatedField("DVOJ", ftInteger);
    std::vector<int> calcFor;
    // The handler records each id it computes for, which lets the test count calculations.
    q.OnCalcFields = [&](TPgQuery& ds) {
        calcFor.push_back(ds.FieldByName("ID").AsInteger());
        ds.FieldByName("DVOJ").SetAsInteger(2 * ds.FieldByName("ID").AsInteger());
    };
    std::string events;
    q.OnBeforeLocate = [&](TOVQuery&) { events += "before;"; };
    q.OnAfterLocate = [&](TOVQuery&) { events += "after;"; };
    q.AfterScroll = [&](TPgQuery&) { events += "scroll;"; };
    q.Open();
    EXPECT_EQ(q.FieldByName("DVOJ").FieldKind(), fkCalculated);
    // Open makes record 1 current, so DVOJ is 2 times 1.
    EXPECT_EQ(q.FieldByName("DVOJ").AsInteger(), 2);
    calcFor.clear();
    events.clear();

    // The case-insensitive match takes "řádek" to "Řádek". Only record 4 is calculated, even
    // though records 1 to 3 were passed over.
    EXPECT_TRUE(q.Locate("NAZEV", Variant("řádek 4"), {loCaseInsensitive}));
    EXPECT_EQ(q.FieldByName("ID").AsInteger(), 4);
    EXPECT_EQ(q.FieldByName("DVOJ").AsInteger(), 8);
    EXPECT_EQ(calcFor, std::vector<int>{4});
    EXPECT_EQ(events, "before;scroll;after;");

    // "Řádek 4" is also a prefix of "Řádek 40" to "Řádek 49", but Locate returns the first match
    // in row order.
    EXPECT_TRUE(q.Locate("nazev", Variant("Řádek 4"), {loPartialKey})); // first match: Řádek 4
    EXPECT_EQ(q.FieldByName("ID").AsInteger(), 4);
    // Several fields are separated by semicolons and take an array of values. The string "17"
    // still matches the integer id.
    EXPECT_TRUE(q.Locate("ID;NAZEV", Variant(std::vector<Variant>{"17", "Řádek 17"}), {}));
    EXPECT_EQ(q.RecNo(), 17);
    // A failed case-sensitive Locate returns false and leaves the cursor on record 17.
    EXPECT_FALSE(q.Locate("NAZEV", Variant("řádek 4"), {}));
    EXPECT_EQ(q.RecNo(), 17);

    calcFor.clear();
    // Last computes only record 50, the one it lands on.
    q.Last();
    EXPECT_EQ(calcFor, std::vector<int>{50});
    EXPECT_EQ(q.FieldByName("DVOJ").AsInteger(), 100);
}

// Named parameters are bound before Open. SetFilterSQL and SetOrderBy act on an open query without
// closing it, and AddWhere adds a clause that FinalSQL shows in parentheses. ExecSQL runs a
// statement that returns no rows.
TEST_F(OVQueryTest, ParametersExecSqlAndFilterOrderMerge) {
    TOVQuery q(&conn);
    q.SetCommandType(ovdsctQuery);
    q.SetCommandText("select id, t from " + schema + ".typy where id >= :od");
    q.ParamByName("od").SetValue(1);
    q.Open();
    EXPECT_EQ(q.RecordCount(), 2);
    // Setting the filter on an open query keeps it active and reduces the rows to the one with id
    // 2.
    q.SetFilterSQL("id = 2");
    EXPECT_TRUE(q.Active());
    EXPECT_EQ(q.RecordCount(), 1);
    EXPECT_EQ(q.FieldByName("ID").AsInteger(), 2);
    q.SetFilterSQL("");
    // With the filter cleared and the order descending, the current record is id 2.
    q.SetOrderBy("id desc");
    EXPECT_EQ(q.FieldByName("ID").AsInteger(), 2);
    q.Close();
    // Row 2 has empty t, so the added clause leaves row 1 only.
    q.AddWhere("t <> ''");
    q.Open();
    EXPECT_EQ(q.RecordCount(), 1);
    EXPECT_NE(q.FinalSQL().find("WHERE (t <> '')"), std::string::npos);

    TOVQuery u(&conn);
    u.SetCommandType(ovdsctQuery);
    u.SetCommandText("update " + schema + ".typy set t = :t where id in (1, 2)");
    // The value travels as a parameter, so both rows receive the text exactly as written,
    // semicolon included.
    u.ParamByName("t").SetAsString("x; drop table y");
    u.ExecSQL();
    EXPECT_EQ(u.RowsAffected(), 2);
    EXPECT_EQ(Count("typy where t = 'x; drop table y'"), "2");
}

// Prepare fills FieldDefs from the statement's description without fetching rows or opening the
// query. Names in FieldDefs keep the server's lower case, unlike field names, and the cast :p::int
// gives ftInteger.
TEST_F(OVQueryTest, PrepareReadsFieldDefinitionsWithoutRows) {
    TOVQuery q(&conn);
    q.SetCommandType(ovdsctQuery);
    q.SetCommandText("select id, v, :p::int as p from " + schema + ".typy");
    q.Prepare();
    ASSERT_EQ(q.FieldDefs().size(), 3u);
    EXPECT_EQ(q.FieldDefs()[1].Name, "v");
    EXPECT_EQ(q.FieldDefs()[1].Size, 20);
    EXPECT_EQ(q.FieldDefs()[2].DataType, ftInteger);
    EXPECT_FALSE(q.Active());
    q.UnPrepare();
    q.ClearFieldDefs();
    EXPECT_TRUE(q.FieldDefs().empty());
}

TEST_F(OVQueryTest, RawRecordFormOfValues) {
    TOVQuery q(&conn);
    q.SetCommandType(ovdsctQuery);
    q.SetCommandText("select 258::smallint s, 16909060 i, true b, 1.5::float8 f, date '1900-01-01' d, "
                     "time '00:00:01.5' t, timestamp '0001-01-01 00:00:02' ts, 'Ab'::text x, "
                     "'\\x0102'::bytea y, 72057594037927937::bigint l, null::int z");
    q.Open();
    // GetFieldData returns each value's bytes in record layout, least significant byte first. For
    // example, the smallint 258 = 0x0102 comes back as 2, 1, and text gets a terminating zero
    // byte.
    struct Case {
        const char* field;
        TBytes raw;
    } cases[] = {
        {"S", {2, 1}},
        {"I", {4, 3, 2, 1}},
        {"B", {0xff, 0xff}},
        {"F", {0, 0, 0, 0, 0, 0, 0xf8, 0x3f}},
        {"D", {0x5c, 0x95, 0x0a, 0x00}}, // 693596 days: 1900-01-01 counted from 0001-01-01 plus one
        {"T", {0xdc, 0x05, 0, 0}},       // 1500 ms
        {"TS", {0, 0, 0, 0x40, 0x8f, 0x99, 0x94, 0x41}}, // (1 day + 2 s) in ms as a double: 86402000
        {"X", {'A', 'b', 0}},
        {"Y", {1, 2}},
        {"L", {1, 0, 0, 0, 0, 0, 0, 1}},
    };
    for (const auto& c : cases) {
        auto raw = q.GetFieldData(q.FieldByName(c.field));
        ASSERT_TRUE(raw) << c.field;
        EXPECT_EQ(*raw, c.raw) << c.field;
    }
    // A null value has no raw data, so the result tests false.
    EXPECT_FALSE(q.GetFieldData(q.FieldByName("Z")));
    unsigned char buf[4] = {9, 9, 9, 9};
    // The buffer form copies only the 2 bytes asked for, so buf[2] keeps its 9.
    EXPECT_TRUE(q.GetFieldData(q.FieldByName("X"), buf, 2));
    EXPECT_EQ(buf[0], 'A');
    EXPECT_EQ(buf[2], 9);
}

TEST_F(OVQueryTest, DispatchEventReachesTheQueriesOfTheConnection) {
    // An event raised on one connection reaches the listening session as a notification on the
    // channel named after the schema. DispatchEvent on a connection then calls the OnOVEvent
    // handler of each query on that connection.
    TOVQuery a(&conn), b(&conn);
    std::string got;
    a.OnOVEvent = [&](TOVQuery&, TOVEvent& e) { got += "a:" + e.Param + ";"; };
    b.OnOVEvent = [&](TOVQuery&, TOVEvent& e) { got += "b:" + e.Param + ";"; };
    // The listener is a second connection with the same credentials, because the notification
    // arrives on the session that ran LISTEN.
    TOVConnection listener;
    listener.SetServer(conn.Server());
    listener.SetPort(conn.Port());
    listener.SetDatabase("postgres");
    listener.SetUsername(conn.Username());
    listener.SetPassword(conn.Password());
    TOVQuery c(&listener);
    c.OnOVEvent = [&](TOVQuery&, TOVEvent& e) { got += "c:" + e.EventName + ";"; };
    listener.SQL_execute("LISTEN " + schema);
    TOVEvent e;
    e.EventName = schema;
    e.Param = "7";
    conn.InvokeEvent(e);
    std::vector<TPgNotification> n;
    // The wait is retried up to 50 times until a notification arrives.
    for (int i = 0; i < 50 && n.empty(); ++i)
        n = listener.WaitForNotification(200);
    ASSERT_EQ(n.size(), 1u);
    TOVEvent received;
    received.EventName = n[0].Channel;
    received.Param = n[0].Payload;
    listener.DispatchEvent(received);
    conn.DispatchEvent(received);
    // The listener dispatches first, so c reports the channel name. Then conn's queries a and b
    // report the payload "7" in the order they were created.
    EXPECT_EQ(got, "c:" + schema + ";a:7;b:7;");
}

// A table without a key is updated by matching every fetched column exactly: numeric(30,12) with
// its 12 decimals and timestamps with microseconds. Sorted by NAZEV the first record is 'a', the
// only row with that name, so the UPDATE hits one row.
TEST_F(OVQueryTest, TableWithoutKeyIsChangedThroughItsExactColumns) {
    conn.SQL_execute("create table " + schema +
                     ".bezklice (nazev text, castka numeric(30,12), kdy timestamp)");
    conn.SQL_execute("insert into " + schema +
                     ".bezklice values ('a', 1.000000000001, '2024-01-01 10:00:00.123456'), "
                     "('b', 2, '2024-01-01 10:00:00.654321'), ('b', 2, '2024-01-01 10:00:00.654321')");
    TOVQuery q(&conn);
    q.SetCommandText(schema + ".bezklice");
    q.SetIndexFieldNames("NAZEV");
    q.Open();
    q.Edit();
    q.FieldByName("KDY").SetAsDateTime(EncodeDate(2030, 1, 1));
    q.Post();
    EXPECT_EQ(Count("bezklice where nazev = 'a' and kdy = '2030-01-01'"), "1");

    // The platform's default: an UPDATE must hit exactly one row, else nothing changes.
    TPgQuery strict;
    // The two 'b' rows are identical, so a column match finds 2 records. Post throws, the server
    // keeps castka 2 in both rows, and the data set stays in edit.
    strict.SetConnection(&conn);
    strict.SetSQL("select nazev, castka from " + schema + ".bezklice where nazev = 'b'");
    strict.Open();
    strict.Edit();
    strict.FieldByName("castka").SetAsFloat(3);
    try {
        strict.Post();
        FAIL();
    } catch (const EDatabaseError& e) {
        EXPECT_STREQ(e.what(), "Update failed. Found 2 records");
    }
    EXPECT_EQ(Count("bezklice where castka = 2"), "2");
    EXPECT_EQ(strict.State(), dsEdit);
}

TEST_F(OVQueryTest, PlanRowCompletionAndEncryptedCredentialsThroughTheUnion) {
    // The row goes into public.plan, which no per-test schema drops, so the test deletes it by its
    // pid-based name at the end.
    const std::string nazev = "ovq-test-" + std::to_string(::getpid());
    TPgEncryptor enc("qe7tuvvo");
    // The three values bind to :n, :u and :p in that order, and the credentials are stored
    // encrypted.
    conn.ExecSQL(
        "insert into public.plan (nazev, tt_task_id, typulohy, username, password) values (:n, 41, 5, "
        ":u, :p)",
        {nazev, Variant(enc.EncryptValue("velmoran")), Variant(enc.EncryptValue("*heslo"))});

    // The plan query reads a union of whole rows: nothing is editable, the credentials decrypt.
    TOVQuery d(&conn);
    d.SetCommandType(ovdsctQuery);
    d.SetCommandText("select * from (select * from public.plan union all select * from public.plan2) a "
                     "where a.nazev='" +
                     nazev + "'");
    d.SetEncryptor(&enc);
    // The listed columns are decrypted as they are read, so the fields show plain text.
    d.SetEncryptedFields("username,password");
    d.Open();
    ASSERT_EQ(d.RecordCount(), 1);
    EXPECT_EQ(d.FieldByName("USERNAME").AsString(), "velmoran");
    EXPECT_EQ(d.FieldByName("PASSWORD").AsString(), "*heslo");
    // A union of two tables has no single source table, so its fields are read-only.
    EXPECT_TRUE(d.FieldByName("PROVEDENO").ReadOnly());

    // The completion record: edit the plan row and post the time.
    TOVQuery q(&conn);
    q.SetCommandType(ovdsctQuery);
    q.SetCommandText("select * from public.plan where nazev='" + nazev + "'");
    q.Open();
    ASSERT_EQ(q.RecordCount(), 1);
    q.Edit();
    // Only PROVEDENO changes, so the UPDATE carries that column and leaves the encrypted ones as
    // stored.
    q.FieldByName("PROVEDENO").SetAsDateTime(EncodeDateTime(2024, 5, 6, 7, 8, 9, 0));
    q.Post();
    q.Close();
    // Lit makes the name a SQL literal for the check query.
    EXPECT_EQ(Psql("select provedeno from public.plan where nazev = " + Lit(nazev)), "2024-05-06 07:08:09");
    // The credentials were not rewritten by the update.
    d.Close();
    d.Open();
    EXPECT_EQ(d.FieldByName("PASSWORD").AsString(), "*heslo");
    conn.ExecSQL("delete from public.plan where nazev = :n", {nazev});
}

// ---- source tables, keys, filter and order (the company fixture of sql/70_query_fixture.sql) ----

namespace {

// The fixture connects to the ostrolen database with the application name firma7, and the tests
// show that this name selects the company schema used for unqualified table names. Query builds a
// TOVQuery on a statement or a table name, and Ids walks the rows from First to Eof.
class OVQueryCompanyTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(LoadPgEnv());
        PointAtCluster(conn, "ostrolen");
        conn.SetApplicationName("firma7");
        conn.Connect();
    }

    // A query on a statement, or on a table name when table is set.
    std::unique_ptr<TOVQuery> Query(const std::string& text, bool table = false) {
        auto q = std::make_unique<TOVQuery>(&conn);
        q->SetCommandType(table ? ovdsctTable : ovdsctQuery);
        q->SetCommandText(text);
        return q;
    }

    // Ids moves the cursor and leaves it at Eof.
    std::vector<int> Ids(TOVQuery& q, const char* field = "ID") {
        std::vector<int> ids;
        for (q.First(); !q.Eof(); q.Next())
            ids.push_back(q.FieldByName(field).AsInteger());
        return ids;
    }

    TOVConnection conn;
};

// Counts what observers and the application's events see.
struct Watch : TDataSetObserver {
    // Each counter goes up by one for a notice of its kind; the bool comparison adds 1 or 0.
    int states = 0, reopens = 0, posts = 0, deletes = 0, destroyed = 0;
    void DataSetStateChanged(TPgQuery&) override { ++states; }
    void DataSetDataChanged(TPgQuery&, TDataChange what) override {
        reopens += what == dcReopen;
        posts += what == dcPost;
        deletes += what == dcDelete;
    }
    void DataSetDestroyed(TPgQuery&) override { ++destroyed; }
};

using Tables = std::vector<std::string>;

} // namespace

TEST_F(OVQueryCompanyTest, SrcTablesFollowTheStatementTheCompanyAndTheView) {
    const std::string join = "select * from firma7.faktury f join firma7.polozky p on f.id = p.faktura";
    // SrcTables lists the source tables in the order select list, FROM, WHERE, each once. Tables
    // of the company schema lose their prefix when the application name matches it in any case. A
    // view given as a table name is replaced by the tables of its definition, and text that does
    // not parse gives an empty list rather than nullptr.
    struct Case {
        const char* app;
        std::string text;
        bool table;
        Tables expected;
    } cases[] = {
        {"firma7", join, false, {"faktury", "polozky"}},
        {"FIRMA7", join, false, {"faktury", "polozky"}},
        {"firma8", join, false, {"firma7.faktury", "firma7.polozky"}},
        // Select-list sub-queries first, then FROM, then WHERE; each table once.
        {"firma7",
         "select (select max(radek) from firma7.polozky) m from firma7.faktury "
         "where id = (select faktura from firma7.polozky union select id from firma8.faktury limit 1)",
         false,
         {"polozky", "faktury", "firma8.faktury"}},
        // A quoted mixed-case name keeps its quotes; an unquoted one is listed as written.
        {"firma8",
         "select * from firma7.\"Sklad\" s, firma7.Faktury2 f",
         false,
         {"firma7.\"Sklad\"", "firma7.Faktury2"}},
        {"firma7", "firma7.faktury", true, {"firma7.faktury"}},
        // The view's definition as the server prints it under the company's search path.
        {"firma7", "faktury_polozky", true, {"faktury", "polozky"}},
        {"firma8", "firma7.faktury_polozky", true, {"firma7.faktury", "firma7.polozky"}},
        {"firma7", "this is not sql", false, {}},
    };
    for (const auto& c : cases) {
        // The new application name only takes effect on a fresh connection, so each case
        // reconnects.
        conn.Disconnect();
        conn.SetApplicationName(c.app);
        conn.Connect();
        auto q = Query(c.text, c.table);
        const Tables* t = q->SrcTables();
        ASSERT_NE(t, nullptr) << c.text;
        EXPECT_EQ(*t, c.expected) << c.app << ": " << c.text;
        if (c.table) {
            // ViewSourceCache holds "Table" for a plain table and something else for a view.
            EXPECT_EQ(q->ViewSourceCache() == "Table", c.text == "firma7.faktury") << q->ViewSourceCache();
        }
    }
}

TEST_F(OVQueryCompanyTest, SrcTablesAreReadAgainWhenTheStatementChanges) {
    // SrcTables is worked out again after each SetCommandText, including while the query is open.
    auto q = Query("select * from firma7.faktury");
    EXPECT_EQ(*q->SrcTables(), Tables{"faktury"});
    q->SetCommandText("select * from firma7.polozky");
    EXPECT_EQ(*q->SrcTables(), Tables{"polozky"});
    q->Open();
    q->SetCommandText("select * from firma7.ciselnik");
    EXPECT_EQ(*q->SrcTables(), Tables{"ciselnik"});
    // Not connected: the view look-up cannot run and the list stays unknown.
    TOVConnection offline;
    // On a connection that never connected, SrcTables returns nullptr rather than an empty list,
    // and ViewSource is empty.
    TOVQuery t(&offline);
    t.SetCommandText("firma7.faktury");
    EXPECT_EQ(t.SrcTables(), nullptr);
    EXPECT_EQ(t.ViewSource(), "");
}

TEST_F(OVQueryCompanyTest, KeyFieldsFromTheServer) {
    TOVQuery q(&conn);
    // A composite key is joined with semicolons in the server's key order. Quoted names keep their
    // case, unquoted names fold to lower case, names containing single quotes are looked up as
    // plain names, and a table that is missing or has no key gives "".
    struct Case {
        const char* table;
        const char* key;
    } cases[] = {
        {"firma7.faktury", "id"},
        {"faktury", "id"}, // the company's schema stands in for a missing one
        {"firma7.polozky", "radek;faktura"},
        {"firma7.ciselnik", "zkratka"},
        {"firma7.poznamky", ""},
        {"firma7.\"Účty Ostatní\"", "Číslo"},
        {"firma7.\"Sklad\"", "ID"},
        {"firma7.Sklad", ""}, // unquoted it is the server's sklad, which does not exist
        {"firma7.Faktury2", "id"},
        {"FIRMA7.FAKTURY2", "id"},
        {"\"firma'9\".\"o'brien\"", "id"},
        {"firma7.\"x' or '1'='1\"", ""},
        {"firma8.faktury", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(q.GetKeyFields(c.table), c.key) << c.table;
}

TEST_F(OVQueryCompanyTest, ReadOnlyRoleSeesNoKeyInTheInformationSchema) {
    // information_schema.table_constraints lists only tables on which the role holds more than
    // SELECT: a role that may only read finds no key, so its queries identify records by their
    // columns.
    TOVConnection reader;
    PointAtCluster(reader, "ostrolen");
    reader.SetUsername("ctenar");
    reader.SetPassword("ctenar");
    reader.SetApplicationName("firma7");
    reader.Connect();
    TOVQuery q(&reader);
    q.SetCommandType(ovdsctQuery);
    q.SetCommandText("select * from firma7.faktury");
    // PrimaryKey is empty as well, yet Open still reads all 3 rows.
    EXPECT_EQ(q.GetKeyFields("firma7.faktury"), "");
    EXPECT_EQ(q.PrimaryKey(), "");
    q.Open();
    EXPECT_EQ(q.RecordCount(), 3);
    // The same table seen through the fixture's connection does have the key id.
    EXPECT_EQ(TOVQuery(&conn).GetKeyFields("firma7.faktury"), "id");
}

TEST_F(OVQueryCompanyTest, PrimaryKeyOfASingleSourceTable) {
    // A primary key is found only when the statement has one source table, including through a
    // view to its one table. A join gives "". KeyFields follows PrimaryKey when no key was set.
    struct Case {
        const char* text;
        bool table;
        const char* key;
    } cases[] = {
        {"select * from firma7.polozky", false, "radek;faktura"},
        {"select * from Faktury2", false, "id"},
        {"firma7.\"Účty Ostatní\"", true, "Číslo"},
        {"\"firma'9\".\"pohled'x\"", true, "id"}, // through the view to its one table
        {"select * from firma7.faktury f join firma7.polozky p on f.id = p.faktura", false, ""},
    };
    for (const auto& c : cases) {
        auto q = Query(c.text, c.table);
        EXPECT_EQ(q->PrimaryKey(), c.key) << c.text;
        EXPECT_EQ(q->KeyFields(), c.key) << c.text;
    }
    auto q = Query("\"firma'9\".\"pohled'x\"", true);
    // The view's definition names its table o'brien with the quote intact.
    EXPECT_NE(q->ViewSource().find("o'brien"), std::string::npos) << q->ViewSource();
    EXPECT_EQ(*q->SrcTables(), Tables{"\"firma'9\".\"o'brien\""});
    // An explicit key wins and is not looked up.
    auto k = Query("select * from firma7.faktury");
    k->SetPrimaryKey("cislo");
    EXPECT_EQ(k->PrimaryKey(), "cislo");
}

// With ovdsoAutoPrimaryKey, a table that has only a unique constraint gets kod as its key, and the
// UPDATE matches on kod.
TEST_F(OVQueryCompanyTest, AutomaticPrimaryKeyMakesPostChangeExactlyOneRow) {
    const std::string s = "ovq_key_" + std::to_string(::getpid());
    conn.SQL_execute("drop schema if exists " + s + " cascade; create schema " + s);
    // Unique constraints only; the float column makes the rows otherwise look alike.
    conn.SQL_execute("create table " + s +
                     ".cenik (kod text constraint cenik_kod unique, cena float8, nazev text)");
    // A and B share cena and nazev.
    conn.SQL_execute("insert into " + s + ".cenik values ('A', 1.5, 'x'), ('B', 1.5, 'x'), ('C', 2.5, 'y')");
    auto q = Query("select * from " + s + ".cenik order by kod");
    q->GetOptions().Include(ovdsoAutoPrimaryKey);
    q->Open();
    EXPECT_EQ(q->KeyFields(), "kod");
    ASSERT_TRUE(q->Locate("KOD", Variant("B"), {}));
    q->Edit();
    q->FieldByName("NAZEV").SetAsString("změna");
    q->Post();
    // The WHERE clause compares kod with a numbered parameter.
    EXPECT_NE(q->LastUpdateSQL().find("\"kod\" = $2"), std::string::npos) << q->LastUpdateSQL();
    EXPECT_EQ(
        Psql("select string_agg(kod || '=' || nazev, ',' order by kod) from " + s + ".cenik", "ostrolen"),
        "A=x,B=změna,C=y");
    // Statements that only explain are left alone.
    auto e = Query("explain select * from " + s + ".cenik");
    // An explain statement gets no key even with the option on.
    e->GetOptions().Include(ovdsoAutoPrimaryKey);
    e->Open();
    EXPECT_EQ(e->KeyFields(), "");
    conn.SQL_execute("drop schema " + s + " cascade");
}

// Turning a filter on reopens the query once, wrapping the statement in a sub-select, without
// firing the open and close events or any state change. Observers get one dcReopen, and the
// current record is kept when the new filter still contains it.
TEST_F(OVQueryCompanyTest, FilterReopensOnceUnseenAndKeepsTheCurrentRecord) {
    auto q = Query("select * from firma7.faktury");
    q->SetIndexFieldNames("ID");
    int events = 0;
    // The chained assignment gives all four events the same counting handler.
    q->BeforeOpen = q->AfterOpen = q->BeforeClose = q->AfterClose = [&](TPgQuery&) { ++events; };
    q->Open();
    events = 0;
    Watch w;
    q->AddObserver(&w);
    ASSERT_TRUE(q->Locate("ID", Variant(2), {}));

    // The monitor sends each statement to the local listener, which lets the test count what
    // reached the server.
    SqlMonitorListener l;
    TSQLMonitor m;
    m.Activate("127.0.0.1", l.port);
    q->SetFilter("castka > 100");
    EXPECT_EQ(l.Pending(), ""); // not filtered yet: nothing sent
    q->SetFiltered(true);
    // Repeating the same filter and switching on again sends nothing more, so exactly one
    // statement is pending.
    q->SetFilter("castka > 100");
    q->SetFiltered(true);
    m.SetActive(false);
    EXPECT_EQ(l.Next(), "SELECT * FROM (select * from firma7.faktury\n) __ds WHERE (castka > 100)");
    EXPECT_EQ(l.Pending(), "");

    EXPECT_EQ(q->FilterSQL(), "castka > 100");
    // castka > 100 keeps the rows 1 and 2.
    EXPECT_EQ(Ids(*q), (std::vector<int>{1, 2}));
    q->Locate("ID", Variant(2), {});
    // None of the four open and close events fired during the filtered reopens.
    EXPECT_EQ(events, 0);
    EXPECT_EQ(w.states, 0);
    EXPECT_EQ(w.reopens, 1);
    EXPECT_TRUE(q->Active());

    // The current record survives the reopen.
    q->SetFilter("castka >= 0");
    EXPECT_EQ(q->FieldByName("ID").AsInteger(), 2);
    // A record the new filter drops leaves the cursor on the first one.
    q->SetFilter("id <> 2");
    // Record 2 is no longer in the result, so the cursor starts on the first record, id 1.
    EXPECT_EQ(q->FieldByName("ID").AsInteger(), 1);
    // Switching off clears FilterSQL and shows all 3 rows again.
    q->SetFiltered(false);
    EXPECT_EQ(q->FilterSQL(), "");
    EXPECT_EQ(q->RecordCount(), 3);
    EXPECT_EQ(events, 0);
    EXPECT_FALSE(q->InReopen());
    q->RemoveObserver(&w);

    // Without a key the record is found again by its columns.
    auto n = Query("select cislo, odberatel from firma7.faktury order by cislo");
    // Without a key, the record is found again by its columns. Next lands on F2024002, which the
    // filter keeps, so it stays current.
    n->Open();
    n->Next();
    n->SetFilter("cislo > 'F2024001'");
    n->SetFiltered(true);
    EXPECT_EQ(n->FieldByName("CISLO").AsString(), "F2024002");
    // A closed query only keeps the clause.
    auto c = Query("select * from firma7.faktury");
    // On a closed query the filter is stored and applied at the next Open.
    c->SetFilter("id = 3");
    c->SetFiltered(true);
    EXPECT_FALSE(c->Active());
    c->Open();
    EXPECT_EQ(Ids(*c), std::vector<int>{3});
}

TEST_F(OVQueryCompanyTest, OrderPlacesNullsAndSurvivesAReopen) {
    // Each order is checked on an open query, after Close and Open, and when set before the first
    // Open. The rows must match each time, with nulls placed as the clause says. OrderBy returns
    // the clause as OrderClause builds it.
    struct Case {
        const char* order;
        std::vector<int> ids;
    } cases[] = {
        {"a, b", {4, 2, 3, 1, 5}},
        {"a desc, b desc", {5, 1, 3, 2, 4}},
        {"coalesce(a, 0) desc, b", {5, 1, 3, 4, 2}},
        {"a nulls last, b nulls last", {3, 1, 5, 2, 4}},
    };
    for (const auto& c : cases) {
        auto q = Query("select * from firma7.razeni");
        q->Open();
        q->SetOrder(c.order);
        q->SetOrdered(true);
        EXPECT_EQ(Ids(*q), c.ids) << c.order;
        EXPECT_EQ(q->OrderBy(), TOVQuery::OrderClause(c.order));
        q->Close();
        q->Open();
        EXPECT_EQ(Ids(*q), c.ids) << c.order << " after a reopen";
        // Ordered before the first open gives the same rows.
        auto r = Query("select * from firma7.razeni");
        r->SetOrder(c.order);
        r->SetOrdered(true);
        r->Open();
        EXPECT_EQ(Ids(*r), c.ids) << c.order << " from the first open";
    }
    // The current record is kept across an order change, switching off drops the clause.
    auto q = Query("select * from firma7.razeni");
    // Id 3 sits third in both orders, so RecNo stays 3 while the record is kept.
    q->SetOrder("a");
    q->SetOrdered(true);
    q->Open();
    q->Locate("ID", Variant(3), {});
    q->SetOrder("a desc");
    EXPECT_EQ(q->FieldByName("ID").AsInteger(), 3);
    EXPECT_EQ(q->RecNo(), 3);
    // Switching ordering off empties OrderBy, and the order clause never appears in SrcTables.
    q->SetOrdered(false);
    EXPECT_EQ(q->OrderBy(), "");
    EXPECT_EQ(*q->SrcTables(), Tables{"razeni"});
}

TEST_F(OVQueryCompanyTest, ConditionTextsOnAClosedQueryAndLiteralsTheServerReads) {
    // Cond works on a closed query and converts the value by the column's type: "2" becomes the
    // number 2 for id. "1 OR TRUE" cannot convert, so it throws EConvertError, and a missing
    // column throws EDatabaseError.
    auto q = Query("select * from firma7.faktury");
    EXPECT_EQ(q->Cond("id", Variant("2"), {}), "id=2");
    EXPECT_EQ(q->Cond("cislo", Variant("f2024002"), {loCaseInsensitive}), "UPPER(cislo)='F2024002'");
    EXPECT_FALSE(q->Active());
    EXPECT_THROW(q->Cond("id", Variant("1 OR TRUE"), {}), EConvertError);
    EXPECT_THROW(q->Cond("nic", Variant(1), {}), EDatabaseError);
    // The condition castka = 605.5 works as a filter set before Open and matches id 2 only.
    q->SetFilter(q->Cond("castka", Variant(605.5), {}));
    q->SetFiltered(true);
    q->Open();
    EXPECT_EQ(Ids(*q), std::vector<int>{2});
    // GetSQLLiteral writes bytes as a literal the server reads as bytea, and the string "t" as a
    // boolean literal. Both comparisons come back t.
    EXPECT_EQ(Psql("select " + TOVQuery::GetSQLLiteral(Variant(TBytes{0, 0xff, 0x27}), ftBlob) +
                       "::bytea = '\\x00ff27'::bytea, " + TOVQuery::GetSQLLiteral(Variant("t"), ftBoolean),
                   "ostrolen"),
              "t|t");
}

TEST_F(OVQueryCompanyTest, ObserversAndTheKeyedLookupFollowTheRows) {
    // Locate's per-field-list index has to stay consistent with posts, inserts, deletes and
    // Refresh. The observer and the data source count what they were told, and destroying the
    // query tells its observers.
    const std::string s = "ovq_idx_" + std::to_string(::getpid());
    conn.SQL_execute("drop schema if exists " + s + " cascade; create schema " + s);
    conn.SQL_execute("create table " + s + ".t (id int primary key, kod text)");
    conn.SQL_execute("insert into " + s + ".t select g, 'k' || (g % 7) from generate_series(1, 50) g");
    auto q = Query("select * from " + s + ".t order by id");
    // Before the first Open there is no current record, and RecNo is -1.
    EXPECT_EQ(q->RecNo(), -1);
    Watch w;
    {
        // src lives only in this block; Open notifies it once.
        TDataSource src(q.get());
        int changes = 0;
        src.OnDataChange = [&](TDataSource&, TDataChange) { ++changes; };
        q->AddObserver(&w);
        q->Open();
        EXPECT_EQ(changes, 1);
    }
    // Locate agrees with a scan after every change; each index is built once.
    auto check = [&](const char* when) {
        // The scan gives each id its record number and finds the first k3 in row order. Locate
        // must then agree on every id and on that first k3.
        std::vector<std::pair<int, int>> rows; // id, record number
        int firstK3 = -1;
        for (q->First(); !q->Eof(); q->Next()) {
            rows.emplace_back(q->FieldByName("ID").AsInteger(), q->RecNo());
            if (firstK3 < 0 && q->FieldByName("KOD").AsString() == "k3")
                firstK3 = q->FieldByName("ID").AsInteger();
        }
        for (const auto& [id, recno] : rows) {
            ASSERT_TRUE(q->Locate("ID", Variant(id), {})) << when << " " << id;
            EXPECT_EQ(q->RecNo(), recno) << when << " " << id;
        }
        ASSERT_TRUE(q->Locate("KOD", Variant("K3"), {loCaseInsensitive})) << when;
        EXPECT_EQ(q->FieldByName("ID").AsInteger(), firstK3) << when;
    };
    check("open");       // the first search of a field list scans,
    check("open again"); // the next builds its index
    // Two lists were searched twice: ID, and KOD without case. The first search of each scanned
    // and the second built its index, giving 2 builds.
    EXPECT_EQ(q->LocateIndexBuilds(), 2);
    ASSERT_TRUE(q->Locate("ID", Variant(30), {}));
    q->Edit();
    // Renaming 30 to 1030 updates the built index, so 30 is no longer found.
    q->FieldByName("ID").SetAsInteger(1030);
    q->Post();
    EXPECT_FALSE(q->Locate("ID", Variant(30), {}));
    check("post");
    q->First();
    q->Next();
    // The cursor is on record 2, so the inserted row takes position 2.
    q->Insert();
    q->FieldByName("ID").SetAsInteger(5000);
    q->FieldByName("KOD").SetAsString("k3");
    q->Post();
    EXPECT_EQ(q->RecNo(), 2);
    check("insert");
    ASSERT_TRUE(q->Locate("KOD", Variant("k3"), {}));
    EXPECT_EQ(q->FieldByName("ID").AsInteger(), 5000); // now the first k3 in row order
    q->Delete();
    EXPECT_FALSE(q->Locate("ID", Variant(5000), {}));
    ASSERT_TRUE(q->Locate("ID", Variant(1), {}));
    // Id 1 goes too, leaving two deletes to count.
    q->Delete();
    check("delete");
    EXPECT_EQ(q->LocateIndexBuilds(), 2); // KOD with case was asked for once only

    // The edit and the insert each posted once; both deletes were reported.
    EXPECT_EQ(w.posts, 2);
    EXPECT_EQ(w.deletes, 2);
    // Refresh drops the indexes. The next check rebuilds ID on its second search, while KOD
    // without case is searched only once, so there is one more build.
    q->Refresh();
    check("refresh");
    EXPECT_EQ(q->LocateIndexBuilds(), 3);
    // Of the four ids, only 1030 remains: 30 was renamed, while 5000 and 1 were deleted.
    EXPECT_EQ(Psql("select count(*) from " + s + ".t where id in (1, 30, 5000, 1030)", "ostrolen"), "1");

    // Controls disabled twice are told once, after the last EnableControls.
    const int states = w.states;
    q->DisableControls();
    q->DisableControls();
    q->Edit();
    q->FieldByName("KOD").SetAsString("z");
    q->Post();
    q->EnableControls();
    EXPECT_EQ(w.posts, 2);
    q->EnableControls();
    EXPECT_FALSE(q->ControlsDisabled());
    EXPECT_EQ(w.posts, 3);
    EXPECT_EQ(w.states, states); // in browse state again: no state change to tell
    q->Close();
    // After Close RecNo is -1 again.
    EXPECT_EQ(q->RecNo(), -1);
    // Destroying the query tells the observer still attached, once.
    q.reset();
    EXPECT_EQ(w.destroyed, 1);
    conn.SQL_execute("drop schema " + s + " cascade");
}
