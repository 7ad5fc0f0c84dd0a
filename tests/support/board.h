// The emulated PowerPC board: QEMU's e500 machine running our own kernel and
// init, with the programs under test in its initramfs, a flash image as its
// MTD device, its second UART as the serial line (the host holds the far
// end) and TCP ports forwarded from 127.0.0.1. It is a target (target.h) in
// its own right, and its second UART the serial line, for the end-to-end
// cases; the rest below is what only a board has.
//
// The host talks to the init on a TCP connection of its own (frame.h); the
// console, the first UART, carries the kernel's messages alone and is kept
// as console.log in the board's log directory.
//
// One board per object: the constructor boots it and waits for the init,
// the destructor ends QEMU by its pid. QEMU is also asked to die with the
// thread that created the board (the test's main thread, normally), so that
// a test process that crashes leaves no emulator behind.
//
// The calls may come from several threads at once: each request waits for
// its own reply, and a long run() does not hold up the others; ports and
// scratch folders are handed out under a lock, and last_error() is the
// calling thread's own.
#pragma once

#include "process.h"
#include "target.h"

#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace testsupport {

struct board_config {
    std::string kernel;       // vmlinux, built for cpu
    std::string cpu = "e500mc";  // QEMU's name of the core
    std::string initramfs;
    std::string flash_image;  // given to the guest as its virtio disk (becomes /dev/mtd0), as a copy:
                              // the guest may write it; its size must be a non-zero multiple of 4096
    std::string log_dir;      // console log, QEMU's output and trace land here; kept when the board failed
    std::vector<int> guest_ports;  // TCP ports of the guest, each forwarded from a free port on 127.0.0.1
    double timeout_scale = 1;      // multiplies every wait
};

// Read from the environment: BOARD_KERNEL, BOARD_CPU (e500mc when unset),
// BOARD_INITRAMFS, BOARD_FLASH, BOARD_LOG_DIR, and TEST_TIME_SCALE for
// timeout_scale (1 when unset); guest ports for the programs under test.
board_config board_config_from_environment();

class board : public target, public serial_line {
public:
    explicit board(const board_config &config);  // boots and waits (bounded) for the init to be ready
    ~board() override;  // ends QEMU by its pid on every path (SIGTERM, bounded wait, then SIGKILL, reap)
    board(const board &) = delete;
    board &operator=(const board &) = delete;

    bool ok() const;
    std::string failure() const;  // why the boot or the link failed
    int host_port(int guest_port) const;  // the 127.0.0.1 port forwarded to guest_port (0 if none)

    // ---- the target (target.h), inside the guest. Every field of
    // run_options and start_options is honoured, but those for the host's own
    // tools (no_launcher, die_with_parent, output_path), which are refused
    // with setup_failed. The time-out is scaled; the
    // init kills the program by pid when it runs out (status -1). A run the
    // init cannot make (an output file that cannot be opened, no reply)
    // fails the set-up, as on the host. Programs started in the background
    // write into files of the guest's.
    board *as_board() override { return this; }
    run_result run(const std::vector<std::string> &argv, const run_options &options = {}) override;
    std::unique_ptr<background_program> start(const std::vector<std::string> &argv,
                                              const start_options &options) override;
    bool signal(int pid, int number) override;
    std::string start_session() override;  // the init's: it starts programs in its own
    std::string make_scratch_dir() override;
    void remove_scratch_dir(const std::string &path) override;
    bool write_file(const std::string &path, const std::string &bytes) override;
    bool read_file(const std::string &path, std::string *bytes, int *error = nullptr) override;
    bool read_link(const std::string &path, std::string *target, int *error = nullptr) override;
    std::vector<std::string> list_dir(const std::string &path, int *error = nullptr) override;  // sorted
    bool make_socket_file(const std::string &path) override;
    serial_line &open_line() override;  // the board itself: ttyS1, cooked, read again if paused
    int free_port() override;          // the guest ports in turn
    int client_port(int program_port) override { return host_port(program_port & 0xffff); }
    // User networking hands the guest every client from its gateway.
    std::string client_address() const override { return "10.0.2.2"; }
    // board_probe's client, run in the guest.
    std::string client_session(const std::string &address, int port, const std::string &bytes) override;
    bool big_endian() const override { return true; }  // PowerPC as the board runs it
    std::string tcp_nodelay(int pid, int fd) override;  // board_probe's, in the guest

    // ---- the serial line: ttyS1, held open by the init between sessions;
    // its far end a socket here, which a thread keeps reading into a buffer
    // (so that the UART never stalls) unless stop_reading(true).
    std::string path() const override { return "/dev/ttyS1"; }
    std::string settings() const override;
    bool send(const std::string &bytes, double timeout = 10) override;
    std::string receive(size_t count, double timeout = 10) override;
    std::string drain(double quiet) override;
    void stop_reading(bool stopped) override;
    bool output_full() override;  // ttyS1's output queue holds all it can (line_output_queue())
    bool hang_up() override { return false; }  // a UART has no far end to take away

    // ---- what only the board has
    bool make_dir(const std::string &path);  // with its parents, 0755; an existing directory is fine
    bool remove(const std::string &path);    // a file, or a directory and everything in it
    // True (and the status, as run_result::status) once pid has ended, within
    // the (scaled) time-out. Works for any process the init has reaped,
    // daemons reparented to it included.
    bool wait_exited(int pid, int *status, double timeout = 20);
    int line_output_queue();  // bytes waiting in ttyS1's output queue (TIOCOUTQ), -1 on failure
    int line_uart_clock() const;  // the guest's UART clock for ttyS1, Hz

    // serial_update_parameters events seen so far that concern ttyS1, oldest
    // first: those after the init reported ready (the console is set up at
    // boot). QEMU reports every write of the line control or divisor
    // registers, so one change of settings gives four events (line control
    // with the divisor latch open, divisor low byte, high byte, line
    // control): the first carries the old divisor and the second a
    // half-written one; the last is the settled state. `baud` is QEMU's own
    // figure: its UART clock (399193) divided by the divisor the driver
    // programmed, not the guest's baud rate (see expected_trace_baud()).
    struct uart_parameters {
        long baud;
        char parity;
        int data_bits;
        int stop_bits;
    };
    std::vector<uart_parameters> line_parameter_changes();
    // The figure the trace shows when the guest sets `baud` on ttyS1.
    long expected_trace_baud(long baud) const;

    std::string console_log() const;  // the kernel's messages so far, for failure messages
    // Why the calling thread's last request failed (the guest's message, or
    // no reply); "" after a success.
    std::string last_error() const;
    std::string log_path() const;     // this board's directory of logs
    void keep_logs(bool keep);        // keep (or remove) the logs whether or not the board failed
    std::string notes() const;        // what the init found at start-up ("uartclk=... ttyS1=16550A mtd0=ok ...")

protected:
    bool set_cooked() override;

private:
    struct state;
    class program;
    // 1 once pid has ended (with *status), 0 while it runs (or the init
    // knows no such process), -1 when the board did not answer.
    int exited(int pid, int *status);
    std::unique_ptr<state> state_;
};

}  // namespace testsupport
