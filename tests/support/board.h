// The emulated PowerPC board: QEMU's e500 machine running our own kernel and
// init, with the programs under test in its initramfs, a flash image as its
// MTD device, its second UART as the serial line (the host holds the far
// end) and TCP ports forwarded from 127.0.0.1. The host talks to the init
// over the first UART; every call below is one request to it.
//
// One board per object: the constructor boots it and waits for the init,
// the destructor ends QEMU by its pid. QEMU is also asked to die with the
// thread that created the board (the test's main thread, normally), so that
// a test process that crashes leaves no emulator behind.
//
// The calls may come from several threads at once: each request waits for
// its own reply, and a long run() does not hold up the others.
#pragma once

#include "process.h"

#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace testsupport {

struct board_config {
    std::string kernel;       // vmlinux, built for cpu
    std::string cpu = "e500mc";  // QEMU's name of the core
    std::string initramfs;
    std::string flash_image;  // host file given to the guest as its virtio disk (becomes /dev/mtd0);
                              // its size must be a non-zero multiple of 4096; the guest may write it
    std::string log_dir;      // console log and trace land here; kept when the board failed
    std::vector<int> guest_ports;  // TCP ports of the guest, each forwarded from a free port on 127.0.0.1
    double timeout_scale = 1;      // multiplies every wait
};

// Read from the environment: BOARD_KERNEL, BOARD_CPU (e500mc when unset),
// BOARD_INITRAMFS, BOARD_LOG_DIR, and TEST_TIME_SCALE for timeout_scale (1
// when unset).
board_config board_config_from_environment();

class board {
public:
    explicit board(const board_config &config);  // boots and waits (bounded) for the init to be ready
    ~board();  // ends QEMU by its pid on every path (SIGTERM, bounded wait, then SIGKILL, reap); removes sockets
    board(const board &) = delete;
    board &operator=(const board &) = delete;

    bool ok() const;
    const std::string &failure() const;  // why the boot or the link failed
    int host_port(int guest_port) const;  // the 127.0.0.1 port forwarded to guest_port (0 if none)

    // To the end: as process.h's run(), inside the guest (options.env
    // included). An empty input puts standard input on /dev/null. The time-out is scaled; the init kills the
    // program by pid when it runs out (status -1).
    run_result run(const std::vector<std::string> &argv, const run_options &options = {});
    // In the background, standard input on /dev/null, standard output and
    // error collected by the init, env entries ("NAME=value") added to its
    // environment: the guest pid, or -1.
    int spawn(const std::vector<std::string> &argv, const std::vector<std::string> &env = {});
    std::string output(int pid);  // all its stdout so far
    std::string errors(int pid);  // all its stderr so far
    // True (and the status, as run_result::status) once it has ended. Works
    // for any process the init has reaped, daemons reparented to it included.
    bool exited(int pid, int *status);
    // Polls exited() until it is true or the (scaled) time-out passes.
    bool wait_exited(int pid, int *status, double timeout = 20);
    bool signal(int pid, int number);
    bool read_file(const std::string &path, std::string *bytes);
    bool write_file(const std::string &path, const std::string &bytes);
    bool read_link(const std::string &path, std::string *target);
    std::vector<std::string> list_dir(const std::string &path);  // sorted, without . and ..
    bool make_dir(const std::string &path);  // with its parents, 0755; an existing directory is fine
    bool remove(const std::string &path);    // a file, or a directory and everything in it
    bool make_socket_file(const std::string &path);  // bound, then closed: open() on it fails with ENXIO
    std::string line_settings();  // linesettings::describe() of ttyS1, "" on failure
    bool cook_line();  // linesettings::cook() on ttyS1
    int line_output_queue();  // bytes waiting in ttyS1's output queue (TIOCOUTQ), -1 on failure
    int line_uart_clock() const;  // the guest's UART clock for ttyS1, Hz

    // The host end of ttyS1. A thread keeps reading it into a buffer (so the
    // UART never stalls) unless paused; receive takes from that buffer.
    bool line_send(const std::string &bytes, double timeout = 10);
    // Waits until count bytes are there or the time-out passes; returns what
    // it has (fewer than count on a time-out).
    std::string line_receive(size_t count, double timeout = 10);
    // Takes everything, once the line has been quiet for `quiet` seconds.
    std::string line_drain(double quiet);
    void pause_line_reading(bool paused);  // paused: the far end stops reading and the UART's queue fills

    // serial_update_parameters events seen so far that concern ttyS1, oldest
    // first: those after the init reported ready (the console is set up at
    // boot, and the init never changes it afterwards). QEMU reports every
    // write of the line control or divisor registers, so one change of
    // settings gives four events (line control with the divisor latch open,
    // divisor low byte, high byte, line control): the first carries the old
    // divisor and the second a half-written one; the last is the settled
    // state. `baud` is QEMU's own figure: its UART clock (399193) divided by
    // the divisor the driver programmed, not the guest's baud rate (see
    // expected_trace_baud()).
    struct uart_parameters {
        long baud;
        char parity;
        int data_bits;
        int stop_bits;
    };
    std::vector<uart_parameters> line_parameter_changes();
    // The figure the trace shows when the guest sets `baud` on ttyS1.
    long expected_trace_baud(long baud) const;

    std::string console_log() const;  // everything seen on the console so far, for failure messages
    std::string last_error() const;   // why the last request failed (the guest's message, or no reply); "" after success
    std::string log_path() const;     // this board's directory of logs
    void keep_logs(bool keep);        // keep (or remove) the logs whether or not the board failed
    double boot_seconds() const;      // from starting QEMU to the init being ready
    std::string notes() const;        // what the init found at start-up ("uartclk=... ttyS1=16550A mtd0=ok ...")

private:
    struct state;
    std::unique_ptr<state> state_;
};

}  // namespace testsupport
