// Fuzz target. Whatever a flash block holds goes through the real loader,
// then through the listing and the lookups, in-process. Random bytes never
// match a CRC, so the target writes valid CRC words itself: the same bytes
// go as two copies, each good or bad and with flags as the input's first
// bytes say, through the loader of copies and the choice of the live one;
// and as a device image, with CRC words written at some of its 512-byte
// offsets over sizes the input picks, through the scan, which must find
// exactly what one CRC per offset and size finds. The data areas are the
// loader's own allocations of exactly their size, so any read past them is
// caught by AddressSanitizer.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "../../tools/envimage.h"
#include "crc32.h"
#include "env_load.h"
#include "env_scan.h"
#include "env_walk.h"

namespace {

// A file of the target's own that holds the blocks, rewritten for each input.
const char *write_file(const std::string &bytes)
{
    static std::string path;
    if (path.empty()) {
        char pattern[] = "/tmp/cairnvar-fuzz-XXXXXX";
        const int fd = mkstemp(pattern);
        close(fd);
        path = pattern;
        atexit([] { unlink(path.c_str()); });
    }
    FILE *file = fopen(path.c_str(), "wb");
    fwrite(bytes.data(), 1, bytes.size(), file);
    fclose(file);
    return path.c_str();
}

FILE *sink()
{
    static FILE *file = fopen("/dev/null", "w");
    return file;
}

// One block: a CRC word that matches nothing, then the input as the data area.
void single_block(const uint8_t *bytes, size_t size)
{
    cairnvar::device = write_file("\xde\xad\xbe\xef" + std::string(reinterpret_cast<const char *>(bytes), size));
    cairnvar::dev_offset = 0;
    cairnvar::env_size = static_cast<int32_t>(size + 4);
    cairnvar::second_offset = -1;
    if (cairnvar::env_init() != 0)
        abort();  // a block that is all there must always load

    const char *data = cairnvar::environment.data;
    const auto area = static_cast<size_t>(cairnvar::getenvsize());
    cairnvar::list_environment(data, area, sink(), sink());

    // Names that may or may not be there: fixed ones, and the input's own
    // first name, so that matches are found as well as missed.
    std::string own(reinterpret_cast<const char *>(bytes), strnlen(reinterpret_cast<const char *>(bytes), size));
    own = own.substr(0, own.find('='));
    std::string fixed[] = {"a", "", "a=x", own};
    char *names[] = {fixed[0].data(), fixed[1].data(), fixed[2].data(), fixed[3].data()};
    cairnvar::look_up(data, area, names, 4, false, sink(), sink());
    cairnvar::look_up(data, area, names + 3, 1, true, sink(), sink());

    free(cairnvar::environment.data);  // the program keeps it; the fuzzer must not pile them up
    cairnvar::environment.data = nullptr;
}

// Two copies of the input, the second with every byte's low bit flipped so
// that the one chosen shows. The input's first three bytes give the flags
// and which CRC words are good.
void two_copies(const uint8_t *bytes, size_t size)
{
    const std::string first(reinterpret_cast<const char *>(bytes), size);
    std::string second = first;
    for (char &byte : second)
        byte ^= 1;
    const unsigned char first_flag = size > 0 ? bytes[0] : 0, second_flag = size > 1 ? bytes[1] : 1;
    const bool first_good = size < 3 || (bytes[2] & 1) != 0, second_good = size < 3 || (bytes[2] & 2) != 0;
    const auto crc = [](bool good) { return good ? envimage::crc_word::correct : envimage::crc_word::wrong; };
    cairnvar::device = write_file(envimage::copy(first, first_flag, crc(first_good)) +
                                  envimage::copy(second, second_flag, crc(second_good)));
    cairnvar::second_device = nullptr;
    cairnvar::dev_offset = 0;
    cairnvar::env_size = static_cast<int32_t>(size + 5);
    cairnvar::second_offset = cairnvar::env_size;
    if (cairnvar::load_copies() != 0)
        abort();

    // The boot loader's rule, as its users know it.
    bool second_wins = second_good && (!first_good || (first_flag == 255 && second_flag == 0) ||
                                       (second_flag > first_flag && !(first_flag == 0 && second_flag == 255)));
    const cairnvar::env_block &chosen = cairnvar::environment;
    const std::string &expected = second_wins ? second : first;
    if (chosen.data[0] != static_cast<char>(second_wins ? second_flag : first_flag) ||
        memcmp(chosen.data + 1, expected.data(), size) != 0 ||
        cairnvar::crc_matches(chosen.crc, chosen.data + 1, size) != (first_good || second_good))
        abort();
    cairnvar::list_environment(chosen.data + 1, size, sink(), sink());

    for (cairnvar::env_block &copy : cairnvar::copies) {
        free(copy.data);
        copy.data = nullptr;
    }
    cairnvar::environment.data = nullptr;
}

// The input as a device image; where the input says so, a CRC word at a
// 512-byte offset for a size it picks. (Candidates that leave the scan's
// window of 1 MiB before the device ends are the unit tests' business: an
// image that large would cost each input a thousand times as much.)
void scan(const uint8_t *bytes, size_t size)
{
    std::string image(reinterpret_cast<const char *>(bytes), size);
    for (size_t offset = 0; offset + 8 <= size; offset += 512) {
        const unsigned char how = bytes[offset + 6], much = bytes[offset + 7];
        const size_t start = how & 2 ? 5 : 4, room = (image.size() - offset) / 256;
        if ((how & 1) == 0 || room == 0)
            continue;
        const size_t block = 256 * (1 + (much | static_cast<size_t>(how >> 3) << 8) % room);
        image.replace(offset, 4, envimage::word(image.substr(offset + start, block - start),
                                                how & 4 ? envimage::crc_word::swapped : envimage::crc_word::correct));
    }

    cairnvar::scan_state *state = cairnvar::scan_start();
    if (state == nullptr)
        abort();
    const size_t piece = 1 + (size > 1 ? bytes[1] * 37u : 0);
    const auto *from = reinterpret_cast<const unsigned char *>(image.data());
    for (size_t at = 0; at < image.size(); at += piece)
        cairnvar::scan_feed(state, from + at, std::min(piece, image.size() - at));
    cairnvar::scan_finish(state);
    const std::vector<envimage::found_block> expected = envimage::naive_scan(image);
    bool same = state->count == expected.size();
    for (size_t i = 0; same && i < expected.size(); ++i)
        same = expected[i] == envimage::found_block{state->found[i].offset, state->found[i].size, state->found[i].copy};
    free(state);
    if (!same)
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size)
{
    if (size > 1 << 20)
        return 0;
    single_block(bytes, size);
    two_copies(bytes, size);
    scan(bytes, size);
    return 0;
}
