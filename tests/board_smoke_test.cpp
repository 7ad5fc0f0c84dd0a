// The emulated board's own parts: its client and init (board.h, frame.h,
// tests/board/board_init.cpp). That it boots and reports what it found, runs
// programs with exact results and honours every option of a run or a start,
// reaches its files and its flash, keeps the kernel's messages on the
// console and off the channel, and fails cleanly. What the programs do on
// the board is the shared cases' business (reader_e2e_test.cpp,
// bridge_e2e_test.cpp, board_test.cpp), which run there too.
//
// One board serves the whole file: this test process's (target.h), booted
// from the environment of the board leg.
#include "board.h"
#include "bridge_harness.h"
#include "line_settings.h"
#include "process.h"
#include "target.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <unistd.h>

using namespace testsupport;

namespace {

std::string all_bytes()
{
    std::string bytes;
    for (int value = 0; value < 256; ++value)
        bytes += static_cast<char>(value);
    return bytes;
}

class BoardSmoke : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(the_board(), nullptr) << "these cases run on the emulated board only (BOARD_KERNEL)";
    }

    void TearDown() override
    {
        if (HasFailure())
            ADD_FAILURE() << "board logs in " << b().log_path() << "; console:\n" << b().console_log();
    }

    static board &b() { return *the_board(); }
};

TEST_F(BoardSmoke, ReportsWhatItFoundAtStartUp)
{
    const std::string notes = b().notes();
    EXPECT_NE(notes.find("ttyS1=16550A"), std::string::npos) << notes;
    EXPECT_NE(notes.find("mtd0=ok"), std::string::npos) << notes;
    EXPECT_NE(notes.find("lo=ok"), std::string::npos) << notes;
    EXPECT_NE(notes.find("eth0=ok"), std::string::npos) << notes;
    // Its own waits stretch with the leg's time scale.
    EXPECT_NE(notes.find("time_scale=" + std::to_string(std::lround(time_scale() * 1000)) + " "), std::string::npos)
        << notes;
    EXPECT_GT(b().line_uart_clock(), 0);
    std::string exe;
    ASSERT_TRUE(b().read_link("/proc/1/exe", &exe)) << b().last_error();
    EXPECT_EQ(exe, "/init");
    const std::vector<std::string> programs = b().list_dir("/bin");
    for (const char *name : {"board_probe", "cairnvar", "teleslot", "error_text"})
        EXPECT_NE(std::find(programs.begin(), programs.end(), name), programs.end()) << name;
}

