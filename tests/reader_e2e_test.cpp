// cairnvar as a process: command line, loader messages and results, output
// and exit statuses, on image files built here.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "envimage.h"
#include "process.h"
#include "scratch.h"
#include "target.h"

using namespace std::string_literals;
using testsupport::run;
using testsupport::run_options;
using testsupport::run_result;

namespace {

const std::string usage_line = "Usage: cairnvar -n -d device -o offset -s envsize [variables]\n";
// A block the boot loader would not use, with -c or -r.
const std::string bad_crc = "## Error: CRC does not match: the boot loader does not use this environment\n";
const int bad_crc_status = 3;

std::string text_of(int error) { return testsupport::error_text(error); }

class Cairnvar : public testing::Test {
protected:
    run_result cairnvar(std::vector<std::string> args, const run_options &options = {})
    {
        args.insert(args.begin(), testsupport::program_path("CAIRNVAR"));
        return run(args, options);
    }

    // An image with a 64-byte block holding entries at offset 0.
    std::string image(const std::vector<std::string> &entries,
                      envimage::crc_word crc = envimage::crc_word::correct)
    {
        return dir.file("env.img", envimage::block(envimage::data_area(entries, 60), crc));
    }

    testsupport::scratch_dir dir;
};

TEST_F(Cairnvar, RefusesAnIncompleteOrBadCommandLine)
{
    const std::string img = image({"a=1"});
    const struct {
        std::vector<std::string> args;
        bool getopt_diagnostic;
    } cases[] = {
        {{}, false},
        {{"-d", img, "-s", "64"}, false},                 // no offset
        {{"-d", img, "-o", "0"}, false},                  // no size
        {{"-o", "0", "-s", "64"}, false},                 // no device
        {{"-d", img, "-o", "-1", "-s", "64"}, false},     // negative offset
        {{"-d", img, "-o", "0", "-s", "0"}, false},
        {{"-d", img, "-o", "0", "-s", "0x40"}, false},    // decimal: stops at the x
        {{"-d", img, "-o", "0", "-s", "64", "-x"}, true}, // unknown letter, all else present
        {{"-d", img, "-o", "0", "-s"}, true},             // option without its argument
        {{"-d", img, "-o", "0", "-s", "64", "-R", img}, false},       // a second device, no second copy
        {{"-d", img, "-o", "0", "-s", "64", "-r", "-1"}, false},      // negative, as -o
        {{"-d", img, "-o", "0", "-s", "5", "-r", "40"}, false},       // no room for a flag byte and data
        {{"-S"}, false},                                              // the scan, without a device
        {{"-S", "-d", img, "-s", "64"}, false},                       // and with anything but -d
        {{"-S", "-d", img, "-o", "0"}, false},
        {{"-S", "-d", img, "-n"}, false},
        {{"-S", "-d", img, "-c"}, false},
        {{"-S", "-d", img, "-r", "0"}, false},
        {{"-S", "-d", img, "-R", img}, false},
        {{"-S", "-d", img, "a"}, false},
    };
    for (const auto &c : cases) {
        const run_result got = cairnvar(c.args);
        const std::string shown = testing::PrintToString(c.args);
        EXPECT_EQ(got.status, 1) << shown;
        EXPECT_EQ(got.out, usage_line) << shown;
        EXPECT_EQ(!got.err.empty(), c.getopt_diagnostic) << shown << got.err;
    }
}

TEST_F(Cairnvar, ConvertsOffsetAndSizeAsDocumented)
{
    const std::string block = envimage::block(envimage::data_area({"k=v"}, 60));
    const std::string img = dir.file("padded.img", std::string(0x2000, '\xff') + block + std::string(100, 'j'));
    const std::string at_zero = dir.file("zero.img", block);
    const struct {
        std::vector<std::string> args;
    } cases[] = {
        {{"-d", img, "-o", "2000", "-s", "64"}},
        {{"-d", img, "-o", "0x2000", "-s", "64"}},
        {{"-d", img, "-o", "0X2000", "-s", "64"}},
        {{"-d", img, "-o", " +2000", "-s", "64"}},
        {{"-d", img, "-o", "2000g", "-s", "64abc"}},      // trailing text ignored
        {{"-d", img, "-o", "10", "-o", "2000", "-s", "9", "-s", "64"}},  // the last one counts
        {{"-d", at_zero, "-o", "zz", "-s", "64"}},        // no hex digit: offset 0
        {{"-d", "/nonexistent", "-d", at_zero, "-o", "0", "-s", "64"}},
    };
    for (const auto &c : cases) {
        const run_result got = cairnvar(c.args);
        const std::string shown = testing::PrintToString(c.args);
        EXPECT_EQ(got.status, 0) << shown << got.err;
        EXPECT_EQ(got.out, "k=v\n") << shown;
        EXPECT_EQ(got.err, "") << shown;
    }
}

TEST_F(Cairnvar, ClampsNumbersToTheSigned32BitRange)
{
    const std::string img = image({"a=1"});
    // An offset far beyond 32 bits becomes the largest offset, not a
    // truncated (possibly negative) one: the seek works, the CRC read finds nothing.
    run_result got = cairnvar({"-d", img, "-o", "ffffffffffff", "-s", "64"});
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.err, "CRC read error on " + img + ": " + text_of(0) + "\n");

