// A small multi-purpose program for tests on the emulated board: each
// sub-command does one thing a test needs to observe from inside the guest.
//
//   out TEXT             TEXT on standard output (status 1 if it cannot be written)
//   err TEXT             TEXT on standard error
//   both OUT ERR         OUT on standard output, then ERR on standard error, then OUT again
//   exit N               status N
//   raise N              kills itself with signal N
//   env NAME             the value of NAME in its environment
//   cat                  standard input to standard output
//   sleep SECONDS        sleeps
//   ready-sleep SECONDS  "ready\n" on standard output, then sleeps
//   read PATH OFFSET N   N bytes of PATH from OFFSET (decimal) on standard output
//   seek PATH OFFSET     "ok" or the error text of lseek(SEEK_SET)
//   open PATH            "ok" or the error text of open(O_RDWR | O_NONBLOCK)
//   ctty PATH            opens PATH without O_NOCTTY; "ctty" if it became the
//                        controlling terminal, else "none"
//   fds                  the open descriptors, blank-separated
//   ids                  its user id, group id and number of other groups
//   signals              the process's ignored and blocked signal masks
//   daemon SECONDS N     forks twice; the grandchild prints its pid, sleeps, ends with N
//   client ADDRESS PORT SECONDS
//                        a TCP client of the guest's own: connects to ADDRESS
//                        (dotted) and PORT, sends its standard input, ends
//                        its sending and waits up to SECONDS for the far end
//                        to close; "served", "refused" (nothing listened
//                        there) or the failing step and its error text
//   nodelay PID FD       "on" or "off": TCP_NODELAY of the TCP socket that process
//                        PID holds as descriptor FD, read from a copy of it
//                        (pidfd_getfd); else the failing step and its error text
//   peak PROGRAM ARG...  runs PROGRAM to its end with this program's standard
//                        streams, then "peak KIB" on standard error: the most
//                        memory it ever had resident (VmHWM at its exit), in
//                        KiB; its status
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/ioctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

int put(int fd, const std::string &text)
{
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t count = write(fd, text.data() + done, text.size() - done);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0) {
            const std::string message = std::string("write: ") + strerror(errno) + "\n";
            (void)!write(2, message.data(), message.size());
            return 1;
        }
        done += static_cast<size_t>(count);
    }
    return 0;
}

