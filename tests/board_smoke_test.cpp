// The emulated board itself: that it boots, runs programs with exact
// results, reaches its flash, its serial line and its network, and tells the
// line's settings. One board serves the whole suite.
//
// Needs BOARD_KERNEL (scripts/board-kernel.sh) and BOARD_INITRAMFS
// (scripts/board-initramfs.sh with board_init, board_probe, cairnvar and
// teleslot built for the board).
#include "board.h"
#include "line_settings.h"

#include <algorithm>
#include <cerrno>
#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using testsupport::board;

namespace {

const int bridge_port = 5000;

std::string all_bytes()
{
    std::string bytes;
    for (int value = 0; value < 256; ++value)
        bytes += static_cast<char>(value);
    return bytes;
}

// An environment block: CRC word (not checked by the reader), entries, the
// empty string; the rest of the 64 KiB image is filler.
std::string flash_bytes()
{
    std::string image(4, '\0');
    image += std::string("board=e500\0speed=9600\0\0", 23);
    for (size_t i = image.size(); i < 65536; ++i)
        image += static_cast<char>((i * 7) & 0xff);
    return image;
}

class BoardSmoke : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The flash image is a file on the host: QEMU gives it to the guest.
        char path[] = "/tmp/board-flash-XXXXXX";
        const int fd = mkstemp(path);
        if (fd >= 0)
            close(fd);
        flash_path_ = path;
        std::ofstream(flash_path_, std::ios::binary).write(flash_bytes().data(), 65536);
        testsupport::board_config config = testsupport::board_config_from_environment();
        config.flash_image = flash_path_;
        config.guest_ports = {bridge_port};
        board_ = new board(config);
    }

    static void TearDownTestSuite()
    {
        delete board_;
        board_ = nullptr;
        unlink(flash_path_.c_str());
    }

    void SetUp() override
    {
        ASSERT_TRUE(board_->ok()) << board_->failure();
    }

    void TearDown() override
    {
        if (HasFailure()) {
            board_->keep_logs(true);
            ADD_FAILURE() << "board logs in " << board_->log_path() << "; console:\n" << board_->console_log();
        }
    }

    // The board's C library's text for an error number, from the probe built
    // for the board: never this host's.
    static std::string text_of(int number)
    {
        const testsupport::run_result got = board_->run({"error_text", std::to_string(number)});
        if (got.status != 0 || got.out.empty() || got.out.back() != '\n')
            return "<no error text for " + std::to_string(number) + ">";
        return got.out.substr(0, got.out.size() - 1);
    }

    // Waits until the guest has a TCP listener on port.
    bool wait_for_listener(int port)
    {
        char wanted[40];
        snprintf(wanted, sizeof wanted, ":%04X 00000000:0000 0A", port);
        for (int attempt = 0; attempt < 200; ++attempt) {
            std::string table;
            if (board_->read_file("/proc/net/tcp", &table) && table.find(wanted) != std::string::npos)
                return true;
            usleep(50000);
        }
        return false;
    }

    static board *board_;
    static std::string flash_path_;
};

board *BoardSmoke::board_ = nullptr;
std::string BoardSmoke::flash_path_;

int connect_local(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

int local_port_of(int fd)
{
    sockaddr_in address{};
    socklen_t size = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size);
    return ntohs(address.sin_port);
}

std::string receive_exactly(int fd, size_t count, int timeout_ms)
{
    std::string bytes;
    while (bytes.size() < count) {
        pollfd entry = {fd, POLLIN, 0};
        if (poll(&entry, 1, timeout_ms) <= 0)
            break;
        char buffer[4096];
        const ssize_t got = recv(fd, buffer, std::min(sizeof buffer, count - bytes.size()), 0);
        if (got <= 0)
            break;
        bytes.append(buffer, static_cast<size_t>(got));
    }
    return bytes;
}

TEST_F(BoardSmoke, ReportsWhatItFoundAtStartUp)
{
    const std::string notes = board_->notes();
    EXPECT_NE(notes.find("ttyS1=16550A"), std::string::npos) << notes;
    EXPECT_NE(notes.find("mtd0=ok"), std::string::npos) << notes;
    EXPECT_NE(notes.find("lo=ok"), std::string::npos) << notes;
    EXPECT_NE(notes.find("eth0=ok"), std::string::npos) << notes;
    EXPECT_GT(board_->line_uart_clock(), 0);
    std::string exe;
    ASSERT_TRUE(board_->read_link("/proc/1/exe", &exe)) << board_->last_error();
    EXPECT_EQ(exe, "/init");
    const std::vector<std::string> programs = board_->list_dir("/bin");
    for (const char *name : {"board_probe", "cairnvar", "teleslot"})
        EXPECT_NE(std::find(programs.begin(), programs.end(), name), programs.end()) << name;
}