    // The most negative size, and one below it, give the same figure on any
    // width of long.
    for (const char *size : {"-2147483648", "-99999999999"}) {
        got = cairnvar({"-d", img, "-o", "0", "-s", size});
        EXPECT_EQ(got.status, 1) << size;
        EXPECT_EQ(got.out, "");
        EXPECT_EQ(got.err, "Not enough memory for environment (-2147483652 bytes)\n") << size;
    }
}

TEST_F(Cairnvar, ReportsEachLoaderStepThatFails)
{
    const std::string block = envimage::block(envimage::data_area({"a=1"}, 60));
    const std::string img = dir.file("env.img", block);
    const std::string short_img = dir.file("short.img", block.substr(0, 30));
    // A socket's file exists for stat, but open refuses it.
    const std::string socket_path = dir.path("sock");
    ASSERT_TRUE(testsupport::the_target().make_socket_file(socket_path));
    const std::string folder = dir.path("");

    const struct {
        std::vector<std::string> args;
        std::string input;  // standard input, for the pipe case
        int status;
        std::string err;
    } cases[] = {
        {{"-d", "/no/such/device", "-o", "0", "-s", "64"}, "", 1,
         "Cannot access MTD device /no/such/device: " + text_of(ENOENT) + "\n"},
        {{"-d", "", "-o", "0", "-s", "64"}, "", 1,
         "Cannot access MTD device : " + text_of(ENOENT) + "\n"},
        // The device is checked before the copy is allocated.
        {{"-d", "/no/such/device", "-o", "0", "-s", "1"}, "", 1,
         "Cannot access MTD device /no/such/device: " + text_of(ENOENT) + "\n"},
        {{"-d", socket_path, "-o", "0", "-s", "64"}, "", ENXIO,
         "Can't open " + socket_path + ": " + text_of(ENXIO) + "\n"},
        {{"-d", "/proc/self/fd/0", "-o", "0", "-s", "64"}, "piped", ESPIPE,  // its own standard input, a pipe
         "seek error on /proc/self/fd/0: " + text_of(ESPIPE) + "\n"},
        {{"-d", folder, "-o", "0", "-s", "64"}, "", EISDIR,
         "CRC read error on " + folder + ": " + text_of(EISDIR) + "\n"},
        {{"-d", img, "-o", "40", "-s", "64"}, "", 1,  // offset at the end of the file
         "CRC read error on " + img + ": " + text_of(0) + "\n"},
        {{"-d", img, "-o", "1000", "-s", "64"}, "", 1,  // and beyond it
         "CRC read error on " + img + ": " + text_of(0) + "\n"},
        {{"-d", short_img, "-o", "0", "-s", "64"}, "", 1,  // file ends inside the data area
         "Read error on " + short_img + ": " + text_of(0) + "\n"},
        {{"-d", img, "-o", "0", "-s", "1"}, "", 1, "Not enough memory for environment (-3 bytes)\n"},
        {{"-d", img, "-o", "0", "-s", "3"}, "", 1, "Not enough memory for environment (-1 bytes)\n"},
        {{"-d", img, "-o", "0", "-s", "-5"}, "", 1, "Not enough memory for environment (-9 bytes)\n"},
    };
    for (const auto &c : cases) {
        run_options options;
        options.input = c.input;
        const run_result got = cairnvar(c.args, options);
        const std::string shown = testing::PrintToString(c.args);
        EXPECT_EQ(got.status, c.status) << shown;
        EXPECT_EQ(got.out, "") << shown;
        EXPECT_EQ(got.err, c.err) << shown;
    }
}

