// sqlmonitor: listens for the SQL monitor's datagrams and prints one statement per line.
#include "dataset/DbErrors.hpp"
#include "platform/UniqueFd.hpp"
#include "tool/ToolCommands.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>

namespace ostrolen::tool {

namespace {

// Accepts only a whole decimal string in 0..65535. "80x" fails because used must cover every
// character. When stoi throws invalid_argument or out_of_range, p stays -1 and fails the range
// test.
int ParsePort(const std::string& s) {
    std::size_t used = 0;
    int p = -1;
    try {
        p = std::stoi(s, &used);
    } catch (const std::logic_error&) {
        // not a number or out of range: the usage error below names the value
    }
    if (used != s.size() || p < 0 || p > 65535) throw UsageError{"invalid port '" + s + "'"};
    return p;
}

int SqlMonitor(const std::vector<std::string>& args) {
    int port = -1;
    long count = -1;
    std::string host = "0.0.0.0";
    for (std::size_t i = 0; i < args.size(); ++i) {
        // value() moves i onto the flag's argument, so the loop's ++i skips past it. A flag given
        // as the last argument is a usage error.
        auto value = [&]() -> const std::string& {
            if (i + 1 >= args.size()) throw UsageError{args[i] + " needs a value"};
            return args[++i];
        };
        if (args[i] == "--port")
            port = ParsePort(value());
        else if (args[i] == "--host")
            host = value();
        else if (args[i] == "--count") {
            const std::string& v = value();
            std::size_t used = 0;
            try {
                count = std::stol(v, &used);
            } catch (const std::logic_error&) {
                // Resetting used to 0 sends every stol failure to the usage error below. A count
                // of 0 is accepted.
                used = 0;
            }
            if (used == 0 || used != v.size() || count < 0) throw UsageError{"invalid count '" + v + "'"};
        } else
            throw UsageError{"unknown argument '" + args[i] + "'"};
    }
    if (port < 0) throw UsageError{"--port is required"};

    // SOCK_CLOEXEC keeps the socket from being inherited by any program this process executes.
    UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!s) throw Exception(std::string("socket: ") + std::strerror(errno));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1)
        throw UsageError{"--host must be an IPv4 address"};
    if (::bind(s.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        throw Exception("cannot listen on " + host + ":" + std::to_string(port) + ": " +
                        std::strerror(errno));
    socklen_t len = sizeof addr;
    ::getsockname(s.Get(), reinterpret_cast<sockaddr*>(&addr), &len);
    std::fprintf(stderr, "ostrolen-tool: listening on UDP %s:%d\n", host.c_str(), ntohs(addr.sin_port));
    std::fflush(stderr);

    // The buffer is larger than any UDP payload, so each recv returns one whole datagram.
    std::string buf(65536, '\0');
    // Runs forever when count is -1. With --count 0 the command prints the listening line and
    // returns without reading anything.
    for (long received = 0; count < 0 || received < count; ++received) {
        const ssize_t n = ::recv(s.Get(), buf.data(), buf.size(), 0);
        if (n < 0) {
            // A recv cut short by a signal is not counted: the decrement cancels the loop's
            // increment.
            if (errno == EINTR) {
                --received;
                continue;
            }
            throw Exception(std::string("recv: ") + std::strerror(errno));
        }
        // One statement per output line: line breaks inside it are shown as blanks.
        std::string line(buf.data(), static_cast<std::size_t>(n));
        for (char& c : line)
            if (c == '\n' || c == '\r') c = ' ';
        // fwrite with an explicit length writes NUL bytes inside a datagram instead of ending the
        // output there. Flushing after every line lets a reader on a pipe see each statement at
        // once.
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }
    return 0;
}

const ToolCommandRegistrar reg{
    {"sqlmonitor", "--port N [--host ADDRESS] [--count K]",
     "listen for the agent's SQL trace (UDP, one datagram per statement) and print each "
     "statement on its own line; stop after K statements when --count is given",
     &SqlMonitor}};

} // namespace

} // namespace ostrolen::tool
