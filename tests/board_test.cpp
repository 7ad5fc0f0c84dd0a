// What only the emulated board can show: the reader on a real MTD character
// device, and the bridge on a real 16550 UART whose settings the UART itself
// reports and whose output queue really fills. Every other end-to-end case
// runs on the board as well, from the shared test files.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "board.h"
#include "bridge_fixture.h"
#include "bridge_harness.h"
#include "envimage.h"
#include "process.h"
#include "scratch.h"
#include "target.h"

using namespace testsupport;

namespace {

board &the_emulated_board()
{
    board *found = the_board();
    if (found == nullptr)
        setup_failed("these cases run on the emulated board only (BOARD_KERNEL)");
    return *found;
}

// The sample image's entries, one a line, as its generator reads them.
std::string sample_listing()
{
    const char *path = getenv("SAMPLE_ENTRIES");
    std::ifstream file(path ? path : "");
    if (!file)
        setup_failed("SAMPLE_ENTRIES names no readable file");
    std::string listing;
    for (std::string line; std::getline(file, line);)
        if (!line.empty() && line[0] != '#')
            listing += line + "\n";
    return listing;
}

std::string hex(long number)
{
    char text[32];
    snprintf(text, sizeof text, "%lx", number);
    return text;
}

// The flash holds the sample image: erased bytes, then at 0x2000 a block of
// 4096 bytes, erased bytes, at 0x4000 and 0x5000 a two-copy environment of
// 4096 bytes a copy (the older copy, flag 4, lacks the last entry; the newer,
// flag 5, holds them all), then erased bytes up to the end of the device.
// The reader checks, chooses and finds there as on an image, except that a
// seek past the end fails, where an image file would take it.
TEST(BoardFlash, ReadsTheEnvironmentFromTheMtdDevice)
{
    the_emulated_board();
    std::string size_text;
    ASSERT_TRUE(the_target().read_file("/sys/class/mtd/mtd0/size", &size_text));
    const long device_size = atol(size_text.c_str());
    ASSERT_GT(device_size, 0x6000);
    const std::string listing = sample_listing();
    const std::string older = listing.substr(0, listing.rfind('\n', listing.size() - 2) + 1);
    const std::string bad_crc = "## Error: CRC does not match: the boot loader does not use this environment\n";
    const std::string mtd = "/dev/mtd0";
    // A third copy on a device of its own, newer than both.
    scratch_dir dir;
    const std::string third = dir.file("third.img", envimage::copy(envimage::data_area({"update_slot=c"}, 4091), 6));
    const struct {
        std::vector<std::string> args;
        int status;
        std::string out, err;
    } cases[] = {
        {{"-o", "2000", "-s", "4096"}, 0, listing, ""},
        {{"-o", "0x2000", "-s", "4096", "board_name", "nope"}, 1, "board_name=relay-17\n",
         "## Error: \"nope\" not defined\n"},
        {{"-n", "-o", "2000", "-s", "4096", "console"}, 1, "ttyS0,9600\n", ""},
        // Erased flash holds no NUL at all.
        {{"-o", "0", "-s", "4096"}, 1, "", "## Error: environment not terminated\n"},
        // A block that begins at the very end of the device, and one that
        // runs past it: short reads.
        {{"-o", hex(device_size), "-s", "4096"}, 1, "", "CRC read error on " + mtd + ": " + error_text(0) + "\n"},
        {{"-o", hex(device_size - 1024), "-s", "4096"}, 1, "", "Read error on " + mtd + ": " + error_text(0) + "\n"},
        // A seek past the end, which an MTD device refuses where a file would not.
        {{"-o", hex(device_size + 1), "-s", "4096"}, EINVAL, "",
         "seek error on " + mtd + ": " + error_text(EINVAL) + "\n"},
        {{"-o", "7fffffff", "-s", "4096"}, EINVAL, "", "seek error on " + mtd + ": " + error_text(EINVAL) + "\n"},
        {{"-S"}, 0, "-o 2000 -s 4096\n-o 4000 -s 4096 -r 5000\n", ""},
        {{"-c", "-o", "2000", "-s", "4096", "-n", "board_name"}, 1, "relay-17\n", ""},
        {{"-c", "-o", "4000", "-s", "4096"}, 3, "", bad_crc},  // a copy is not a single block
        {{"-o", "4000", "-s", "4096", "-r", "5000"}, 0, listing, ""},
        {{"-o", "5000", "-s", "4096", "-r", "4000", "update_slot"}, 1, "update_slot=b\n", ""},
        {{"-o", "4000", "-s", "4096", "-r", "4000"}, 0, older, ""},
        {{"-o", "4000", "-s", "4096", "-r", "0", "-R", third, "update_slot"}, 1, "update_slot=c\n", ""},
        {{"-o", "4000", "-s", "4096", "-r", hex(device_size + 1)}, EINVAL, "",
         "seek error on " + mtd + ": " + error_text(EINVAL) + "\n"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> argv = {program_path("CAIRNVAR"), "-d", mtd};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const run_result got = run(argv);
        const std::string shown = testing::PrintToString(c.args);
        EXPECT_EQ(got.status, c.status) << shown;
        EXPECT_EQ(got.out, c.out) << shown;
        EXPECT_EQ(got.err, c.err) << shown;
    }
}

// A board whose core has no classic FPU, and whose kernel emulates none
// (the e500v2), stops what a hard-float build holds: a floating-point
// instruction ends the program with SIGILL there, as on such a real board.
// One with an FPU (the e500mc) runs the same instruction. BOARD_FPU says
// which the board is (its row in cmake/legs.cmake: yes or no).
TEST(BoardCore, RunsAFloatingPointInstructionOnlyWhereTheCoreHasAnFpu)
{
    board &emulated = the_emulated_board();
    const std::string core = board_config_from_environment().cpu;
    const char *fpu = getenv("BOARD_FPU");
    ASSERT_TRUE(fpu != nullptr && (std::string(fpu) == "yes" || std::string(fpu) == "no"))
        << "BOARD_FPU must be yes or no";
    const run_result got = emulated.run({"/bin/fpu_probe"});
    EXPECT_EQ(got.status, std::string(fpu) == "no" ? 128 + SIGILL : 0) << core << ", fpu " << fpu;
}

// The UART's own view of the line: the parameters the driver programmed
// into it, as QEMU reports them. A cooked line (38400 baud, 7 bits, even
// parity) is set back to 9600 8N1 for every client.
TEST_F(Teleslot, TheUartRunsAt9600EightNoneOneAfreshForEachClient)
{
    board &emulated = the_emulated_board();
    start({"-D", "1"});
    for (int round = 0; round < 3; ++round) {
        line.cook();
        auto changes = emulated.line_parameter_changes();
        ASSERT_FALSE(changes.empty()) << round;
        EXPECT_EQ(changes.back().baud, emulated.expected_trace_baud(38400)) << round;
        EXPECT_EQ(changes.back().data_bits, 7) << round;
        EXPECT_EQ(changes.back().parity, 'E') << round;
        const size_t before = changes.size();

        auto client = session();
        changes = emulated.line_parameter_changes();
        ASSERT_GT(changes.size(), before) << round << ": the UART was not set up again";
        EXPECT_EQ(changes.back().baud, emulated.expected_trace_baud(9600)) << round;
        EXPECT_EQ(changes.back().data_bits, 8) << round;
        EXPECT_EQ(changes.back().parity, 'N') << round;
        EXPECT_EQ(changes.back().stop_bits, 1) << round;
        client->close_now();
        ASSERT_TRUE(bridge->wait_output_times("Connection closed\n", static_cast<size_t>(round) + 1)) << round;
    }
}

// Bytes the bridge has left unread on its end of the client's connection:
// the receive queue of the guest's established socket on the port.
long unread_from_client(int port)
{
    for (const tcp_socket &socket : tcp_sockets())
        if (socket.state == 0x01 && socket.local_port == port)
            return socket.unread;
    return -1;
}

// The far end stops reading: the UART cannot send, its output queue fills
// to the last byte (so the bridge's writes are partial, then refused), and
// the bridge leaves the client's bytes unread, for TCP to hold the client
// back. Once the far end reads again, everything arrives, in order.
TEST_F(Teleslot, AStalledUartLosesNothingAndHoldsTheClientBack)
{
    board &emulated = the_emulated_board();
    start({});
    auto client = session();
    const std::string bytes = pattern(256 << 10, 7);
    std::atomic<bool> sent{false};
    line.stop_reading(true);
    std::thread sender([&] { sent = client->send(bytes, 120); });

    // The queue of a 16550 port holds one byte less than its 4 KiB ring, and
    // the bridge writes 512-byte chunks: a full queue means a chunk went in
    // part. Meanwhile the client's bytes wait, unread, and stay waiting.
    int queued = 0;
    EXPECT_TRUE(holds_in_a_row([&] { return (queued = emulated.line_output_queue()) >= 4095; }, 1,
                               std::chrono::milliseconds(20), 30));
    EXPECT_EQ(queued, 4095) << "the UART's output queue never filled";
    long unread = -1;
    EXPECT_TRUE(holds_in_a_row([&] { return (unread = unread_from_client(port)) > 0; }, 1,
                               std::chrono::milliseconds(20), 30))
        << "the bridge did not hold the client back";
    // The bridge reads nothing of it for a while (a span of time, scaled:
    // what must not happen has no moment to wait for).
    const auto watched = deadline_after(0.5);
    for (long now = unread; millis_left(watched) > 0; now = unread_from_client(port)) {
        if (now < unread) {
            ADD_FAILURE() << "the bridge read the client while the line was full: " << unread << ", then " << now;
            break;
        }
        unread = now;
    }
    EXPECT_TRUE(bridge->running());

    line.stop_reading(false);
    const std::string arrived = line.receive(bytes.size(), 120);
    sender.join();
    EXPECT_TRUE(sent);
    EXPECT_EQ(arrived.size(), bytes.size());
    EXPECT_TRUE(arrived == bytes) << "bytes lost or reordered";
    EXPECT_TRUE(bridge->running());
}

}  // namespace