// Without -c the CRC word has no say. With it, a word that matches the data
// area in either byte order lets the listing and the lookups go on as
// without it; any other ends the run before anything is printed.
TEST_F(Cairnvar, ListsEveryEntryWhateverTheCrcWord)
{
    for (auto crc : {envimage::crc_word::correct, envimage::crc_word::swapped, envimage::crc_word::wrong,
                     envimage::crc_word::zero, envimage::crc_word::ones}) {
        const std::string img = image({"a=1", "b=2"}, crc);
        const bool good = crc == envimage::crc_word::correct || crc == envimage::crc_word::swapped;
        const struct {
            std::vector<std::string> options;
            int status;
            std::string out, err;
        } rows[] = {
            {{}, 0, "a=1\nb=2\n", ""},
            {{"-n"}, 0, "a=1\nb=2\n", ""},
            {{"-c"}, good ? 0 : bad_crc_status, good ? "a=1\nb=2\n" : "", good ? "" : bad_crc},
            {{"-c", "-n", "-d", img, "-o", "0", "-s", "64", "b", "zz"}, good ? 1 : bad_crc_status, good ? "2\n" : "",
             good ? "## Error: \"zz\" not defined\n" : bad_crc},
        };
        for (const auto &row : rows) {
            std::vector<std::string> args = row.options;
            if (args.size() < 2)
                args.insert(args.end(), {"-d", img, "-o", "0", "-s", "64"});
            const run_result got = cairnvar(args);
            const std::string shown = testing::PrintToString(args);
            EXPECT_EQ(got.status, row.status) << shown;
            EXPECT_EQ(got.out, row.out) << shown;
            EXPECT_EQ(got.err, row.err) << shown;
        }
    }
}

