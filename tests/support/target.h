// Where the programs under test run, and how a test reaches them there. The
// end-to-end cases are written once against this layer and run on every leg:
//
//   host   natively, or behind TARGET_LAUNCHER (user-mode emulation): files
//          in a scratch directory here, a pseudo-terminal as the serial
//          line, clients straight to the program's port on 127.0.0.1;
//   board  when BOARD_KERNEL is set: an emulated PowerPC board booted for
//          this test process, which is a target itself (board.h): its own
//          files, its second UART as the line (the far end a socket here),
//          its ports forwarded from 127.0.0.1.
//
// Program paths (CAIRNVAR, TELESLOT, ERROR_TEXT_PROBE) are paths where the
// programs run.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "process.h"

namespace testsupport {

// Ends the test at a set-up step that failed, however deep in a helper: the
// exception leaves the test body and GoogleTest reports it as a failure,
// instead of the test going on to wait out every later time-out.
[[noreturn]] void setup_failed(const std::string &what);

// A program started in the background on the target.
class background_program {
public:
    virtual ~background_program() = default;
    virtual int pid() const = 0;
    // What it has written since the last call, without waiting.
    virtual std::string new_output() = 0;
    virtual std::string new_errors() = 0;
    // Waits up to millis for something to read, or for the program to end.
    virtual void wait_for_news(int millis) = 0;
    // True, with the status as run_result::status, once it has ended.
    virtual bool ended(int *status) = 0;
    // Kills it by pid and reaps it.
    virtual void kill() = 0;
    // True once everything it wrote has been read (its output has reached
    // its end), so that nothing written before it ended is still on its way.
    virtual bool output_complete() = 0;
    // Started with start_options::output_writes (this host only): the size
    // of each write it made to standard output, of what new_output() has
    // returned so far, in order.
    virtual std::vector<size_t> output_writes() const { return {}; }
};

// The serial line: the device the bridge opens by path, and the far end that
// the test plays. A pseudo-terminal here (pty_line, bridge_harness.h), the
// board's second UART there (board.h).
class serial_line {
public:
    virtual ~serial_line() = default;
    virtual std::string path() const = 0;
    // linesettings::describe() of the line as the program's side sees it.
    virtual std::string settings() const = 0;
    // Puts the line into the cooked state of linesettings::cook(), so that a
    // bridge's raw set-up can be seen; a line that cannot be cooked ends the
    // test (setup_failed).
    void cook();
    // True once the line shows the bridge's raw set-up, within timeout.
    bool wait_raw(double timeout);
    virtual bool send(const std::string &bytes, double timeout = 10) = 0;
    // Waits until count bytes are there or the time-out passes; returns what
    // it has (fewer than count on a time-out).
    virtual std::string receive(size_t count, double timeout = 10) = 0;
    // Takes everything, once the line has been quiet for `quiet` seconds.
    virtual std::string drain(double quiet) = 0;
    // The far end stops reading (true), so that the line's output queue
    // fills, or reads again (false).
    virtual void stop_reading(bool stopped) = 0;
    // True while the line's output queue is full: what the program writes
    // to the line waits for the far end.
    virtual bool output_full() = 0;
    // The far end goes away for good; false where the line cannot do that.
    virtual bool hang_up() = 0;

protected:
    virtual bool set_cooked() = 0;
};

class board;

class target {
public:
    virtual ~target() = default;
    // The emulated board when the programs run on it, else null.
    virtual board *as_board() { return nullptr; }

    // Programs: to their end, or in the background.
    virtual run_result run(const std::vector<std::string> &argv, const run_options &options) = 0;
    virtual std::unique_ptr<background_program> start(const std::vector<std::string> &argv,
                                                      const start_options &options) = 0;
    // Sends a signal to any process by pid; false when there is none.
    virtual bool signal(int pid, int number) = 0;
    // The session that programs started here belong to.
    virtual std::string start_session() = 0;

    // Files as the programs see them. A read that fails says why in *error,
    // when asked: the error number where the programs run, or -1 when none
    // came back (the board did not answer); 0 after a read that worked. A
    // case bases its checks on the reads below (read_if_there, ...), which
    // tell a thing that is not there from a read that failed.
    virtual std::string make_scratch_dir() = 0;
    virtual void remove_scratch_dir(const std::string &path) = 0;
    virtual bool write_file(const std::string &path, const std::string &bytes) = 0;
    virtual bool read_file(const std::string &path, std::string *bytes, int *error = nullptr) = 0;
    virtual bool read_link(const std::string &path, std::string *target, int *error = nullptr) = 0;
    // The names in a directory, without . and ..; none when it failed.
    virtual std::vector<std::string> list_dir(const std::string &path, int *error = nullptr) = 0;
    // A unix socket's file: it exists for stat, and open fails with ENXIO.
    virtual bool make_socket_file(const std::string &path) = 0;

    // A serial line, cooked: a new one here, the one UART on the board. The
    // target keeps it, and keeps the device open between sessions, so that
    // settings made on it stay until the bridge's.
    virtual serial_line &open_line() = 0;

    // TCP: a port the program may listen on, the port on 127.0.0.1 where a
    // client reaches it, and the address the program sees such a client at.
    virtual int free_port() = 0;
    virtual int client_port(int program_port) = 0;
    virtual std::string client_address() const = 0;
    // A client on the machine where the programs run, for what only a
    // client there can see (which of that machine's own addresses a program
    // listens on: the board's are reached only through its forwarding):
    // connects to address (dotted, one of that machine's) and port, sends
    // bytes, ends its sending and waits (bounded) until the far end closes.
    // "served" then; "refused" when nothing listened there; otherwise the
    // step that failed and why.
    virtual std::string client_session(const std::string &address, int port, const std::string &bytes) = 0;
    // True when that machine's kernel is big-endian: its /proc/net tables
    // show an IPv4 address as the number its processor holds, so its bytes
    // read in that order.
    virtual bool big_endian() const = 0;
    // Whether Nagle's algorithm is off (TCP_NODELAY) on the TCP socket that
    // process pid holds as descriptor fd, asked of the socket itself on that
    // machine: "on", "off", or why it could not be asked.
    virtual std::string tcp_nodelay(int pid, int fd) = 0;
};

// This test process's target, made on first use from the environment.
target &the_target();

// The emulated board when the programs run on it, else null: for the cases
// that only a real UART and MTD device can show.
inline board *the_board() { return the_target().as_board(); }

// This test process's serial line (target::open_line()).
inline serial_line &open_line() { return the_target().open_line(); }

// The reads a case bases its checks on, of the machine where the programs
// run. Each gives what it read, or false when the thing is not there: no
// such file, or a process that has ended (ENOENT; ESRCH, which a /proc file
// of a process that ends while it is read fails with). That is an answer,
// and a legitimate one: a descriptor closed or a process gone meanwhile.
// Any other failure (a read refused, the board not answering) fails the
// set-up, naming the path and why, so that no check, of absence least of
// all, takes a read that failed for an answer.
bool read_if_there(const std::string &path, std::string *bytes);
bool read_link_if_there(const std::string &path, std::string *target);
bool list_dir_if_there(const std::string &path, std::vector<std::string> *names);

}  // namespace testsupport
