// In-process tests of matching and walking, on data areas allocated at their
// exact size so that a read past the area shows up under a sanitizer; of the
// CRC and the choice of copy; and of the scan, against the slow way.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "../tools/envimage.h"
#include "crc32.h"
#include "env_load.h"
#include "env_scan.h"
#include "env_walk.h"

using cairnvar::envmatch;

namespace {

struct match_case {
    const char *name;
    const char *entry;
    const char *value;  // null: no match
};

TEST(Envmatch, MatchesOnTheNameBeforeItsFirstEquals)
{
    const match_case cases[] = {
        {"a", "a=1", "1"},
        {"a", "a=", ""},
        {"a", "a=b=c", "b=c"},
        {"ab", "abc=1", nullptr},   // name is a leading part of the stored name
        {"abc", "ab=1", nullptr},   // stored name is a leading part of the name
        {"a=x", "a=1", "1"},        // only the part before '=' counts
        {"a=", "a=1", "1"},
        {"", "=v", "v"},            // the empty name matches an entry beginning with '='
        {"", "a=1", nullptr},
        {"abc", "abc", nullptr},    // an entry without '=' defines nothing
        {"A", "a=1", nullptr},      // case counts
        {" a", "a=1", nullptr},     // nothing is trimmed
        {"a", "a =1", nullptr},
        {"\xff", "\xff=\x80", "\x80"},
    };
    for (const match_case &c : cases) {
        const char *value = envmatch(c.name, c.entry);
        if (c.value == nullptr) {
            EXPECT_EQ(value, nullptr) << c.name << " vs " << c.entry;
        } else {
            ASSERT_NE(value, nullptr) << c.name << " vs " << c.entry;
            // The value is the entry's own tail, right after its first '='.
            EXPECT_EQ(value, c.entry + strlen(c.entry) - strlen(c.value)) << c.name << " vs " << c.entry;
        }
    }
}

// The data area as an exact-size heap block.
std::unique_ptr<char[]> area_of(const std::string &bytes)
{
    std::unique_ptr<char[]> area(new char[bytes.size() ? bytes.size() : 1]);
    bytes.copy(area.get(), bytes.size());
    return area;
}

std::string drain(FILE *stream)
{
    fflush(stream);
    rewind(stream);
    std::string text;
    for (int c; (c = getc(stream)) != EOF;)
        text += static_cast<char>(c);
    fclose(stream);
    return text;
}

struct walk_output {
    int status;
    std::string out, err;
};

walk_output list(const std::string &bytes)
{
    auto area = area_of(bytes);
    FILE *out = tmpfile(), *err = tmpfile();
    const int status = cairnvar::list_environment(area.get(), bytes.size(), out, err);
    return {status, drain(out), drain(err)};
}

walk_output look_up(const std::string &bytes, std::vector<std::string> names, bool value_only)
{
    auto area = area_of(bytes);
    std::vector<char *> argv;
    for (std::string &name : names)
        argv.push_back(name.data());
    FILE *out = tmpfile(), *err = tmpfile();
    const int status = cairnvar::look_up(area.get(), bytes.size(), argv.data(),
                                         static_cast<int>(argv.size()), value_only, out, err);
    return {status, drain(out), drain(err)};
}

const std::string unterminated = "## Error: environment not terminated\n";

TEST(Listing, WalksEntriesUpToTheEmptyString)
{
    using namespace std::string_literals;
    const struct {
        std::string area;
        int status;
        std::string out, err;
    } cases[] = {
        {"a=1\0b=2\0\0"s, 0, "a=1\nb=2\n", ""},
        {"a=1\0\0junk=ignored\0\0"s, 0, "a=1\n", ""},            // bytes after the end are never looked at
        {"\0a=1\0\0"s, 0, "", ""},                               // empty sequence
        {"plain\0x=\0\0"s, 0, "plain\nx=\n", ""},                // entries without '=' are listed too
        {"a=1\0b=2\0"s, 0, "a=1\nb=2\n", ""},                    // complete entries fill the area
        {""s, 0, "", ""},                                        // empty area
        {"a=1\0b=2"s, 1, "a=1\n", unterminated},                 // last entry runs off the end
        {"no nul at all"s, 1, "", unterminated},
        {"\x01\x7f\x80\xff=\xfe\0\0"s, 0, "\x01\x7f\x80\xff=\xfe\n", ""},
    };
    for (const auto &c : cases) {
        const walk_output got = list(c.area);
        EXPECT_EQ(got.status, c.status) << testing::PrintToString(c.area);
        EXPECT_EQ(got.out, c.out) << testing::PrintToString(c.area);
        EXPECT_EQ(got.err, c.err) << testing::PrintToString(c.area);
    }
}

// The listing gathers lines into blocks before writing them: entries that
// end exactly at a block's end, straddle it, or are larger than a block
// come out whole and in order.
TEST(Listing, EntriesAroundTheOutputBlockSizeComeOutWhole)
{
    // Entry lengths, newline not counted, against 8 KiB blocks: a line one
    // byte too long for the room left, one that fills the block exactly, one
    // that fills a whole block, and lines larger than a block.
    const size_t lengths[] = {3, 8188, 3, 8187, 3, 8191, 8192, 8193, 3, 24576, 3};
    std::string area, expected;
    char letter = 'a';
    for (size_t length : lengths) {
        const std::string entry = std::string(1, letter) + "=" + std::string(length - 2, letter);
        area += entry + '\0';
        expected += entry + '\n';
        letter = static_cast<char>(letter == 'z' ? 'a' : letter + 1);
    }
    area += '\0';
    const walk_output got = list(area);
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.err, "");
    EXPECT_TRUE(got.out == expected) << "listing differs from the entries, at byte "
                                     << std::mismatch(got.out.begin(), got.out.end(), expected.begin(),
                                                      expected.end()).first - got.out.begin();
}