void sleep_seconds(double seconds)
{
    timespec pause{static_cast<time_t>(seconds), static_cast<long>((seconds - static_cast<time_t>(seconds)) * 1e9)};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

int copy_input()
{
    char buffer[65536];
    for (;;) {
        const ssize_t count = read(0, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return count < 0 ? 1 : 0;
        if (put(1, std::string(buffer, static_cast<size_t>(count))) != 0)
            return 1;
    }
}

int read_part(const char *path, long offset, long size)
{
    const int fd = open(path, O_RDONLY);
    if (fd < 0 || lseek(fd, offset, SEEK_SET) < 0) {
        put(2, std::string(strerror(errno)) + "\n");
        return 1;
    }
    std::string bytes(static_cast<size_t>(size), '\0');
    const ssize_t count = read(fd, &bytes[0], bytes.size());
    if (count < 0) {
        put(2, std::string(strerror(errno)) + "\n");
        return 1;
    }
    bytes.resize(static_cast<size_t>(count));
    return put(1, bytes);
}

int report(bool good)
{
    return put(1, good ? "ok\n" : std::string(strerror(errno)) + "\n");
}

int controlling_terminal(const char *path)
{
    const int fd = open(path, O_RDWR | O_NONBLOCK);
    if (fd < 0)
        return report(false);
    // /dev/tty opens only for a process that has a controlling terminal.
    const int own = open("/dev/tty", O_RDWR | O_NONBLOCK);
    return put(1, own >= 0 ? "ctty\n" : "none\n");
}

int list_descriptors()
{
    DIR *dir = opendir("/proc/self/fd");
    if (!dir)
        return report(false);
    const int own = dirfd(dir);
    std::string text;
    while (const dirent *entry = readdir(dir)) {
        if (entry->d_name[0] == '.' || atoi(entry->d_name) == own)
            continue;
        text += (text.empty() ? "" : " ") + std::string(entry->d_name);
    }
    closedir(dir);
    return put(1, text + "\n");
}

int signal_masks()
{
    FILE *status = fopen("/proc/self/status", "r");
    if (!status)
        return report(false);
    char text[256];
    std::string found;
    while (fgets(text, sizeof text, status))
        if (strncmp(text, "SigIgn:", 7) == 0 || strncmp(text, "SigBlk:", 7) == 0)
            found += text;
    fclose(status);
    return put(1, found);
}

int become_daemon(double seconds, int status)
{
    const pid_t first = fork();
    if (first < 0)
        return report(false);
    if (first > 0)
        return 0;
    setsid();
    const pid_t second = fork();
    if (second != 0)
        _exit(second < 0 ? 1 : 0);
    put(1, std::to_string(getpid()) + "\n");
    // Whoever waits for the output's end must not wait for the daemon too.
    const int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, 1);
    dup2(null_fd, 2);
    sleep_seconds(seconds);
    _exit(status);
}

// A connection to one of the guest's own addresses is made or refused at
// once: connect needs no bound of its own.
int client_session(const char *address, int port, double seconds)
{
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, address, &peer.sin_addr) != 1)
        return put(1, "address: not an IPv4 address\n") | 1;
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return put(1, std::string("socket: ") + strerror(errno) + "\n") | 1;
    if (connect(fd, reinterpret_cast<sockaddr *>(&peer), sizeof peer) != 0)
        return put(1, errno == ECONNREFUSED ? "refused\n" : std::string("connect: ") + strerror(errno) + "\n") | 1;
    std::string bytes;
    char buffer[4096];
    for (ssize_t count; (count = read(0, buffer, sizeof buffer)) != 0;) {
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return put(1, std::string("read: ") + strerror(errno) + "\n") | 1;
        bytes.append(buffer, static_cast<size_t>(count));
    }
    for (size_t done = 0; done < bytes.size();) {
        const ssize_t count = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return put(1, std::string("send: ") + strerror(errno) + "\n") | 1;
        done += static_cast<size_t>(count);
    }
    shutdown(fd, SHUT_WR);
    // Whatever the far end sends is read and dropped, until it closes.
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const double left = seconds - static_cast<double>(now.tv_sec - start.tv_sec) -
                            static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9;
        pollfd entry = {fd, POLLIN, 0};
        const int ready = left <= 0 ? 0 : poll(&entry, 1, static_cast<int>(left * 1000) + 1);
        if (ready == 0)
            return put(1, "close: not within the time\n") | 1;
        if (ready < 0)
            continue;
        const ssize_t count = read(fd, buffer, sizeof buffer);
        if (count == 0)
            return put(1, "served\n");
        if (count < 0 && errno != EINTR)
            return put(1, std::string("read: ") + strerror(errno) + "\n") | 1;
    }
}

// Linux's numbers, the same on every architecture since 5.1, for C
// libraries whose headers predate the calls.
#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif
#ifndef SYS_pidfd_getfd
#define SYS_pidfd_getfd 438
#endif

int nodelay_of(pid_t pid, int fd)
{
    const int process = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (process < 0)
        return put(1, std::string("pidfd_open: ") + strerror(errno) + "\n") | 1;
    const int copy = static_cast<int>(syscall(SYS_pidfd_getfd, process, fd, 0));
    if (copy < 0)
        return put(1, std::string("pidfd_getfd: ") + strerror(errno) + "\n") | 1;
    int on = 0;
    socklen_t size = sizeof on;
    if (getsockopt(copy, IPPROTO_TCP, TCP_NODELAY, &on, &size) != 0)
        return put(1, std::string("getsockopt: ") + strerror(errno) + "\n") | 1;
    return put(1, on ? "on\n" : "off\n");
}

}  // namespace

