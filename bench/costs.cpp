#include "costs.h"

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/personality.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bridge_harness.h"
#include "process.h"

extern char **environ;

namespace bench {

namespace {

// The CPU mask this process started with, for pin(pid, -1).
cpu_set_t initial_mask()
{
    static const cpu_set_t mask = [] {
        cpu_set_t set;
        CPU_ZERO(&set);
        if (sched_getaffinity(0, sizeof set, &set) != 0)
            CPU_SET(0, &set);
        return set;
    }();
    return mask;
}

// True once the child has ended, or after `seconds` false. Waits on a
// descriptor for the process, so that the wait itself takes no CPU time
// from the machine the child is measured on; where the kernel has none, the
// wait is left to wait4 alone.
bool ended_within(pid_t pid, int seconds)
{
#ifdef SYS_pidfd_open
    const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
    const int fd = -1;
    (void)pid;
#endif
    if (fd < 0)
        return true;
    pollfd entry = {fd, POLLIN, 0};
    const bool ended = poll(&entry, 1, seconds * 1000) != 0;
    close(fd);
    return ended;
}

}  // namespace

double cpu_of_run(const std::vector<std::string> &argv, const char *in_path, const char *out_path, int expected)
{
    // posix_spawn rather than fork: the child shares this process's memory
    // until it execs, so that no copy of the bench's own pages is made, or
    // torn down on the child's account.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, in_path, O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char *> args;
    for (const std::string &arg : argv)
        args.push_back(const_cast<char *>(arg.c_str()));
    args.push_back(nullptr);
    // With SIGPIPE at its default, as from a shell, whatever this process does with it.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t default_signals;
    sigemptyset(&default_signals);
    sigaddset(&default_signals, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &default_signals);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    const int failed = posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (failed != 0) {
        fprintf(stderr, "bench: %s: %s\n", args[0], strerror(failed));
        return INFINITY;
    }
    int raw = 0;
    rusage usage{};
    if (!ended_within(pid, 120)) {
        fprintf(stderr, "bench: %s still running after 120 s; killed\n", args[0]);
        kill(pid, SIGKILL);
    }
    if (wait4(pid, &raw, 0, &usage) != pid || testsupport::decode_status(raw) != expected) {
        fprintf(stderr, "bench: %s ended with status %d, not %d\n", args[0], testsupport::decode_status(raw),
                expected);
        return INFINITY;
    }
    const auto seconds = [](const timeval &t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

long peak_kib(const std::string &probe, const std::vector<std::string> &argv)
{
    const fixed_layout layout;
    std::vector<std::string> command = {probe, "peak"};
    command.insert(command.end(), argv.begin(), argv.end());
    testsupport::run_options options;
    options.stdout_path = "/dev/null";
    return reported_peak_kib(testsupport::run_here(command, options).err);
}

long reported_peak_kib(const std::string &errors)
{
    const size_t at = errors.rfind("peak ");
    return at == std::string::npos ? -1 : atol(errors.c_str() + at + 5);
}

fixed_layout::fixed_layout() : before_(personality(0xffffffff))
{
    if (before_ == -1 || personality(static_cast<unsigned long>(before_) | ADDR_NO_RANDOMIZE) == -1)
        fputs("bench: address randomisation stays on; resident figures vary from run to run\n", stderr);
}

fixed_layout::~fixed_layout()
{
    if (before_ != -1)
        personality(static_cast<unsigned long>(before_));
}

double cpu_so_far(pid_t pid)
{
    // The first field is the time on a CPU, in nanoseconds. The process is
    // single-threaded, so its first thread's account is the process's.
    std::ifstream schedstat("/proc/" + std::to_string(pid) + "/schedstat");
    unsigned long long nanoseconds = 0;
    if (schedstat >> nanoseconds)
        return static_cast<double>(nanoseconds) / 1e9;
    return testsupport::cpu_seconds(pid);
}

long status_kib(const std::string &status, const char *field)
{
    const size_t at = status.find(field);
    return at == std::string::npos ? -1 : atol(status.c_str() + at + strlen(field));
}

long resident_kib(pid_t pid, const char *field)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/status");
    const std::string status((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    return status_kib(status, field);
}

int first_cpu()
{
    const cpu_set_t mask = initial_mask();
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &mask))
            return cpu;
    return 0;
}

bool pin(pid_t pid, int cpu)
{
    cpu_set_t mask = initial_mask();
    if (cpu >= 0) {
        CPU_ZERO(&mask);
        CPU_SET(cpu, &mask);
    }
    return sched_setaffinity(pid, sizeof mask, &mask) == 0;
}

}  // namespace bench
