// The bridge beside its floor, the minimal relay: each serves a client of
// its own on a pseudo-terminal of its own, and the two are measured in
// alternation, pinned with the client and the line's far end to one CPU.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include "benches.h"
#include "bridge_harness.h"
#include "costs.h"
#include "table.h"

using namespace testsupport;
using clock_type = std::chrono::steady_clock;

namespace bench {

namespace {

// Bytes each way in one transfer: long enough for a steady rate, short
// enough that a broken relay (a byte a call) still ends in seconds.
constexpr size_t transfer_bytes = 1 << 20;
// No wait of the bench's lasts longer: a relay that stopped shows as a
// figure of zero, not as a bench that hangs.
constexpr int wait_ms = 10000;

bool wait_for(int fd, short events)
{
    pollfd entry = {fd, events, 0};
    return poll(&entry, 1, wait_ms) > 0;
}

// Writes `total` bytes in 64 KiB pieces to a non-blocking descriptor; false
// when it took nothing for the whole of a wait.
bool write_bytes(int fd, size_t total)
{
    static const char piece[64 << 10] = {};
    for (size_t sent = 0; sent < total;) {
        const ssize_t count = write(fd, piece, std::min(sizeof piece, total - sent));
        if (count > 0)
            sent += static_cast<size_t>(count);
        else if ((count == 0 || errno == EAGAIN || errno == EINTR) && wait_for(fd, POLLOUT))
            continue;
        else
            return false;
    }
    return true;
}

// Moves `total` bytes: a thread writes them into `to` while this one reads
// them from `from`. MB/s, or 0 when they did not all arrive.
double stream(int to, int from, size_t total)
{
    const auto start = clock_type::now();
    std::thread writer([&] { write_bytes(to, total); });
    static char buffer[64 << 10];
    size_t got = 0;
    while (got < total) {
        const ssize_t count = read(from, buffer, std::min(sizeof buffer, total - got));
        if (count > 0)
            got += static_cast<size_t>(count);
        else if ((count < 0 && (errno == EAGAIN || errno == EINTR)) && wait_for(from, POLLIN))
            continue;
        else
            break;
    }
    writer.join();
    const double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
    return got == total ? static_cast<double>(total) / seconds / 1e6 : 0.0;
}

bool read_byte(int fd, char *byte)
{
    for (;;) {
        const ssize_t count = read(fd, byte, 1);
        if (count == 1)
            return true;
        if (!(count < 0 && (errno == EAGAIN || errno == EINTR)) || !wait_for(fd, POLLIN))
            return false;
    }
}

// One byte from the client to the line's far end and back, in
// microseconds; infinity when it went missing.
double round_trip(int client, int far_end)
{
    char byte = 'r';
    const auto start = clock_type::now();
    if (write(client, &byte, 1) != 1 || !read_byte(far_end, &byte) || write(far_end, &byte, 1) != 1 ||
        !read_byte(client, &byte))
        return INFINITY;
    return std::chrono::duration<double>(clock_type::now() - start).count() * 1e6;
}

// A console's exchange: the client sends a command, and the line replies in
// pieces, a few milliseconds apart, as a board's shell or boot loader
// prints; the client answers each reply at once, as a script at a prompt
// does. A round is stalled when the reply's tail, from the line's last
// write until the client holds the whole reply, is longer than a stall:
// Linux delays an acknowledgement by 40 ms at least, so that a piece held
// back until one comes stands out from any noise.
constexpr int console_rounds = 40;
constexpr size_t reply_pieces = 4;
constexpr size_t reply_piece = 24;
constexpr auto piece_gap = std::chrono::milliseconds(3);
constexpr double stall_us = 15000;

// Reads what comes on a non-blocking descriptor into `got` until `until`,
// or until it holds `total` bytes: the time the last of them came, or
// time_point::max() when they have not all come.
clock_type::time_point read_until(int fd, std::string &got, size_t total, clock_type::time_point until)
{
    char buffer[512];
    while (got.size() < total) {
        const auto left = until - clock_type::now();
        if (left <= clock_type::duration::zero())
            break;
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        const timespec wait = {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        pollfd entry = {fd, POLLIN, 0};
        if (ppoll(&entry, 1, &wait, nullptr) <= 0)
            continue;
        const ssize_t count = read(fd, buffer, std::min(sizeof buffer, total - got.size()));
        if (count > 0)
            got.append(buffer, static_cast<size_t>(count));
        else if (!(count < 0 && (errno == EAGAIN || errno == EINTR)))
            break;
    }
    return got.size() == total ? clock_type::now() : clock_type::time_point::max();
}

// One relay in a session: the bridge or the floor, its client and its line.
class session {
public:
    // The bridge as shipped, in the foreground, without a log.
    explicit session(const std::string &teleslot) : port_(free_port())
    {
        setenv("TELESLOT", teleslot.c_str(), 1);
        bridge_ = start_bridge(port_, line_.path());
        pid_ = bridge_->pid();
        client_ = std::make_unique<tcp_client>(port_);
        // Its session has begun once the line is set up raw.
        wait_until_raw([this] { return line_.settings(); }, 10);
        set_up();
    }

    // The floor, listening on 127.0.0.1 and serving a single client.
    session(const std::string &relay_floor, int) : port_(free_port())
    {
        floor_ = the_target().start({relay_floor, std::to_string(port_), line_.path()}, {});
        pid_ = floor_->pid();
        for (int tries = 0; tries < 1000 && (!client_ || !client_->ok()); ++tries) {
            if (tries > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            client_ = std::make_unique<tcp_client>(port_);
        }
        set_up();
    }

    ~session()
    {
        client_.reset();
        if (floor_)
            floor_->kill();
    }

    bool ok() const { return client_ && client_->ok() && line_.ok(); }
    pid_t pid() const { return pid_; }

    // Speed each way (MB/s) and CPU time per MiB relayed (ms).
    sample transfer()
    {
        if (!ok())
            return {0, 0, INFINITY};
        const double before = cpu_so_far(pid_);
        const double up = stream(client_->fd(), line_.master(), transfer_bytes);
        // The client has just sent a transfer of its own. When it had last
        // received less than about 40 ms before (the kernel's timeout for a
        // delayed acknowledgement), its kernel takes the connection for a
        // conversation and holds back its acknowledgements that long, to
        // ride on a reply. While the relays left Nagle's algorithm on, they
        // kept the transfer's last piece until the acknowledgement came: 40
        // ms of a timer in a figure of some 20 ms of relaying, and the two
        // relays stuck in different modes round after round (see
        // docs/performance.md). Both now send without that delay; the client
        // still acknowledges at once, as a client that only receives does,
        // so that the figure is the relay's whatever the relay's options.
        quick_acknowledgements(client_->fd());
        const double down = stream(line_.master(), client_->fd(), transfer_bytes);
        const double cpu = cpu_so_far(pid_) - before;
        const double mib = 2.0 * transfer_bytes / (1 << 20);
        return {up, down, cpu * 1e3 / mib};
    }

    // One round trip (us).
    sample trip() { return {ok() ? round_trip(client_->fd(), line_.master()) : INFINITY}; }

    // The client as an interactive one is: Nagle's algorithm on, as a
    // socket is made (its commands go out at once all the same: nothing of
    // its own waits for an acknowledgement when it sends one).
    void as_console_client()
    {
        const int off = 0;
        if (client_ && client_->ok())
            setsockopt(client_->fd(), IPPROTO_TCP, TCP_NODELAY, &off, sizeof off);
    }

    // One round of a console (above): the reply's tail in microseconds,
    // infinity when the command or the reply went missing. The client reads
    // the reply as it comes, between the line's writes.
    double console_round()
    {
        if (!ok())
            return INFINITY;
        const std::string command = "ls\r";
        if (write(client_->fd(), command.data(), command.size()) != static_cast<ssize_t>(command.size()))
            return INFINITY;
        std::string at_line;
        if (read_until(line_.master(), at_line, command.size(), clock_type::now() + std::chrono::milliseconds(wait_ms)) ==
            clock_type::time_point::max())
            return INFINITY;
        const std::string piece(reply_piece, 'p');
        std::string reply;
        auto due = clock_type::now();
        clock_type::time_point last_write;
        for (size_t i = 0; i < reply_pieces; ++i) {
            read_until(client_->fd(), reply, reply_pieces * reply_piece, due);
            last_write = clock_type::now();
            if (write(line_.master(), piece.data(), piece.size()) != static_cast<ssize_t>(piece.size()))
                return INFINITY;
            due += piece_gap;
        }
        const auto whole = read_until(client_->fd(), reply, reply_pieces * reply_piece,
                                      clock_type::now() + std::chrono::milliseconds(wait_ms));
        if (whole == clock_type::time_point::max())
            return INFINITY;
        return std::chrono::duration<double>(whole - last_write).count() * 1e6;
    }

private:
    // The bench's ends wait with poll, never in a blocking call; the relay
    // is pinned beside them. The client sends with Nagle's algorithm off, so
    // that the same wait cannot come the other way: its own last piece held
    // until the relay acknowledges the one before.
    void set_up()
    {
        if (client_ && client_->ok()) {
            fcntl(client_->fd(), F_SETFL, O_NONBLOCK);
            const int on = 1;
            setsockopt(client_->fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        }
        pin(pid_, first_cpu());
    }

    static void quick_acknowledgements(int fd)
    {
        const int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
    }

    pty_line line_;
    int port_;
    pid_t pid_ = -1;
    std::unique_ptr<bridge_process> bridge_;
    std::unique_ptr<background_program> floor_;
    std::unique_ptr<tcp_client> client_;
};

// The console rows: 40 rounds through each relay, alternating one by one,
// in sessions of their own with fresh connections. The goal: no round
// stalled, and the median tail within 1.2 times the floor's or 50 us of it,
// whichever is larger (a tail is some tens of microseconds, where a ratio
// alone would judge the machine's jitter).
void bench_console(const std::string &teleslot, const std::string &relay_floor)
{
    const auto bridge = std::make_unique<session>(teleslot);
    const auto floor = std::make_unique<session>(relay_floor, 0);
    bridge->as_console_client();
    floor->as_console_client();
    std::vector<double> of_bridge, of_floor;
    for (int round = 0; round < console_rounds; ++round) {
        if (round % 2 == 0) {
            of_bridge.push_back(bridge->console_round());
            of_floor.push_back(floor->console_round());
        } else {
            of_floor.push_back(floor->console_round());
            of_bridge.push_back(bridge->console_round());
        }
    }
    const auto stalled = [](const std::vector<double> &tails) {
        return static_cast<int>(std::count_if(tails.begin(), tails.end(), [](double us) { return !(us <= stall_us); }));
    };
    fputs("  bridge: a console's reply, its tail\n    program:", stderr);
    for (double us : of_bridge)
        fprintf(stderr, " %.0f", us);
    fputs("\n    floor:  ", stderr);
    for (double us : of_floor)
        fprintf(stderr, " %.0f", us);
    fputs(" (us)\n", stderr);
    const double measured = median(of_bridge), below = median(of_floor);
    const double limit = std::max(1.2 * below, below + 50);
    add({"bridge: a console's reply, its tail (median round)", format("%.3f ms", measured / 1e3),
         format("%.3f ms", below / 1e3), format("%.2f", below > 0 ? measured / below : 0),
         "<= 1.20 of floor, or floor + 50 us", measured <= limit});
    const int stalls = stalled(of_bridge);
    const std::string of_all = " of " + std::to_string(console_rounds);
    add({"bridge: a console's reply, rounds stalled (tail > 15 ms)", std::to_string(stalls) + of_all,
         std::to_string(stalled(of_floor)) + of_all, "-", "0", stalls == 0});
}

// The pseudo-terminal alone in 64 KiB pieces, far end to line, the
// fastest of five: what the machine's terminal does without turns.
double terminal_bulk_speed()
{
    pty_line line;
    termios raw;
    tcgetattr(line.slave(), &raw);
    cfmakeraw(&raw);
    tcsetattr(line.slave(), TCSANOW, &raw);
    double best = 0;
    for (int i = 0; i < 5; ++i)
        best = std::max(best, stream(line.master(), line.slave(), transfer_bytes));
    return best;
}

}  // namespace

void bench_bridge(const programs &p)
{
    // A wake-up of a process on another CPU costs tens of microseconds on a
    // VM: the machine's figure, not the relay's. The bench's threads (the
    // client and the line's far end) and both relays share one CPU.
    pin(0, first_cpu());
    {
        std::unique_ptr<session> bridge, floor;
        {
            const fixed_layout layout;
            bridge = std::make_unique<session>(p.teleslot);
            floor = std::make_unique<session>(p.relay_floor, 0);
        }
        const std::vector<rounds> figures =
            alternate(9, 9, [&] { return bridge->transfer(); }, [&] { return floor->transfer(); });
        add_speed("bridge: client to line", "%.1f MB/s", figures[0], 0.90);
        add_speed("bridge: line to client", "%.1f MB/s", figures[1], 0.90);
        add_cost("bridge: CPU time per MiB relayed", "%.2f ms", figures[2], 1.10);
        // A round trip's time swings with where the kernel's own work on
        // the terminal happens to run, from one moment to the next: trips
        // through the bridge and through the floor alternate one by one.
        add_cost("bridge: one-byte round trip", "%.1f us",
                 alternate(7, 301, [&] { return bridge->trip(); }, [&] { return floor->trip(); })[0], 1.10);
        const int shown = median_round(figures[1]);
        add_context("context: the pseudo-terminal alone, 64 KiB writes", "%.1f MB/s", terminal_bulk_speed(),
                    shown < 0 ? 0 : figures[1].floor[shown]);

        bench_console(p.teleslot, p.relay_floor);

        const auto peak = [](pid_t pid) { return static_cast<double>(resident_kib(pid, "VmHWM:")); };
        add_cost("bridge: resident peak, in a session", "%.0f KiB", {{peak(bridge->pid())}, {peak(floor->pid())}},
                 0);

        const double idle_start = cpu_so_far(bridge->pid());
        std::this_thread::sleep_for(std::chrono::seconds(10));
        const double idle = cpu_so_far(bridge->pid()) - idle_start;
        add({"bridge: CPU time over 10 s of an idle session", format("%.4f s", idle), "-", "-", "< 0.01 s",
             idle >= 0 && idle < 0.01});
    }
    pin(0, -1);
}

}  // namespace bench
