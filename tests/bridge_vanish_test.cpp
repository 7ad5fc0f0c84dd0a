// teleslot and clients that vanish without a word, on this host only
// (natively and under user-mode emulation), as root: the bridges run in a
// network namespace of the test's own, their first clients in two others,
// each joined to the bridges' by a veth pair. Setting one pair's link down
// makes its clients vanish as a pulled cable does: no end of file, no reset,
// nothing at all. Every case runs at once, so that the whole takes the
// longest wait of them (the live client idle for 100 s), not their sum.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <stdio.h>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bridge_fixture.h"
#include "bridge_harness.h"
#include "host_only.h"
#include "netns.h"
#include "process.h"

using namespace testsupport;

namespace {

using clock_type = std::chrono::steady_clock;

// The bounds the bridge promises, in real seconds whatever the emulation:
// the kernel, not the program, keeps this time.
constexpr double served_within = 90;
constexpr double live_idle_for = 100;

double seconds_since(clock_type::time_point then)
{
    return std::chrono::duration<double>(clock_type::now() - then).count();
}

// The two pairs' addresses, /30 each, inside the test's namespaces only: the
// bridges' end, where the first clients connect, and the clients' end.
struct link_addresses {
    const char *bridge;
    const char *client;
};
const link_addresses vanishing_link = {"10.231.20.1", "10.231.20.2"};
const link_addresses living_link = {"10.231.21.1", "10.231.21.2"};

// What the first client of a bridge does.
enum class first_client {
    vanishes_idle,       // sends and reads nothing; its link goes down
    vanishes_receiving,  // reads the line's stream; its link goes down, the bridge blocked sending to it
    stays_idle,          // alive, sends and reads nothing for 100 s
    stops_reading,       // alive, reads nothing while the line streams to it
};

// One bridge, its line and its clients.
struct bridge_case {
    bridge_case(const char *name_, bool leader_, first_client first_) : name(name_), leader(leader_), first(first_) {}
    const char *name;
    bool leader;
    first_client first;

    int port = 0;
    std::unique_ptr<pty_line> line;
    std::unique_ptr<bridge_process> bridge;
    std::unique_ptr<tcp_client> client;  // the first client
    std::string connect_line;
    clock_type::time_point last_traffic;

    // The line's far end streams toward the first client.
    std::atomic<bool> stop_stream{false};
    std::thread stream;
    // The first client reads in the background until told to stop.
    std::atomic<bool> stop_reading{false};
    std::atomic<size_t> received{0};
    std::thread reader;

    // Once the first session has ended, the next client (from the bridges'
    // own namespace) and when it was served.
    std::unique_ptr<tcp_client> next;
    bool first_ended = false;
    double ended_after = -1;  // seconds from the vanishing, or the window shut

    ~bridge_case() { stop_threads(); }

    // Ends the line's stream for good. Once the bridge waits in a send, it
    // reads the line no more, and what the stream writes after that only
    // waits for the next client: streamed on, it would reach that client
    // ahead of its "ping" and, while that client waits for the line, fill
    // its window, so that the bridge blocks sending and the "ping" never
    // leaves (seen on a loaded machine, where the test notices the first
    // session's end late).
    void end_stream()
    {
        stop_stream = true;
        if (stream.joinable())
            stream.join();
    }

    void stop_threads()
    {
        stop_stream = stop_reading = true;
        if (stream.joinable())
            stream.join();
        if (reader.joinable())
            reader.join();
    }

    bool vanishes() const { return first == first_client::vanishes_idle || first == first_client::vanishes_receiving; }
    bool streams() const { return first == first_client::vanishes_receiving || first == first_client::stops_reading; }

