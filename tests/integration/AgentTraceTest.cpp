// The SQL trace switch of a plan row: a digit turns the trace on to port 572<digit>, where
// `ostrolen-tool sqlmonitor` prints the statements the rest of the run executes.
#include "support/AgentRun.hpp"

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace ostrolen::test;

namespace {

// Whether some socket is bound to the UDP port, read from the kernel's table (binding a probe
// socket would race with the listener for the port).
bool UdpPortTaken(int port) {
    std::ifstream in("/proc/net/udp");
    char hex[8];
    std::snprintf(hex, sizeof hex, ":%04X", port);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local;
        fields >> slot >> local;
        if (local.size() > 5 && local.compare(local.size() - 5, 5, hex) == 0) return true;
    }
    return false;
}

void SendTo(int port, const std::string& text) {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::close(fd);
}

// Starts the listener and waits until it holds the port.
std::future<ProcResult> Listen(int port, int count) {
    auto f = std::async(std::launch::async, [=] {
        return ostrolen::test::Run({OSTROLEN_TOOL_BIN, "sqlmonitor", "--port", std::to_string(port),
                                    "--count", std::to_string(count)});
    });
    for (int i = 0; i < 500 && !UdpPortTaken(port); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return f;
}

void PlanTrace(long id, const std::string& txt) {
    ScheduleTask(id, 700, "trace-" + std::to_string(id));
    Psql("insert into public.plan (nazev, tt_task_id, typulohy, txt) values (" +
         Lit("trace-" + std::to_string(id)) + ", " + std::to_string(id) + ", 14, " + Lit(txt) + ")");
}

} // namespace

TEST(AgentTrace, DigitSwitchesTheTraceOnToItsPort) {
    ASSERT_TRUE(LoadPgEnv());
    PlanTrace(9920, "3");
    auto listener = Listen(5723, 1);
    AgentResult r =
        RunAgent({"-a", "9920", "-b", "700", "-u", "1"}, true, {"OSTROLEN_SQLMONITOR_HOST=127.0.0.1"});
    SendTo(5723, "(konec)"); // ends the listener even when nothing came
    ProcResult heard = listener.get();
    Unschedule(9920);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.HasLog("LOG", "Ukoncena uloha 14 [9920] chain ID: 700"));
    // The first statement after the switch is the log row of the row's end.
    EXPECT_NE(heard.out.find("insert into timetable.log"), std::string::npos) << heard.out;
    EXPECT_NE(heard.out.find("Ukoncena uloha 14 [9920]"), std::string::npos) << heard.out;
}

TEST(AgentTrace, AnythingButOneDigitKeepsItOff) {
    ASSERT_TRUE(LoadPgEnv());
    for (const char* txt : {"x", "33", " 3"}) {
        PlanTrace(9921, txt);
        auto listener = Listen(5723, 1);
        AgentResult r = RunAgent({"-a", "9921", "-b", "700", "-u", "1"});
        SendTo(5723, "(konec)");
        ProcResult heard = listener.get();
        Unschedule(9921);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(heard.out.find("insert into"), std::string::npos) << txt << ": " << heard.out;
        EXPECT_NE(heard.out.find("(konec)"), std::string::npos) << heard.out;
    }
}
