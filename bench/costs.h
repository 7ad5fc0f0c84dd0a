// What a process costs, as the bench measures it: the CPU time of a run to
// its end, its resident peak, the CPU time a running one has used so far;
// and pinning processes to one CPU.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace bench {

// Runs argv (searched for in PATH when it names no directory) to its end with standard input on
// in_path and standard output on out_path, and returns its user plus system
// CPU time in seconds; infinity, with a line on standard error, when it
// could not start or ended with another status than `expected`.
double cpu_of_run(const std::vector<std::string> &argv, const char *in_path, const char *out_path, int expected);

// The most memory argv ever had resident (VmHWM as it exits), in KiB, read
// by `probe peak` (the board's probe, built for this host); -1 when unknown.
long peak_kib(const std::string &probe, const std::vector<std::string> &argv);

// The peak in KiB that `probe peak` reported in its standard error; -1 when
// it reported none. Read the same way here and on the board.
long reported_peak_kib(const std::string &errors);

// While one lives, the programs this process starts are laid out in memory
// the same way in every run (no address randomisation), where the system
// allows it. The kernel maps a shared library's pages around each fault in
// aligned windows, so that where the C library happens to lie changes a
// program's resident figure by a hundred KiB from one run to the next.
class fixed_layout {
public:
    fixed_layout();
    ~fixed_layout();
    fixed_layout(const fixed_layout &) = delete;
    fixed_layout &operator=(const fixed_layout &) = delete;

private:
    int before_;
};

// A running process's CPU time so far, in seconds: the scheduler's own
// nanosecond account, or the coarser clock ticks where there is none.
double cpu_so_far(pid_t pid);

// A "Name:   N kB" line of a /proc/PID/status text, in KiB; -1 when absent.
long status_kib(const std::string &status, const char *field);

// The same line of a process's status here.
long resident_kib(pid_t pid, const char *field);

// The first CPU this process may run on.
int first_cpu();

// Pins a process (0: this thread) to one CPU, or lets it run on every CPU
// it may (cpu < 0). True when done.
bool pin(pid_t pid, int cpu);

}  // namespace bench
