// teleslot as a process, wherever it runs (see support/target.h): the serial
// line is a pseudo-terminal here or the board's UART, clients connect over
// 127.0.0.1, and the bridge is ended by pid after every test.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <thread>
#include <unistd.h>

#include "bridge_fixture.h"
#include "bridge_harness.h"
#include "line_settings.h"
#include "process.h"
#include "scratch.h"

using namespace testsupport;
using namespace std::string_literals;

namespace {

const std::string usage_line = "Usage: teleslot -p port -d device -s speed\n";

// What the bridge says at start-up of a device it could not open then.
std::string device_warning(const std::string &device, int error)
{
    return "teleslot: " + device + ": " + error_text(error) + " (opened when a client connects)\n";
}

std::string all_byte_values()
{
    std::string bytes;
    for (int value = 0; value < 256; ++value)
        bytes += static_cast<char>(value);
    return bytes;
}

TEST(TeleslotCommandLine, RefusesWhatItCannotRunWith)
{
    const struct {
        std::vector<std::string> args;
        bool getopt_diagnostic;
    } cases[] = {
        {{}, false},
        {{"-d", "/dev/null", "-p", "4000"}, false},                   // no speed
        {{"-d", "/dev/null", "-p", "4000", "-s", "0"}, false},
        {{"-d", "/dev/null", "-p", "4000", "-s", "fast"}, false},     // atoi gives 0
        {{"-p", "4000", "-s", "9600"}, false},                        // no device
        {{"-d", "/dev/null", "-p", "0", "-s", "9600"}, false},
        {{"-d", "/dev/null", "-p", "65536", "-s", "9600", "-p", "0"}, false},  // the last -p counts
        {{"-d", "/dev/null", "-s", "9600", "-f"}, false},             // no port
        {{"-d", "/dev/null", "-p", "4000", "-s", "9600", "-x"}, true},
        {{"-d", "/dev/null", "-p", "4000", "-s"}, true},
        {{"-d", "/dev/null", "-p", "4000", "-s", "9600", "-b"}, true},
        {{"-b", "localhost", "-d", "/dev/null", "-p", "4000"}, false},  // the usage comes before the address
    };
    for (const auto &c : cases) {
        std::vector<std::string> argv = {teleslot_path()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const run_result got = run(argv);
        const std::string shown = testing::PrintToString(c.args);
        EXPECT_EQ(got.status, 1) << shown;
        EXPECT_EQ(got.out, usage_line) << shown;
        EXPECT_EQ(!got.err.empty(), c.getopt_diagnostic) << shown << got.err;
    }
}

TEST_F(Teleslot, SetsTheLineUpRawAt9600WhateverTheSpeedValue)
{
    const std::string before = line.settings();
    for (const char *speed : {"9600", "1", "115200", "-7", "19200bps"}) {  // trailing text is ignored
        start({}, speed);
        auto client = session();
        const std::string now = line.settings();
        using linesettings::field;
        EXPECT_EQ(field(now, "cflag"), "CS8|CREAD|CLOCAL") << speed;
        EXPECT_EQ(field(now, "iflag"), "0") << speed;
        EXPECT_EQ(field(now, "oflag"), "0") << speed;
        EXPECT_EQ(field(now, "lflag"), "NOFLSH") << speed;
        EXPECT_EQ(field(now, "ispeed"), "9600") << speed;
        EXPECT_EQ(field(now, "ospeed"), "9600") << speed;
        EXPECT_EQ(field(now, "vmin"), "1") << speed;
        EXPECT_EQ(field(now, "vtime"), "0") << speed;
        // The other control characters stay as the device had them.
        EXPECT_EQ(field(now, "vintr"), field(before, "vintr")) << speed;
        EXPECT_EQ(field(now, "vstop"), field(before, "vstop")) << speed;
    }
}

TEST_F(Teleslot, PassesEveryByteValueBothWaysWithoutEcho)
{
    start({});
    auto client = session();
    const std::string bytes = all_byte_values();
    ASSERT_TRUE(client->send(bytes));
    EXPECT_EQ(line.receive(bytes.size()), bytes);
    ASSERT_TRUE(line.send(bytes));
    EXPECT_EQ(client->receive(bytes.size()), bytes);
    // No echo either way, and the interrupt, stop and start characters
    // raised nothing.
    EXPECT_EQ(line.drain(0.3), "");
    EXPECT_EQ(client->drain(0.3), "");
    EXPECT_TRUE(bridge->running());
}

TEST_F(Teleslot, LogsAndDumpsAsTheDebugMaskSays)
{
    for (int level : {0, 1, 2, 3}) {
        start({"-D", std::to_string(level)});
        auto first = session();
        const std::string connect_line = first->connect_line();
        if (level & 1) {
            // Line-buffered: the log is there while the client is still connected.
            EXPECT_TRUE(bridge->wait_output(connect_line)) << level;
        }
        ASSERT_TRUE(first->send("AT\r"));
        EXPECT_EQ(line.receive(3), "AT\r");
        ASSERT_TRUE(line.send("ok\n"));
        EXPECT_EQ(first->receive(3), "ok\n");
        first->close_now();
        // A second session proves the first has ended.
        auto second = session();

        std::string expected;
        if (level & 1)
            expected += connect_line;
        if (level & 2)
            expected += "network->port: 41 54 0d\nport->network: 6f 6b 0a\n";
        if (level & 1)
            expected += "Connection closed\n" + second->connect_line();
        if (level & 1)
            bridge->wait_output(second->connect_line());
        EXPECT_EQ(bridge->settle(0.3), expected) << "level " << level;
        EXPECT_EQ(bridge->err(), "") << "level " << level;
    }
}

// One client at a time: the others wait in the listen queue, each with what
// it sent meanwhile, and are served in turn, whether the first leaves at
// once or stays silent for a while.
TEST_F(Teleslot, ServesQueuedClientsInTurn)
{
    for (double silence : {0.0, 0.5}) {
        start({"-D", "1"});
        auto first = session();
        tcp_client second(port), third(port);
        ASSERT_TRUE(second.ok() && third.ok());
        ASSERT_TRUE(second.send("second"));
        ASSERT_TRUE(third.send("third"));
        // Waiting in the listen queue: nothing of theirs is relayed.
        EXPECT_EQ(line.drain(0.3 + silence), "") << silence;
        ASSERT_TRUE(first->send("first"));
        EXPECT_EQ(line.receive(5), "first") << silence;

        first->close_now();
        ASSERT_TRUE(bridge->wait_output("Connection closed\n" + second.connect_line())) << silence;
        EXPECT_EQ(line.receive(6), "second") << silence;
        second.close_now();
        ASSERT_TRUE(bridge->wait_output("Connection closed\n" + third.connect_line())) << silence;
        EXPECT_EQ(line.receive(5), "third") << silence;
    }
}

TEST_F(Teleslot, HalfClosedClientEndsTheSession)
{
    start({"-D", "1"});
    auto client = session();
    ASSERT_TRUE(line.send("from line"));
    EXPECT_EQ(client->receive(9), "from line");
    ASSERT_TRUE(client->send("bye"));
    client->shut_down_sending();
    EXPECT_EQ(line.receive(3), "bye");
    EXPECT_TRUE(bridge->wait_output("Connection closed\n"));
    EXPECT_TRUE(client->wait_closed(10));
}

TEST_F(Teleslot, OpensTheLineReadWriteNonBlockingAndAfreshForEachClient)
{
    start({"-D", "1"});
    {
        auto client = session();
        const std::vector<int> held = descriptors_on(bridge->pid(), line.path());
        ASSERT_EQ(held.size(), 1u);
        // Read and write, and never blocking; the flags as the kernel keeps
        // them (O_NONBLOCK has the same value on the board's architecture).
        std::string info;
        ASSERT_TRUE(the_target().read_file(
            "/proc/" + std::to_string(bridge->pid()) + "/fdinfo/" + std::to_string(held[0]), &info));
        const size_t at = info.find("flags:");
        ASSERT_NE(at, std::string::npos) << info;
        const unsigned long flags = std::stoul(info.substr(at + 6), nullptr, 8);
        EXPECT_EQ(flags & O_ACCMODE, static_cast<unsigned long>(O_RDWR)) << info;
        EXPECT_NE(flags & O_NONBLOCK, 0u) << info;
        EXPECT_EQ(flags & (O_APPEND | O_SYNC | O_CLOEXEC), 0u) << info;
    }
    ASSERT_TRUE(bridge->wait_output("Connection closed\n"));
    EXPECT_TRUE(descriptors_on(bridge->pid(), line.path()).empty());

    line.cook();  // someone else changed the line between clients
    ASSERT_NE(linesettings::field(line.settings(), "lflag"), "NOFLSH");
    auto again = session();  // waits until it is raw again
    ASSERT_TRUE(again->send("x"));
    EXPECT_EQ(line.receive(1), "x");
}

// What the line received while nobody was connected is old news: the set-up
// discards it, and the client gets only what comes after.
TEST_F(Teleslot, DiscardsWhatTheLineReceivedBeforeTheSession)
{
    start({});
    ASSERT_TRUE(line.send("stale\n"));
    // The cooked line echoes it as it takes it into its input queue, where
    // it waits for the set-up to discard it.
    ASSERT_EQ(line.receive(7), "stale\r\n") << "the line has not taken what it was sent";
    auto client = session();
    ASSERT_TRUE(line.send("fresh"));
    EXPECT_EQ(client->receive(5), "fresh");
    EXPECT_EQ(client->drain(0.3), "");
}

TEST_F(Teleslot, EndsWithTheFailingCallsLabel)
{
    scratch_dir dir;
    const std::string plain_file = dir.file("not-a-tty", "");
    const std::string missing = dir.path("ttyS9");
    const struct {
        std::string device;
        std::string err;
    } cases[] = {
        // Named at start-up, and still started: it fails with the first client.
        {missing, device_warning(missing, ENOENT) + "open: " + error_text(ENOENT) + "\n"},
        {"", device_warning("", ENOENT) + "open: " + error_text(ENOENT) + "\n"},
        {plain_file, "tcgetattr: " + error_text(ENOTTY) + "\n"},
    };
    for (const auto &c : cases) {
        port = free_port();
        const auto failing = start_bridge(port, c.device, {"-D", "1"});
        tcp_client client(port);
        ASSERT_TRUE(client.ok());
        EXPECT_EQ(failing->wait_exit(20), 1) << c.device;
        EXPECT_EQ(failing->err(), c.err) << c.device;
        // The log shows the client came, and nothing of a session's end.
        EXPECT_EQ(failing->out(), client.connect_line()) << c.device;
        EXPECT_TRUE(client.wait_closed(10));
    }
    // The device is only ever opened, never created.
    std::string ignored;
    EXPECT_FALSE(read_if_there(missing, &ignored));
}

TEST(TeleslotStartUp, ReportsATakenPortWithOrWithoutForeground)
{
    serial_line &line = open_line();
    const int port = free_port();
    // Another bridge holds the port.
    const auto holder = start_bridge(port, line.path());
    const std::string expected = "bind: " + error_text(EADDRINUSE) + "\n";
    for (bool foreground : {true, false}) {
        std::vector<std::string> argv = {teleslot_path(), "-p", std::to_string(port), "-d", "/dev/null", "-s", "9600"};
        if (foreground)
            argv.push_back("-f");
        // Without -f too the invoker sees the failure, since the port is
        // taken before detaching.
        const run_result got = run(argv);
        EXPECT_EQ(got.status, 1) << foreground;
        EXPECT_EQ(got.err, expected) << foreground;
        EXPECT_EQ(got.out, "") << foreground;
        // A message that cannot be written changes nothing.
        run_options to_full;
        to_full.stderr_path = "/dev/full";
        const run_result unwritten = run(argv, to_full);
        EXPECT_EQ(unwritten.status, 1) << foreground;
        // Nothing reached a pipe: standard error really was the full device.
        EXPECT_EQ(unwritten.err, "") << foreground;
    }
    // Numbers are decimal: a hexadecimal port or speed converts to 0 and is
    // refused before the taken port is tried.
    char hex_port[16];
    snprintf(hex_port, sizeof hex_port, "0x%x", port);
    for (const auto &numbers : {std::vector<std::string>{"-p", hex_port, "-s", "9600"},
                                std::vector<std::string>{"-p", std::to_string(port), "-s", "0x1"}}) {
        std::vector<std::string> argv = {teleslot_path(), "-f", "-d", "/dev/null"};
        argv.insert(argv.end(), numbers.begin(), numbers.end());
        const run_result got = run(argv);
        EXPECT_EQ(got.status, 1) << numbers[1] << " " << numbers[3];
        EXPECT_EQ(got.out, usage_line) << numbers[1] << " " << numbers[3];
    }
    EXPECT_TRUE(holder->running());
}

// "At once": the restarted bridge, started once by the test, listens on its
// first bind while the killed bridge's connection still lingers on the port
// (in TIME_WAIT for a minute, where a bind without SO_REUSEADDR fails), and
// the listener is its own. A bridge that had to wait for the port to be
// free, or to try again, would find the lingering connection gone first.
TEST(TeleslotStartUp, TakesThePortModulo65536AndRebindsAtOnceAfterARestart)
{
    serial_line &line = open_line();
    const int port = free_port();
    // Trailing text after the number is ignored.
    const std::vector<std::string> args = {"-f", "-p", std::to_string(port + 65536) + "tcp", "-d", line.path(), "-s", "9600"};
    auto bridge = start_bridge_with(args, port);
    {
        // Killed while a client is connected: the connection lingers in the
        // kernel, and the restarted bridge must still get the port.
        tcp_client client(port);
        ASSERT_TRUE(client.ok());
        ASSERT_TRUE(line.wait_raw(20));
        bridge.reset();
        EXPECT_TRUE(client.wait_closed(10));
    }
    // The killed bridge's end of the connection, on the port.
    const auto lingering = [port] {
        for (const tcp_socket &socket : tcp_sockets())
            if (socket.local_port == port && socket.state != 0x0A)
                return true;
        return false;
    };
    ASSERT_TRUE(holds_in_a_row(lingering, 1, std::chrono::milliseconds(10), 10))
        << "no connection of the killed bridge's lingers on port " << port << ": the restart would show nothing";
    bridge_process restarted(args);
    const pid_t pid = restarted.pid();
    std::string why;
    EXPECT_EQ(wait_own_listener([pid] { return std::vector<pid_t>{pid}; }, port, 20, "", "the restarted bridge", &why),
              pid)
        << why << ": " << restarted.err();
    EXPECT_TRUE(lingering()) << "the port was free again before the restarted bridge listened";
    EXPECT_TRUE(restarted.running()) << restarted.err();
}

TEST(TeleslotDaemon, DetachesServesAndPrintsNothing)
{
    serial_line &line = open_line();
    const int port = free_port();
    const std::string port_text = std::to_string(port);
    const daemon_cleanup cleanup{{"-p", port_text, line.path()}};
    const run_result invoker = run({teleslot_path(), "-p", port_text, "-d", line.path(), "-s", "9600", "-D", "3"});
    EXPECT_EQ(invoker.status, 0);
    EXPECT_EQ(invoker.out, "");
    EXPECT_EQ(invoker.err, "");

    const pid_t daemon = wait_daemon_listener({"-p", port_text, line.path()}, port);
    const std::string proc = "/proc/" + std::to_string(daemon);
    std::string cwd;
    EXPECT_TRUE(the_target().read_link(proc + "/cwd", &cwd));
    EXPECT_EQ(cwd, "/");
    for (int fd : {0, 1, 2})
        EXPECT_EQ(descriptor_target(daemon, fd), "/dev/null") << fd;
    // In a session of its own, and not its leader: it can never gain a
    // controlling terminal by opening the line.
    const std::string session = process_stat_field(daemon, 6);
    ASSERT_NE(session, "") << "the daemon has ended";
    EXPECT_NE(session, the_target().start_session());
    EXPECT_NE(session, std::to_string(daemon));

    tcp_client client(port);
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(line.wait_raw(20));
    ASSERT_TRUE(client.send("to line"));
    EXPECT_EQ(line.receive(7), "to line");
    ASSERT_TRUE(line.send("to client"));
    EXPECT_EQ(client.receive(9), "to client");
}

// Which of the machine's own addresses the bridge listens on, seen by a
// client on that machine (a second loopback address is as local as the
// first): with -b only there, the last -b counting, and without it on every
// address; detached just the same.
TEST_F(Teleslot, ListensOnlyWhereItIsTold)
{
    const struct {
        std::vector<std::string> args;
        bool detached;
        std::string listens_on;
        std::vector<std::string> served;
        std::vector<std::string> refused;
    } cases[] = {
        {{}, false, "0.0.0.0", {"127.0.0.1", "127.0.0.2"}, {}},
        {{"-b", "127.0.0.1"}, false, "127.0.0.1", {"127.0.0.1"}, {"127.0.0.2"}},
        {{"-b", "127.0.0.2"}, false, "127.0.0.2", {"127.0.0.2"}, {"127.0.0.1"}},
        {{"-b", "127.0.0.2", "-b", "127.0.0.1"}, false, "127.0.0.1", {"127.0.0.1"}, {"127.0.0.2"}},
        {{"-b", "127.0.0.2"}, true, "127.0.0.2", {"127.0.0.2"}, {"127.0.0.1"}},
    };
    for (const auto &c : cases) {
        const std::string shown = testing::PrintToString(c.args) + (c.detached ? " detached" : "");
        bridge.reset();
        port = free_port();
        const std::string port_text = std::to_string(port);
        const daemon_cleanup cleanup{{"-p", port_text, line.path()}};
        if (c.detached) {
            std::vector<std::string> argv = {teleslot_path(), "-p", port_text, "-d", line.path(), "-s", "9600"};
            argv.insert(argv.end(), c.args.begin(), c.args.end());
            const run_result invoker = run(argv);
            ASSERT_EQ(invoker.status, 0) << shown << invoker.err;
            wait_daemon_listener({"-p", port_text, line.path()}, port, c.listens_on);
        } else {
            std::vector<std::string> extra = c.args;
            extra.insert(extra.end(), {"-D", "1"});
            bridge = start_bridge(port, line.path(), extra);
        }
        // One listening socket, and only there.
        size_t listeners = 0;
        for (const tcp_socket &socket : tcp_sockets())
            if (socket.state == 0x0A && socket.local_port == port) {
                ++listeners;
                EXPECT_EQ(socket.local_ip, c.listens_on) << shown;
            }
        EXPECT_EQ(listeners, 1u) << shown;

        for (const std::string &address : c.refused)
            EXPECT_EQ(the_target().client_session(address, port, "lost"), "refused") << shown << " on " << address;
        for (const std::string &address : c.served) {
            const std::string bytes = "to " + address;
            EXPECT_EQ(the_target().client_session(address, port, bytes), "served") << shown << " on " << address;
            EXPECT_EQ(line.receive(bytes.size()), bytes) << shown << " on " << address;
        }
        EXPECT_EQ(line.drain(0.3), "") << shown;
        if (!c.detached) {
            // The bridge saw the clients served, and no other.
            EXPECT_TRUE(bridge->wait_output_times("Connection closed\n", c.served.size())) << shown;
            size_t connects = 0;
            for (size_t at = bridge->out().find("Connect from "); at != std::string::npos;
                 at = bridge->out().find("Connect from ", at + 1))
                ++connects;
            EXPECT_EQ(connects, c.served.size()) << shown << bridge->out();
            EXPECT_TRUE(bridge->running()) << shown;
        } else {
            EXPECT_EQ(processes_with({"-p", port_text, line.path()}).size(), 1u) << shown;
        }
    }
}

// A listen address that is no IPv4 address, or one that is not this
// machine's, ends the bridge before it detaches: the invoker sees the
// message and status 1 with or without -f, and nothing listens anywhere.
TEST(TeleslotStartUp, RefusesAnAddressItCannotListenOn)
{
    const struct {
        std::string address;
        std::string err;
    } cases[] = {
        {"1.2.3", "teleslot: not an IPv4 address: 1.2.3\n"},
        {"256.1.1.1", "teleslot: not an IPv4 address: 256.1.1.1\n"},
        {"localhost", "teleslot: not an IPv4 address: localhost\n"},  // names are not looked up
        {"", "teleslot: not an IPv4 address: \n"},
        // TEST-NET-1 is never configured on these machines: the bind fails
        // at once, without a packet sent.
        {"192.0.2.1", "bind: " + error_text(EADDRNOTAVAIL) + "\n"},
    };
    for (const auto &c : cases) {
        for (bool foreground : {true, false}) {
            const std::string shown = "\"" + c.address + "\"" + (foreground ? " -f" : " detached");
            const int port = free_port();
            const std::string port_text = std::to_string(port);
            const daemon_cleanup cleanup{{"-p", port_text, "/dev/null"}};
            std::vector<std::string> argv = {teleslot_path(), "-b", c.address, "-p", port_text, "-d", "/dev/null",
                                             "-s", "9600"};
            if (foreground)
                argv.push_back("-f");
            run_options options;
            options.timeout = 10;
            const run_result got = run(argv, options);
            EXPECT_EQ(got.status, 1) << shown;
            EXPECT_EQ(got.err, c.err) << shown;
            EXPECT_EQ(got.out, "") << shown;
            EXPECT_FALSE(listening(port, "")) << shown;
            EXPECT_TRUE(processes_with({"-p", port_text, "/dev/null"}).empty()) << shown;
        }
    }
}

// A client far faster than the line: the line's queue fills, the bridge
// waits for room instead of dropping bytes or dying, whether the far end
// stops reading until the line's queue is full or reads slowly throughout.
TEST_F(Teleslot, LosesNoByteTowardASlowLine)
{
    // Several times what the line's queues hold.
    const size_t size = 1 << 20;
    const struct {
        const char *name;
        bool stops_first;   // the far end reads nothing until the line's queue is full
        size_t read_size;   // then it takes this much at a time...
        int read_interval;  // ...every this many milliseconds, a slow reader's pace
    } cases[] = {
        {"stopped, then reads all", true, size, 0},
        {"reads slowly throughout", false, 4096, 2},
    };
    for (const auto &c : cases) {
        start({});
        auto client = session();
        const std::string bytes = pattern(size, 2);
        bool sent = false;
        line.stop_reading(true);
        std::thread sender([&] { sent = client->send(bytes, 120); });
        if (c.stops_first) {
            EXPECT_TRUE(holds_in_a_row([&] { return line.output_full(); }, 1, std::chrono::milliseconds(10), 60))
                << c.name << ": the line's queue never filled";
        }
        line.stop_reading(false);
        std::string arrived;
        const auto deadline = deadline_after(120);
        while (arrived.size() < bytes.size() && millis_left(deadline) > 0) {
            arrived += line.receive(std::min(c.read_size, bytes.size() - arrived.size()), 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(c.read_interval));
        }
        sender.join();
        EXPECT_TRUE(sent) << c.name;
        EXPECT_EQ(arrived.size(), bytes.size()) << c.name;
        EXPECT_TRUE(arrived == bytes) << c.name << ": bytes lost or reordered";
        EXPECT_TRUE(bridge->running()) << c.name;
    }
}

TEST_F(Teleslot, AClientThatResetsEndsOnlyItsOwnSession)
{
    start({"-D", "1"});
    for (int round = 0; round < 3; ++round) {
        auto client = session();
        ASSERT_TRUE(client->send("hello"));
        EXPECT_EQ(line.receive(5), "hello");
        ASSERT_TRUE(line.send("bytes the client never reads"));
        client->reset();
        ASSERT_TRUE(bridge->wait_output_times("Connection closed\n", static_cast<size_t>(round) + 1, 20)) << round;
        ASSERT_TRUE(bridge->running()) << round;
    }
    auto last = session();
    ASSERT_TRUE(last->send("still here"));
    EXPECT_EQ(line.receive(10), "still here");
}

// Nagle's algorithm is off on every client's socket, so that a reply the
// line writes in pieces is not held back until the client acknowledges the
// piece before, which a client that answers at once delays by 40 ms or more.
// Asked of the socket itself: a timing would pass on a machine too loaded
// to show the delay, and fail on one too loaded to show its absence.
TEST_F(Teleslot, SendsToEveryClientWithoutNaglesDelay)
{
    start({"-D", "1"});
    for (size_t round = 1; round <= 2; ++round) {
        auto client = session();
        const int fd = accepted_socket_of(bridge->pid(), port);
        ASSERT_GE(fd, 0) << "no connection on port " << port << " among the bridge's descriptors";
        EXPECT_EQ(the_target().tcp_nodelay(bridge->pid(), fd), "on") << "client " << round;
        client->close_now();
        ASSERT_TRUE(bridge->wait_output_times("Connection closed\n", round)) << round;
    }
}

// A device that the bridge could not open now is named on standard error
// before it detaches, in one line, and the bridge starts all the same: the
// invoker of a daemon sees status 0, a foreground bridge serves on and
// fails with its first client as before. `uid`: the user to run it as, -1
// for the test's own.
void expect_named_at_start_up(const std::string &device, int error, int uid)
{
    const std::string warning = device_warning(device, error);
    {
        start_options as_user;
        as_user.uid = uid;
        const int port = free_port();
        auto bridge = start_bridge(port, device, {}, as_user);
        EXPECT_TRUE(bridge->wait_error(warning)) << bridge->err();
        EXPECT_EQ(bridge->err(), warning);
        tcp_client client(port);
        ASSERT_TRUE(client.ok());
        EXPECT_EQ(bridge->wait_exit(20), 1);
        EXPECT_EQ(bridge->err(), warning + "open: " + error_text(error) + "\n");
        EXPECT_TRUE(client.wait_closed(10));
    }
    const int port = free_port();
    const std::string port_text = std::to_string(port);
    const daemon_cleanup cleanup{{"-p", port_text, device}};
    run_options as_user;
    as_user.uid = uid;
    const run_result invoker = run({teleslot_path(), "-p", port_text, "-d", device, "-s", "9600"}, as_user);
    EXPECT_EQ(invoker.status, 0) << "detached";
    EXPECT_EQ(invoker.err, warning) << "detached";
    EXPECT_EQ(invoker.out, "") << "detached";
    EXPECT_TRUE(wait_listening(port, 20)) << "detached";
    EXPECT_EQ(processes_with({"-p", port_text, device}).size(), 1u) << "detached";
}

TEST(TeleslotStartUp, NamesAMissingDeviceAndStartsAllTheSame)
{
    scratch_dir dir;
    expect_named_at_start_up(dir.path("ttyUSB0"), ENOENT, -1);
}

// The line itself, root's, for a user who may not open it: as that user,
// since root may open anything.
TEST(TeleslotStartUp, NamesADeviceTheUserMayNotOpenAndStartsAllTheSame)
{
    constexpr int nobody = 65534;
    run_options as_nobody;
    as_nobody.uid = nobody;
    const run_result usage = run({teleslot_path()}, as_nobody);
    if (usage.out != usage_line)
        setup_failed("the program does not run as user " + std::to_string(nobody) + " here: " + usage.err);
    expect_named_at_start_up(open_line().path(), EACCES, nobody);
}

}  // namespace
