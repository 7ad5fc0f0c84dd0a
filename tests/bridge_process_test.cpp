// teleslot looked at from outside its process, on this host only (natively
// and under user-mode emulation): where it waits, its CPU time, its
// descriptor numbers and its listen queue, and what it takes in a turn when
// it is held stopped while bytes arrive. The emulated board runs every other
// end-to-end case.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bridge_fixture.h"
#include "bridge_harness.h"
#include "host_only.h"
#include "process.h"

using namespace testsupport;

namespace {

// Clients that go away while the line is sending to them end their own
// session, never the bridge. A plain reset fails the waiting send with
// "connection reset"; a client that first ends its sending side and then
// closes with data unread fails it with a broken pipe, the case that would
// raise SIGPIPE.
TEST_F(Teleslot, SurvivesClientsThatGoAwayWhileTheLineSends)
{
    start({"-D", "1"});
    for (int round = 0; round < 10; ++round) {
        const bool by_reset = round % 2 == 0;
        auto client = session();
        const int small = 4096;
        setsockopt(client->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        std::atomic<bool> stop{false};
        std::thread talker([&] {
            const std::string bytes = pattern(16 * 1024, 3);
            while (!stop)
                line.send(bytes, 0.2);
        });
        EXPECT_FALSE(client->receive(1).empty());
        // The client reads no more: once the socket's buffers are full the
        // bridge waits in a send.
        EXPECT_TRUE(wait_blocked_in_send(bridge->pid(), 30)) << "round " << round;
        // The reset right behind the end of file reaches the bridge while
        // it still waits in its send.
        if (!by_reset)
            client->shut_down_sending();
        client->reset();
        const bool ended = bridge->wait_output_times("Connection closed\n", static_cast<size_t>(round) + 1, 20);
        stop = true;
        talker.join();
        ASSERT_TRUE(ended) << "round " << round << (by_reset ? " (reset)" : " (close)");
        ASSERT_TRUE(bridge->running()) << "round " << round;
        line.drain(0.1);
    }
    auto last = session();
    ASSERT_TRUE(last->send("still here"));
    EXPECT_EQ(line.receive(10), "still here");
}

TEST_F(Teleslot, NeverSpinsOnAnIdleSessionOrAfterItsLineHungUp)
{
    start({"-D", "1"});
    auto client = session();
    const double quiet = 1.0 * time_scale();

    double before = cpu_seconds(bridge->pid());
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(quiet * 1000)));
    EXPECT_LT(cpu_seconds(bridge->pid()) - before, 0.1 * time_scale()) << "idle session";

    // The hang-up ends the session; the bridge goes back to accepting, and
    // waits there without spinning.
    ASSERT_TRUE(line.hang_up());
    EXPECT_TRUE(client->wait_closed(10));
    client->close_now();
    EXPECT_TRUE(bridge->wait_output("Connection closed\n"));
    before = cpu_seconds(bridge->pid());
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(quiet * 1000)));
    EXPECT_LT(cpu_seconds(bridge->pid()) - before, 0.1 * time_scale()) << "after the hang-up";
    EXPECT_TRUE(bridge->running());
}

// Bytes from the line and the client's end arrive together: the bridge is
// held stopped until the line's bytes wait on its side of the line and its
// end of the connection has the client's end of file (or reset), so that
// both are ready in the same turn. The line is served first, its chunk
// dumped and sent before the session ends, and dumped even when the client
// has reset and the send fails.
TEST_F(Teleslot, ServesTheLineFirstWhenBothSidesWakeTogether)
{
    const pty_line &pty = host_line(line);
    for (bool by_reset : {false, true}) {
        start({"-D", "3"});
        auto client = session();
        const std::string connect_line = client->connect_line();
        const int client_port = client->local_port();
        ASSERT_TRUE(the_target().signal(bridge->pid(), SIGSTOP));
        const bool sent = line.send("last");
        if (by_reset)
            client->reset();
        else
            client->shut_down_sending();
        ASSERT_TRUE(wait_line_input(pty, 4, 10)) << by_reset << ": the line's bytes did not reach the bridge's side";
        // After a reset the bridge's end is gone from the table; after an
        // end of file it waits to close.
        ASSERT_TRUE(wait_program_end(
            port, client_port, [&](const connection_end &end) { return by_reset ? !end.found : end.state == 0x08; },
            10))
            << by_reset << ": the client's " << (by_reset ? "reset" : "end of file") << " did not reach the bridge";
        ASSERT_TRUE(the_target().signal(bridge->pid(), SIGCONT));
        ASSERT_TRUE(sent);
        if (!by_reset) {
            EXPECT_EQ(client->receive(4), "last");
        }
        EXPECT_TRUE(bridge->wait_output("Connection closed\n")) << by_reset;
        EXPECT_EQ(bridge->out(), connect_line + "port->network: 6c 61 73 74\nConnection closed\n") << by_reset;
        EXPECT_TRUE(bridge->running()) << by_reset;
    }
}

// The bytes of each dump line with this label, one string a line.
std::vector<std::string> dumped_chunks(const std::string &out, const std::string &label)
{
    std::vector<std::string> chunks;
    for (size_t at = out.find(label); at != std::string::npos; at = out.find(label, at + 1)) {
        const size_t end = out.find('\n', at);
        std::string chunk;
        for (size_t pair = at + label.size(); pair + 3 <= end; pair += 3) {
            const std::string digits = out.substr(pair + 1, 2);
            if (out[pair] != ' ' || digits.find_first_not_of("0123456789abcdef") != std::string::npos)
                return {"malformed: " + out.substr(at, end - at)};
            chunk += static_cast<char>(std::stoi(digits, nullptr, 16));
        }
        chunks.push_back(chunk);
    }
    return chunks;
}

