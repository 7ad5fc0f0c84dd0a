// relay_floor PORT LINE: the floor under the bridge. It relays one client
// on 127.0.0.1:PORT to the serial device LINE with the bridge's turns and
// nothing else: one wait on both, then at most 512 bytes read from the line
// and sent to the client, and at most 512 bytes read from the client and
// written to the line, with what the line could not take yet written when
// it has room. No log, no dump, no daemon, no bookkeeping of a hung-up
// line, no keepalive; it ends when the client leaves. Like the bridge it
// sends with Nagle's algorithm off (TCP_NODELAY), part of the design: each
// piece the line wrote leaves at once, in both alike. Built as the programs
// are, it is the least that a relay of the bridge's design can cost here. It
// shares no code with the bridge, so that a change to the bridge never moves
// its floor.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr size_t turn = 512;

int open_line(const char *path)
{
    const int fd = open(path, O_RDWR | O_NONBLOCK | O_NOCTTY);
    termios raw;
    if (fd < 0 || tcgetattr(fd, &raw) != 0)
        return -1;
    cfmakeraw(&raw);
    return tcsetattr(fd, TCSANOW, &raw) == 0 ? fd : -1;
}

int accept_client(int port)
{
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local = {};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    local.sin_port = htons(static_cast<uint16_t>(port));
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0 ||
        listen(listener, 1) != 0)
        return -1;
    const int client = accept(listener, nullptr, nullptr);
    const int on = 1;
    if (client >= 0 && setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0)
        return -1;
    return client;
}

bool send_all(int client, const char *bytes, size_t count)
{
    while (count > 0) {
        const ssize_t sent = send(client, bytes, count, MSG_NOSIGNAL);
        if (sent <= 0)
            return false;
        bytes += sent;
        count -= static_cast<size_t>(sent);
    }
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 3)
        return 2;
    const int line = open_line(argv[2]);
    const int client = line < 0 ? -1 : accept_client(atoi(argv[1]));
    if (client < 0)
        return 1;
    char from_line[turn], to_line[turn];
    size_t start = 0, end = 0;  // what the line has not taken yet
    for (;;) {
        // While the line owes bytes the client is not read, as in the bridge.
        pollfd watched[2] = {{line, static_cast<short>(POLLIN | (start < end ? POLLOUT : 0)), 0},
                             {start < end ? -1 : client, POLLIN, 0}};
        if (poll(watched, 2, -1) < 0)
            return 1;
        if (watched[0].revents & POLLIN) {
            const ssize_t count = read(line, from_line, turn);
            if (count > 0 && !send_all(client, from_line, static_cast<size_t>(count)))
                return 0;
        }
        if (start < end && (watched[0].revents & POLLOUT)) {
            const ssize_t count = write(line, to_line + start, end - start);
            start += count > 0 ? static_cast<size_t>(count) : 0;
        }
        if (watched[1].revents != 0) {
            const ssize_t count = read(client, to_line, turn);
            if (count <= 0)
                return 0;
            const ssize_t written = write(line, to_line, static_cast<size_t>(count));
            start = written > 0 ? static_cast<size_t>(written) : 0;
            end = static_cast<size_t>(count);
        }
    }
}
