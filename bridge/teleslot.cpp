// teleslot: make a serial line reachable over TCP, one client at a time.
//
// Usage: teleslot -p port -d device -s speed [-b address] [-f] [-D level]
//   -p  TCP port
//   -b  IPv4 address to listen on, dotted (127.0.0.1, say, for clients that
//       come through an SSH tunnel); every local IPv4 address without it
//   -d  serial device, opened afresh for each client
//   -s  speed value; must be non-zero, the line always runs at 9600 baud
//   -f  stay in the foreground (otherwise detach as a daemon)
//   -D  debug mask in the foreground: 1 logs connections, 2 dumps traffic

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "relay.h"

// Linux's value (since 2.6.37), for C libraries whose headers predate the
// option; uClibc-ng 1.0.57 and musl declare it, and the keepalive options.
#ifndef TCP_USER_TIMEOUT
#define TCP_USER_TIMEOUT 18
#endif

int debug_level = 0;

namespace {

int foreground = 0;

[[noreturn]] void usage()
{
    puts("Usage: teleslot -p port -d device -s speed");
    exit(1);
}

// Puts the standard descriptor `target` on /dev/null, opened with flags.
void to_dev_null(int target, int flags)
{
    const int fd = open("/dev/null", flags);
    if (fd != target) {
        dup2(fd, target);
        close(fd);
    }
}

// Standard descriptors the invoker left closed are put on /dev/null, so
// that the listening socket can never take one of their numbers: detaching
// would put /dev/null over it, and in the foreground the log or a message
// would be written into it.
void open_standard_descriptors()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1)
            continue;  // open: it stays as the invoker gave it
        // The lower ones are open, so this one is the lowest free number.
        // Without /dev/null there is nothing to put there: it stays closed.
        to_dev_null(fd, fd == 0 ? O_RDONLY : O_WRONLY);
    }
}

// Double fork: the invoker gets its status at once, and the daemon, not
// being a session leader, never gains a controlling terminal.
void daemonize()
{
    pid_t pid = fork();
    if (pid == -1) {
        perror("fork");
        exit(1);
    }
    if (pid != 0)
        _exit(0);
    if (setsid() < 0) {
        perror("setsid");
        exit(1);
    }
    pid = fork();
    if (pid == -1) {
        perror("fork");
        exit(1);
    }
    if (pid != 0)
        _exit(0);
    if (chdir("/") != 0) {
        // Staying where it was started does no harm.
    }
    to_dev_null(0, O_RDONLY);
    to_dev_null(1, O_WRONLY);
    to_dev_null(2, O_WRONLY);
}

// The address to listen on, from -b: strictly four decimal numbers, since a
// console must not end up on an address the user did not mean; the older
// parsers would take "1" for 0.0.0.1 and "0x7f.1" for 127.0.0.1. Ends the
// process with a message naming the text when it is not an address.
in_addr listen_address(const char *text)
{
    in_addr address;
    address.s_addr = htonl(INADDR_ANY);
    if (text != nullptr && inet_pton(AF_INET, text, &address) != 1) {
        fprintf(stderr, "teleslot: not an IPv4 address: %s\n", text);
        exit(1);
    }
    return address;
}

int open_listener(in_addr address, int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        perror("socket");
        exit(1);
    }
    // A restart must not wait for the last connection's TIME_WAIT to pass.
    const int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        perror("setsockopt");
        exit(1);
    }
    sockaddr_in local;
    memset(&local, 0, sizeof local);
    local.sin_family = AF_INET;
    local.sin_addr = address;
    local.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) < 0) {
        perror("bind");
        exit(1);
    }
    if (listen(fd, 5) < 0) {
        perror("bind");
        exit(1);
    }
    return fd;
}

// Errors that a client's own connection can make accept report: they end
// nothing but that connection.
bool client_went_away(int error)
{
    switch (error) {
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENOPROTOOPT:
    case EOPNOTSUPP:
    case ETIMEDOUT:
#ifdef ENONET  // Linux's "machine is not on the network"
    case ENONET:
#endif
        return true;
    default:
        return false;
    }
}

