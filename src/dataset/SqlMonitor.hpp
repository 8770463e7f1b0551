#pragma once
// SQL monitor: reports every statement the process sends to the server (through connections
// and data sets) to a remote listener.
//
// Wire form: one UDP datagram per statement, holding the statement's UTF-8 text exactly as
// sent (no terminator, line breaks kept). Statements longer than 65,000 bytes are cut to that
// length. Sending never fails the statement: an unreachable listener loses the datagrams.
// `ostrolen-tool sqlmonitor --port N` listens and prints them.
#include "platform/UniqueFd.hpp"

#include <string>
#include <string_view>

namespace ostrolen {

// OSTROLEN_SQLMONITOR_HOST, or 127.0.0.1 when it is not set.
std::string DefaultSqlMonitorHost();

constexpr std::size_t SqlMonitorMaxDatagram = 65000;

class TSQLMonitor {
public:
    TSQLMonitor(); // inactive, host DefaultSqlMonitorHost(), port 0
    ~TSQLMonitor();
    TSQLMonitor(const TSQLMonitor&) = delete;
    TSQLMonitor& operator=(const TSQLMonitor&) = delete;

    const std::string& Host() const { return host_; }
    void SetHost(const std::string& h);
    int Port() const { return port_; }
    void SetPort(int p);
    bool Active() const { return static_cast<bool>(fd_); }
    // Activating resolves the host and opens the socket; a host that cannot be resolved or a
    // port outside 1..65535 raises an error and leaves the monitor inactive.
    void SetActive(bool value);
    void Activate(const std::string& host, int port);

    void Send(std::string_view sql) const;

private:
    std::string host_;
    int port_ = 0;
    UniqueFd fd_;
};

// Called for every statement sent to the server; hands it to every active monitor.
void SqlMonitorTrace(std::string_view sql);

} // namespace ostrolen
