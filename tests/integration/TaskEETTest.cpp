// The EET resend task against the private cluster: exactly the receipts that have a
// submission without fiscal code and a recorded error are prepared for a new submission.
#include "TaskTestFixture.hpp"

using namespace ostrolen::test;

namespace {

const char* const Db = "agent_eet";

struct Receipt {
    const char* cislo;
    std::vector<const char*> fiks; // one submission each, nullptr for a missing fiscal code
    bool error;                    // a recorded submission error
    bool prepared;                 // what the task must do with it
};

const Receipt Receipts[] = {
    {"R1-odmitnuta", {nullptr}, true, true},
    {"R2-ceka", {nullptr}, false, false},               // no error recorded: not touched
    {"R3-prijata", {"fik-3"}, true, false},             // every submission has its code
    {"R4-druhy-pokus", {"fik-4", nullptr}, true, true}, // the code it had is reset too
};

class TaskEET : public TaskTest {
protected:
    void SetUp() override {
        TaskTest::SetUp();
        CreateDatabase(Db, true, {"prodejna", "prazdna"});
        int n = 0;
        for (const auto& r : Receipts) {
            ++n;
            const std::string uuid = "00000000-0000-4000-8000-00000000000" + std::to_string(n);
            const std::string id = Psql("insert into prodejna.eeth (cislo, uuid_zpravy) values (" +
                                            Lit(r.cislo) + ", " + Lit(uuid) + ") returning autoincr",
                                        Db);
            for (const char* f : r.fiks)
                Psql("insert into prodejna.eetp (porizeno, fik) values (" + id + ", " +
                         (f ? Lit(f) : std::string("null")) + ")",
                     Db);
            if (r.error)
                Psql("insert into prodejna.eete (porizeno, chyba) values (" + id + ", 'Chyba komunikace')",
                     Db);
            oldUuid_[r.cislo] = uuid;
        }
    }
    std::string Row(const std::string& cislo) {
        return Psql(
            "select h.uuid_zpravy || '|' || h.prvni_zaslani || '|' || "
            "(select string_agg(coalesce(p.fik, 'null'), ',' order by p.autoincr) from prodejna.eetp p "
            "where p.porizeno = h.autoincr) from prodejna.eeth h where h.cislo = " +
                Lit(cislo),
            Db);
    }
    std::map<std::string, std::string> oldUuid_;
};

TEST_F(TaskEET, PreparesRefusedReceiptsForANewSubmission) {
    std::map<std::string, std::string> before;
    for (const auto& r : Receipts)
        before[r.cislo] = Row(r.cislo);
    Plan(9981, "eet-prodejna", 11, {{"databaze", Db}, {"firma", "prodejna"}});
    // A second row of the task: a company without such receipts.
    Plan(9981, "eet-prazdna", 11, {{"databaze", Db}, {"firma", "prazdna"}});

    AgentResult res = RunTask(9981);
    ASSERT_EQ(res.status, 0) << res.err;

    for (const auto& r : Receipts) {
        SCOPED_TRACE(r.cislo);
        const std::string row = Row(r.cislo);
        if (!r.prepared) {
            EXPECT_EQ(row, before[r.cislo]);
            continue;
        }
        const std::string uuid = row.substr(0, row.find('|'));
        const std::string old = oldUuid_[r.cislo];
        EXPECT_NE(uuid, old);
        EXPECT_EQ(uuid.size(), 36u);
        std::string fiks;
        for (std::size_t i = 0; i < r.fiks.size(); ++i)
            fiks += i ? ",null" : "null";
        EXPECT_EQ(row, uuid + "|false|" + fiks);
        const std::string tail = " [agent_eet/prodejna] doklad s uuid " + uuid + " (" + old + ")";
        EXPECT_TRUE(res.HasLog("LOG", "EET: Automaticky pro EET odeslan" + tail));
        EXPECT_TRUE(res.HasLine("EET: Automaticky pro EET odeslán" + tail));
    }
    for (const auto& l : res.lines)
        EXPECT_EQ(l.find("agent_eet/prazdna"), std::string::npos) << l;
    EXPECT_TRUE(res.HasLog("LOG", Started(9981, 11)));
    // The success row ("Ukončena úloha …") folds to the same text as the finished row.
    EXPECT_EQ(res.CountLog("LOG", Finished(9981, 11)), 4);
}

TEST_F(TaskEET, CompanyWithoutReceiptTablesFails) {
    Psql("create schema bez_eet", Db);
    Plan(9982, "eet-bez-tabulek", 11, {{"databaze", Db}, {"firma", "bez_eet"}});
    AgentResult res = RunTask(9982);
    EXPECT_EQ(res.status, 1);
    EXPECT_TRUE(HasLogStarting(res, "LOG", "Neosetrena vyjimka: "));
    EXPECT_FALSE(res.HasLog("LOG", Finished(9982, 11)));
}

} // namespace
