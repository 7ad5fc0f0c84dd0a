// teleslot on a line that hangs up and comes back, on this host only
// (natively and under user-mode emulation): the line is a pseudo-terminal
// whose master the test closes, reached through a symbolic link that the
// test re-points at a new pseudo-terminal, as a device node comes back when
// an adapter is plugged in again. The board's UART cannot hang up.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <poll.h>
#include <sys/ioctl.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bridge_fixture.h"
#include "bridge_harness.h"
#include "host_only.h"
#include "process.h"
#include "scratch.h"

using namespace testsupport;

namespace {

// How the client's connection ended, and what came before.
struct client_end {
    std::string bytes;
    bool end_of_file = false;  // else reset, or nothing within the wait
    int error = 0;
    std::chrono::steady_clock::time_point ended;
    double after_hang_up = 0;  // seconds from the hang-up to the end
};

// Reads everything until end of file, an error or the time-out; the bound
// that matters is taken from the time of the end. With `progress`, the
// count of bytes received so far is kept there as they come.
client_end read_to_end(tcp_client &client, double timeout, std::atomic<size_t> *progress = nullptr)
{
    client_end got;
    int error = -1;
    const auto deadline = deadline_after(timeout);
    while (error < 0 && millis_left(deadline) > 0) {
        got.bytes += client.receive_to_end(std::min(0.05, millis_left(deadline) / 1000.0 / time_scale()), &error);
        if (progress)
            *progress = got.bytes.size();
    }
    got.ended = std::chrono::steady_clock::now();
    got.end_of_file = error == 0;
    got.error = error > 0 ? error : 0;
    return got;
}

class LineThatHangsUp : public testing::Test {
protected:
    // A new pseudo-terminal behind the bridge's device path, swapped in at
    // once: the bridge never sees the path missing.
    void plug_in()
    {
        pty = std::make_unique<pty_line>();
        if (!pty->ok())
            setup_failed("no pseudo-terminal");
        const std::string next = device + ".next";
        unlink(next.c_str());
        if (symlink(pty->path().c_str(), next.c_str()) != 0 || rename(next.c_str(), device.c_str()) != 0)
            setup_failed("could not point " + device + " at " + pty->path());
    }

    // The bridge in the foreground, logging connections; as a session leader
    // without a controlling terminal, the way a service manager starts it.
    void start(bool leader)
    {
        port = free_port();
        start_options options;
        options.own_session = leader;
        bridge = start_bridge(port, device, {"-D", "1"}, options);
    }

    // A client whose session has set the line up, served both ways; with
    // receive_buffer, its socket's receive buffer is that small.
    std::unique_ptr<tcp_client> served_client(int receive_buffer = 0)
    {
        auto client = std::make_unique<tcp_client>(port, 10, receive_buffer);
        if (!client->ok())
            setup_failed("could not connect to port " + std::to_string(port));
        const pty_line &line = *pty;
        if (!wait_until_raw([&line] { return line.settings(); }, 20))
            setup_failed("the line was not set up: " + pty->settings() + "\n" + bridge->err());
        expect_both_ways(*client, *pty);
        return client;
    }

    // True once the line's output queue has stayed full for a while: the
    // bridge then holds the client's bytes until the line has room.
    bool wait_line_full(double timeout)
    {
        return holds_in_a_row(
            [this] {
                pollfd entry = {pty->slave(), POLLOUT, 0};
                return poll(&entry, 1, 0) == 0;
            },
            5, std::chrono::milliseconds(20), timeout);
    }

    // True once the bridge has taken everything from the line's input queue
    // and it has stayed empty for a while. A pseudo-terminal discards what is
    // still queued when its master closes, as a UART's driver does at a
    // hang-up: only what the bridge has read can reach the client.
    bool wait_line_read(double timeout)
    {
        return holds_in_a_row(
            [this] {
                int queued = -1;
                return ioctl(pty->slave(), FIONREAD, &queued) == 0 && queued == 0;
            },
            10, std::chrono::milliseconds(5), timeout);
    }

