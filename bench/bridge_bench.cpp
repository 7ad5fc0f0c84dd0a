// The bridge beside its floor, the minimal relay: each serves a client of
// its own on a pseudo-terminal of its own, and the two are measured in
// alternation, pinned with the client and the line's far end to one CPU.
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
        // ride on a reply. The relay leaves Nagle's algorithm on, as the
        // bridge does, and so keeps the transfer's last piece until the
        // acknowledgement comes: 40 ms of a timer in a figure of some 20 ms
        // of relaying. Between this client's receiving and its sending lies
        // the other relay's sample, so a slow sample of one relay made the
        // other quick, and that quick one made the first slow again: the two
        // stuck in different modes, about 20 and about 50 MB/s, round after
        // round. A client that only receives acknowledges at once; this one
        // is told to, for the transfer it is about to receive.
        quick_acknowledgements(client_->fd());
        const double down = stream(line_.master(), client_->fd(), transfer_bytes);
        const double cpu = cpu_so_far(pid_) - before;
        const double mib = 2.0 * transfer_bytes / (1 << 20);
        return {up, down, cpu * 1e3 / mib};
    }

    // One round trip (us).
    sample trip() { return {ok() ? round_trip(client_->fd(), line_.master()) : INFINITY}; }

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
