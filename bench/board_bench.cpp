// What only the builds themselves tell: resident memory on the emulated
// board, and the size of every build's programs.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "benches.h"
#include "board.h"
#include "bridge_harness.h"
#include "costs.h"
#include "scratch.h"
#include "table.h"

using namespace testsupport;

namespace bench {

namespace {

// A leg as the build wrote it down in legs.txt (cmake/legs.cmake).
struct leg {
    std::string name, folder, core, build;
};

// The legs that this build has, in the order of the table.
std::vector<leg> built_legs(const std::string &build)
{
    std::vector<leg> legs;
    std::ifstream file(build + "/legs.txt");
    for (std::string line; std::getline(file, line);) {
        std::vector<std::string> fields;
        std::istringstream columns(line);
        for (std::string field; std::getline(columns, field, '\t');)
            fields.push_back(field);
        if (line.empty() || line[0] == '#' || fields.size() < 7)
            continue;
        if (fields[4] == "built")
            legs.push_back({fields[0], fields[1], fields[2], fields[6]});
    }
    if (legs.empty())
        fputs(("bench: no built leg in " + build + "/legs.txt\n").c_str(), stderr);
    return legs;
}

// The board's own account of a running program's resident memory, in KiB: a line
// "Name:   N kB" of /proc/PID/status there.
long board_resident_kib(board &emulated, int pid, const char *field)
{
    std::string status;
    if (!emulated.read_file("/proc/" + std::to_string(pid) + "/status", &status))
        return -1;
    return status_kib(status, field);
}

// The peak that the board's probe reports for a program run to its end.
long board_peak_kib(board &emulated, const std::vector<std::string> &argv)
{
    std::vector<std::string> probe = {"/bin/board_probe", "peak"};
    probe.insert(probe.end(), argv.begin(), argv.end());
    return reported_peak_kib(emulated.run(probe).err);
}

// Resident memory on one emulated board, beside a minimal static program
// measured the same way: the reader listing the sample from the flash, and
// the bridge in the middle of a session.
void bench_board_core(const programs &p, const std::string &core)
{
    board_config config;
    config.cpu = core;
    config.kernel = p.build + "/board/vmlinux-" + core;
    config.initramfs = p.build + "/board/initramfs.cpio";
    if (access(config.kernel.c_str(), R_OK) != 0) {
        fputs(("bench: the " + core + " board is not built; its rows are left out\n").c_str(), stderr);
        return;
    }
    const std::string label = "board (" + core + "): ";
    scratch_dir host;
    config.flash_image = host.file("flash.img", [&] {
        std::ifstream image(p.build + "/sample/environment.img", std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(image)), std::istreambuf_iterator<char>());
    }());
    config.guest_ports = {5001};
    board emulated(config);
    if (!emulated.ok()) {
        fprintf(stderr, "bench: the board did not boot: %s\n", emulated.failure().c_str());
        return;
    }

    std::vector<double> reader, minimal;
    for (int i = 0; i < 5; ++i) {
        reader.push_back(static_cast<double>(
            board_peak_kib(emulated, {"/bin/cairnvar", "-d", "/dev/mtd0", "-o", "2000", "-s", "4096"})));
        minimal.push_back(static_cast<double>(board_peak_kib(emulated, {"/bin/error_text", "0"})));
    }
    const double reader_kib = median(reader), minimal_kib = median(minimal);
    add({label + "reader's resident peak, listing the 4 KiB sample", format("%.0f KiB", reader_kib),
         format("minimal static program: %.0f KiB", minimal_kib), format("+%.0f KiB", reader_kib - minimal_kib),
         "<= block + 256 KiB", reader_kib <= 4 + 256});

    const auto bridge = emulated.start({"/bin/teleslot", "-f", "-p", "5001", "-d", "/dev/ttyS1", "-s", "9600"}, {});
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    long in_session = -1;
    {
        // The bench runs here: a client of this host reaches the forwarded port.
        tcp_client client(emulated.host_port(5001));
        const std::string bytes = pattern(64 << 10, 5);
        if (client.ok() && client.send(bytes, 60)) {
            emulated.receive(bytes.size(), 60);
            in_session = board_resident_kib(emulated, bridge->pid(), "VmHWM:");
        }
    }
    add({label + "bridge's resident peak, in a session", format("%.0f KiB", static_cast<double>(in_session)),
         format("minimal static program: %.0f KiB", minimal_kib),
         format("+%.0f KiB", static_cast<double>(in_session) - minimal_kib), "< 256 KiB",
         in_session > 0 && in_session < 256});
}

}  // namespace

void bench_board(const programs &p)
{
    for (const leg &board : built_legs(p.build))
        if (board.build == "board")  // the boards with the static musl programs
            bench_board_core(p, board.core);
}

// text + data of each build's programs, against the goal for that build.
void bench_sizes(const programs &p)
{
    // The goals of the builds that have one; any other built one is reported.
    const struct {
        const char *folder, *tool, *name;
        unsigned long goal;  // bytes, 0: none
    } known[] = {
        {".", "size", "host", 0},
        {"target", "powerpc-linux-gnu-size", "PowerPC, glibc", 8192},
        {"static", "size", "PowerPC, static musl, soft float", 45056},
        {"uclibc_static", "powerpc-linux-gnu-size", "PowerPC, static uClibc-ng, soft float", 40960},
        {"uclibc", "powerpc-linux-gnu-size", "PowerPC, uClibc-ng", 8192},
    };
    std::vector<std::string> folders;
    for (const leg &built : built_legs(p.build))
        if (std::find(folders.begin(), folders.end(), built.folder) == folders.end())
            folders.push_back(built.folder);
    for (const std::string &folder : folders) {
        struct {
            std::string tool, name;
            unsigned long goal;
        } b = {"size", folder, 0};
        for (const auto &k : known)
            if (folder == k.folder)
                b = {k.tool, k.name, k.goal};
        for (const char *program : {"/reader/cairnvar", "/bridge/teleslot"}) {
            const std::string path = p.build + "/" + folder + program;
            if (access(path.c_str(), F_OK) != 0)
                continue;
            FILE *pipe = popen((std::string(b.tool) + " " + path + " 2>/dev/null | tail -n 1").c_str(), "r");
            unsigned long text = 0, data = 0;
            if (pipe == nullptr || fscanf(pipe, "%lu %lu", &text, &data) != 2)
                text = data = 0;
            if (pipe)
                pclose(pipe);
            const std::string name = path.substr(path.rfind('/') + 1) + " (" + b.name + ")";
            add({"size: " + name, format("%.0f B", static_cast<double>(text + data)),
                 format("text %.0f", static_cast<double>(text)) + format(" + data %.0f", static_cast<double>(data)),
                 "-", b.goal ? format("<= %.0f B", static_cast<double>(b.goal)) : "report",
                 !b.goal || text + data <= b.goal});
        }
    }
}

}  // namespace bench