    // The line hangs up while its bytes flow to the client, which reads
    // them all; with `talking`, the client sends all the while too, and the
    // line's far end reads nothing, so that the hang-up finds the bridge
    // holding client bytes for the line. The far end stops writing, and
    // closes the moment the bridge has read the last of it: bytes are then
    // still on their way through the bridge and the connection. Returns what
    // the far end wrote.
    std::string hang_up_while_flowing(tcp_client &client, bool talking, client_end &got)
    {
        std::atomic<bool> stop_writing{false}, stop_talking{false};
        std::string written;
        const std::string bytes = pattern(512, 8);
        bool drained = false;
        std::chrono::steady_clock::time_point hung_up;
        // Only this thread uses the master, up to closing it.
        std::thread far_end([&] {
            while (!stop_writing) {
                const ssize_t count = write(pty->master(), bytes.data(), bytes.size());
                if (count > 0)
                    written.append(bytes, 0, static_cast<size_t>(count));
                else
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            drained = wait_line_read(10);
            hung_up = std::chrono::steady_clock::now();
            pty->hang_up();
        });
        std::thread talker([&] {
            const std::string chunk = pattern(4096, 9);
            while (talking && !stop_talking)
                client.send(chunk, 0.1);
        });
        std::atomic<size_t> received{0};
        std::thread reader([&] { got = read_to_end(client, 20, &received); });
        bool full = true;
        if (talking)
            full = wait_line_full(20);
        // Many of the line's chunks have passed through to the client.
        const bool passed = holds_in_a_row([&] { return received >= 16 * bytes.size(); }, 1,
                                           std::chrono::milliseconds(5), 20);
        stop_writing = true;
        far_end.join();
        reader.join();
        stop_talking = true;
        talker.join();
        got.after_hang_up = std::chrono::duration<double>(got.ended - hung_up).count();
        EXPECT_TRUE(full) << "the line's output queue never filled";
        EXPECT_TRUE(passed) << "the line's bytes did not reach the client";
        EXPECT_TRUE(drained) << "the bridge did not read the line";
        EXPECT_GT(written.size(), 4096u) << "too little passed to show anything";
        return written;
    }

    scratch_dir scratch;
    const std::string device = scratch.path("line");
    std::unique_ptr<pty_line> pty;
    int port = 0;
    std::unique_ptr<bridge_process> bridge;
};

// A hang-up ends the session, never the bridge: once the line has been read
// to its end, the line is closed and the client gets end of file within 2 s,
// right behind every byte the line sent, whether it was idle, reading the
// line's bytes, or sending bytes of its own (dropped: the dead line takes
// none). The next client opens the device afresh. A bridge that is a session
// leader never gets the line as its controlling terminal, so the hang-up
// sends it no SIGHUP. Only a device that is not there when the next client
// comes ends the bridge.
TEST_F(LineThatHangsUp, EndsTheSessionWithEndOfFileAndTheNextClientOpensTheLineAfresh)
{
    enum flow { idle, from_line, both_ways };
    const struct {
        const char *name;
        bool leader;      // in a session of its own, without a controlling terminal
        flow bytes;       // what passes at the hang-up
        bool comes_back;  // a new line behind the path before the next client
    } cases[] = {
        {"leader, idle", true, idle, true},
        {"leader, the line talking", true, from_line, true},
        {"leader, both talking", true, both_ways, true},
        {"in the test's session, idle", false, idle, true},
        {"in the test's session, the line talking", false, from_line, true},
        {"in the test's session, both talking", false, both_ways, true},
        {"leader, the line gone for good", true, idle, false},
    };
    // What a bridge started in the test's session inherits.
    const std::string test_terminal = process_stat_field(getpid(), 7);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        plug_in();
        start(c.leader);
        auto client = served_client();
        const std::string connect_line = client->connect_line();
        EXPECT_EQ(process_stat_field(bridge->pid(), 7), c.leader ? "0" : test_terminal) << "controlling terminal";

        client_end got;
        std::string written;
        if (c.bytes == idle) {
            const auto hung_up = std::chrono::steady_clock::now();
            pty->hang_up();
            got = read_to_end(*client, 10);
            got.after_hang_up = std::chrono::duration<double>(got.ended - hung_up).count();
        } else {
            written = hang_up_while_flowing(*client, c.bytes == both_ways, got);
        }
        EXPECT_TRUE(got.end_of_file) << "no end of file; error " << got.error;
        // In real time on every leg, unscaled: the 2 s are the user's bound
        // on learning of the hang-up, and the bridge's own clock, which
        // emulation does not slow, sets its 2 s linger. The end of file
        // comes as the bridge shuts its sending side at the hang-up (within
        // about 10 ms here, emulated or not); a bound scaled to 10 s would
        // pass a bridge whose client learns of the end only from its close,
        // once the linger is over.
        EXPECT_LE(got.after_hang_up, 2.0) << "seconds from the hang-up to the end";
        EXPECT_EQ(got.bytes.size(), written.size()) << "bytes of the line's";
        EXPECT_TRUE(got.bytes == written) << "the line's bytes lost or reordered";
        client->close_now();
        EXPECT_TRUE(bridge->wait_output(connect_line + "Connection closed\n"));
        if (!bridge->running()) {
            ADD_FAILURE() << "the hang-up ended the bridge: " << bridge->wait_exit();
            continue;
        }

        if (c.comes_back) {
            plug_in();
            auto next = served_client();
            EXPECT_TRUE(bridge->wait_output(next->connect_line()));
            EXPECT_EQ(bridge->err(), "");
        } else {
            unlink(device.c_str());
            tcp_client next(port);
            ASSERT_TRUE(next.ok());
            EXPECT_EQ(bridge->wait_exit(10), 1);
            EXPECT_EQ(bridge->err(), "open: " + error_text(ENOENT) + "\n");
            EXPECT_TRUE(next.wait_closed(10));
        }
    }
}

// A client that reads slower than the network carries still gets the dead
// line's last bytes, however long they wait in the bridge's send queue: the
// bridge closes only once the client has them all, so that the close, with
// the client's bytes arriving unread, resets nothing still on its way. Here
// the client's small receive buffer keeps most of the line's 256 KiB in the
// bridge's queue at the hang-up, some four seconds' worth at the client's
// pace, and the client talks all the while, so that its bytes arrive unread
// whenever the bridge closes. Then the next client is served.
TEST_F(LineThatHangsUp, EverySlowClientGetsTheDeadLinesLastBytesThenEndOfFile)
{
    // The client's pace: 4 KiB at a time, 64 KiB a second at the most.
    constexpr size_t step = 4096;
    constexpr auto pause = std::chrono::milliseconds(62);
    constexpr int receive_buffer = 4096;
    const std::string written = pattern(256 * 1024, 11);
    // The most the client can have taken 2 s after the hang-up: its reads
    // and its receive buffer, which the system doubles. The case shows
    // something only when more than that waits in the bridge's queue, as a
    // bridge that waited a fixed 2 s for the client to close would then still
    // hold bytes that its close throws away.
    constexpr long taken_in_2_s = static_cast<long>(step) * (2000 / pause.count() + 1) + 2 * receive_buffer;

    plug_in();
    start(true);
    auto client = served_client(receive_buffer);
    const std::string connect_line = client->connect_line();
    const int client_port = client->local_port();

    std::atomic<bool> stop_talking{false};
    bool sent = false, drained = false;
    long queued = -1;
    // Only this thread uses the master, up to closing it.
    std::thread far_end([&] {
        sent = pty->send(written, 30);
        drained = wait_line_read(30);
        // What the bridge has sent and the client not yet acknowledged;
        // -1 when the bridge's connection is not there.
        const connection_end end = program_end_of(port, client_port);
        queued = end.found ? end.queued : -1;
        pty->hang_up();
    });
    std::thread talker([&] {
        const std::string chunk = pattern(4096, 12);
        while (!stop_talking)
            client->send(chunk, 0.1);
    });
    client_end got;
    int error = -1;
    got.bytes = client->receive_to_end_paced(step, pause, 30, &error);
    got.end_of_file = error == 0;
    got.error = error > 0 ? error : 0;
    far_end.join();
    stop_talking = true;
    talker.join();

    ASSERT_TRUE(sent) << "the line could not send its bytes";
    EXPECT_TRUE(drained) << "the bridge did not read the line";
    EXPECT_GT(queued, taken_in_2_s) << "bytes in the bridge's send queue at the hang-up";
    EXPECT_TRUE(got.end_of_file) << "no end of file; error " << got.error;
    EXPECT_EQ(got.bytes.size(), written.size()) << "bytes of the line's; " << queued << " queued at the hang-up";
    EXPECT_TRUE(got.bytes == written) << "the line's bytes lost or reordered";
    client->close_now();
    EXPECT_TRUE(bridge->wait_output(connect_line + "Connection closed\n"));
    ASSERT_TRUE(bridge->running()) << "the hang-up ended the bridge: " << bridge->wait_exit();

    plug_in();
    auto next = served_client();
    EXPECT_TRUE(bridge->wait_output(next->connect_line()));
    EXPECT_EQ(bridge->err(), "");
}

}  // namespace