// The client's socket options. The keepalive ones and the user time-out
// each narrow how long a vanished client can hold the bridge, whether the
// others took or not. TCP_NODELAY sends what the line wrote at once: with
// Nagle's algorithm on, a reply that the line writes in pieces keeps all but
// its first until the client acknowledges that one, and a client that
// answers at once (a script at a prompt, a person typing) delays its
// acknowledgements by 40 ms or more. What the line wrote is framed already;
// there is nothing to gain from holding it. An option that a system refuses
// is no reason to turn the client away: it is served as before, only found
// gone later, or held up at the end of a reply. So every result is let go.
void set_client_options(int client)
{
    // A table read in a loop, in narrow fields: half the size of a call for
    // each, and the program must stay within 8 KiB.
    static const struct {
        unsigned char level, name;
        unsigned short value;
    } options[] = {
        {SOL_SOCKET, SO_KEEPALIVE, 1},
        {IPPROTO_TCP, TCP_KEEPIDLE, keepalive_idle_s},
        {IPPROTO_TCP, TCP_KEEPINTVL, keepalive_interval_s},
        {IPPROTO_TCP, TCP_KEEPCNT, keepalive_probes},
        {IPPROTO_TCP, TCP_USER_TIMEOUT, user_timeout_ms},
        {IPPROTO_TCP, TCP_NODELAY, 1},
    };
    static_assert(user_timeout_ms <= 0xffff, "the user time-out must fit the table's field");
    for (const auto &option : options) {
        const int value = option.value;
        setsockopt(client, option.level, option.name, &value, sizeof value);
    }
}

// Names a device that the bridge could not open now, so that a mistyped -d
// shows at start-up rather than when a client connects, where a daemon ends
// without a word. A warning only: a USB adapter may be plugged in after the
// bridge starts, and the device is opened afresh for each client anyway. It
// is checked, never opened: opening a serial line can change its modem
// lines.
void warn_of_unusable_device(const char *device)
{
    if (access(device, R_OK | W_OK) != 0)
        fprintf(stderr, "teleslot: %s: %s (opened when a client connects)\n", device, strerror(errno));
}

}  // namespace

int main(int argc, char **argv)
{
    open_standard_descriptors();
    const char *device = nullptr;
    const char *address_text = nullptr;
    int port = 0;
    int speed = 0;
    int opt;
    while ((opt = getopt(argc, argv, "b:d:D:fp:s:")) != -1) {
        switch (opt) {
        case 'b': address_text = optarg; break;
        case 'd': device = optarg; break;
        case 'D': debug_level = atoi(optarg); break;
        case 'f': foreground = 1; break;
        case 'p': port = atoi(optarg); break;
        case 's': speed = atoi(optarg); break;
        default: usage();
        }
    }
    if (device == nullptr || port == 0 || speed == 0)
        usage();

    // The address and port are checked and taken before detaching, so that
    // a mistyped address, one that is not on this machine or a port in use
    // is reported to the invoker with status 1 rather than lost behind a
    // status of 0. The device's warning comes after them, so that it is
    // only ever seen from a bridge that goes on.
    const in_addr address = listen_address(address_text);
    const int listener = open_listener(address, port);
    warn_of_unusable_device(device);
    if (foreground) {
        // The log and the dump appear line by line even through a pipe, and
        // nothing is lost when the bridge is killed, its usual way to stop.
        // The size is the C library's own: uClibc-ng takes a size of 0 for
        // no buffer at all, and would write every piece of a line apart.
        setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    } else {
        daemonize();
        debug_level = 0;
    }

    for (;;) {
        sockaddr_in peer;
        socklen_t peer_length = sizeof peer;
        const int client = accept(listener, reinterpret_cast<sockaddr *>(&peer), &peer_length);
        if (client < 0) {
            if (client_went_away(errno))
                continue;
            perror("accept");
            exit(1);
        }
        if (debug_level & 1)
            printf("Connect from %s:%d\n", inet_ntoa(peer.sin_addr), ntohs(peer.sin_port));
        set_client_options(client);
        relay_session(client, device, speed);
        if (debug_level & 1)
            printf("Connection closed\n");
        close(client);
    }
}