// Two copies of 64 bytes each, their flag bytes and CRC words as each row
// says: the listing is the copy the boot loader would use.
TEST_F(Cairnvar, ReadsTheCopyTheBootLoaderUses)
{
    using envimage::crc_word;
    const std::string first_area = envimage::data_area({"bootdelay=3", "copy=first"}, 59);
    const std::string second_area = envimage::data_area({"copy=second"}, 59);
    const std::string first = "bootdelay=3\ncopy=first\n", second = "copy=second\n";
    const std::string img = dir.path("pair.img");
    const std::string other = dir.file("other.img", std::string(100, '\xff') + envimage::copy(second_area, 2));
    const std::string nothing = dir.path("nothing");
    constexpr crc_word good = crc_word::correct;
    const struct {
        unsigned char first_flag, second_flag;
        crc_word first_crc, second_crc;
        std::vector<std::string> args;  // after -d pair.img -s 64
        int status;
        std::string out, err;
    } rows[] = {
        {1, 0, good, good, {"-o", "0", "-r", "40"}, 0, first, ""},
        {0, 1, good, good, {"-o", "0", "-r", "40"}, 0, second, ""},
        {255, 0, good, good, {"-o", "0", "-r", "40"}, 0, second, ""},  // the counter has wrapped
        {0, 255, good, good, {"-o", "0", "-r", "40"}, 0, first, ""},
        {7, 7, good, good, {"-o", "0", "-r", "40"}, 0, first, ""},     // a tie: the -o copy
        {7, 7, good, good, {"-o", "40", "-r", "0"}, 0, second, ""},
        {9, 8, crc_word::wrong, good, {"-o", "0", "-r", "40"}, 0, second, ""},
        {8, 9, good, crc_word::zero, {"-o", "0", "-r", "40"}, 0, first, ""},
        {8, 9, good, crc_word::swapped, {"-o", "0", "-r", "40"}, 0, second, ""},
        {1, 0, crc_word::ones, crc_word::wrong, {"-o", "0", "-r", "40"}, bad_crc_status, "", bad_crc},
        {1, 0, good, good, {"-o", "40", "-r", "40"}, 0, second, ""},   // one copy alone
        {1, 0, good, crc_word::wrong, {"-o", "40", "-r", "40"}, bad_crc_status, "", bad_crc},
        {1, 0, good, good, {"-o", "0", "-r", "64", "-R", other}, 0, second, ""},  // on a device of its own
        {1, 0, good, good, {"-o", "0", "-r", "64", "-R", other, "-n", "copy", "bootdelay"}, 1, "second\n",
         "## Error: \"bootdelay\" not defined\n"},
        // A second copy that cannot be read fails the load, as a single block would.
        {1, 0, good, good, {"-o", "0", "-r", "0", "-R", nothing}, 1, "",
         "Cannot access MTD device " + nothing + ": " + text_of(ENOENT) + "\n"},
        {1, 0, good, good, {"-o", "0", "-r", "80"}, 1, "", "CRC read error on " + img + ": " + text_of(0) + "\n"},
        // Without -r a copy reads as a single block: its flag byte begins the first entry.
        {1, 0, good, good, {"-o", "0"}, 0, "\001bootdelay=3\ncopy=first\n", ""},
        {1, 0, good, good, {"-o", "0", "bootdelay"}, 1, "", "## Error: \"bootdelay\" not defined\n"},
        {0, 1, good, good, {"-o", "0"}, 0, "", ""},  // flag 0: an empty environment
    };
    for (const auto &row : rows) {
        dir.file("pair.img", envimage::copy(first_area, row.first_flag, row.first_crc) +
                                 envimage::copy(second_area, row.second_flag, row.second_crc));
        std::vector<std::string> args = {"-d", img, "-s", "64"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        const run_result got = cairnvar(args);
        const std::string shown = testing::PrintToString(args) + " flags " + std::to_string(row.first_flag) + "/" +
                                  std::to_string(row.second_flag);
        EXPECT_EQ(got.status, row.status) << shown;
        EXPECT_EQ(got.out, row.out) << shown;
        EXPECT_EQ(got.err, row.err) << shown;
    }
}

// An image of 80 KiB: erased flash, zeros and random bytes, with blocks in
// them that are found and some that are not.
TEST_F(Cairnvar, FindsTheEnvironmentsOnADevice)
{
    using envimage::crc_word;
    std::string bytes(80 << 10, '\xff');
    unsigned seed = 5;
    for (size_t at = 0x9000; at < 0xc000; ++at)
        bytes[at] = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 16);
    bytes.replace(0xc000, 0x4000, std::string(0x4000, '\0'));
    const auto plant = [&](size_t offset, const std::string &block) { bytes.replace(offset, block.size(), block); };
    const auto area = [](size_t size, char fill) { return envimage::data_area({"name=board", "slot=a"}, size, fill); };
    plant(0x400, envimage::block(area(1280 - 4, '\xff')));                    // an odd multiple of 256
    plant(0x2000, envimage::copy(area(2048 - 5, '\0'), 1));                   // a pair
    plant(0x4000, envimage::copy(area(2048 - 5, '\0'), 0));
    plant(0x6000, envimage::block(area(1024 - 4, '\0'), crc_word::wrong));    // not a block
    plant(0x7000, envimage::copy(area(512 - 5, '\xff'), 1));                  // a copy without its twin
    plant(0x8000, envimage::block(envimage::data_area({}, 508)));             // an empty environment
    plant(0xa200, envimage::block(area(768 - 4, '\0'), crc_word::swapped));   // among random bytes
    plant(0xd000, envimage::block(area(4096 - 4, '\0')));                     // among zeros
    const std::string img = dir.file("flash.img", bytes);
    const std::string none = dir.file("erased.img", std::string(64 << 10, '\xff'));
    const std::string folder = dir.path("");
    const struct {
        std::vector<std::string> args;
        int status;
        std::string out, err;
    } rows[] = {
        {{"-S", "-d", img}, 0,
         "-o 400 -s 1280\n-o 2000 -s 2048 -r 4000\n-o 7000 -s 512 -r 7000\n-o a200 -s 768\n-o d000 -s 4096\n", ""},
        {{"-S", "-d", none}, 1, "", "## Error: no environment found on " + none + "\n"},
        {{"-d", folder, "-S"}, EISDIR, "", "Read error on " + folder + ": " + text_of(EISDIR) + "\n"},
    };
    for (const auto &row : rows) {
        const run_result got = cairnvar(row.args);
        const std::string shown = testing::PrintToString(row.args);
        EXPECT_EQ(got.status, row.status) << shown;
        EXPECT_EQ(got.out, row.out) << shown;
        EXPECT_EQ(got.err, row.err) << shown;
    }
}

