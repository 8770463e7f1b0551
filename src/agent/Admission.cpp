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

// Counts the rows of a statement on the admission query.
int Count(TOVQuery& q, const std::string& sql) {
    q.Close();
    q.SetSQL(sql);
    q.Open();
    return q.RecordCount();
}

// Waits in random pauses of 10 to 30 s until no other agent holds its task lock and no dump,
// restore, update or import works on the server; false when that did not happen within the
// limit. `others` lists the other agents' sessions.
bool WaitForTurn(TOVQuery& q, const std::string& others, const TDateTime& start) {
    for (;;) {
        q.Close();
        q.SetSQL(PauseSql);
        q.Open();
        const int D = q.Fields(0).AsInteger();
        console::WriteLine("Vygenerovaná prodleva: " + std::to_string(D) + " ms");
        std::this_thread::sleep_for(std::chrono::milliseconds(D));

        const int I = Count(q, others);
        console::WriteLine("Počet vláken agenta: " + std::to_string(I));
        std::string list;
        for (q.First(); !q.Eof(); q.Next()) {
            if (!list.empty()) list += ",";
            list += q.FieldByName("PID").AsString();
        }
        bool free = true;
        if (!list.empty()) {
            console::WriteLine("Seznam čekajících PID: " + list);
            const int locks =
                Count(q, "select 1 from pg_locks where locktype = 'advisory' and classid in (" + list + ")");
            console::WriteLine("Počet zámků Agenta: " + std::to_string(locks));
            free = locks == 0;
        }
        if (free) {
            const int J = Count(q, ConflictSql);
            free = J == 0;
            console::WriteLine("Počet vláken serveru: " + std::to_string(J));
        }
        if (free || LimitExceeded(start)) break;
    }
    return !LimitExceeded(start);
}

} // namespace

// Takes the advisory lock (own pid, task id) that tells other agents this session runs a
// task; the task id is that of the scheduler task named like the plan row.
bool TOstrolenA::TakeTaskLock(TOVQuery& q, int pid) {
    std::string name = R->d->FieldByName("nazev").AsString();
    // Three characters, not bytes: a name beginning with a letter such as "č" keeps valid
    // UTF-8 and loses what a reader of the name would count as three.
    if (name.find("tt*") != std::string::npos) name = utf8::Encode(utf8::Decode(name).substr(3));
    int K = -1;
    {
        auto t = OpenQuery(*R->DatabaseSK, "select task_id from timetable.base_task where name=" +
                                               R->DatabaseSK->QuoteLiteral(name));
        if (t->RecordCount() == 1) K = t->FieldByName("TASK_ID").AsInteger();
        t->Close();
    }
    const std::string key = std::to_string(pid) + "," + std::to_string(K);
    q.Close();
    q.SetSQL("select pg_try_advisory_lock(" + key + ") as lock");
    q.Open();
    const bool locked = q.FieldByName("LOCK").AsBoolean();
    console::WriteLine(locked ? "Uzamčen zámek úlohy [" + key + "]" : "Úlohu [" + key + "] nelze uzamknout");
    return locked;
}

bool TOstrolenA::LzeSpustitVlakno() {
    const int P = R->DatabaseSK->GetProcessID();
    const std::string others =
        "select pid from pg_stat_activity where position ('Ostrolen Agent' in application_name)>0 and pid<>" +
        std::to_string(P);
    auto query = NewQuery(*R->DatabaseSK);
    TOVQuery& q = *query;

    const TDateTime start = Now();
    console::WriteLine("Započat proces kontroly možnosti spuštění: " + std::to_string(P));
    const int J = Count(q, ConflictSql);
    console::WriteLine("Počet vláken serveru: " + std::to_string(J));
    const int I = Count(q, others);
    console::WriteLine("Počet vláken agenta: " + std::to_string(I));
    bool admitted = I == 0;
    if (I > 0 || J > 0) admitted = WaitForTurn(q, others, start);

    if (admitted) {
        q.Close();
        q.SetSQL(ConnectionLimitSql);
        q.Open();
        admitted = q.Fields(0).AsBoolean();
        if (admitted)
            admitted = TakeTaskLock(q, P);
        else
            Report("Úlohu nelze provést, překročen maximální počet připojení",
                   "Prekrocen maximalni pocet pripojeni, nelze pokracovat", "ERROR", TReportOrder::LogFirst);
    }
    q.Close();
    console::WriteLine(admitted ? "Úspěšně ukončen proces kontroly možnosti spuštění"
                                : "Proces kontroly možnosti spuštění nebyl úspěšný");
    return admitted;
}

} // namespace ostrolen
