// demo_line: the parts of scripts/demo.sh that a shell cannot play itself.
//
//   demo_line line
//       Plays a serial line and the device at its far end: opens a
//       pseudo-terminal, prints "PATH PORT" (the path the bridge is to open,
//       and a TCP port free on this host a moment ago), then answers every
//       line it receives (ended by CR or LF) with "OK\r\n", as a modem does.
//       Runs until its standard input ends or it is killed.
//   demo_line client HOST PORT
//       A raw TCP client, for machines without socat or nc: standard input
//       to the connection, the connection to standard output, until the
//       connection ends or the client is killed.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A port nothing listens on now: the system's pick for an unbound socket.
int free_port()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return 0;
    sockaddr_in local;
    memset(&local, 0, sizeof local);
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof local;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&local), &length) == 0)
        port = ntohs(local.sin_port);
    close(fd);
    return port;
}

int play_line()
{
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        perror("demo_line: pseudo-terminal");
        return 1;
    }
    const char *path = ptsname(master);
    // Held open so that the line stays up between the bridge's sessions.
    const int slave = path != nullptr ? open(path, O_RDWR | O_NOCTTY) : -1;
    const int port = free_port();
    if (slave < 0 || port == 0) {
        perror("demo_line: line");
        return 1;
    }
    printf("%s %d\n", path, port);
    fflush(stdout);

    char received[512];
    bool in_line = false;
    for (;;) {
        pollfd watched[2] = {{master, POLLIN, 0}, {0, POLLIN, 0}};
        if (poll(watched, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            perror("demo_line: poll");
            return 1;
        }
        if (watched[1].revents != 0 && read(0, received, sizeof received) <= 0)
            return 0;  // the demo is done with the line
        if (watched[0].revents == 0)
            continue;
        const ssize_t count = read(master, received, sizeof received);
        for (ssize_t i = 0; i < count; ++i) {
            if (received[i] == '\r' || received[i] == '\n') {
                if (in_line && write(master, "OK\r\n", 4) != 4)
                    return 1;
                in_line = false;
            } else {
                in_line = true;
            }
        }
    }
}

bool copy(int from, int to)
{
    char bytes[512];
    const ssize_t count = read(from, bytes, sizeof bytes);
    return count > 0 && write(to, bytes, static_cast<size_t>(count)) == count;
}

int play_client(const char *host, const char *port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in peer;
    memset(&peer, 0, sizeof peer);
    peer.sin_family = AF_INET;
    peer.sin_port = htons(static_cast<uint16_t>(atoi(port)));
    if (fd < 0 || inet_pton(AF_INET, host, &peer.sin_addr) != 1 ||
        connect(fd, reinterpret_cast<sockaddr *>(&peer), sizeof peer) != 0) {
        perror("demo_line: connect");
        return 1;
    }
    bool input_open = true;
    for (;;) {
        pollfd watched[2] = {{fd, POLLIN, 0}, {input_open ? 0 : -1, POLLIN, 0}};
        if (poll(watched, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return 1;
        }
        if (watched[0].revents != 0 && !copy(fd, 1))
            return 0;  // the bridge ended the connection
        if (watched[1].revents != 0 && !copy(0, fd)) {
            input_open = false;
            shutdown(fd, SHUT_WR);
        }
    }
}

}  // namespace

int main(int argc, char **argv)
{
    // Gone with the demo, even when the demo itself is killed outright.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (argc == 2 && strcmp(argv[1], "line") == 0)
        return play_line();
    if (argc == 4 && strcmp(argv[1], "client") == 0)
        return play_client(argv[2], argv[3]);
    fputs("usage: demo_line line | demo_line client HOST PORT\n", stderr);
    return 2;
}