    // The line streams one byte value, so that "pong" stands out behind
    // whatever of the stream reaches a later client.
    void start_stream()
    {
        stream = std::thread([this] {
            const std::string bytes(512, '.');
            while (!stop_stream)
                if (write(line->master(), bytes.data(), bytes.size()) <= 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
        });
    }

    void start_reader()
    {
        reader = std::thread([this] {
            while (!stop_reading) {
                const size_t count = client->receive(65536, 0.05).size();
                received += count;
                // An ended connection is ready at once with nothing.
                if (count == 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
    }
};

class VanishingClients : public testing::Test {
protected:
    void SetUp() override
    {
        const std::string why = netns_unavailable();
        if (!why.empty())
            GTEST_SKIP() << why;
        bridges = std::make_unique<netns>("srv");
        vanishing = std::make_unique<netns>("gone");
        living = std::make_unique<netns>("live");
        for (const netns *ns : {bridges.get(), vanishing.get(), living.get()})
            if (!ns->error().empty())
                setup_failed(ns->error());
        std::string failed = join_namespaces(*bridges, std::string(vanishing_link.bridge) + "/30", *vanishing,
                                             std::string(vanishing_link.client) + "/30", "vg");
        if (failed.empty())
            failed = join_namespaces(*bridges, std::string(living_link.bridge) + "/30", *living,
                                     std::string(living_link.client) + "/30", "lv");
        if (!failed.empty())
            setup_failed(failed);
    }

    // The bridge in the foreground in the bridges' namespace, logging
    // connections; its first client connected from its own namespace and
    // served both ways.
    void start(bridge_case &c, int port)
    {
        SCOPED_TRACE(c.name);
        c.port = port;
        c.line = std::make_unique<pty_line>();
        if (!c.line->ok())
            setup_failed("no pseudo-terminal");
        {
            // The main thread: the bridge is started, and /proc/net/tcp
            // read, in the bridges' namespace.
            const inside_netns there(*bridges);
            if (!there.ok())
                setup_failed("could not enter " + bridges->name());
            start_options options;
            options.own_session = c.leader;
            // A killed test leaves no bridge in the namespace behind.
            options.die_with_parent = true;
            try {
                c.bridge = start_bridge(port, c.line->path(), {"-D", "1"}, options);
            } catch (const std::exception &failure) {
                setup_failed(std::string(c.name) + ": " + failure.what());
            }
        }
        const link_addresses &link = c.vanishes() ? vanishing_link : living_link;
        {
            const inside_netns there(c.vanishes() ? *vanishing : *living);
            c.client = std::make_unique<tcp_client>(link.bridge, port);
        }
        if (!c.client->ok())
            setup_failed(std::string(c.name) + ": could not connect");
        const pty_line &line = *c.line;
        if (!wait_until_raw([&line] { return line.settings(); }, 20))
            setup_failed(std::string(c.name) + ": the line was not set up: " + c.bridge->err());
        c.connect_line = c.client->connect_line();
        if (!c.bridge->wait_output(c.connect_line, 10))
            setup_failed(std::string(c.name) + ": no connection logged: " + c.bridge->out());
        expect_both_ways(*c.client, *c.line, true);
        c.last_traffic = clock_type::now();
    }

    // A client from the bridges' own namespace, left waiting in the listen
    // queue until the bridge takes it.
    void queue_next(bridge_case &c)
    {
        const inside_netns there(*bridges);
        c.next = std::make_unique<tcp_client>(c.port);
        if (!c.next->ok())
            setup_failed(std::string(c.name) + ": the next client could not connect");
    }

    std::unique_ptr<netns> bridges, vanishing, living;
};

// A client that vanishes, idle or while the bridge is blocked sending the
// line's stream to it, frees the bridge within 90 s: keepalive finds the
// idle one gone, the user time-out the one whose bytes go unacknowledged.
// The session ends as when a client leaves, and the client queued behind
// it is served both ways. A live client that stays quiet for 100 s answers
// the probes and stays served both ways. A live client that reads nothing
// while the line streams to it cannot be told from a dead one: it is let go
// within the same bound, and learns of it when it reads again. Each as a
// session leader and not.
TEST_F(VanishingClients, AreFoundOutWithinTheBoundAndTheNextClientIsServed)
{
    bridge_case cases[] = {
        {"vanishes idle, leader", true, first_client::vanishes_idle},
        {"vanishes idle", false, first_client::vanishes_idle},
        {"vanishes receiving, leader", true, first_client::vanishes_receiving},
        {"vanishes receiving", false, first_client::vanishes_receiving},
        {"live and idle, leader", true, first_client::stays_idle},
        {"live and idle", false, first_client::stays_idle},
        {"stops reading, leader", true, first_client::stops_reading},
        {"stops reading", false, first_client::stops_reading},
    };
    int port = 2300;
    for (bridge_case &c : cases)
        start(c, port++);

    // The streams start; the readers read until their link goes down.
    for (bridge_case &c : cases) {
        if (!c.streams())
            continue;
        c.start_stream();
        if (c.first == first_client::vanishes_receiving)
            c.start_reader();
    }
    for (bridge_case &c : cases) {
        if (c.first == first_client::vanishes_receiving) {
            const auto deadline = deadline_after(10);
            while (c.received < 4096 && millis_left(deadline) > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            EXPECT_GE(c.received, 4096u) << c.name << ": the line's stream did not reach the client";
        }
    }
    // A paused reader's window shuts: its bridge waits in a send.
    clock_type::time_point window_shut;
    for (bridge_case &c : cases) {
        if (c.first == first_client::stops_reading) {
            EXPECT_TRUE(wait_blocked_in_send(c.bridge->pid(), 30)) << c.name;
            c.end_stream();
        }
    }
    window_shut = clock_type::now();

    // The cable is pulled: the clients' end of their pair goes down.
    std::string message;
    ASSERT_TRUE(run_ip({"-n", vanishing->name(), "link", "set", "vgb", "down"}, &message)) << message;
    const clock_type::time_point vanished = clock_type::now();
    for (bridge_case &c : cases) {
        if (c.first == first_client::vanishes_receiving) {
            c.stop_reading = true;
            c.reader.join();
        }
    }
    for (bridge_case &c : cases)
        if (c.first != first_client::stays_idle)
            queue_next(c);
    // The bridge now waits in a send to a client that is gone.
    for (bridge_case &c : cases) {
        if (c.first == first_client::vanishes_receiving) {
            EXPECT_TRUE(wait_blocked_in_send(c.bridge->pid(), 30)) << c.name;
            c.end_stream();
        }
    }

    // Every first session that should end ends within the bound; the live
    // idle ones are asked again once they have been quiet for 100 s.
    for (;;) {
        bool waiting = false;
        for (bridge_case &c : cases) {
            if (c.first == first_client::stays_idle || c.first_ended)
                continue;
            const clock_type::time_point since = c.vanishes() ? vanished : window_shut;
            if (c.bridge->wait_output(c.connect_line + "Connection closed\n", 0.01)) {
                c.first_ended = true;
                c.ended_after = seconds_since(since);
            } else if (seconds_since(since) < served_within) {
                waiting = true;
            }
        }
        bool quiet_long_enough = true;
        for (const bridge_case &c : cases)
            if (c.first == first_client::stays_idle && seconds_since(c.last_traffic) < live_idle_for)
                quiet_long_enough = false;
        if (!waiting && quiet_long_enough)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }

    for (bridge_case &c : cases) {
        SCOPED_TRACE(c.name);
        c.stop_threads();
        if (c.first == first_client::stays_idle) {
            EXPECT_GE(seconds_since(c.last_traffic), live_idle_for);
            EXPECT_EQ(c.bridge->out(), c.connect_line) << "the live client was dropped";
            expect_both_ways(*c.client, *c.line, true);
            // It leaves; the bridge serves the next one.
            c.client->close_now();
            EXPECT_TRUE(c.bridge->wait_output(c.connect_line + "Connection closed\n"));
            queue_next(c);
        } else {
            EXPECT_TRUE(c.first_ended) << "the first session did not end within " << served_within << " s";
            EXPECT_LE(c.ended_after, served_within);
            if (c.first == first_client::stops_reading) {
                EXPECT_TRUE(c.client->wait_closed(10)) << "the paused reader did not learn it was let go";
            }
        }
        EXPECT_TRUE(c.bridge->wait_output(c.connect_line + "Connection closed\n" + c.next->connect_line(), 10));
        expect_both_ways(*c.next, *c.line, true);
        EXPECT_TRUE(c.bridge->running());
        EXPECT_EQ(c.bridge->err(), "");
        if (c.first != first_client::stays_idle)
            printf("%s: the first session ended %.1f s after the client %s\n", c.name, c.ended_after,
                   c.vanishes() ? "vanished" : "stopped reading");
    }
}

}  // namespace
