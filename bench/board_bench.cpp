// What only the builds themselves tell: resident memory on the emulated
// board, and the size of every build's programs.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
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

    const int bridge = emulated.spawn({"/bin/teleslot", "-f", "-p", "5001", "-d", "/dev/ttyS1", "-s", "9600"});
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    long in_session = -1;
    {
        // The bench runs here: a client of this host reaches the forwarded port.
        tcp_client client(emulated.host_port(5001));
        const std::string bytes = pattern(64 << 10, 5);
        if (client.ok() && client.send(bytes, 60)) {
            emulated.line_receive(bytes.size(), 60);
            in_session = board_resident_kib(emulated, bridge, "VmHWM:");
        }
    }
    add({label + "bridge's resident peak, in a session", format("%.0f KiB", static_cast<double>(in_session)),
         format("minimal static program: %.0f KiB", minimal_kib),
         format("+%.0f KiB", static_cast<double>(in_session) - minimal_kib), "< 256 KiB",
         in_session > 0 && in_session < 256});
    emulated.signal(bridge, SIGKILL);
}

}  // namespace

void bench_board(const programs &p)
{
    for (const char *core : {"e500mc", "e500v2"})
        bench_board_core(p, core);
}

// text + data of each build's programs, against the goal for that build.
void bench_sizes(const programs &p)
{
    const struct {
        const char *leg, *tool, *name;
        unsigned long goal;  // bytes, 0: none
    } builds[] = {
        {"", "size", "host", 0},
        {"/target", "powerpc-linux-gnu-size", "PowerPC, glibc", 8192},
        {"/static", "size", "PowerPC, static musl, soft float", 45056},
        {"/uclibc_static", "powerpc-linux-gnu-size", "PowerPC, static uClibc-ng, soft float", 40960},
        {"/uclibc", "powerpc-linux-gnu-size", "PowerPC, uClibc-ng", 8192},
    };
    for (const auto &b : builds) {
        for (const char *program : {"/reader/cairnvar", "/bridge/teleslot"}) {
            const std::string path = p.build + b.leg + program;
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
