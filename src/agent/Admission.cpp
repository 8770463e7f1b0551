// Admission control: wait until no other agent holds a running marker and no dump, restore,
// update or import works on the server, then take the advisory lock (own pid, task id) that
// tells other agents this session is running a task.
#include "agent/OstrolenA.hpp"

#include "dataset/DateTime.hpp"
#include "dbaccess/OVConnection.hpp"
#include "dbaccess/OVQuery.hpp"
#include "platform/Console.hpp"
#include "platform/Utf8.hpp"

#include <chrono>
#include <thread>

namespace ostrolen {

namespace {

const char* const ConflictSql =
    "select 1 from pg_stat_activity where (application_name~'Ostrolen Aktualizace ' or "
    "application_name~'Ostrolen Import ' or application_name~'pg_dump' or application_name~'pg_restore' or "
    "application_name~'pg_basebackup' or application_name~'pg_dumpall') and state='active'";
const char* const PauseSql = "select floor(random()*(30000-10000+1)+10000)";

// 0.36 day: elapsed days times 60000 beyond 21600.
bool LimitExceeded(const TDateTime& start) {
    return (Now().Value - start.Value) * 60000.0 > 21600.0;
}

} // namespace

bool TOstrolenA::LzeSpustitVlakno() {
    TAgentRun& r = *R;
    const int P = r.DatabaseSK->GetProcessID();
    const std::string others =
        "select pid from pg_stat_activity where position ('Ostrolen Agent' in application_name)>0 and pid<>" +
        std::to_string(P);
    auto query = NewQuery(*r.DatabaseSK);
    TOVQuery& q = *query;
    auto count = [&](const std::string& sql) {
        q.Close();
        q.SetSQL(sql);
        q.Open();
        return q.RecordCount();
    };

    const TDateTime start = Now();
    console::WriteLine("Započat proces kontroly možnosti spuštění: " + std::to_string(P));
    int J = count(ConflictSql);
    console::WriteLine("Počet vláken serveru: " + std::to_string(J));
    int I = count(others);
    console::WriteLine("Počet vláken agenta: " + std::to_string(I));
    bool R_ = I == 0;

    if (I > 0 || J > 0) {
        for (;;) {
            q.Close();
            q.SetSQL(PauseSql);
            q.Open();
            const int D = q.Fields(0).AsInteger();
            console::WriteLine("Vygenerovaná prodleva: " + std::to_string(D) + " ms");
            std::this_thread::sleep_for(std::chrono::milliseconds(D));

            I = count(others);
            console::WriteLine("Počet vláken agenta: " + std::to_string(I));
            std::string list;
            for (q.First(); !q.Eof(); q.Next()) {
                if (!list.empty()) list += ",";
                list += q.FieldByName("PID").AsString();
            }
            if (list.empty()) {
                R_ = true;
            } else {
                console::WriteLine("Seznam čekajících PID: " + list);
                const int locks =
                    count("select 1 from pg_locks where locktype = 'advisory' and classid in (" + list + ")");
                console::WriteLine("Počet zámků Agenta: " + std::to_string(locks));
                R_ = locks == 0;
            }
            if (R_) {
                J = count(ConflictSql);
                R_ = J == 0;
                console::WriteLine("Počet vláken serveru: " + std::to_string(J));
            }
            if (R_ || LimitExceeded(start)) break;
        }
        R_ = !LimitExceeded(start);
    }

    if (R_) {
        q.Close();
        q.SetSQL(ConnectionLimitSql);
        q.Open();
        R_ = q.Fields(0).AsBoolean();
        if (R_) {
            std::string name = r.d->FieldByName("nazev").AsString();
            // Three characters, not bytes: a name beginning with a letter such as "č" keeps
            // valid UTF-8 and loses what a reader of the name would count as three.
            if (name.find("tt*") != std::string::npos) name = utf8::Encode(utf8::Decode(name).substr(3));
            int K = -1;
            {
                auto t = OpenQuery(*r.DatabaseSK, "select task_id from timetable.base_task where name=" +
                                                      r.DatabaseSK->QuoteLiteral(name));
                if (t->RecordCount() == 1) K = t->FieldByName("TASK_ID").AsInteger();
                t->Close();
            }
            const std::string key = std::to_string(P) + "," + std::to_string(K);
            q.Close();
            q.SetSQL("select pg_try_advisory_lock(" + key + ") as lock");
            q.Open();
            if (q.FieldByName("LOCK").AsBoolean()) {
                R_ = true;
                console::WriteLine("Uzamčen zámek úlohy [" + key + "]");
            } else {
                R_ = false;
                console::WriteLine("Úlohu [" + key + "] nelze uzamknout");
            }
        } else {
            LogToDB("ERROR", "Prekrocen maximalni pocet pripojeni, nelze pokracovat");
            console::WriteLine("Úlohu nelze provést, překročen maximální počet připojení");
        }
    }
    q.Close();
    console::WriteLine(R_ ? "Úspěšně ukončen proces kontroly možnosti spuštění"
                          : "Proces kontroly možnosti spuštění nebyl úspěšný");
    return R_;
}

} // namespace ostrolen