// The child is stopped on its way out, while its memory still exists, and
// its own high-water mark of resident memory is read then: exact however
// short the program's life, and nothing of this process's is counted.
long resident_peak_kib(pid_t pid)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
    FILE *status = fopen(path, "r");
    if (status == nullptr)
        return -1;
    long kib = -1;
    char line[256];
    while (fgets(line, sizeof line, status) != nullptr)
        if (strncmp(line, "VmHWM:", 6) == 0)
            kib = atol(line + 6);
    fclose(status);
    return kib;
}

int run_for_peak(char **argv)
{
    const pid_t pid = fork();
    if (pid < 0)
        return put(2, std::string("fork: ") + strerror(errno) + "\n") + 126;
    if (pid == 0) {
        ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        execv(argv[0], argv);
        _exit(127);
    }
    long peak = -1;
    int raw = 0;
    // The first stop is the exec's; from there on only its exit stops it.
    if (waitpid(pid, &raw, 0) == pid && WIFSTOPPED(raw)) {
        ptrace(PTRACE_SETOPTIONS, pid, nullptr, reinterpret_cast<void *>(PTRACE_O_TRACEEXIT));
        ptrace(PTRACE_CONT, pid, nullptr, nullptr);
        while (waitpid(pid, &raw, 0) == pid && WIFSTOPPED(raw)) {
            if ((raw >> 8) == (SIGTRAP | (PTRACE_EVENT_EXIT << 8)))
                peak = resident_peak_kib(pid);
            // Signals the program gets go on to it.
            const int pass = WSTOPSIG(raw) == SIGTRAP ? 0 : WSTOPSIG(raw);
            ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void *>(static_cast<long>(pass)));
        }
    }
    put(2, "peak " + std::to_string(peak) + "\n");
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
}

int main(int argc, char **argv)
{
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "out" && argc == 3)
        return put(1, argv[2]);
    if (command == "err" && argc == 3)
        return put(2, argv[2]);
    if (command == "both" && argc == 4)
        return put(1, argv[2]) | put(2, argv[3]) | put(1, argv[2]);
    if (command == "exit" && argc == 3)
        return atoi(argv[2]);
    if (command == "raise" && argc == 3)
        return raise(atoi(argv[2]));
    if (command == "env" && argc == 3) {
        const char *value = getenv(argv[2]);
        return value ? put(1, std::string(value) + "\n") : 1;
    }
    if (command == "cat" && argc == 2)
        return copy_input();
    if (command == "sleep" && argc == 3) {
        sleep_seconds(atof(argv[2]));
        return 0;
    }
    if (command == "ready-sleep" && argc == 3) {
        put(1, "ready\n");
        sleep_seconds(atof(argv[2]));
        return 0;
    }
    if (command == "read" && argc == 5)
        return read_part(argv[2], atol(argv[3]), atol(argv[4]));
    if (command == "seek" && argc == 4) {
        const int fd = open(argv[2], O_RDONLY);
        return report(fd >= 0 && lseek(fd, atol(argv[3]), SEEK_SET) >= 0);
    }
    if (command == "open" && argc == 3)
        return report(open(argv[2], O_RDWR | O_NONBLOCK) >= 0);
    if (command == "ctty" && argc == 3)
        return controlling_terminal(argv[2]);
    if (command == "fds" && argc == 2)
        return list_descriptors();
    if (command == "signals" && argc == 2)
        return signal_masks();
    if (command == "ids" && argc == 2)
        return put(1, std::to_string(getuid()) + " " + std::to_string(getgid()) + " " +
                          std::to_string(getgroups(0, nullptr)) + "\n");
    if (command == "nodelay" && argc == 4)
        return nodelay_of(atoi(argv[2]), atoi(argv[3]));
    if (command == "client" && argc == 5)
        return client_session(argv[2], atoi(argv[3]), atof(argv[4]));
    if (command == "peak" && argc >= 3)
        return run_for_peak(argv + 2);
    if (command == "daemon" && argc == 4)
        return become_daemon(atof(argv[2]), atoi(argv[3]));
    put(2, "usage: board_probe out|err|both|exit|raise|env|cat|sleep|ready-sleep|read|seek|open|ctty|fds|ids|signals|daemon|client|nodelay|peak ...\n");
    return 2;
}