// Whatever waits when the bridge gets to it (the bridge is held stopped
// until all of it waits on the bridge's side: in its end of the connection,
// or in the line's input queue) is taken in chunks of exactly 512 bytes, the
// last one holding the rest, each way, and each chunk is dumped on a line of
// its own.
TEST_F(Teleslot, DumpsWaitingBytesInChunksOf512)
{
    const pty_line &pty = host_line(line);
    start({"-D", "2"});
    auto client = session();
    const int client_port = client->local_port();
    for (bool toward_line : {true, false}) {
        const std::string bytes = pattern(1300, toward_line ? 4 : 5);
        const std::string label = toward_line ? "network->port:" : "port->network:";
        ASSERT_TRUE(the_target().signal(bridge->pid(), SIGSTOP));
        const bool sent = toward_line ? client->send(bytes) : line.send(bytes);
        const bool waiting =
            toward_line ? wait_program_end(
                              port, client_port,
                              [&](const connection_end &end) { return end.unread == static_cast<long>(bytes.size()); }, 10)
                        : wait_line_input(pty, bytes.size(), 10);
        ASSERT_TRUE(waiting) << label << ": not all of it reached the bridge's side";
        ASSERT_TRUE(the_target().signal(bridge->pid(), SIGCONT));
        ASSERT_TRUE(sent);
        EXPECT_TRUE((toward_line ? line.receive(bytes.size()) : client->receive(bytes.size())) == bytes) << label;
        bridge->wait_output_times(label, 3);
        const std::vector<std::string> chunks = dumped_chunks(bridge->settle(0.3), label);
        std::vector<size_t> sizes;
        std::string joined;
        for (const std::string &chunk : chunks) {
            sizes.push_back(chunk.size());
            joined += chunk;
        }
        EXPECT_EQ(sizes, (std::vector<size_t>{512, 512, 276})) << label;
        EXPECT_TRUE(joined == bytes) << label << ": the dump is not the data";
    }
}

// In the foreground the log and the dump reach standard output a whole line
// at a time, even through a pipe: a reader of the log never finds half a
// line there, and a bridge killed between two lines leaves none cut short.
// (A C library may take setvbuf's size of 0 for "no buffer" and write each
// piece of a line apart: uClibc-ng does.) The line dumped here is shorter
// than the smallest standard output buffer among the C libraries, musl's
// 1 KiB. Standard output is a pipe in packet mode, which keeps each of the
// bridge's writes apart whenever it is read: every one must end a line.
TEST_F(Teleslot, LogReachesAPipeAWholeLineAtATime)
{
    start_options packets;
    packets.output_writes = true;
    start({"-D", "3"}, "9600", packets);
    auto client = session();
    const std::string bytes = pattern(200, 6);
    ASSERT_TRUE(client->send(bytes));
    EXPECT_TRUE(line.receive(bytes.size()) == bytes);
    // Everything of the session is written once it has ended.
    client->close_now();
    ASSERT_TRUE(bridge->wait_output("Connection closed\n"));
    std::string joined;
    for (const std::string &chunk : dumped_chunks(bridge->out(), "network->port:"))
        joined += chunk;
    EXPECT_TRUE(joined == bytes) << bridge->out();
    const std::vector<std::string> writes = bridge->output_writes();
    ASSERT_FALSE(writes.empty());
    for (const std::string &write : writes)
        EXPECT_EQ(write.back(), '\n') << "a write of part of a line: " << write;
}

TEST_F(Teleslot, RelaysOnDescriptorsAbove1024)
{
    start_options reserved;
    reserved.reserve = 1100;
    start({}, "9600", reserved);
    auto client = session();
    const std::vector<int> serial = descriptors_on(bridge->pid(), line.path());
    ASSERT_EQ(serial.size(), 1u);
    EXPECT_GE(serial[0], 1024);
    ASSERT_TRUE(client->send("high"));
    EXPECT_EQ(line.receive(4), "high");
    ASSERT_TRUE(line.send("up"));
    EXPECT_EQ(client->receive(2), "up");
}

// Six clients fit in the listen queue of five while a session runs (the
// kernel queues one beyond the figure): each connection is complete at once,
// without waiting for the bridge. A shorter queue leaves the last ones'
// connection requests unanswered, and so does this one a seventh's.
TEST_F(Teleslot, ListenQueueHoldsSixWaitingClients)
{
    start({"-D", "1"});
    auto first = session();
    std::vector<std::unique_ptr<tcp_client>> waiting;
    for (int i = 0; i < 6; ++i) {
        waiting.push_back(std::make_unique<tcp_client>(port, 0.5));
        ASSERT_TRUE(waiting.back()->ok()) << "client " << i << " was not queued";
    }
    EXPECT_FALSE(tcp_client(port, 0.5).ok()) << "a seventh client was queued";
    first->close_now();
    for (size_t i = 0; i < waiting.size(); ++i) {
        ASSERT_TRUE(bridge->wait_output(waiting[i]->connect_line())) << i;
        waiting[i]->close_now();
    }
}

}  // namespace
