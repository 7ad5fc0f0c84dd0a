// teleslot looked at from outside its process, on this host only (natively
// and under user-mode emulation): where it waits, its CPU time, its
// descriptor numbers, its listen queue and its terminal. The emulated board
// runs every other end-to-end case.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <memory>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "bridge_fixture.h"
#include "bridge_harness.h"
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

TEST_F(Teleslot, NeverSpinsOnAnIdleSessionOrAHungUpLine)
{
    start({"-D", "1"});
    auto client = session();
    const double quiet = 1.0 * time_scale();

    double before = cpu_seconds(bridge->pid());
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(quiet * 1000)));
    EXPECT_LT(cpu_seconds(bridge->pid()) - before, 0.1 * time_scale()) << "idle session";

    ASSERT_TRUE(line.hang_up());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    before = cpu_seconds(bridge->pid());
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(quiet * 1000)));
    EXPECT_LT(cpu_seconds(bridge->pid()) - before, 0.1 * time_scale()) << "hung-up line";

    // Only the client ends the session; the bridge goes back to accepting.
    client->close_now();
    EXPECT_TRUE(bridge->wait_output("Connection closed\n"));
    EXPECT_TRUE(bridge->running());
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
// connection requests unanswered.
TEST_F(Teleslot, ListenQueueHoldsSixWaitingClients)
{
    start({"-D", "1"});
    auto first = session();
    std::vector<std::unique_ptr<tcp_client>> waiting;
    for (int i = 0; i < 6; ++i) {
        waiting.push_back(std::make_unique<tcp_client>(port, 0.5));
        ASSERT_TRUE(waiting.back()->ok()) << "client " << i << " was not queued";
    }
    first->close_now();
    for (size_t i = 0; i < waiting.size(); ++i) {
        ASSERT_TRUE(bridge->wait_output(waiting[i]->connect_line())) << i;
        waiting[i]->close_now();
    }
}

// The line is opened as a terminal may be by its owner: a bridge that is a
// session leader without a controlling terminal gets the line as one.
TEST_F(Teleslot, OpensTheLineWithoutRefusingItAsControllingTerminal)
{
    start_options leader;
    leader.own_session = true;
    start({}, "9600", leader);
    auto client = session();
    struct stat device;
    ASSERT_EQ(stat(line.path().c_str(), &device), 0);
    // /proc's encoding of a device number.
    const unsigned long expected = (minor(device.st_rdev) & 0xff) | (major(device.st_rdev) << 8) |
                                   ((minor(device.st_rdev) & ~0xffu) << 12);
    // Behind an emulator the emulator is the process that opens the line.
    EXPECT_EQ(process_stat_field(bridge->pid(), 7), std::to_string(expected)) << "tty_nr";
}

}  // namespace
