// Running the programs under test as real processes, optionally through a
// launcher such as an emulator, with every wait bounded.
#pragma once

#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

#include "wait_status.h"

namespace testsupport {

using waitstatus::decode_status;

// The launcher prefix from TARGET_LAUNCHER (words split on blanks); empty
// when the programs run natively.
std::vector<std::string> launcher();

// Time-outs are multiplied by TEST_TIME_SCALE (default 1), so that an
// emulated run gets the room it needs without slowing the native one.
double time_scale();

// A point in time `seconds` (scaled) from now, and what is left until it.
std::chrono::steady_clock::time_point deadline_after(double seconds);
int millis_left(std::chrono::steady_clock::time_point deadline);

// Path of a program under test, named by an environment variable.
std::string program_path(const char *variable);

struct run_options {
    std::string input;          // written to standard input, which is then closed
    bool merge_streams = false; // standard error goes into the standard output pipe
    std::string stdout_path;    // standard output to this file instead of a pipe
    std::string stderr_path;    // standard error to this file instead of a pipe
    double timeout = 20;        // seconds, before scaling
    std::vector<std::string> env;  // "NAME=value" entries added to the program's environment
    bool no_launcher = false;      // argv runs as it is, never behind TARGET_LAUNCHER (a tool of this host)
    int uid = -1;                  // >= 0: runs as this user and group id, with no other groups (see start_options)
};

struct start_options {
    std::vector<std::string> env;  // "NAME=value" entries added to the program's environment
    int reserve = 0;               // descriptors 3 up to reserve-1 taken at start, with room above
    bool own_session = false;      // a session leader without a controlling terminal
    // >= 0: the program runs as this user id, with it as its group id and no
    // other groups, for what root may always do (the tests run as root, and
    // access(2) grants root everything). Its launcher runs so too; a
    // launcher's sysroot (-L) is opened for it first, as root.
    int uid = -1;
    // The rest for programs of this host's own, such as the board's emulator:
    bool no_launcher = false;      // argv runs as it is, never behind TARGET_LAUNCHER
    bool die_with_parent = false;  // SIGKILL when the thread that started it ends (PR_SET_PDEATHSIG)
    std::string output_path;       // standard output and error appended to this file, not pipes
    // Standard output through a pipe that keeps each of the program's writes
    // apart (packet mode), so that background_program::output_writes() can
    // tell where one ended. A write longer than a page is cut into pages.
    bool output_writes = false;
};

struct run_result {
    int status = -1;  // exit status, 128 + signal, or -1 when it had to be killed
    std::string out;
    std::string err;
};

// The text that the C library of the programs under test gives for an
// error number: the probe ERROR_TEXT_PROBE, built for the same target, run
// the same way as the programs. Never the test's own strerror.
std::string error_text(int number);

// True when the getopt of that C library takes an option that follows the
// first operand as an option, from the same probe.
bool getopt_permutes();

// Runs argv to its end where the programs under test run (see target.h)
// and collects its output.
run_result run(const std::vector<std::string> &argv, const run_options &options = {});

// The same here, behind the launcher. A process that cannot be started
// (fork fails, an output file cannot be opened) fails the set-up.
run_result run_here(const std::vector<std::string> &argv, const run_options &options = {});

// Starts argv (behind the launcher) with its standard input on /dev/null and
// its standard output and error on pipes the caller reads (or, with
// output_path, in that file; out_fd and err_fd are then -1 or null). With
// reserve, the child starts with descriptors 3 up to reserve-1 taken; env
// entries ("NAME=value") are added to its environment. Returns the pid, or
// -1 with errno set when it could not be started.
pid_t spawn(const std::vector<std::string> &argv, int *out_fd, int *err_fd, const start_options &options = {});

// Waits for pid to end, at most timeout seconds (scaled); kills it by pid
// after that. Returns as run_result::status does; -1 at once for a pid that
// names no one process (<= 0), which would wait on others.
int wait_for_exit(pid_t pid, double timeout);

// Sends SIGKILL to pid and reaps it.
void kill_and_reap(pid_t pid);

}  // namespace testsupport
