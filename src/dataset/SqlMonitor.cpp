/*
 * Keeps a process-wide list of live monitors, each of which may own a UDP socket connected to its
 * listener. SqlMonitorTrace walks that list and lets each monitor send the statement. Inactive
 * monitors send nothing. Changing the host or port on an active monitor closes and reopens its
 * socket.
 */
#include "dataset/SqlMonitor.hpp"

#include "dataset/DbErrors.hpp"
#include "platform/Settings.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <netdb.h>
#include <sys/socket.h>
#include <vector>

namespace ostrolen {

namespace {

// Registry filled by the constructor and emptied by the destructor, so only live monitors are ever
// traced to.
std::vector<TSQLMonitor*>& Monitors() {
    static std::vector<TSQLMonitor*> m;
    return m;
}

struct AddrInfoFree {
    void operator()(addrinfo* a) const { freeaddrinfo(a); }
};

} // namespace

std::string DefaultSqlMonitorHost() {
    return settings::Lookup("OSTROLEN_SQLMONITOR_HOST").value_or("127.0.0.1");
}

TSQLMonitor::TSQLMonitor() : host_(DefaultSqlMonitorHost()) {
    Monitors().push_back(this);
}

TSQLMonitor::~TSQLMonitor() {
    SetActive(false);
    std::erase(Monitors(), this);
}

// The socket is only reopened if it was open. If reopening throws, the new host is kept and the
// monitor stays inactive.
void TSQLMonitor::SetHost(const std::string& h) {
    if (h == host_) return;
    const bool was = Active();
    SetActive(false);
    host_ = h;
    if (was) SetActive(true);
}

void TSQLMonitor::SetPort(int p) {
    if (p == port_) return;
    const bool was = Active();
    SetActive(false);
    port_ = p;
    if (was) SetActive(true);
}

void TSQLMonitor::Activate(const std::string& host, int port) {
    SetActive(false);
    host_ = host;
    port_ = port;
    SetActive(true);
}

// Activating an already open monitor is a no-op, which is why the setters close the socket before
// changing the target.
void TSQLMonitor::SetActive(bool value) {
    if (!value) {
        fd_.Reset();
        return;
    }
    if (fd_) return;
    if (port_ < 1 || port_ > 65535)
        throw EDatabaseError("SQL monitor: invalid port " + std::to_string(port_));
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* raw = nullptr;
    const int rc = getaddrinfo(host_.c_str(), std::to_string(port_).c_str(), &hints, &raw);
    // Owning the result list frees it on every exit, including the throws below.
    std::unique_ptr<addrinfo, AddrInfoFree> list(raw);
    if (rc != 0) throw EDatabaseError("SQL monitor: cannot resolve " + host_ + ": " + gai_strerror(rc));
    // The first address whose socket connects wins. Connecting a datagram socket only fixes its
    // peer and sends nothing, so an absent listener is not detected here.
    for (addrinfo* a = list.get(); a; a = a->ai_next) {
        UniqueFd fd(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
        if (!fd) continue;
        if (::connect(fd.Get(), a->ai_addr, a->ai_addrlen) == 0) {
            fd_ = std::move(fd);
            return;
        }
    }
    // errno comes from the last failed socket or connect call.
    throw EDatabaseError("SQL monitor: cannot open a socket to " + host_ + ":" + std::to_string(port_) +
                         ": " + std::strerror(errno));
}

void TSQLMonitor::Send(std::string_view sql) const {
    if (!fd_) return;
    // Longer statements are cut to the first 65,000 bytes, so every trace fits one datagram.
    const std::size_t n = std::min(sql.size(), SqlMonitorMaxDatagram);
    // Errors (an ICMP refusal from an earlier datagram, a full buffer) only lose the trace.
    (void)::send(fd_.Get(), sql.data(), n, MSG_DONTWAIT | MSG_NOSIGNAL);
}

void SqlMonitorTrace(std::string_view sql) {
    for (const TSQLMonitor* m : Monitors())
        m->Send(sql);
}

} // namespace ostrolen