TEST_F(Cairnvar, ReadsExactlyTheBlock)
{
    // Bytes before the offset and after the block have no say; an entry
    // that only the bytes after the block would terminate is unterminated.
    const std::string block = envimage::block("a=1\0b=2"s);
    const std::string img = dir.file("env.img", "x=before\0\0"s + std::string(6, '\0') + block + "\0\0"s);
    const run_result got = cairnvar({"-d", img, "-o", "10", "-s", std::to_string(block.size())});
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.out, "a=1\n");
    EXPECT_EQ(got.err, "## Error: environment not terminated\n");
}

TEST_F(Cairnvar, SmallestBlocks)
{
    const std::string five = dir.file("five.img", envimage::block("\0"s));
    run_result got = cairnvar({"-d", five, "-o", "0", "-s", "5"});
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, "");

    // A block of just the CRC word loads with an empty data area: nothing
    // listed, every name undefined.
    const std::string four = dir.file("four.img", envimage::block(""));
    got = cairnvar({"-d", four, "-o", "0", "-s", "4"});
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.out + got.err, "");
    got = cairnvar({"-d", four, "-o", "0", "-s", "4", "a"});
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.err, "## Error: \"a\" not defined\n");

    // Complete entries that fill the area to its last byte end the sequence.
    const std::string full = dir.file("full.img", envimage::block("a=1\0bc=2\0"s));
    got = cairnvar({"-d", full, "-o", "0", "-s", "13"});
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.out, "a=1\nbc=2\n");
    EXPECT_EQ(got.err, "");
}

TEST_F(Cairnvar, LooksUpNamesAndAlwaysExitsOne)
{
    const std::string img = image({"a=1", "b=", "c=x=y", "a=2"});
    const struct {
        std::vector<std::string> names;
        std::string out, err;
    } cases[] = {
        {{"a", "c"}, "a=1\nc=x=y\n", ""},
        {{"-n", "a", "b", "c"}, "1\n\nx=y\n", ""},
        {{"zz", "a", "yy"}, "a=1\n", "## Error: \"zz\" not defined\n## Error: \"yy\" not defined\n"},
        {{"a=q"}, "a=q=1\n", ""},
        // An option after the first name: the C library's getopt decides.
        {{"a", "-n"}, testsupport::getopt_permutes() ? "1\n" : "a=1\n",
         testsupport::getopt_permutes() ? "" : "## Error: \"-n\" not defined\n"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = {"-d", img, "-o", "0", "-s", "64"};
        args.insert(args.end(), c.names.begin(), c.names.end());
        const run_result got = cairnvar(args);
        EXPECT_EQ(got.status, 1) << testing::PrintToString(c.names);
        EXPECT_EQ(got.out, c.out) << testing::PrintToString(c.names);
        EXPECT_EQ(got.err, c.err) << testing::PrintToString(c.names);
    }
}

TEST_F(Cairnvar, KeepsOutputAndErrorsInOrderInOneStream)
{
    const std::string block = envimage::block("a=1\0b=2\0runaway"s);
    const std::string img = dir.file("env.img", block);
    const std::string size = std::to_string(block.size());
    run_options merged;
    merged.merge_streams = true;

    run_result got = cairnvar({"-d", img, "-o", "0", "-s", size}, merged);
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.out, "a=1\nb=2\n## Error: environment not terminated\n");

    got = cairnvar({"-d", img, "-o", "0", "-s", size, "b", "zz", "a"}, merged);
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.out, "b=2\n## Error: environment not terminated\n");

    const std::string good = image({"a=1", "b=2"});
    got = cairnvar({"-d", good, "-o", "0", "-s", "64", "a", "nope", "b"}, merged);
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.out, "a=1\n## Error: \"nope\" not defined\nb=2\n");
}

TEST_F(Cairnvar, AListingThatCannotBeWrittenFails)
{
    const std::string img = image({"a=1", "b=2"});
    run_options to_full;
    to_full.stdout_path = "/dev/full";
    const run_result got = cairnvar({"-d", img, "-o", "0", "-s", "64"}, to_full);
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.err, "Write error on standard output: " + text_of(ENOSPC) + "\n");
}

