// teleslot's failures, each provoked the way it happens: calls of start-up,
// detaching, accepting and of the line made to fail by the fault-injection
// layer where real parts cannot do it, and a bridge started without one of
// its standard descriptors. Each case checks the message, the exit status,
// who sees them, and what the bridge does next.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <exception>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bridge_fixture.h"
#include "bridge_harness.h"
#include "fault_injection.h"
#include "process.h"

using namespace testsupport;

namespace {

std::vector<std::string> command(const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {teleslot_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// Failures injected into the bridge of the shared fixture, whose line,
// port and clients' sessions serve as they are.
class BridgeFault : public Teleslot {
protected:
    void SetUp() override
    {
        if (!faultinjection::available())
            GTEST_SKIP() << "fault injection needs the native programs and FAULT_SHIM";
    }

    // The bridge in the foreground on the line, failing as the rules say.
    void start(const std::string &rules, const std::string &debug_level = "1")
    {
        start_options options;
        options.env = faultinjection::environment(rules);
        Teleslot::start({"-D", debug_level}, "9600", options);
    }

    // A client served both ways: the bridge is still relaying.
    void expect_relaying(tcp_client &client)
    {
        ASSERT_TRUE(client.send("to line"));
        EXPECT_EQ(line.receive(7), "to line");
        ASSERT_TRUE(line.send("to client"));
        EXPECT_EQ(client.receive(9), "to client");
    }

    std::string on_line(const std::string &rule) const { return rule + "@" + line.path(); }

    // What the running bridge has written on standard error so far, asked
    // once the case has seen it take a later step (relay bytes, log a
    // client): a message of a step before that was written into its pipe
    // before it went on, and is there to read without waiting.
    const std::string &errors_so_far() { return bridge->err(); }
};

// The listener is made before detaching, so its failures reach the invoker
// whether or not the bridge stays in the foreground.
TEST_F(BridgeFault, ListenerFailuresEndItWithTheCallsLabelAndStatusOne)
{
    const struct {
        std::string rule;
        std::string err;
    } cases[] = {
        {"socket:1=EMFILE", "socket: " + error_text(EMFILE) + "\n"},
        {"setsockopt:1=ENOBUFS", "setsockopt: " + error_text(ENOBUFS) + "\n"},
        {"listen:1=EADDRINUSE", "bind: " + error_text(EADDRINUSE) + "\n"},  // listen has no label of its own
    };
    for (const auto &c : cases) {
        for (bool foreground : {true, false}) {
            const std::string port_text = std::to_string(free_port());
            const daemon_cleanup cleanup{{"-p", port_text, "/dev/null"}};
            std::vector<std::string> args = {"-p", port_text, "-d", "/dev/null", "-s", "9600"};
            if (foreground)
                args.push_back("-f");
            run_options options;
            options.env = faultinjection::environment(c.rule);
            options.timeout = 10;
            const run_result got = run(command(args), options);
            const std::string shown = c.rule + (foreground ? " -f" : " detached");
            EXPECT_EQ(got.status, 1) << shown;
            EXPECT_EQ(got.err, c.err) << shown;
            EXPECT_EQ(got.out, "") << shown;
            EXPECT_FALSE(wait_listening(std::stoi(port_text), 0)) << shown;
        }
    }
}

// Detaching: the invoker's status is settled by the first fork; failures
// after it still print on the standard error the invoker handed down, but
// the invoker has had its 0 already. Either way no bridge is left.
TEST_F(BridgeFault, DetachingFailuresReachWhomTheyCan)
{
    const struct {
        std::string rule;
        int invoker_status;
        std::string err;
    } cases[] = {
        {"fork:1=EAGAIN", 1, "fork: " + error_text(EAGAIN) + "\n"},
        {"setsid:1=EPERM", 0, "setsid: " + error_text(EPERM) + "\n"},
        {"fork:2=EAGAIN", 0, "fork: " + error_text(EAGAIN) + "\n"},  // the first child's fork
    };
    for (const auto &c : cases) {
        const int port = free_port();
        const std::string port_text = std::to_string(port);
        const daemon_cleanup cleanup{{"-p", port_text, line.path()}};
        run_options options;
        options.env = faultinjection::environment(c.rule);
        options.timeout = 10;
        // The collected output is complete once every process holding the
        // pipes has ended, the failing child included.
        const run_result got = run(command({"-p", port_text, "-d", line.path(), "-s", "9600"}), options);
        EXPECT_EQ(got.status, c.invoker_status) << c.rule;
        EXPECT_EQ(got.err, c.err) << c.rule;
        EXPECT_EQ(got.out, "") << c.rule;
        EXPECT_TRUE(processes_with({"-p", port_text, line.path()}).empty()) << c.rule;
        EXPECT_FALSE(wait_listening(port, 0)) << c.rule;
    }
}

// A daemon that cannot open /dev/null keeps the standard descriptors it was
// given, and goes on all the same; its log stays off, as for any daemon.
// Its first client makes it end, on a line that is not there, so that
// whatever it had written reaches the invoker's pipes.
TEST_F(BridgeFault, ADaemonWithoutDevNullStillLogsNothing)
{
    const int port = free_port();
    const std::string port_text = std::to_string(port);
    const std::string missing = "/nonexistent/ttyS9";
    const daemon_cleanup cleanup{{"-p", port_text, missing}};
    run_options options;
    options.env = faultinjection::environment("open:1+=EACCES@/dev/null");
    options.timeout = 20;
    run_result got;
    // The invoker's output is complete once the daemon has ended too.
    std::thread invoker([&] { got = run(command({"-p", port_text, "-d", missing, "-s", "9600", "-D", "3"}), options); });
    // A failed set-up is taken past the thread's end: it would end the
    // test process while the thread runs.
    std::exception_ptr failed;
    try {
        wait_daemon_listener({"-p", port_text, missing}, port);
        tcp_client client(port);
        EXPECT_TRUE(client.ok());
        EXPECT_TRUE(client.wait_closed(10));
    } catch (...) {
        failed = std::current_exception();
    }
    invoker.join();
    if (failed)
        std::rethrow_exception(failed);
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, "teleslot: " + missing + ": " + error_text(ENOENT) + " (opened when a client connects)\n"
                       "open: " + error_text(ENOENT) + "\n");
}

TEST_F(BridgeFault, AnAcceptErrorEndsTheBridge)
{
    start("accept:1=EMFILE");
    tcp_client client(port);
    ASSERT_TRUE(client.ok());
    EXPECT_EQ(bridge->wait_exit(10), 1);
    EXPECT_EQ(bridge->err(), "accept: " + error_text(EMFILE) + "\n");
    EXPECT_EQ(bridge->out(), "");
    EXPECT_TRUE(client.wait_closed(10));
}

// What accept reports for a client that went away before it was taken
// (pending network errors included, which Linux passes on from the new
// connection) ends nothing but that client's connection.
TEST_F(BridgeFault, AcceptErrorsOfADepartedClientAreSkipped)
{
    for (const char *error : {"ECONNABORTED", "EPROTO", "EINTR", "ENETDOWN", "ENETUNREACH", "EHOSTDOWN",
                              "EHOSTUNREACH", "ENOPROTOOPT", "EOPNOTSUPP", "ETIMEDOUT", "ENONET"}) {
        start(std::string("accept:1=") + error);
        tcp_client gone(port);
        ASSERT_TRUE(gone.ok());
        EXPECT_TRUE(gone.wait_closed(10)) << error;
        auto next = session();
        expect_relaying(*next);
        const std::string connect_line = "Connect from 127.0.0.1:" + std::to_string(next->local_port()) + "\n";
        EXPECT_TRUE(bridge->wait_output(connect_line)) << error;
        EXPECT_EQ(bridge->out(), connect_line) << error;
        EXPECT_EQ(errors_so_far(), "") << error;
        EXPECT_TRUE(bridge->running()) << error;
    }
}

// Options of a client's socket (those that narrow how long a vanished
// client can hold the bridge, and Nagle's algorithm off) that a system
// refuses turn no client away: every one of them fails for every client (the
// first setsockopt is the listener's), and each client is served as before,
// without a word.
TEST_F(BridgeFault, AClientWhoseSocketOptionsFailIsServedAsBefore)
{
    start("setsockopt:2+=ENOPROTOOPT");
    std::string expected_log;
    for (int round = 0; round < 2; ++round) {
        auto client = session();
        expect_relaying(*client);
        expected_log += client->connect_line();
        client->close_now();
        expected_log += "Connection closed\n";
        EXPECT_TRUE(bridge->wait_output(expected_log)) << round;
    }
    EXPECT_EQ(bridge->out(), expected_log);
    EXPECT_EQ(errors_so_far(), "");
    EXPECT_TRUE(bridge->running());
}

// Settings that cannot be applied end that client's session before a byte
// passes either way; the next client finds the line set up as usual.
TEST_F(BridgeFault, ALineThatCannotBeSetUpClosesTheClientAtOnce)
{
    start(on_line("tcsetattr:1=EIO"));
    // Something waiting on the line that a relaying session would pass on:
    // the cooked line echoes it as it takes it into its input queue.
    ASSERT_TRUE(line.send("early"));
    ASSERT_EQ(line.receive(5), "early") << "the line has not taken what it was sent";

    tcp_client refused(port);
    ASSERT_TRUE(refused.ok());
    ASSERT_TRUE(refused.send("lost"));
    EXPECT_EQ(refused.receive(1, 5), "");
    EXPECT_TRUE(refused.wait_closed(10));
    ASSERT_TRUE(bridge->wait_output("Connection closed\n"));
    EXPECT_TRUE(descriptors_on(bridge->pid(), line.path()).empty());
    EXPECT_EQ(line.drain(0.3), "");

    auto next = session();
    expect_relaying(*next);
    EXPECT_EQ(errors_so_far(), "");
}

// A failed write to the line, other than a full queue, ends the bridge with
// status 1 and no message; the chunk's dump line is out all the same.
TEST_F(BridgeFault, AWriteErrorOnTheLineEndsTheBridge)
{
    start(on_line("write:1=EIO"), "3");
    auto client = session();
    ASSERT_TRUE(client->send("x"));
    EXPECT_EQ(bridge->wait_exit(10), 1);
    EXPECT_EQ(bridge->err(), "");
    EXPECT_EQ(bridge->out(), client->connect_line() + "network->port: 78\n");
    EXPECT_TRUE(client->wait_closed(10));
    EXPECT_EQ(line.drain(0.3), "");
}

// A line that takes only part of every write still gets every byte, in order.
TEST_F(BridgeFault, ShortWritesToTheLineLoseNothing)
{
    start(on_line("write:1+=short:7"));
    auto client = session();
    const std::string bytes = pattern(3000, 7);
    ASSERT_TRUE(client->send(bytes));
    const std::string arrived = line.receive(bytes.size(), 10);
    EXPECT_EQ(arrived.size(), bytes.size());
    EXPECT_TRUE(arrived == bytes) << "bytes lost or reordered";
    EXPECT_TRUE(bridge->running());
}

// A read error, or a read that brings nothing, on a line that has not hung
// up is passed over: the line is still watched, what it sends next reaches
// the client, and the empty read is not dumped.
TEST_F(BridgeFault, ATransientReadErrorOnTheLineIsPassedOver)
{
    start(on_line("read:1=EIO") + ";" + on_line("read:3=short:0"), "3");
    auto client = session();
    ASSERT_TRUE(line.send("first"));
    EXPECT_EQ(client->receive(5, 5), "first");
    ASSERT_TRUE(line.send("second"));
    EXPECT_EQ(client->receive(6, 5), "second");
    expect_relaying(*client);
    EXPECT_EQ(errors_so_far(), "");
    EXPECT_EQ(bridge->out(), client->connect_line() + "port->network: 66 69 72 73 74\n"
                             "port->network: 73 65 63 6f 6e 64\nnetwork->port: 74 6f 20 6c 69 6e 65\n"
                             "port->network: 74 6f 20 63 6c 69 65 6e 74\n");
}

// A bridge started with a standard descriptor closed, as init scripts and
// supervisors may do. These need no injected fault, but the shell that
// closes the descriptor runs here: natively only.
class BridgeWithoutStandardDescriptor : public testing::Test {
protected:
    void SetUp() override
    {
        if (!launcher().empty())
            GTEST_SKIP() << "needs the native programs";
    }

    // argv of a shell that starts the bridge with `redirection`.
    static std::vector<std::string> closing(const std::string &redirection, const std::vector<std::string> &args)
    {
        std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$@\" " + redirection, "sh"};
        const std::vector<std::string> bridge = command(args);
        argv.insert(argv.end(), bridge.begin(), bridge.end());
        return argv;
    }

    serial_line &line = open_line();
};

// The shell's exec keeps the pid: this is the bridge itself.
struct started {
    pid_t pid = -1;
    int out_fd = -1, err_fd = -1;
    explicit started(const std::vector<std::string> &argv) { pid = spawn(argv, &out_fd, &err_fd); }
    ~started()
    {
        kill_and_reap(pid);
        close(out_fd);
        close(err_fd);
    }
    int wait_exit(double timeout)
    {
        const int status = wait_for_exit(pid, timeout);
        pid = -1;
        return status;
    }
};

// The listener must not land on the closed descriptor, where detaching
// would put /dev/null over it.
TEST_F(BridgeWithoutStandardDescriptor, ADaemonStillListensAndServes)
{
    for (const char *redirection : {"<&-", ">&-", "2>&-"}) {
        const int port = free_port();
        const std::string port_text = std::to_string(port);
        const daemon_cleanup cleanup{{"-p", port_text, line.path()}};
        run_options options;
        options.timeout = 10;
        const run_result got = run(closing(redirection, {"-p", port_text, "-d", line.path(), "-s", "9600"}), options);
        EXPECT_EQ(got.status, 0) << redirection;
        EXPECT_EQ(got.out + got.err, "") << redirection;
        const pid_t daemon = wait_daemon_listener({"-p", port_text, line.path()}, port);
        for (int fd : {0, 1, 2})
            EXPECT_EQ(descriptor_target(daemon, fd), "/dev/null")
                << redirection << " fd " << fd;
        line.cook();
        tcp_client client(port);
        ASSERT_TRUE(client.ok());
        ASSERT_TRUE(line.wait_raw(10)) << redirection;
        SCOPED_TRACE(redirection);
        expect_both_ways(client, line);
    }
}

// In the foreground without standard output, the connection log and the
// dump go nowhere; they must not go into the listening socket.
TEST_F(BridgeWithoutStandardDescriptor, AForegroundBridgeLogsIntoNothing)
{
    const int port = free_port();
    started bridge(closing(">&-", {"-f", "-D", "3", "-p", std::to_string(port), "-d", line.path(), "-s", "9600"}));
    wait_listener_of(bridge.pid, port);
    for (int round = 0; round < 2; ++round) {
        line.cook();
        tcp_client client(port);
        ASSERT_TRUE(client.ok());
        ASSERT_TRUE(line.wait_raw(10)) << round;
        SCOPED_TRACE("round " + std::to_string(round));
        expect_both_ways(client, line);
    }
    EXPECT_EQ(descriptor_target(bridge.pid, 1), "/dev/null");
    int raw = 0;
    EXPECT_EQ(waitpid(bridge.pid, &raw, WNOHANG), 0) << "the bridge has ended";
}

// Without standard error, a line that cannot be opened still ends the
// bridge with status 1, its message going nowhere.
TEST_F(BridgeWithoutStandardDescriptor, AFailureWithoutStandardErrorStillEndsWithStatusOne)
{
    const int port = free_port();
    started bridge(closing("2>&-", {"-f", "-p", std::to_string(port), "-d", "/nonexistent/ttyS9", "-s", "9600"}));
    wait_listener_of(bridge.pid, port);
    tcp_client client(port);
    ASSERT_TRUE(client.ok());
    EXPECT_EQ(bridge.wait_exit(10), 1);
    EXPECT_TRUE(client.wait_closed(10));
}

}  // namespace
