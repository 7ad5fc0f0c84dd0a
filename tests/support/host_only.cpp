#include "host_only.h"

#include <chrono>
#include <string>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <termios.h>

namespace testsupport {

namespace {

// These look at the host's kernel: on the board they would look at the
// wrong one, and find nothing or something else.
void require_host(const char *what)
{
    if (the_board() != nullptr)
        setup_failed(std::string(what) + " looks into this host's kernel; the programs run on the board");
}

}  // namespace

bool wait_blocked_in_send(pid_t pid, double timeout)
{
    require_host("wait_blocked_in_send");
    const std::string sendto = std::to_string(SYS_sendto);
    const std::string path = "/proc/" + std::to_string(pid) + "/syscall";
    return holds_in_a_row(
        [&] {
            // A process that has ended waits in no call; a read that fails
            // (one this test may not make, say) fails the set-up.
            std::string text;
            return read_if_there(path, &text) && text.compare(0, sendto.size() + 1, sendto + " ") == 0;
        },
        5, std::chrono::milliseconds(20), timeout);
}

pty_line &host_line(serial_line &line)
{
    require_host("host_line");
    auto *pty = dynamic_cast<pty_line *>(&line);
    if (pty == nullptr)
        setup_failed("the serial line " + line.path() + " is no pseudo-terminal of this host's");
    return *pty;
}

bool wait_line_input(const pty_line &line, size_t count, double timeout)
{
    require_host("wait_line_input");
    return holds_in_a_row(
        [&] {
            int queued = -1;
            return ioctl(line.slave(), TIOCINQ, &queued) == 0 && queued == static_cast<int>(count);
        },
        1, std::chrono::milliseconds(2), timeout);
}

connection_end program_end_of(int port, int client_port)
{
    require_host("program_end_of");
    for (const tcp_socket &socket : tcp_sockets())
        if (socket.local_port == port && socket.remote_port == client_port && socket.state != 0x0A)
            return {true, socket.state, socket.unread, socket.queued};
    return {false, 0, 0, 0};
}

bool wait_program_end(int port, int client_port, const std::function<bool(const connection_end &)> &wanted,
                      double timeout)
{
    return holds_in_a_row([&] { return wanted(program_end_of(port, client_port)); }, 1, std::chrono::milliseconds(2),
                          timeout);
}

}  // namespace testsupport
