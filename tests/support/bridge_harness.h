// Real parts for the bridge tests, wherever the bridge runs (see target.h):
// the serial line and its far end, TCP clients (on 127.0.0.1, or from a
// network namespace of the test's own), and the bridge as a process ended
// by pid. Everything here holds on every leg, the board's included: what
// reaches into the programs' processes or sockets goes through the target.
// The helpers that look into this host's kernel instead are in host_only.h.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

#include "target.h"

namespace testsupport {

// A pseudo-terminal pair on this host: the host's serial line, which the
// host's target hands out (and the hang-up cases make for themselves). The bridge
// opens the slave by path; the far end of the line is played on the master.
// A slave descriptor is kept open as well, so that the line stays up
// between sessions and its settings can be read back.
class pty_line : public serial_line {
public:
    pty_line();
    ~pty_line() override;
    pty_line(const pty_line &) = delete;
    pty_line &operator=(const pty_line &) = delete;

    bool ok() const { return master_ >= 0 && slave_ >= 0; }
    std::string path() const override { return path_; }
    int slave() const { return slave_; }
    int master() const { return master_; }
    // linesettings::describe() of the line, read on the slave.
    std::string settings() const override;

    bool send(const std::string &bytes, double timeout = 10) override;
    // Reads until count bytes have come or the time-out passes.
    std::string receive(size_t count, double timeout = 10) override;
    // Whatever arrives within the quiet period.
    std::string drain(double quiet) override;
    // The master is read only when the test asks: not asking is not reading.
    void stop_reading(bool) override {}
    // The master's input is full: what the program writes waits.
    bool output_full() override;
    // Closes the master: the line hangs up for the bridge.
    bool hang_up() override;

protected:
    bool set_cooked() override;

private:
    int master_ = -1;
    int slave_ = -1;
    std::string path_;
};

// True once settings() shows the bridge's raw set-up, within timeout.
bool wait_until_raw(const std::function<std::string()> &settings, double timeout);

// A port that nothing on this host listened on a moment ago; 0 when none
// could be had. From the kernel's ephemeral range, as any client's: for the
// host's own helpers (the board's forwards), never for a program under test.
int host_free_port();

// A port of this host's for a program under test, this process's alone for
// its whole life: see bridge_harness.cpp. The set-up fails when none is left.
int host_program_port();

// A port for the bridge where it runs: host_program_port() here; on the
// board, the guest's forwarded ports in turn (its network is this test
// process's alone).
int free_port();

// One IPv4 TCP socket where the programs run, from /proc/net/tcp.
struct tcp_socket {
    unsigned long local_address;  // in the table's own notation, as read
    std::string local_ip;         // the same, dotted
    int local_port;
    int remote_port;
    int state;                    // 0x0A listening, 0x01 established
    long queued;                  // bytes sent and not yet acknowledged
    long unread;                  // bytes received and not yet read
    unsigned long inode;          // as in a descriptor's link "socket:[inode]"
};
std::vector<tcp_socket> tcp_sockets();
// The sockets of a /proc/net/tcp table read elsewhere, as a kernel of that
// byte order writes it.
std::vector<tcp_socket> tcp_sockets_in(const std::string &table, bool big_endian);

// True when something listens on the TCP port on the address (dotted; "" for
// any address, 0.0.0.0 included), where the programs run. Read from
// /proc/net/tcp there, so that no probe connection becomes a client.
bool listening(int port, const std::string &address);

// True once something listens on the bridge's TCP port on the address
// (every local address, 0.0.0.0, unless told), within timeout. Whose
// listener it is, it does not say: for checks that nothing listens, or that
// someone else does. A bridge the case starts is waited for by the helpers
// below, which check that the listener is its own.
bool wait_listening(int port, double timeout, const std::string &address = "0.0.0.0");

// Waits until the listener on port (on `address`, dotted, or on any local
// address when it is "") is held by one of the processes owners() names
// while that process runs: the socket is among its descriptors. Its pid; or
// 0, with *why naming the port and `who` and saying what was found instead
// (nothing listening, another process's listener such as another case's
// bridge, or the owners ended), at the (scaled) time-out or as soon as every
// owner has ended. Every helper that waits for a bridge the case started
// waits here.
pid_t wait_own_listener(const std::function<std::vector<pid_t>()> &owners, int port, double timeout,
                        const std::string &address, const std::string &who, std::string *why);

// The set-up fails unless, within 20 s (scaled), the listener on port is
// held by pid while it runs (a bridge the test started in a way of its own).
void wait_listener_of(pid_t pid, int port, const std::string &address = "");

// The set-up fails unless, within 20 s (scaled), one process alone has a
// command line holding every one of the words (the daemon, its detaching
// done) and it holds the listener on port while it runs. Its pid.
pid_t wait_daemon_listener(const std::vector<std::string> &words, int port, const std::string &address = "");

// A blocking TCP connection from the calling thread's network namespace to
// an IPv4 address and port, made within timeout seconds (scaled): without a
// bound a refused connection request would be retried for minutes. With
// receive_buffer, the socket's receive buffer is set to it (SO_RCVBUF)
// before connecting, when the window is agreed. The socket, or -1 with errno
// saying why (ECONNREFUSED: nothing listens there).
int connect_tcp(const std::string &address, int port, double timeout, int receive_buffer = 0);

class tcp_client {
public:
    // Connects from 127.0.0.1 to where the bridge's port is reached, within
    // timeout, with a receive buffer of that size (0: the system's);
    // ok() is false when that failed.
    explicit tcp_client(int port, double timeout = 10, int receive_buffer = 0);
    // Connects from the calling thread's network namespace to address and
    // port, within timeout; ok() is false when that failed.
    tcp_client(const std::string &address, int port, double timeout = 10);
    ~tcp_client();
    tcp_client(const tcp_client &) = delete;
    tcp_client &operator=(const tcp_client &) = delete;

    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    int local_port() const;
    // "Connect from ..." as the bridge logs this client.
    std::string connect_line() const;

