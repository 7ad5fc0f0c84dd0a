#include "bridge_harness.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <exception>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include "line_settings.h"
#include "process.h"

namespace testsupport {

namespace {

// Writes all of bytes to a non-blocking or blocking descriptor within the time-out.
bool send_within(int fd, const std::string &bytes, double timeout, bool socket)
{
    const auto deadline = deadline_after(timeout);
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t count = socket ? ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT)
                                     : write(fd, bytes.data() + done, bytes.size() - done);
        if (count > 0) {
            done += static_cast<size_t>(count);
            continue;
        }
        if (count < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return false;
        pollfd entry = {fd, POLLOUT, 0};
        if (millis_left(deadline) == 0)
            return false;
        poll(&entry, 1, std::min(millis_left(deadline), 50));
    }
    return true;
}

// Reads up to count bytes; stops early at end of file or when nothing has
// come for `quiet` seconds (quiet < 0: only the deadline counts). When the
// connection ended, *closed is set and *error is 0 for end of file, else the
// read's error number.
std::string receive_within(int fd, size_t count, double timeout, double quiet, bool *closed = nullptr,
                           int *error = nullptr)
{
    const auto deadline = deadline_after(timeout);
    std::string text;
    while (text.size() < count) {
        int wait = millis_left(deadline);
        if (quiet >= 0)
            wait = std::min(wait, static_cast<int>(quiet * time_scale() * 1000));
        pollfd entry = {fd, POLLIN, 0};
        if (wait == 0 || poll(&entry, 1, wait) <= 0)
            break;
        char buffer[65536];
        const ssize_t got = read(fd, buffer, std::min(sizeof buffer, count - text.size()));
        if (got > 0) {
            text.append(buffer, static_cast<size_t>(got));
        } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
            if (closed)
                *closed = true;
            if (error)
                *error = got == 0 ? 0 : errno;
            break;
        }
    }
    return text;
}

}  // namespace

pty_line::pty_line()
{
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0)
        return;
    path_ = ptsname(master_);
    slave_ = open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    fcntl(master_, F_SETFL, O_NONBLOCK);
}

pty_line::~pty_line()
{
    if (slave_ >= 0)
        close(slave_);
    pty_line::hang_up();
}

bool pty_line::send(const std::string &bytes, double timeout) { return send_within(master_, bytes, timeout, false); }

std::string pty_line::receive(size_t count, double timeout) { return receive_within(master_, count, timeout, -1); }

std::string pty_line::drain(double quiet) { return receive_within(master_, SIZE_MAX, quiet * 4 + 1, quiet); }

bool pty_line::output_full()
{
    // Full when the master's input holds all its line discipline takes, a
    // byte less than its 4 KiB: what follows waits in the kernel's buffers
    // or the writer. The slave may still poll writable then, with room in
    // those buffers that no write is woken for until the master reads.
    int queued = 0;
    pollfd entry = {slave_, POLLOUT, 0};
    return (ioctl(master_, FIONREAD, &queued) == 0 && queued >= 4095) || poll(&entry, 1, 0) == 0;
}

std::string pty_line::settings() const
{
    termios line;
    return tcgetattr(slave_, &line) == 0 ? linesettings::describe(line) : "";
}

bool pty_line::hang_up()
{
    if (master_ >= 0)
        close(master_);
    master_ = -1;
    return true;
}

bool pty_line::set_cooked()
{
    termios line;
    if (tcgetattr(slave_, &line) != 0)
        return false;
    linesettings::cook(line);
    if (tcsetattr(slave_, TCSANOW, &line) == 0)
        return true;
    // A pseudo-terminal forces CS8 and clears PARENB, and glibc reports
    // that as EINVAL although the rest has taken: check the rest.
    termios now;
    return errno == EINVAL && tcgetattr(slave_, &now) == 0 && now.c_lflag == line.c_lflag &&
           now.c_iflag == line.c_iflag && now.c_oflag == line.c_oflag;
}

void serial_line::cook()
{
    if (!set_cooked())
        setup_failed("could not cook the line " + path() + ": " + strerror(errno));
}

