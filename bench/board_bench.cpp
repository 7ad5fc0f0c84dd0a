// What only the builds themselves tell: resident memory on the emulated
// board, and the size of every build's programs.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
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

// A build or a leg as the build wrote it down in legs.txt
// (cmake/leg_table.cmake: legs_records): its kind, then its fields by name;
// a field it lacks is "".
struct record {
    std::string kind;
    std::map<std::string, std::string> fields;

    std::string operator[](const std::string &name) const
    {
        const auto at = fields.find(name);
        return at == fields.end() ? std::string() : at->second;
    }
};

// The records of the builds and legs that this build has built, in the
// order of the table: one a line, the kind and NAME=VALUE fields separated
// by tabs.
std::vector<record> built(const std::string &build, const std::string &kind)
{
    std::vector<record> records;
    const std::string path = build + "/legs.txt";
    std::ifstream file(path);
    bool any = false;
    for (std::string line; std::getline(file, line);) {
        std::istringstream fields(line);
        record r;
        std::getline(fields, r.kind, '\t');
        for (std::string field; std::getline(fields, field, '\t');) {
            const auto equals = field.find('=');
            if (equals != std::string::npos)
                r.fields[field.substr(0, equals)] = field.substr(equals + 1);
        }
        any = true;
        if (r.kind == kind && r["state"] == "built")
            records.push_back(r);
    }
    if (!any)
        fputs(("bench: nothing in " + path + "\n").c_str(), stderr);
    return records;
}

// True once something listens on the guest's TCP port on every address, as
// the board's own /proc/net/tcp shows, within timeout; false at once when
// the program meant to listen there has ended.
bool wait_guest_listening(board &emulated, background_program &program, int port, double timeout)
{
    const auto listens = [&] {
        std::string table;
        if (!emulated.read_file("/proc/net/tcp", &table))
            return false;
        for (const tcp_socket &socket : tcp_sockets_in(table, emulated.big_endian()))
            if (socket.state == 0x0A && socket.local_port == port && socket.local_ip == "0.0.0.0")
                return true;
        return false;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
    for (;;) {
        if (listens())
            return true;
        int status;
        if (program.ended(&status) || std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));  // the period of the poll
    }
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
void bench_board_core(const programs &p, const record &on)
{
    const std::string core = on["board"];
    board_config config;
    config.cpu = core;
    config.kernel = p.build + "/" + on["kernel"];
    config.initramfs = p.build + "/" + on["initramfs"];
    if (access(config.kernel.c_str(), R_OK) != 0 || access(config.initramfs.c_str(), R_OK) != 0) {
        fputs(("bench: the " + core + " board is not built; its rows are left out\n").c_str(), stderr);
        return;
    }
    const std::string label = "board (" + core + "): ";
    scratch_dir host;
    config.flash_image = host.file("flash.img", [&] {
        std::ifstream image(p.build + "/sample/environment.img", std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(image)), std::istreambuf_iterator<char>());
    }());
    const int port = BOARD_FIRST_GUEST_PORT;
    config.guest_ports = {port};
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

    const auto bridge =
        emulated.start({"/bin/teleslot", "-f", "-p", std::to_string(port), "-d", "/dev/ttyS1", "-s", "9600"}, {});
    long in_session = -1;
    if (!wait_guest_listening(emulated, *bridge, port, 20)) {
        fprintf(stderr, "bench: the bridge on the %s board did not listen on its port %d\n", core.c_str(), port);
    } else {
        // The bench runs here: a client of this host reaches the forwarded port.
        tcp_client client(emulated.host_port(port));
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
    // Each board once, with the programs of the build that makes its init
    // (cmake/legs.cmake: BOARD_INIT), the static musl ones.
    std::string init_build;
    for (const record &build : built(p.build, "build"))
        if (build["board_init"] == "yes")
            init_build = build["name"];
    std::vector<std::string> cores;
    for (const record &on : built(p.build, "leg"))
        if (!on["board"].empty() && on["build"] == init_build &&
            std::find(cores.begin(), cores.end(), on["board"]) == cores.end()) {
            cores.push_back(on["board"]);
            bench_board_core(p, on);
        }
}

// text + data of each build's programs, against the goal for that build
// (legs.txt: cmake/legs.cmake); a build without one is reported.
void bench_sizes(const programs &p)
{
    for (const record &build : built(p.build, "build")) {
        const std::string folder = build["folder"], what = build["what"];
        const unsigned long goal = strtoul(build["goal"].c_str(), nullptr, 10);
        // The PowerPC files by the PowerPC tools where they are there.
        const std::vector<std::string> tools =
            folder == "." ? std::vector<std::string>{"size"} : std::vector<std::string>{"powerpc-linux-gnu-size", "size"};
        for (const char *program : {"/reader/cairnvar", "/bridge/teleslot"}) {
            const std::string path = p.build + "/" + folder + program;
            if (access(path.c_str(), F_OK) != 0)
                continue;
            unsigned long text = 0, data = 0;
            for (const std::string &tool : tools) {
                FILE *pipe = popen((tool + " " + path + " 2>/dev/null | tail -n 1").c_str(), "r");
                const bool read = pipe != nullptr && fscanf(pipe, "%lu %lu", &text, &data) == 2;
                if (pipe)
                    pclose(pipe);
                if (read)
                    break;
                text = data = 0;
            }
            const std::string name = path.substr(path.rfind('/') + 1) + " (" + what + ")";
            add({"size: " + name, format("%.0f B", static_cast<double>(text + data)),
                 format("text %.0f", static_cast<double>(text)) + format(" + data %.0f", static_cast<double>(data)),
                 "-", goal ? format("<= %.0f B", static_cast<double>(goal)) : "report",
                 !goal || text + data <= goal});
        }
    }
}

}  // namespace bench