    bool send(const std::string &bytes, double timeout = 10);
    std::string receive(size_t count, double timeout = 10);
    // Reads until what came ends with `end`, the connection ends or the
    // time-out passes; all that came.
    std::string receive_until(const std::string &end, double timeout = 10);
    std::string drain(double quiet);
    // Everything until the connection ends or the time-out passes. *error: 0
    // at end of file, the error number of a failed read, -1 when it did not end.
    std::string receive_to_end(double timeout, int *error);
    // The same, read the way a slow client reads: at most `step` bytes at a
    // time, `pause` apart. The pace is the client's own, not a wait.
    std::string receive_to_end_paced(size_t step, std::chrono::milliseconds pause, double timeout, int *error);
    // True when the bridge has closed the connection (end of file or reset).
    bool wait_closed(double timeout);
    void shut_down_sending();
    // Closes with a reset instead of an orderly close.
    void reset();
    void close_now();

private:
    int fd_ = -1;
    // The client's address as the bridge sees it; empty: the socket's own.
    std::string seen_as_;
};

// The bridge under test, started where the programs run, with its standard
// output and error collected as they come. The destructor kills it by pid.
class bridge_process {
public:
    explicit bridge_process(const std::vector<std::string> &args, const start_options &options = {});
    ~bridge_process();
    bridge_process(const bridge_process &) = delete;
    bridge_process &operator=(const bridge_process &) = delete;

    pid_t pid() const { return program_->pid(); }
    bool wait_output(const std::string &wanted, double timeout = 10);
    // Until standard output holds `wanted` at least `times` times.
    bool wait_output_times(const std::string &wanted, size_t times, double timeout = 10);
    bool wait_error(const std::string &wanted, double timeout = 10);
    // Collects output for `seconds`, then returns all of standard output so far.
    const std::string &settle(double seconds);
    // All of standard output and error written so far.
    const std::string &out();
    const std::string &err();
    // Started with start_options::output_writes (this host only): out(),
    // one string for each write the bridge made.
    std::vector<std::string> output_writes();
    // Collects what is left, to the end of its output, and the exit status;
    // -1 if it had to be killed.
    int wait_exit(double timeout = 10);
    bool running();

private:
    void collect();
    bool wait_for(const std::string &wanted, size_t times, const std::string &stream, double timeout);

    std::unique_ptr<background_program> program_;
    std::string out_;
    std::string err_;
};

// The bridge in the foreground on device, listening on port: "-f -p port -d
// device -s speed" and then extra. The set-up fails, naming the port and
// with what the bridge wrote on standard error, unless within 20 seconds
// (scaled) the listener on the port is this bridge's own (the socket is
// among its descriptors) while it runs: another process listening there,
// such as another case's bridge, is never taken for it.
std::unique_ptr<bridge_process> start_bridge(int port, const std::string &device,
                                             const std::vector<std::string> &extra = {},
                                             const start_options &options = {}, const std::string &speed = "9600");

// The same with the bridge's arguments as they are, for a command line of
// the case's own: the listener on port must be this bridge's.
std::unique_ptr<bridge_process> start_bridge_with(const std::vector<std::string> &args, int port,
                                                  const start_options &options = {});

// The reads below, of /proc where the programs run, give the state or fail
// the set-up (read_if_there, target.h): a process or a descriptor that is
// gone is an answer, a read that failed never is.

// Processes whose command line holds every one of the words, where the
// programs run.
std::vector<pid_t> processes_with(const std::vector<std::string> &words);

// A field of /proc/PID/stat (numbered as in proc(5): 6 is the session), "" if
// there is no such process.
std::string process_stat_field(pid_t pid, int number);

// Where the descriptors of a process point: descriptor number and target;
// none once it has ended.
std::vector<std::pair<int, std::string>> descriptors_of(pid_t pid);

// Where one descriptor of a process points; "" when it is not open.
std::string descriptor_target(pid_t pid, int fd);

// The descriptor by which a process holds a connection that came in on its
// TCP port (established, with that local port), where the programs run; -1
// when it holds none.
int accepted_socket_of(pid_t pid, int port);

// Kills a process that need not be the test's child (a daemon) by pid, and
// waits, within a bound, until it has gone.
void end_process(pid_t pid);

// Ends, by pid, the detached bridges whose command line holds these words
// (a daemon is no child of the test's) when it goes. A look for them that
// fails fails the case, as a failed set-up does, unless it fails already.
struct daemon_cleanup {
    std::vector<std::string> words;
    ~daemon_cleanup() noexcept(false);
};

// User plus system CPU seconds the process has used so far; the set-up
// fails when there is no such process, which has no figure to compare.
double cpu_seconds(pid_t pid);

// True once condition() has held `times` checks in a row, `period` apart,
// within timeout.
bool holds_in_a_row(const std::function<bool()> &condition, int times, std::chrono::milliseconds period,
                    double timeout);

// The bridge's program path, from TELESLOT.
std::string teleslot_path();

// Bytes that differ from one position to the next, so that a lost or
// reordered stretch shows.
std::string pattern(size_t size, unsigned seed);

}  // namespace testsupport