TEST_F(BoardSmoke, RunsProgramsWithExactResults)
{
    struct run_case {
        const char *name;
        std::vector<std::string> argv;
        testsupport::run_options options;
        int status;
        std::string out, err;
    };
    testsupport::run_options with_input;
    with_input.input = all_bytes();
    testsupport::run_options merged;
    merged.merge_streams = true;
    testsupport::run_options to_full;
    to_full.stdout_path = "/dev/full";
    testsupport::run_options short_time;
    short_time.timeout = 1;
    testsupport::run_options with_env;
    with_env.env = {"BOARD_SMOKE=yes"};
    const std::vector<run_case> cases = {
        {"both streams", {"board_probe", "both", "out\n", "err\n"}, {}, 0, "out\nout\n", "err\n"},
        {"exit status", {"board_probe", "exit", "42"}, {}, 42, "", ""},
        {"stdin bytes", {"board_probe", "cat"}, with_input, 0, all_bytes(), ""},
        {"stdin on /dev/null", {"board_probe", "cat"}, {}, 0, "", ""},
        {"streams merged", {"board_probe", "both", "o", "e"}, merged, 0, "oeo", ""},
        {"stdout full", {"board_probe", "out", "x"}, to_full, 1, "", "write: " + text_of(ENOSPC) + "\n"},
        {"time-out", {"board_probe", "sleep", "60"}, short_time, -1, "", ""},
        {"killed by a signal", {"board_probe", "raise", "6"}, {}, 128 + 6, "", ""},
        {"no such program", {"nothere"}, {}, 127, "", "board-init: cannot run nothere: " + text_of(ENOENT) + "\n"},
        {"descriptors", {"board_probe", "fds"}, {}, 0, "0 1 2\n", ""},
        {"signals", {"board_probe", "signals"}, {}, 0, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n", ""},
        {"no controlling terminal", {"board_probe", "ctty", "/dev/ttyS1"}, {}, 0, "none\n", ""},
        {"environment", {"board_probe", "env", "BOARD_SMOKE"}, with_env, 0, "yes\n", ""},
    };
    for (const run_case &item : cases) {
        const testsupport::run_result result = board_->run(item.argv, item.options);
        // A reply came (a run the init had to end included).
        EXPECT_EQ(board_->last_error(), "") << item.name;
        EXPECT_EQ(result.status, item.status) << item.name;
        EXPECT_EQ(result.out, item.out) << item.name;
        EXPECT_EQ(result.err, item.err) << item.name;
    }
}

TEST_F(BoardSmoke, RunsProgramsInTheBackground)
{
    const int pid = board_->spawn({"board_probe", "ready-sleep", "60"});
    ASSERT_GT(pid, 1) << board_->last_error();
    int status = 0;
    for (int attempt = 0; attempt < 100 && board_->output(pid).empty(); ++attempt)
        usleep(20000);
    EXPECT_EQ(board_->output(pid), "ready\n");
    EXPECT_EQ(board_->errors(pid), "");
    EXPECT_FALSE(board_->exited(pid, &status));
    std::string process_status;
    ASSERT_TRUE(board_->read_file("/proc/" + std::to_string(pid) + "/status", &process_status));
    EXPECT_NE(process_status.find("VmRSS:"), std::string::npos) << process_status;
    ASSERT_TRUE(board_->signal(pid, SIGTERM));
    ASSERT_TRUE(board_->wait_exited(pid, &status));
    EXPECT_EQ(status, 128 + SIGTERM);

    // A daemon is reparented to the init, which reaps it and keeps its status.
    const testsupport::run_result parent = board_->run({"board_probe", "daemon", "0.5", "7"});
    ASSERT_EQ(parent.status, 0);
    const int daemon = atoi(parent.out.c_str());
    ASSERT_GT(daemon, 1) << parent.out;
    ASSERT_TRUE(board_->wait_exited(daemon, &status));
    EXPECT_EQ(status, 7);
}

TEST_F(BoardSmoke, WritesAndReadsFiles)
{
    // Asked first: asking clears the last request's error.
    const std::string missing = text_of(ENOENT);
    ASSERT_TRUE(board_->write_file("/tmp/bytes", all_bytes())) << board_->last_error();
    std::string bytes;
    ASSERT_TRUE(board_->read_file("/tmp/bytes", &bytes));
    EXPECT_EQ(bytes, all_bytes());
    EXPECT_FALSE(board_->read_file("/tmp/missing", &bytes));
    EXPECT_EQ(board_->last_error(), missing);

    ASSERT_TRUE(board_->make_dir("/tmp/a/b")) << board_->last_error();
    ASSERT_TRUE(board_->write_file("/tmp/a/b/c", "c"));
    EXPECT_EQ(board_->list_dir("/tmp/a"), std::vector<std::string>{"b"});
    ASSERT_TRUE(board_->remove("/tmp/a")) << board_->last_error();
    EXPECT_EQ(board_->list_dir("/tmp/a"), std::vector<std::string>{});
    EXPECT_EQ(board_->last_error(), missing);

    ASSERT_TRUE(board_->make_socket_file("/tmp/socket")) << board_->last_error();
    const testsupport::run_result opened = board_->run({"board_probe", "open", "/tmp/socket"});
    EXPECT_EQ(opened.out, text_of(ENXIO) + "\n");
}

TEST_F(BoardSmoke, FlashIsAnMtdDeviceHoldingTheImage)
{
    const std::vector<std::string> devices = board_->list_dir("/dev");
    EXPECT_NE(std::find(devices.begin(), devices.end(), "mtd0"), devices.end());
    std::string bytes;
    ASSERT_TRUE(board_->read_file("/dev/mtd0", &bytes)) << board_->last_error();
    EXPECT_TRUE(bytes == flash_bytes()) << "read back " << bytes.size() << " bytes";
    const testsupport::run_result part = board_->run({"board_probe", "read", "/dev/mtd0", "4", "10"});
    EXPECT_EQ(part.out, "board=e500");
    // The MTD character device allows a seek to its end but not beyond.
    EXPECT_EQ(board_->run({"board_probe", "seek", "/dev/mtd0", "65536"}).out, "ok\n");
    EXPECT_EQ(board_->run({"board_probe", "seek", "/dev/mtd0", "65537"}).out, text_of(EINVAL) + "\n");
    const testsupport::run_result listing = board_->run({"cairnvar", "-d", "/dev/mtd0", "-o", "0", "-s", "64"});
    EXPECT_EQ(listing.out, "board=e500\nspeed=9600\n");
    EXPECT_EQ(listing.status, 0) << listing.err;
}

TEST_F(BoardSmoke, BridgeCarriesBytesBetweenTcpAndTheLine)
{
    ASSERT_TRUE(board_->cook_line()) << board_->last_error();
    EXPECT_EQ(linesettings::field(board_->line_settings(), "cflag"), "CS7|CREAD|PARENB|HUPCL");
    const size_t changes_before = board_->line_parameter_changes().size();

    const int pid = board_->spawn({"teleslot", "-f", "-D", "1", "-p", std::to_string(bridge_port), "-d",
                                   "/dev/ttyS1", "-s", "115200"});
    ASSERT_GT(pid, 1) << board_->last_error();
    ASSERT_TRUE(wait_for_listener(bridge_port)) << board_->errors(pid);
    const int client = connect_local(board_->host_port(bridge_port));
    ASSERT_GE(client, 0);
    std::string log;
    for (int attempt = 0; attempt < 100 && log.find("Connect from") == std::string::npos; ++attempt) {
        usleep(20000);
        log = board_->output(pid);
    }
    // The client appears in the guest as the slirp gateway, with its own port.
    EXPECT_EQ(log, "Connect from 10.0.2.2:" + std::to_string(local_port_of(client)) + "\n");

    ASSERT_EQ(send(client, all_bytes().data(), 256, MSG_NOSIGNAL), 256);
    EXPECT_EQ(board_->line_receive(256), all_bytes());
    ASSERT_TRUE(board_->line_send(all_bytes()));
    EXPECT_EQ(receive_exactly(client, 256, 10000), all_bytes());

    // Paused, the far end reads nothing: the UART stalls and the rest waits
    // in the guest. Resumed, everything arrives in order.
    board_->pause_line_reading(true);
    std::string flood;
    for (int i = 0; i < 8192; ++i)
        flood += static_cast<char>('a' + i % 26);
    ASSERT_EQ(send(client, flood.data(), flood.size(), MSG_NOSIGNAL), static_cast<ssize_t>(flood.size()));
    int queued = 0;
    for (int attempt = 0; attempt < 100 && queued < 1024; ++attempt) {
        usleep(20000);
        queued = board_->line_output_queue();
    }
    EXPECT_GE(queued, 1024) << "the UART did not stall";
    usleep(300000);
    EXPECT_EQ(board_->line_receive(flood.size(), 0.2).size(), 0u);
    EXPECT_GT(board_->line_output_queue(), 0);
    board_->pause_line_reading(false);
    EXPECT_EQ(board_->line_receive(flood.size(), 30), flood);

    close(client);
    for (int attempt = 0; attempt < 100 && log.find("Connection closed") == std::string::npos; ++attempt) {
        usleep(20000);
        log = board_->output(pid);
    }
    EXPECT_NE(log.find("Connection closed\n"), std::string::npos) << log;

    // The session's set-up outlives it: the init holds the line open.
    const std::string settings = board_->line_settings();
    EXPECT_EQ(linesettings::field(settings, "cflag"), "CS8|CREAD|CLOCAL") << settings;
    EXPECT_EQ(linesettings::field(settings, "iflag"), "0");
    EXPECT_EQ(linesettings::field(settings, "oflag"), "0");
    EXPECT_EQ(linesettings::field(settings, "lflag"), "NOFLSH");
    EXPECT_EQ(linesettings::field(settings, "ispeed"), "9600");
    EXPECT_EQ(linesettings::field(settings, "ospeed"), "9600");
    EXPECT_EQ(linesettings::field(settings, "vmin"), "1");
    EXPECT_EQ(linesettings::field(settings, "vtime"), "0");

    const std::vector<board::uart_parameters> changes = board_->line_parameter_changes();
    ASSERT_GT(changes.size(), changes_before);
    const board::uart_parameters &last = changes.back();
    EXPECT_EQ(last.baud, board_->expected_trace_baud(9600));
    EXPECT_EQ(last.parity, 'N');
    EXPECT_EQ(last.data_bits, 8);
    EXPECT_EQ(last.stop_bits, 1);

    std::string process_status;
    ASSERT_TRUE(board_->read_file("/proc/" + std::to_string(pid) + "/status", &process_status));
    EXPECT_NE(process_status.find("VmRSS:"), std::string::npos);
    ASSERT_TRUE(board_->signal(pid, SIGKILL));
    int status = 0;
    ASSERT_TRUE(board_->wait_exited(pid, &status));
    EXPECT_EQ(status, 128 + SIGKILL);
}

// Kernel messages land on the console in the middle of the init's replies;
// the client notices the torn frames and gets them again.
TEST_F(BoardSmoke, SurvivesKernelMessagesInTheMiddleOfReplies)
{
    std::string bytes;
    for (int i = 0; i < 16384; ++i)
        bytes += static_cast<char>(i * 13);
    ASSERT_TRUE(board_->write_file("/tmp/large", bytes));
    std::thread noise([] {
        for (int i = 0; i < 20; ++i) {
            board_->write_file("/dev/kmsg", "<2>board smoke: noise " + std::to_string(i) + "\n");
            usleep(5000);
        }
    });
    int good = 0;
    for (int i = 0; i < 10; ++i) {
        std::string back;
        good += board_->read_file("/tmp/large", &back) && back == bytes;
    }
    noise.join();
    EXPECT_EQ(good, 10);
    // (Inside a torn frame the message's first letters may pass for hex.)
    const std::string log = board_->console_log();
    EXPECT_NE(log.find("smoke: noise 19"), std::string::npos) << log;
    EXPECT_NE(log.find("damaged frame"), std::string::npos) << "no reply was torn: the test proves nothing";
}

TEST(BoardStart, BootsWithoutAFlashImage)
{
    board bare(testsupport::board_config_from_environment());
    ASSERT_TRUE(bare.ok()) << bare.failure();
    EXPECT_NE(bare.notes().find("mtd0=none"), std::string::npos) << bare.notes();
    std::string bytes;
    EXPECT_FALSE(bare.read_file("/dev/mtd0", &bytes));
}

TEST(BoardStart, FailsCleanlyWithoutAKernel)
{
    testsupport::board_config config = testsupport::board_config_from_environment();
    config.kernel = "/nonexistent/vmlinux";
    board missing(config);
    missing.keep_logs(false);
    EXPECT_FALSE(missing.ok());
    EXPECT_NE(missing.failure().find("no kernel"), std::string::npos) << missing.failure();
    EXPECT_EQ(missing.run({"board_probe", "exit", "0"}).status, -1);
}

}  // namespace