// Messages that cannot be written change no exit status.
TEST_F(Cairnvar, KeepsItsExitStatusWhenStandardErrorCannotBeWritten)
{
    const std::string good = image({"a=1"});
    const std::string socket_path = dir.path("sock");
    ASSERT_TRUE(testsupport::the_target().make_socket_file(socket_path));
    const std::string runaway = dir.file("runaway.img", envimage::block("a=1\0tail"s));
    const struct {
        std::vector<std::string> args;
        int status;
        std::string out;
    } cases[] = {
        {{"-d", "/no/such/device", "-o", "0", "-s", "64"}, 1, ""},
        {{"-d", socket_path, "-o", "0", "-s", "64"}, ENXIO, ""},
        {{"-d", good, "-o", "0", "-s", "1"}, 1, ""},  // a refused allocation sets no error number
        {{"-d", good, "-o", "0", "-s", "64", "a", "zz"}, 1, "a=1\n"},
        {{"-d", runaway, "-o", "0", "-s", "12"}, 1, "a=1\n"},
        {{"-d", good, "-o", "0", "-s", "64"}, 0, "a=1\n"},
    };
    run_options to_full;
    to_full.stderr_path = "/dev/full";
    for (const auto &c : cases) {
        const run_result got = cairnvar(c.args, to_full);
        EXPECT_EQ(got.status, c.status) << testing::PrintToString(c.args);
        EXPECT_EQ(got.out, c.out) << testing::PrintToString(c.args);
        // Nothing reached a pipe: standard error really was the full device.
        EXPECT_EQ(got.err, "") << testing::PrintToString(c.args);
    }
}

// Hostile blocks: whatever the flash holds, the reader prints what is
// there or reports it, and never crashes or reads past the block.
TEST_F(Cairnvar, CopesWithHostileBlocks)
{
    // Entries holding every byte value but NUL, in any order.
    std::vector<std::string> entries;
    std::string expected;
    for (int first = 1; first < 256; first += 51) {
        std::string entry = "k" + std::to_string(first) + "=";
        for (int value = first; value < 256; ++value)
            entry += static_cast<char>(value);
        for (int value = 1; value < first; ++value)
            entry += static_cast<char>(value);
        entries.push_back(entry);
        expected += entry + "\n";
    }
    std::string area = envimage::data_area(entries, 2000);
    std::string img = dir.file("bytes.img", envimage::block(area));
    run_result got = cairnvar({"-d", img, "-o", "0", "-s", "2004"});
    EXPECT_EQ(got.status, 0);
    EXPECT_TRUE(got.out == expected) << "entries not printed byte for byte";

    // A block as large as the file, with no NUL anywhere in its data area.
    img = dir.file("no-nul.img", envimage::block(std::string(65536, 'x')));
    got = cairnvar({"-d", img, "-o", "0", "-s", "65540"});
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, "## Error: environment not terminated\n");

    // Entries of megabytes.
    const size_t big_size = 4 << 20;
    const std::string big(big_size, 'v');
    area = envimage::data_area({"big=" + big, "small=1"}, big_size + 64);
    img = dir.file("big.img", envimage::block(area));
    const std::string size = std::to_string(area.size() + 4);
    got = cairnvar({"-d", img, "-o", "0", "-s", size});
    EXPECT_EQ(got.status, 0);
    EXPECT_TRUE(got.out == "big=" + big + "\nsmall=1\n");
    got = cairnvar({"-n", "-d", img, "-o", "0", "-s", size, "small", "big"});
    EXPECT_EQ(got.status, 1);
    EXPECT_TRUE(got.out == "1\n" + big + "\n");
    EXPECT_EQ(got.err, "");
}

TEST_F(Cairnvar, RefusesAbsurdSizesWithoutCrashing)
{
    const std::string img = image({"a=1"});
    // The largest size: either the copy cannot be had (a 32-bit board), or it
    // can and the file is far too short for it.
    const run_result got = cairnvar({"-d", img, "-o", "0", "-s", "2147483647"});
    const std::string no_memory = "Not enough memory for environment (2147483643 bytes)\n";
    const std::string short_read = "Read error on " + img + ": " + text_of(0) + "\n";
    if (got.err == no_memory) {
        EXPECT_EQ(got.status, ENOMEM);
    } else {
        EXPECT_EQ(got.err, short_read);
        EXPECT_EQ(got.status, 1);
    }
    EXPECT_EQ(got.out, "");
}

}  // namespace