// Every field of run_options, taken by the init as the host takes it.
TEST_F(BoardSmoke, RunsProgramsWithExactResults)
{
    struct run_case {
        const char *name;
        std::vector<std::string> argv;
        run_options options;
        int status;
        std::string out, err;
    };
    run_options with_input;
    with_input.input = all_bytes();
    run_options merged;
    merged.merge_streams = true;
    run_options out_full;
    out_full.stdout_path = "/dev/full";
    run_options err_full;
    err_full.stderr_path = "/dev/full";
    run_options to_files;
    to_files.stdout_path = "/tmp/smoke-out";
    to_files.stderr_path = "/tmp/smoke-err";
    run_options short_time;
    short_time.timeout = 1;
    run_options with_env;
    with_env.env = {"BOARD_SMOKE=yes"};
    run_options as_nobody;
    as_nobody.uid = 65534;
    const std::vector<run_case> cases = {
        {"both streams", {"board_probe", "both", "out\n", "err\n"}, {}, 0, "out\nout\n", "err\n"},
        {"exit status", {"board_probe", "exit", "42"}, {}, 42, "", ""},
        {"stdin bytes", {"board_probe", "cat"}, with_input, 0, all_bytes(), ""},
        {"stdin on /dev/null", {"board_probe", "cat"}, {}, 0, "", ""},
        {"streams merged", {"board_probe", "both", "o", "e"}, merged, 0, "oeo", ""},
        {"stdout full", {"board_probe", "out", "x"}, out_full, 1, "", "write: " + error_text(ENOSPC) + "\n"},
        // The probe's complaint goes to the full device too: nothing comes back.
        {"stderr full", {"board_probe", "err", "x"}, err_full, 1, "", ""},
        {"both to files", {"board_probe", "both", "o", "e"}, to_files, 0, "", ""},
        {"time-out", {"board_probe", "sleep", "60"}, short_time, -1, "", ""},
        {"killed by a signal", {"board_probe", "raise", "6"}, {}, 128 + 6, "", ""},
        {"no such program", {"nothere"}, {}, 127, "", "board-init: cannot run nothere: " + error_text(ENOENT) + "\n"},
        {"descriptors", {"board_probe", "fds"}, {}, 0, "0 1 2\n", ""},
        {"signals", {"board_probe", "signals"}, {}, 0, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n", ""},
        {"no controlling terminal", {"board_probe", "ctty", "/dev/ttyS1"}, {}, 0, "none\n", ""},
        {"environment", {"board_probe", "env", "BOARD_SMOKE"}, with_env, 0, "yes\n", ""},
        {"as root", {"board_probe", "ids"}, {}, 0, "0 0 0\n", ""},
        {"as another user", {"board_probe", "ids"}, as_nobody, 0, "65534 65534 0\n", ""},
    };
    for (const run_case &item : cases) {
        const run_result result = b().run(item.argv, item.options);
        // A reply came (a run the init had to end included).
        EXPECT_EQ(b().last_error(), "") << item.name;
        EXPECT_EQ(result.status, item.status) << item.name;
        EXPECT_EQ(result.out, item.out) << item.name;
        EXPECT_EQ(result.err, item.err) << item.name;
    }
    std::string written;
    ASSERT_TRUE(b().read_file("/tmp/smoke-out", &written));
    EXPECT_EQ(written, "oo");
    ASSERT_TRUE(b().read_file("/tmp/smoke-err", &written));
    EXPECT_EQ(written, "e");
    // A file that cannot be opened for a stream is an error, not a pipe:
    // the set-up fails, as the host's run_here fails it.
    run_options nowhere;
    nowhere.stderr_path = "/no/such/dir/err";
    const std::string refused = "run: /no/such/dir/err: " + error_text(ENOENT);
    try {
        const run_result got = b().run({"board_probe", "err", "x"}, nowhere);
        ADD_FAILURE() << "the run went on, with status " << got.status;
    } catch (const std::runtime_error &failure) {
        EXPECT_NE(std::string(failure.what()).find(refused), std::string::npos) << failure.what();
    }
    EXPECT_EQ(b().last_error(), refused);
}

// Each thread has its own last error: a request that succeeds on one thread
// never clears, or takes the place of, another's failure.
TEST_F(BoardSmoke, KeepsEachThreadsLastErrorApart)
{
    const std::string missing = error_text(ENOENT);
    std::string bytes;
    EXPECT_FALSE(b().read_file("/tmp/missing", &bytes));
    std::string other = "not asked";
    std::thread([&] {
        if (b().write_file("/tmp/present", "x"))
            other = b().last_error();
    }).join();
    EXPECT_EQ(other, "");
    EXPECT_EQ(b().last_error(), missing);
}

// Every field of start_options; the init reaps what it started, and daemons
// reparented to it, keeping their status.
TEST_F(BoardSmoke, RunsProgramsInTheBackground)
{
    auto sleeper = the_target().start({"board_probe", "ready-sleep", "60"}, {});
    ASSERT_GT(sleeper->pid(), 1);
    std::string out;
    const auto deadline = deadline_after(10);
    while (out.empty() && millis_left(deadline) > 0) {
        sleeper->wait_for_news(20);
        out += sleeper->new_output();
    }
    EXPECT_EQ(out, "ready\n");
    EXPECT_EQ(sleeper->new_errors(), "");
    EXPECT_EQ(sleeper->new_output(), "") << "the same output twice";
    int status = 0;
    EXPECT_FALSE(sleeper->ended(&status));
    // In the init's session, not a leader of its own.
    EXPECT_EQ(process_stat_field(sleeper->pid(), 6), the_target().start_session());
    ASSERT_TRUE(the_target().signal(sleeper->pid(), SIGTERM));
    ASSERT_TRUE(b().wait_exited(sleeper->pid(), &status));
    EXPECT_EQ(status, 128 + SIGTERM);
    EXPECT_TRUE(sleeper->ended(&status));
    EXPECT_EQ(status, 128 + SIGTERM);

    start_options special;
    special.own_session = true;
    special.reserve = 6;
    special.env = {"BOARD_SMOKE=started"};
    auto leader = the_target().start({"board_probe", "fds"}, special);
    ASSERT_TRUE(b().wait_exited(leader->pid(), &status));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(leader->new_output(), "0 1 2 3 4 5\n");
    auto with_env = the_target().start({"board_probe", "env", "BOARD_SMOKE"}, special);
    ASSERT_TRUE(b().wait_exited(with_env->pid(), &status));
    EXPECT_EQ(with_env->new_output(), "started\n");
    start_options as_nobody;
    as_nobody.uid = 65534;
    auto unprivileged = the_target().start({"board_probe", "ids"}, as_nobody);
    ASSERT_TRUE(b().wait_exited(unprivileged->pid(), &status));
    EXPECT_EQ(unprivileged->new_output(), "65534 65534 0\n");
    auto session = the_target().start({"board_probe", "ready-sleep", "60"}, special);
    // Once it speaks, it runs the program: its session is made by then.
    std::string said;
    for (const auto wait = deadline_after(10); said.empty() && millis_left(wait) > 0; said += session->new_output())
        session->wait_for_news(20);
    EXPECT_EQ(said, "ready\n");
    EXPECT_EQ(process_stat_field(session->pid(), 6), std::to_string(session->pid()));
    session->kill();
    EXPECT_TRUE(session->ended(&status));
    EXPECT_EQ(status, 128 + SIGKILL);

    // A daemon is reparented to the init, which reaps it and keeps its status.
    const run_result parent = b().run({"board_probe", "daemon", "0.5", "7"});
    ASSERT_EQ(parent.status, 0);
    const int daemon = atoi(parent.out.c_str());
    ASSERT_GT(daemon, 1) << parent.out;
    ASSERT_TRUE(b().wait_exited(daemon, &status));
    EXPECT_EQ(status, 7);

    // What only the host can do is refused, not dropped.
    start_options host_only;
    host_only.no_launcher = true;
    EXPECT_THROW(the_target().start({"board_probe", "exit", "0"}, host_only), std::runtime_error);
}

TEST_F(BoardSmoke, WritesAndReadsFiles)
{
    // Asked first: asking clears the last request's error.
    const std::string missing = error_text(ENOENT);
    ASSERT_TRUE(b().write_file("/tmp/bytes", all_bytes())) << b().last_error();
    std::string bytes;
    ASSERT_TRUE(b().read_file("/tmp/bytes", &bytes));
    EXPECT_EQ(bytes, all_bytes());
    EXPECT_FALSE(b().read_file("/tmp/missing", &bytes));
    EXPECT_EQ(b().last_error(), missing);

    ASSERT_TRUE(b().make_dir("/tmp/a/b")) << b().last_error();
    ASSERT_TRUE(b().write_file("/tmp/a/b/c", "c"));
    EXPECT_EQ(b().list_dir("/tmp/a"), std::vector<std::string>{"b"});
    ASSERT_TRUE(b().remove("/tmp/a")) << b().last_error();
    EXPECT_EQ(b().list_dir("/tmp/a"), std::vector<std::string>{});
    EXPECT_EQ(b().last_error(), missing);

    ASSERT_TRUE(b().make_socket_file("/tmp/socket")) << b().last_error();
    const run_result opened = b().run({"board_probe", "open", "/tmp/socket"});
    EXPECT_EQ(opened.out, error_text(ENXIO) + "\n");
}

// The flash is the host's image (a copy of it), byte for byte, as an MTD
// character device, which refuses a seek past its end where a file would not.
TEST_F(BoardSmoke, FlashIsAnMtdDeviceHoldingTheImage)
{
    std::ifstream file(program_path("BOARD_FLASH"), std::ios::binary);
    const std::string image((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    ASSERT_GT(image.size(), 0x2010u) << "BOARD_FLASH names no image";
    const std::vector<std::string> devices = b().list_dir("/dev");
    EXPECT_NE(std::find(devices.begin(), devices.end(), "mtd0"), devices.end());
    std::string bytes;
    ASSERT_TRUE(b().read_file("/dev/mtd0", &bytes)) << b().last_error();
    EXPECT_TRUE(bytes == image) << "read back " << bytes.size() << " bytes of " << image.size();
    const run_result part = b().run({"board_probe", "read", "/dev/mtd0", std::to_string(0x2004), "10"});
    EXPECT_EQ(part.out, image.substr(0x2004, 10));
    const std::string size = std::to_string(image.size());
    EXPECT_EQ(b().run({"board_probe", "seek", "/dev/mtd0", size}).out, "ok\n");
    EXPECT_EQ(b().run({"board_probe", "seek", "/dev/mtd0", std::to_string(image.size() + 1)}).out,
              error_text(EINVAL) + "\n");
}

// The init holds ttyS1 open and reports its settings as the UART's driver
// keeps them: the cooked state of linesettings::cook(), bit for bit.
TEST_F(BoardSmoke, CooksAndDescribesTheLine)
{
    serial_line &line = open_line();
    EXPECT_EQ(line.path(), "/dev/ttyS1");
    const std::string settings = line.settings();
    EXPECT_EQ(linesettings::field(settings, "cflag"), "CS7|CREAD|PARENB|HUPCL") << settings;
    EXPECT_EQ(linesettings::field(settings, "lflag"), "ISIG|ICANON|ECHO|IEXTEN") << settings;
    EXPECT_EQ(linesettings::field(settings, "ospeed"), "38400") << settings;
    EXPECT_EQ(linesettings::field(settings, "vmin"), "4") << settings;
    EXPECT_FALSE(line.hang_up()) << "a UART cannot hang up";
}

// The console carries the kernel's messages and nothing else: they land in
// the board's console log whatever the channel is doing meanwhile, and no
// reply is ever the worse for them.
TEST_F(BoardSmoke, KeepsKernelMessagesOnTheConsole)
{
    const std::string bytes = pattern(1 << 20, 3);
    ASSERT_TRUE(b().write_file("/tmp/large", bytes));
    std::thread noise([] {
        for (int i = 0; i < 20; ++i) {
            the_board()->write_file("/dev/kmsg", "<2>board smoke: noise " + std::to_string(i) + "\n");
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    int good = 0;
    for (int i = 0; i < 10; ++i) {
        std::string back;
        good += b().read_file("/tmp/large", &back) && back == bytes;
    }
    noise.join();
    EXPECT_EQ(good, 10);
    std::string log;
    for (const auto deadline = deadline_after(10);
         (log = b().console_log()).find("smoke: noise 19") == std::string::npos && millis_left(deadline) > 0;)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // (The console's driver ends each line with a carriage return too.)
    for (int i = 0; i < 20; ++i)
        EXPECT_NE(log.find("board smoke: noise " + std::to_string(i) + "\r\n"), std::string::npos) << i << "\n" << log;
}

// Its reason is read while the channel's thread may be setting it: what the
// board hands out is a copy made under its lock, never a reference into it.
static_assert(std::is_same<decltype(std::declval<const board &>().failure()), std::string>::value,
              "board::failure() must return a copy");

TEST(BoardStart, BootsWithoutAFlashImage)
{
    board_config config = board_config_from_environment();
    config.flash_image.clear();
    board bare(config);
    ASSERT_TRUE(bare.ok()) << bare.failure();
    EXPECT_NE(bare.notes().find("mtd0=none"), std::string::npos) << bare.notes();
    std::string bytes;
    int error = 0;
    EXPECT_FALSE(bare.read_file("/dev/mtd0", &bytes, &error));
    EXPECT_EQ(error, ENOENT) << bare.last_error();
}

TEST(BoardStart, FailsCleanlyWithoutAKernel)
{
    board_config config = board_config_from_environment();
    config.kernel = "/nonexistent/vmlinux";
    board missing(config);
    missing.keep_logs(false);
    EXPECT_FALSE(missing.ok());
    EXPECT_NE(missing.failure().find("no kernel"), std::string::npos) << missing.failure();
    EXPECT_THROW(missing.run({"board_probe", "exit", "0"}), std::runtime_error);
    EXPECT_NE(missing.last_error().find("no kernel"), std::string::npos) << missing.last_error();
}

}  // namespace
