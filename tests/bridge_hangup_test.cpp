// teleslot on a line that hangs up and comes back, on this host only
// (natively and under user-mode emulation): the line is a pseudo-terminal
// whose master the test closes, reached through a symbolic link that the
// test re-points at a new pseudo-terminal, as a device node comes back when
// an adapter is plugged in again. The board's UART cannot hang up.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bridge_harness.h"
#include "process.h"
#include "scratch.h"

using namespace testsupport;

namespace {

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
        bridge = std::make_unique<bridge_process>(
            std::vector<std::string>{"-f", "-D", "1", "-p", std::to_string(port), "-d", device, "-s", "9600"}, options);
        if (!wait_listening(port, 20))
            setup_failed("the bridge did not listen: " + bridge->err());
    }

    // A client whose session has set the line up, served both ways.
    std::unique_ptr<tcp_client> served_client()
    {
        auto client = std::make_unique<tcp_client>(port);
        if (!client->ok())
            setup_failed("could not connect to port " + std::to_string(port));
        const pty_line &line = *pty;
        if (!wait_until_raw([&line] { return line.settings(); }, 20))
            setup_failed("the line was not set up: " + pty->settings() + "\n" + bridge->err());
        EXPECT_TRUE(client->send("ping"));
        EXPECT_EQ(pty->receive(4), "ping");
        EXPECT_TRUE(pty->send("pong"));
        EXPECT_EQ(client->receive(4), "pong");
        return client;
    }

    // True once the line's output queue has stayed full for a while: the
    // bridge then holds the client's bytes until the line has room.
    bool wait_line_full(double timeout)
    {
        const auto deadline = deadline_after(timeout);
        for (int in_a_row = 0; in_a_row < 5;) {
            pollfd entry = {pty->slave(), POLLOUT, 0};
            in_a_row = poll(&entry, 1, 0) == 0 ? in_a_row + 1 : 0;
            if (millis_left(deadline) == 0)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    // The line hangs up while bytes pass both ways: its far end talks and
    // reads nothing, the client talks and reads everything. The line's
    // output queue fills first, so that the hang-up finds the bridge holding
    // client bytes for the line while the line's bytes still reach the client.
    void hang_up_while_flowing(tcp_client &client)
    {
        std::atomic<bool> hang{false}, stop{false};
        // Only this thread uses the master, up to closing it.
        std::thread far_end([&] {
            const std::string bytes = pattern(512, 8);
            while (!hang)
                pty->send(bytes, 0.1);
            pty->hang_up();
        });
        std::thread talker([&] {
            const std::string bytes = pattern(4096, 9);
            while (!stop)
                client.send(bytes, 0.1);
        });
        std::atomic<size_t> received{0};
        std::thread reader([&] {
            while (!hang)
                received += client.receive(4096, 0.1).size();
        });
        const bool full = wait_line_full(20);
        const size_t before = received;
        const auto deadline = deadline_after(10);
        while (received == before && millis_left(deadline) > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const bool line_talks = received > before;
        hang = true;
        far_end.join();
        reader.join();
        const bool closed = client.wait_closed(10);
        stop = true;
        talker.join();
        EXPECT_TRUE(full) << "the line's output queue never filled";
        EXPECT_TRUE(line_talks) << "the line's bytes stopped reaching the client";
        EXPECT_TRUE(closed) << "the client was not closed";
    }

    scratch_dir scratch;
    const std::string device = scratch.path("line");
    std::unique_ptr<pty_line> pty;
    int port = 0;
    std::unique_ptr<bridge_process> bridge;
};

// A hang-up ends the session at the client's next byte for the line, never
// the bridge: the line is closed, the client too, and the next client opens
// the device afresh. A bridge that is a session leader never gets the line
// as its controlling terminal, so the hang-up sends it no SIGHUP. Only a
// device that is not there when the next client comes ends the bridge.
TEST_F(LineThatHangsUp, EndsTheSessionOnlyAndTheNextClientOpensTheLineAfresh)
{
    const struct {
        const char *name;
        bool leader;      // in a session of its own, without a controlling terminal
        bool flowing;     // bytes pass both ways at the hang-up; else the session is idle
        bool comes_back;  // a new line behind the path before the next client
    } cases[] = {
        {"leader, idle", true, false, true},
        {"leader, flowing", true, true, true},
        {"in the test's session, idle", false, false, true},
        {"in the test's session, flowing", false, true, true},
        {"leader, the line gone for good", true, false, false},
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

        if (c.flowing) {
            hang_up_while_flowing(*client);
        } else {
            pty->hang_up();
            // The session goes on until the client's byte meets the dead line.
            EXPECT_TRUE(client->send("after"));
            EXPECT_TRUE(client->wait_closed(10)) << "the client was not closed";
        }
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

}  // namespace