bool wait_until_raw(const std::function<std::string()> &settings, double timeout)
{
    const auto deadline = deadline_after(timeout);
    for (;;) {
        if (linesettings::field(settings(), "lflag") == "NOFLSH")
            return true;
        if (millis_left(deadline) == 0)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool serial_line::wait_raw(double timeout)
{
    return wait_until_raw([this] { return settings(); }, timeout);
}

int host_free_port()
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    close(fd);
    return port;
}

namespace {

// The ports of the programs under test lie outside the kernel's ephemeral
// range (/proc/sys/net/ipv4/ip_local_port_range), which every client's
// connection, the board's forwards (host_free_port) and QEMU's own sockets
// draw from: below it, from 10000 up, or else above it.
void program_port_range(int *first, int *last)
{
    int low = 32768, high = 60999;
    std::string text;
    if (!read_if_there("/proc/sys/net/ipv4/ip_local_port_range", &text) ||
        sscanf(text.c_str(), "%d %d", &low, &high) != 2)
        setup_failed("no ephemeral port range in /proc/sys/net/ipv4/ip_local_port_range: \"" + text + "\"");
    constexpr int floor = 10000, room = 1000;
    if (low - floor >= room) {
        *first = floor;
        *last = low - 1;
    } else if (65535 - high >= room) {
        *first = high + 1;
        *last = 65535;
    } else {
        setup_failed("no room for the programs' ports beside the ephemeral ports " + std::to_string(low) + "-" +
                     std::to_string(high));
    }
}

// Binds a socket of the type to the port on every address, without
// SO_REUSEADDR; the socket, or -1 when something else has the port.
int bind_port(int type, int port)
{
    const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

// Parallel test processes (ctest -j) each claim their ports. A claim is the
// UDP port of the same number, bound here for the rest of the process's
// life: another test process's claim of it fails, while the TCP port stays
// free for the program to bind (the two port spaces are apart, and nothing
// of the suite's uses UDP there). The TCP port must be free as well at the
// claim, with no listener, connection or connection lingering in TIME_WAIT
// on it: a bind without SO_REUSEADDR tells. Nothing else of the suite's
// takes a port in the range between the claim and the program's bind, so
// a port comes without a race and is never handed out twice. Each process
// starts looking at a place of its own in the range, so that few claims
// meet.
int host_program_port()
{
    static std::mutex mutex;
    static std::vector<int> claims;
    static int first = 0, last = 0, next = -1;
    std::lock_guard<std::mutex> lock(mutex);
    if (next < 0) {
        program_port_range(&first, &last);
        next = static_cast<int>((static_cast<unsigned long>(getpid()) * 7919u) % static_cast<unsigned long>(last - first + 1));
    }
    const int size = last - first + 1;
    for (int tried = 0; tried < size; ++tried) {
        const int port = first + next;
        next = (next + 1) % size;
        const int claim = bind_port(SOCK_DGRAM, port);
        if (claim < 0)
            continue;  // another test process's
        const int probe = bind_port(SOCK_STREAM, port);
        if (probe < 0) {
            close(claim);
            continue;  // in use, or lingering
        }
        close(probe);
        claims.push_back(claim);
        return port;
    }
    setup_failed("no free port left for a program between " + std::to_string(first) + " and " + std::to_string(last));
}

int free_port() { return the_target().free_port(); }

namespace {

// An address as /proc/net/tcp shows it (the 32-bit number in the kernel's
// own byte order, network order in memory), dotted.
std::string dotted(unsigned long number, bool big_endian)
{
    std::string text;
    for (int byte = 0; byte < 4; ++byte) {
        const int shift = big_endian ? 24 - 8 * byte : 8 * byte;
        text += (byte == 0 ? "" : ".") + std::to_string((number >> shift) & 0xff);
    }
    return text;
}

}  // namespace

std::vector<tcp_socket> tcp_sockets()
{
    // Always there, and never empty: even a table without a socket has its
    // heading. Anything less is a read that failed, not an empty table.
    std::string table;
    if (!read_if_there("/proc/net/tcp", &table))
        setup_failed("no /proc/net/tcp where the programs run");
    if (table.find("local_address") == std::string::npos)
        setup_failed("/proc/net/tcp read without its heading: \"" + table.substr(0, 200) + "\"");
    return tcp_sockets_in(table, the_target().big_endian());
}

std::vector<tcp_socket> tcp_sockets_in(const std::string &table, bool big_endian)
{
    std::vector<tcp_socket> found;
    std::istringstream lines(table);
    std::string line;
    std::getline(lines, line);  // the heading
    while (std::getline(lines, line)) {
        // "sl local_address rem_address st tx_queue:rx_queue tr:tm->when
        // retrnsmt uid timeout inode ...", in hexadecimal up to the uid
        unsigned long address = 0, remote_address = 0;
        unsigned port = 0, remote_port = 0, state = 0;
        unsigned long sent = 0, unread = 0, inode = 0;
        if (sscanf(line.c_str(), " %*d: %lx:%x %lx:%x %x %lx:%lx %*x:%*x %*x %*u %*d %lu", &address, &port,
                   &remote_address, &remote_port, &state, &sent, &unread, &inode) == 8)
            found.push_back({address, dotted(address, big_endian), static_cast<int>(port),
                             static_cast<int>(remote_port), static_cast<int>(state), static_cast<long>(sent),
                             static_cast<long>(unread), inode});
    }
    return found;
}

bool listening(int port, const std::string &address)
{
    for (const tcp_socket &socket : tcp_sockets())
        if (socket.state == 0x0A && socket.local_port == (port & 0xffff) &&
            (address.empty() || socket.local_ip == address))
            return true;
    return false;
}

bool wait_listening(int port, double timeout, const std::string &address)
{
    const auto deadline = deadline_after(timeout);
    for (;;) {
        if (listening(port, address))
            return true;
        if (millis_left(deadline) == 0)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

int connect_tcp(const std::string &address, int port, double timeout, int receive_buffer)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    if (receive_buffer > 0 &&
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer) != 0) {
        close(fd);
        return -1;
    }
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, address.c_str(), &peer.sin_addr) != 1) {
        close(fd);
        return -1;
    }
    if (connect(fd, reinterpret_cast<sockaddr *>(&peer), sizeof peer) != 0) {
        pollfd entry = {fd, POLLOUT, 0};
        int error = errno;
        socklen_t length = sizeof error;
        if (error == EINPROGRESS) {
            if (poll(&entry, 1, millis_left(deadline_after(timeout))) != 1)
                error = ETIMEDOUT;
            else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
                error = errno;
        }
        if (error != 0) {
            close(fd);
            errno = error;  // why, for the caller
            return -1;
        }
    }
    if (fcntl(fd, F_SETFL, 0) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

tcp_client::tcp_client(int port, double timeout, int receive_buffer)
    : fd_(connect_tcp("127.0.0.1", the_target().client_port(port), timeout, receive_buffer)),
      seen_as_(the_target().client_address())
{
}

tcp_client::tcp_client(const std::string &address, int port, double timeout)
    : fd_(connect_tcp(address, port, timeout))
{
}

tcp_client::~tcp_client() { close_now(); }

int tcp_client::local_port() const
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &length);
    return ntohs(address.sin_port);
}

std::string tcp_client::connect_line() const
{
    std::string address = seen_as_;
    if (address.empty()) {
        // The bridge logs its peer's address: this socket's own.
        sockaddr_in local{};
        socklen_t length = sizeof local;
        char text[INET_ADDRSTRLEN] = "";
        if (getsockname(fd_, reinterpret_cast<sockaddr *>(&local), &length) == 0)
            inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
        address = text;
    }
    return "Connect from " + address + ":" + std::to_string(local_port()) + "\n";
}

bool tcp_client::send(const std::string &bytes, double timeout) { return send_within(fd_, bytes, timeout, true); }

std::string tcp_client::receive(size_t count, double timeout) { return receive_within(fd_, count, timeout, -1); }

std::string tcp_client::receive_until(const std::string &end, double timeout)
{
    const auto deadline = deadline_after(timeout);
    std::string got;
    while (got.size() < end.size() || got.compare(got.size() - end.size(), end.size(), end) != 0) {
        pollfd entry = {fd_, POLLIN, 0};
        if (millis_left(deadline) == 0 || poll(&entry, 1, millis_left(deadline)) <= 0)
            break;
        char buffer[4096];
        const ssize_t count = recv(fd_, buffer, sizeof buffer, 0);
        if (count <= 0)
            break;
        got.append(buffer, static_cast<size_t>(count));
    }
    return got;
}

std::string tcp_client::drain(double quiet) { return receive_within(fd_, SIZE_MAX, quiet * 4 + 1, quiet); }

std::string tcp_client::receive_to_end(double timeout, int *error)
{
    bool closed = false;
    *error = -1;
    return receive_within(fd_, SIZE_MAX, timeout, -1, &closed, error);
}

std::string tcp_client::receive_to_end_paced(size_t step, std::chrono::milliseconds pause, double timeout,
                                             int *error)
{
    const auto deadline = deadline_after(timeout);
    std::string got;
    *error = -1;
    for (;;) {
        bool closed = false;
        const std::string piece =
            receive_within(fd_, step, millis_left(deadline) / 1000.0 / time_scale(), -1, &closed, error);
        got += piece;
        if (closed || piece.size() < step)
            return got;  // the end, or the time-out
        std::this_thread::sleep_for(pause);
    }
}

bool tcp_client::wait_closed(double timeout)
{
    const auto deadline = deadline_after(timeout);
    for (;;) {
        bool closed = false;
        receive_within(fd_, SIZE_MAX, millis_left(deadline) / 1000.0 / time_scale(), -1, &closed);
        if (closed)
            return true;
        if (millis_left(deadline) == 0)
            return false;
    }
}

void tcp_client::shut_down_sending() { shutdown(fd_, SHUT_WR); }

void tcp_client::reset()
{
    const linger hard = {1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    close_now();
}

void tcp_client::close_now()
{
    if (fd_ >= 0)
        close(fd_);
    fd_ = -1;
}

bridge_process::bridge_process(const std::vector<std::string> &args, const start_options &options)
{
    std::vector<std::string> argv = {teleslot_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    program_ = the_target().start(argv, options);
}

bridge_process::~bridge_process() { program_->kill(); }

void bridge_process::collect()
{
    out_ += program_->new_output();
    err_ += program_->new_errors();
}

bool bridge_process::wait_for(const std::string &wanted, size_t times, const std::string &stream,
                              double timeout)
{
    const auto deadline = deadline_after(timeout);
    for (;;) {
        collect();
        size_t seen = 0;
        for (size_t at = stream.find(wanted); at != std::string::npos && seen < times;
             at = stream.find(wanted, at + std::max<size_t>(wanted.size(), 1)))
            ++seen;
        if (seen >= times)
            return true;
        int status;
        if (millis_left(deadline) == 0 || program_->ended(&status)) {
            collect();  // what it wrote before it ended
            return false;
        }
        program_->wait_for_news(std::min(millis_left(deadline), 50));
    }
}

bool bridge_process::wait_output(const std::string &wanted, double timeout)
{
    return wait_for(wanted, 1, out_, timeout);
}

bool bridge_process::wait_output_times(const std::string &wanted, size_t times, double timeout)
{
    return wait_for(wanted, times, out_, timeout);
}

bool bridge_process::wait_error(const std::string &wanted, double timeout) { return wait_for(wanted, 1, err_, timeout); }

const std::string &bridge_process::settle(double seconds)
{
    const auto deadline = deadline_after(seconds);
    while (millis_left(deadline) > 0) {
        collect();
        program_->wait_for_news(std::min(millis_left(deadline), 50));
    }
    collect();
    return out_;
}

const std::string &bridge_process::out()
{
    collect();
    return out_;
}

const std::string &bridge_process::err()
{
    collect();
    return err_;
}

std::vector<std::string> bridge_process::output_writes()
{
    collect();
    std::vector<std::string> writes;
    size_t at = 0;
    for (size_t size : program_->output_writes()) {
        writes.push_back(out_.substr(at, size));
        at += size;
    }
    return writes;
}

int bridge_process::wait_exit(double timeout)
{
    const auto deadline = deadline_after(timeout);
    int status = -1;
    while (!program_->ended(&status)) {
        if (millis_left(deadline) == 0) {
            program_->kill();
            collect();
            return -1;
        }
        program_->wait_for_news(std::min(millis_left(deadline), 20));
        collect();
    }
    // It has ended: what it wrote is read to the end (a process it left
    // behind may hold its output open a while longer).
    const auto rest = deadline_after(5);
    for (collect(); !program_->output_complete() && millis_left(rest) > 0; collect())
        program_->wait_for_news(std::min(millis_left(rest), 20));
    return status;
}

bool bridge_process::running()
{
    int status;
    return !program_->ended(&status);
}

namespace {

// The inodes of the sockets listening on port, on the address (dotted), or
// on whichever local address when it is "": a bridge told to listen on one
// address is found as well as one on all.
std::vector<unsigned long> listeners_on(int port, const std::string &address)
{
    std::vector<unsigned long> found;
    for (const tcp_socket &socket : tcp_sockets())
        if (socket.state == 0x0A && socket.local_port == (port & 0xffff) &&
            (address.empty() || socket.local_ip == address))
            found.push_back(socket.inode);
    return found;
}

// True when pid holds one of the sockets among its descriptors.
bool holds_one_of(pid_t pid, const std::vector<unsigned long> &inodes)
{
    for (const auto &entry : descriptors_of(pid))
        for (unsigned long inode : inodes)
            if (entry.second == "socket:[" + std::to_string(inode) + "]")
                return true;
    return false;
}

// True while pid runs: there, and no zombie.
bool runs(pid_t pid)
{
    const std::string state = process_stat_field(pid, 3);
    return !state.empty() && state != "Z" && state != "X";
}

}  // namespace

pid_t wait_own_listener(const std::function<std::vector<pid_t>()> &owners, int port, double timeout,
                        const std::string &address, const std::string &who, std::string *why)
{
    const std::string where = "port " + std::to_string(port) + (address.empty() ? "" : " on " + address);
    const auto deadline = deadline_after(timeout);
    for (;;) {
        // Its own listener, and it still runs: a socket among its
        // descriptors, then a look at whether it has ended.
        const std::vector<unsigned long> listeners = listeners_on(port, address);
        const bool listener = !listeners.empty();
        const std::vector<pid_t> candidates = owners();
        bool running = false;
        for (pid_t pid : candidates) {
            if (listener && holds_one_of(pid, listeners) && runs(pid))
                return pid;
            running = running || runs(pid);
        }
        if (!candidates.empty() && !running) {
            *why = who + " ended " + (listener ? "while another process listens on " : "before it listened on ") + where;
            return 0;
        }
        if (millis_left(deadline) == 0) {
            *why = listener ? "another process than " + who + " listens on " + where : who + " did not listen on " + where;
            return 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void wait_listener_of(pid_t pid, int port, const std::string &address)
{
    std::string why;
    if (wait_own_listener([pid] { return std::vector<pid_t>{pid}; }, port, 20, address,
                          "the bridge (pid " + std::to_string(pid) + ")", &why) == 0)
        setup_failed(why);
}

pid_t wait_daemon_listener(const std::vector<std::string> &words, int port, const std::string &address)
{
    // The daemon is the one in the session its parent made, and not that
    // session's leader. Until it has detached, its parents hold the same
    // command line and the listener as well, and either may be the only
    // such process for a moment: the invoker before its fork, the first
    // child between the invoker's end and its own fork.
    const std::string ours = the_target().start_session();
    std::vector<pid_t> found;
    const auto alone = [&] {
        found.clear();
        for (pid_t pid : processes_with(words)) {
            const std::string session = process_stat_field(pid, 6);
            if (!session.empty() && session != ours && session != std::to_string(pid))
                found.push_back(pid);
        }
        return found.size() == 1 ? found : std::vector<pid_t>{};
    };
    std::string shown;
    for (const std::string &word : words)
        shown += " " + word;
    std::string why;
    const pid_t daemon = wait_own_listener(alone, port, 20, address, "the daemon with" + shown, &why);
    if (daemon == 0)
        setup_failed(why + (found.size() > 1 ? " (" + std::to_string(found.size()) + " processes with those words)" : ""));
    return daemon;
}

std::unique_ptr<bridge_process> start_bridge_with(const std::vector<std::string> &args, int port,
                                                  const start_options &options)
{
    auto bridge = std::make_unique<bridge_process>(args, options);
    const pid_t pid = bridge->pid();
    std::string why;
    if (wait_own_listener([pid] { return std::vector<pid_t>{pid}; }, port, 20, "",
                          "the bridge (pid " + std::to_string(pid) + ")", &why) == 0)
        setup_failed(why + ": " + bridge->err());
    return bridge;
}

std::unique_ptr<bridge_process> start_bridge(int port, const std::string &device, const std::vector<std::string> &extra,
                                             const start_options &options, const std::string &speed)
{
    std::vector<std::string> args = {"-f", "-p", std::to_string(port), "-d", device, "-s", speed};
    args.insert(args.end(), extra.begin(), extra.end());
    return start_bridge_with(args, port, options);
}

std::vector<pid_t> processes_with(const std::vector<std::string> &words)
{
    std::vector<pid_t> found;
    std::vector<std::string> entries;
    if (!list_dir_if_there("/proc", &entries))
        setup_failed("no /proc where the programs run");
    for (const std::string &entry : entries) {
        const pid_t pid = atoi(entry.c_str());
        if (pid <= 0)
            continue;
        // A process that ended since the listing is not there: it holds no
        // words any more.
        std::string text;
        if (!read_if_there("/proc/" + entry + "/cmdline", &text))
            continue;
        std::vector<std::string> args;
        std::istringstream parts(text);
        for (std::string arg; std::getline(parts, arg, '\0');)
            args.push_back(arg);
        bool all = true;
        for (const std::string &word : words)
            all = all && std::find(args.begin(), args.end(), word) != args.end();
        if (all)
            found.push_back(pid);
    }
    return found;
}

std::string process_stat_field(pid_t pid, int number)
{
    std::string text;
    if (!read_if_there("/proc/" + std::to_string(pid) + "/stat", &text))
        return "";
    // Fields after the command name, which is in parentheses and may hold blanks.
    const size_t close = text.rfind(')');
    if (close == std::string::npos)
        return "";
    std::istringstream fields(text.substr(close + 1));
    std::string field;
    for (int at = 3; fields >> field; ++at)
        if (at == number)
            return field;
    return "";
}

std::vector<std::pair<int, std::string>> descriptors_of(pid_t pid)
{
    std::vector<std::pair<int, std::string>> found;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    std::vector<std::string> entries;
    if (!list_dir_if_there(dir, &entries))
        return found;  // the process has ended
    for (const std::string &entry : entries) {
        // A descriptor closed since the listing is not there.
        std::string target;
        if (read_link_if_there(dir + "/" + entry, &target))
            found.emplace_back(atoi(entry.c_str()), target);
    }
    return found;
}

std::string descriptor_target(pid_t pid, int fd)
{
    std::string target;
    if (!read_link_if_there("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), &target))
        return "";
    return target;
}

int accepted_socket_of(pid_t pid, int port)
{
    for (const tcp_socket &socket : tcp_sockets()) {
        if (socket.state != 0x01 || socket.local_port != (port & 0xffff))
            continue;
        const std::string name = "socket:[" + std::to_string(socket.inode) + "]";
        for (const auto &entry : descriptors_of(pid))
            if (entry.second == name)
                return entry.first;
    }
    return -1;
}

void end_process(pid_t pid)
{
    if (pid <= 0 || !the_target().signal(pid, SIGKILL))
        return;
    const auto deadline = deadline_after(5);
    for (std::string state = process_stat_field(pid, 3); !state.empty() && state != "Z" && millis_left(deadline) > 0;
         state = process_stat_field(pid, 3))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

double cpu_seconds(pid_t pid)
{
    const std::string user = process_stat_field(pid, 14), system = process_stat_field(pid, 15);
    if (user.empty() || system.empty())
        setup_failed("no CPU time of pid " + std::to_string(pid) + ": no such process");
    return static_cast<double>(std::stoull(user) + std::stoull(system)) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

bool holds_in_a_row(const std::function<bool()> &condition, int times, std::chrono::milliseconds period,
                    double timeout)
{
    const auto deadline = deadline_after(timeout);
    for (int in_a_row = 0;;) {
        in_a_row = condition() ? in_a_row + 1 : 0;
        if (in_a_row >= times)
            return true;
        if (millis_left(deadline) == 0)
            return false;
        std::this_thread::sleep_for(period);
    }
}

daemon_cleanup::~daemon_cleanup() noexcept(false)
{
    try {
        for (pid_t pid : processes_with(words))
            end_process(pid);
    } catch (const std::exception &failure) {
        // Looking for them failed: the case fails with that, unless it is
        // failing already (a second exception would end the test process).
        if (std::uncaught_exceptions() == 0)
            throw;
        fprintf(stderr, "daemon_cleanup: %s\n", failure.what());
    }
}

std::string teleslot_path() { return program_path("TELESLOT"); }

std::string pattern(size_t size, unsigned seed)
{
    std::string bytes(size, '\0');
    unsigned state = seed * 2654435761u + 1;
    for (char &byte : bytes) {
        state = state * 1103515245u + 12345u;
        byte = static_cast<char>(state >> 23);
    }
    return bytes;
}

}  // namespace testsupport
