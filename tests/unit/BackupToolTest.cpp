// What the user's pg_restore arguments say about parallel jobs, read as pg_restore reads them.
#include "backup/BackupTool.hpp"

#include <gtest/gtest.h>

using namespace ostrolen;

namespace {

TEST(RestoreJobsRule, FollowsPgRestoresOwnOptionRules) {
    using J = TRestoreJobs;
    struct Case {
        std::vector<std::string> args;
        J rule;
    };
    for (const Case& c : std::vector<Case>{
             {{}, J::Allowed},
             {{"-1"}, J::RuledOut},
             {{"--single-transaction"}, J::RuledOut},
             {{"--single"}, J::RuledOut}, // an unambiguous abbreviation
             {{"-e1"}, J::RuledOut},      // grouped short options
             {{"-ve1"}, J::RuledOut},
             {{"-1e"}, J::RuledOut},
             {{"--exit-on-error", "-1"}, J::RuledOut},
             {{"-l"}, J::RuledOut},
             {{"--list"}, J::RuledOut},
             {{"-f", "out.sql"}, J::RuledOut},
             {{"-fout.sql"}, J::RuledOut},
             {{"--file=out.sql"}, J::RuledOut},
             {{"-j4"}, J::Chosen},
             {{"-j", "4"}, J::Chosen},
             {{"--jobs=4"}, J::Chosen},
             {{"--jobs", "4", "-1"}, J::RuledOut},
             // Values that look like the options are values.
             {{"-n", "-1"}, J::Allowed},
             {{"-n-1"}, J::Allowed},
             {{"--schema", "-1"}, J::Allowed},
             {{"--schema=-1"}, J::Allowed},
             {{"-t", "--single-transaction"}, J::Allowed},
             {{"-N", "-l"}, J::Allowed},
             {{"-ve", "-n", "-j"}, J::Allowed},
             {{"-e", "--no-owner", "-O"}, J::Allowed},
             // Ambiguous and unknown abbreviations are pg_restore's to refuse.
             {{"--s"}, J::Allowed},
             {{"--", "-1"}, J::Allowed},
         }) {
        EXPECT_EQ(RestoreJobsRule(c.args), c.rule) << testing::PrintToString(c.args);
    }
}

} // namespace