TEST(Lookup, PrintsNamesInOrderAndReportsMissingOnes)
{
    using namespace std::string_literals;
    const std::string area = "a=1\0b=\0c=x=y\0a=second\0=empty\0bare\0\0"s;
    const struct {
        std::vector<std::string> names;
        bool value_only;
        std::string out, err;
    } cases[] = {
        {{"a"}, false, "a=1\n", ""},                 // first of two definitions
        {{"a"}, true, "1\n", ""},
        {{"b"}, false, "b=\n", ""},
        {{"b"}, true, "\n", ""},
        {{"c"}, false, "c=x=y\n", ""},
        {{"a=zz"}, false, "a=zz=1\n", ""},           // the whole name is printed
        {{"a=zz"}, true, "1\n", ""},
        {{""}, false, "=empty\n", ""},
        {{"bare"}, false, "", "## Error: \"bare\" not defined\n"},
        {{"c", "nope", "a", "a"}, false, "c=x=y\na=1\na=1\n", "## Error: \"nope\" not defined\n"},
    };
    for (const auto &c : cases) {
        const walk_output got = look_up(area, c.names, c.value_only);
        EXPECT_EQ(got.status, 1);
        EXPECT_EQ(got.out, c.out) << testing::PrintToString(c.names);
        EXPECT_EQ(got.err, c.err) << testing::PrintToString(c.names);
    }
}

TEST(Lookup, UnterminatedEntryEndsEveryLaterLookup)
{
    using namespace std::string_literals;
    const std::string area = "a=1\0b=2\0tail-without-nul"s;
    // 'a' lies before the bad entry and is found; 'zz' has to walk past it,
    // which ends the run: 'b' is never looked up and 'zz' gets no message.
    const walk_output got = look_up(area, {"a", "zz", "b"}, false);
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.out, "a=1\n");
    EXPECT_EQ(got.err, unterminated);

    const walk_output empty = look_up("", {"a"}, false);
    EXPECT_EQ(empty.err, "## Error: \"a\" not defined\n");
}

TEST(Crc32, IsTheCrcOfIeee8023InEitherByteOrder)
{
    EXPECT_EQ(~cairnvar::crc32_update(cairnvar::crc32_preset, "123456789", 9), 0xCBF43926u);
    EXPECT_EQ(~cairnvar::crc32_update(cairnvar::crc32_preset, "", 0), 0u);
    // In pieces, as the scan runs it.
    EXPECT_EQ(cairnvar::crc32_update(cairnvar::crc32_update(cairnvar::crc32_preset, "1234", 4), "56789", 5),
              cairnvar::crc32_update(cairnvar::crc32_preset, "123456789", 9));
    EXPECT_TRUE(cairnvar::crc_matches(0xCBF43926u, "123456789", 9));
    EXPECT_TRUE(cairnvar::crc_matches(0x2639F4CBu, "123456789", 9));
    EXPECT_FALSE(cairnvar::crc_matches(0xCBF43927u, "123456789", 9));
    EXPECT_FALSE(cairnvar::crc_matches(0xCBF43926u, "123456780", 9));
}

// The maths the scan rests on: a run from d taken out of the running
// register, P(p) ^ A^(p-d)(P(d) ^ preset), is the run's own register.
TEST(Crc32, ARunIsTheRunningRegisterWithItsStartTakenOut)
{
    std::mt19937 random(7);
    std::string bytes(3000, '\0');
    for (char &byte : bytes)
        byte = static_cast<char>(random());
    const unsigned char zeros[3000] = {};
    for (size_t d : {0, 1, 5, 256, 1000}) {
        for (size_t p : {d, d + 1, d + 251, d + 1500, size_t{3000}}) {
            const uint32_t at_d = cairnvar::crc32_update(cairnvar::crc32_preset, bytes.data(), d);
            const uint32_t at_p = cairnvar::crc32_update(cairnvar::crc32_preset, bytes.data(), p);
            const uint32_t run = cairnvar::crc32_update(cairnvar::crc32_preset, bytes.data() + d, p - d);
            EXPECT_EQ(at_p ^ cairnvar::crc32_update(at_d ^ cairnvar::crc32_preset, zeros, p - d), run) << d << " " << p;
        }
    }
}

TEST(ChooseCopy, TakesTheCopyTheBootLoaderWould)
{
    const struct {
        bool first_good;
        unsigned first_flag;
        bool second_good;
        unsigned second_flag;
        int chosen;
    } cases[] = {
        {true, 1, true, 0, 0},     {true, 0, true, 1, 1},     // the live copy marked 1
        {true, 255, true, 0, 1},   {true, 0, true, 255, 0},   // the counter wrapped
        {true, 7, true, 8, 1},     {true, 8, true, 7, 0},
        {true, 254, true, 255, 1}, {true, 1, true, 255, 1},   // only 255 against 0 wraps
        {true, 255, true, 1, 0},
        {true, 3, true, 3, 0},     {true, 0, true, 0, 0},     // a tie: the first
        {false, 1, true, 0, 1},    {true, 0, false, 1, 0},    // a bad copy loses whatever its flag
        {false, 5, false, 6, -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(cairnvar::choose_copy(c.first_good, c.first_flag, c.second_good, c.second_flag), c.chosen)
            << c.first_good << c.first_flag << " " << c.second_good << c.second_flag;
}

// The scan of an image, fed in pieces of `piece` bytes (the last shorter).
std::vector<envimage::found_block> fast_scan(const std::string &image, size_t piece)
{
    cairnvar::scan_state *scan = cairnvar::scan_start();
    if (scan == nullptr)
        return {};
    const auto *bytes = reinterpret_cast<const unsigned char *>(image.data());
    for (size_t at = 0; at < image.size(); at += piece)
        cairnvar::scan_feed(scan, bytes + at, std::min(piece, image.size() - at));
    cairnvar::scan_finish(scan);
    std::vector<envimage::found_block> found;
    for (uint32_t i = 0; i < std::min(scan->count, cairnvar::scan_most); ++i)
        found.push_back({scan->found[i].offset, scan->found[i].size, scan->found[i].copy});
    EXPECT_LE(scan->count, cairnvar::scan_most);
    free(scan);
    return found;
}

std::string shown(const std::vector<envimage::found_block> &blocks)
{
    std::string text;
    for (const auto &block : blocks)
        text += std::to_string(block.offset) + "+" + std::to_string(block.size) + (block.copy ? "c " : " ");
    return text;
}

// Entries of a board, some of them long, to fill about `used` bytes.
std::vector<std::string> entries_of(size_t used, int seed)
{
    std::vector<std::string> entries;
    for (size_t total = 0; total < used; ++seed) {
        entries.push_back("var" + std::to_string(seed) + "=" + std::string(static_cast<size_t>(seed % 97), 'a' + seed % 26));
        total += entries.back().size() + 1;
    }
    return entries;
}

void plant(std::string *image, size_t offset, const std::string &block)
{
    ASSERT_LE(offset + block.size(), image->size());
    image->replace(offset, block.size(), block);
}

// Blocks among random bytes, erased flash and zeros, at the edges of what
// may be found: the scan finds what one CRC per offset and size finds, fed
// whole or in pieces that cut blocks anywhere. Erased flash before a block
// makes every offset there a candidate whose first entry has a name.
TEST(Scan, FindsWhatTheSlowWayFinds)
{
    std::mt19937 random(2026);
    const size_t large = (2u << 20) + 1636;  // past 2 MiB, not a multiple of 256
    std::string noise(large, '\0');
    for (char &byte : noise)
        byte = static_cast<char>(random());
    const size_t small = (320u << 10) + 1636;
    const std::string images[] = {noise, std::string(small, '\xff'), std::string(small, '\0')};
    for (const std::string &filler : images) {
        std::string image = filler;
        const size_t size = image.size();
        // A single block of 8 KiB, filled with zeros after its entries.
        plant(&image, 0x2000, envimage::block(envimage::data_area(entries_of(3000, 1), 8192 - 4)));
        // A pair of 64 KiB copies, the second filled with erased bytes.
        plant(&image, 0x10000, envimage::copy(envimage::data_area(entries_of(9000, 2), 65536 - 5), 4));
        plant(&image, 0x20000, envimage::copy(envimage::data_area(entries_of(9000, 3), 65536 - 5, '\xff'), 5));
        // An odd multiple of 256, the word in the other byte order.
        plant(&image, 0x30200, envimage::block(envimage::data_area({"a=1", "bb=2"}, 768 - 4), envimage::crc_word::swapped));
        // The terminator in the area's last byte, and one byte past it.
        plant(&image, 0x31000, envimage::block(envimage::data_area({"x=" + std::string(248, 'x')}, 252)));
        const std::string full = "x=" + std::string(249, 'x') + '\0';
        plant(&image, 0x31200, envimage::block(full));
        // A bad CRC; an empty environment; an entry without '='; one whose
        // name is empty: none of them is a block.
        plant(&image, 0x32000, envimage::block(envimage::data_area({"a=1"}, 508), envimage::crc_word::wrong));
        plant(&image, 0x32400, envimage::block(envimage::data_area({}, 508)));
        plant(&image, 0x32800, envimage::block(envimage::data_area({"a=1", "bare"}, 508)));
        plant(&image, 0x32c00, envimage::block(envimage::data_area({"=1"}, 508)));
        // The largest block, 1 MiB, where there is room; one near the end,
        // with less than 256 bytes after it.
        std::vector<envimage::found_block> planted = {
            {0x2000, 8192, false}, {0x10000, 65536, true}, {0x20000, 65536, true}, {0x30200, 768, false},
            {0x31000, 256, false}, {size - size % 512 - 1024, 1024, false}};
        if (size > (1u << 20) + 0x40000) {
            plant(&image, 0x40000, envimage::block(envimage::data_area({"big=1"}, (1u << 20) - 4, '\xff')));
            planted.push_back({0x40000, 1u << 20, false});
        }
        plant(&image, size - size % 512 - 1024, envimage::block(envimage::data_area({"last=1"}, 1020)));

        const std::vector<envimage::found_block> expected = envimage::naive_scan(image);
        for (const auto &block : planted)
            EXPECT_NE(std::find(expected.begin(), expected.end(), block), expected.end())
                << "the slow way misses " << block.offset << "+" << block.size;
        for (size_t piece : {size, size_t{65536}, size_t{4096}, size_t{512}, size_t{333}, size_t{1}})
            EXPECT_EQ(shown(fast_scan(image, piece)), shown(expected)) << "pieces of " << piece;
    }
}

// Random images full of short entries and valid CRC words at random sizes,
// where many offsets hold sound entries: the chains of entries cross each
// other, and any mistake in deciding them shows.
TEST(Scan, AgreesWithTheSlowWayOnCrowdedImages)
{
    std::mt19937 random(31);
    for (int round = 0; round < 20; ++round) {
        std::string image(64 << 10, '\0');
        const char alphabet[] = {'a', 'b', '=', '=', '\0', '\0', '\0', '\xff'};
        for (char &byte : image)
            byte = alphabet[random() % sizeof alphabet];
        for (int planted = 0; planted < 40; ++planted) {
            const size_t offset = 512 * (random() % (image.size() / 512 - 1));
            const size_t start = random() % 2 ? 5 : 4;
            const size_t size = 256 * (1 + random() % ((image.size() - offset) / 256));
            const std::string area = image.substr(offset + start, size - start);
            image.replace(offset, 4, envimage::word(area, random() % 2 ? envimage::crc_word::correct
                                                                       : envimage::crc_word::swapped));
        }
        const std::vector<envimage::found_block> expected = envimage::naive_scan(image);
        EXPECT_EQ(shown(fast_scan(image, 1000)), shown(expected)) << "round " << round;
    }
}

// A block at every offset: the scan counts past what it keeps for its
// report, so that too many blocks are refused rather than cut short.
TEST(Scan, CountsBlocksPastWhatItKeeps)
{
    const size_t blocks = cairnvar::scan_most + 4;
    std::string image;
    for (size_t i = 0; i < blocks; ++i)
        image += envimage::block(envimage::data_area({"n=" + std::to_string(i)}, 252)) + std::string(256, '\xff');
    cairnvar::scan_state *scan = cairnvar::scan_start();
    ASSERT_NE(scan, nullptr);
    cairnvar::scan_feed(scan, reinterpret_cast<const unsigned char *>(image.data()), image.size());
    cairnvar::scan_finish(scan);
    EXPECT_EQ(scan->count, blocks);
    EXPECT_EQ(scan->found[cairnvar::scan_most - 1].offset, 512 * (cairnvar::scan_most - 1));
    EXPECT_EQ(scan->found[cairnvar::scan_most - 1].size, 256u);
    free(scan);
}

}  // namespace
