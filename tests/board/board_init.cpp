// The emulated board's init (PID 1). It prepares the board (file systems,
// the flash device, the serial line), then serves the host's test client
// until the board is switched off: on TCP connections to the guest's port
// frame::control_port, which the host reaches through QEMU's forwarding
// (see frame.h). The console, ttyS0, is left to the kernel's messages.
//
// Each connection gets a "ready" frame carrying what the init found at
// start-up, then its requests' replies. The host may connect more than
// once while the board boots (an attempt made before the guest listened
// can reach it late); every connection is served alike until it closes.
//
// The init never waits on anything but its poll loop: programs run as
// children whose pipes are part of that loop, and every child, its own or
// one reparented to it, is reaped there with its status kept for the host.
#include "line_settings.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <map>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "directory_names.h"
#include "frame.h"
#include "wait_status.h"

namespace {

using frame::fields;

std::string number(long long value)
{
    return std::to_string(value);
}

std::string error_text(int error)
{
    return strerror(error);
}

// ---------------------------------------------------------------- time

long long now_ms()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void sleep_ms(long ms)
{
    timespec pause{ms / 1000, (ms % 1000) * 1000000};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

// ---------------------------------------------------------------- the host's connections

struct connection {
    unsigned long serial;  // names the link in a run's reply, which outlives no closed link
    int fd;
    std::string in;
    std::string out;
    size_t sent = 0;  // of out
};

int listener_fd = -1;
std::vector<connection> links;
unsigned long link_count = 0;

connection *find_link(unsigned long serial)
{
    for (connection &each : links)
        if (each.serial == serial)
            return &each;
    return nullptr;
}

// A reply on the link a request came from: nothing when it has closed.
struct requester {
    unsigned long link;
    std::string id;
};

void send_frame(const requester &to, const std::string &kind, const fields &values)
{
    connection *where = find_link(to.link);
    if (where == nullptr)
        return;
    fields all = {to.id, kind};
    all.insert(all.end(), values.begin(), values.end());
    where->out += frame::make(all);
}

void reply_ok(const requester &to, const fields &values = {})
{
    send_frame(to, "ok", values);
}

void reply_error(const requester &to, const std::string &message)
{
    send_frame(to, "err", {message});
}

// A failed call's refusal: its text, and its number, by which the host tells
// a file or process that is not there from a read that failed.
void reply_error_number(const requester &to, int error)
{
    send_frame(to, "err", {error_text(error), number(error)});
}

// Writes what the link takes now; the rest waits for POLLOUT. What went out
// is dropped from the front only once it is most of the buffer, so that a
// reply of megabytes costs about its length. False when the link broke.
bool flush_link(connection &each)
{
    while (each.sent < each.out.size()) {
        const ssize_t count = send(each.fd, each.out.data() + each.sent, each.out.size() - each.sent,
                                   MSG_NOSIGNAL | MSG_DONTWAIT);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0 && errno == EAGAIN)
            break;
        if (count <= 0)
            return false;
        each.sent += static_cast<size_t>(count);
    }
    if (each.sent == each.out.size() || each.sent > each.out.size() / 2) {
        each.out.erase(0, each.sent);
        each.sent = 0;
    }
    return true;
}

// ---------------------------------------------------------------- small file helpers

bool read_whole(const std::string &path, std::string *bytes, int *error)
{
    // Non-blocking: a FIFO or a terminal with nothing to read must not stop
    // the init; it fails with EAGAIN instead.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        *error = errno;
        return false;
    }
    bytes->clear();
    char buffer[65536];
    for (;;) {
        const ssize_t count = read(fd, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0) {
            *error = errno;
            close(fd);
            return false;
        }
        if (count == 0)
            break;
        bytes->append(buffer, static_cast<size_t>(count));
    }
    close(fd);
    return true;
}

std::string read_text(const std::string &path)
{
    std::string text;
    int error = 0;
    if (!read_whole(path, &text, &error))
        return "";
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

bool write_whole(const std::string &path, const std::string &bytes, int *error)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0644);
    if (fd < 0) {
        *error = errno;
        return false;
    }
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t count = write(fd, bytes.data() + done, bytes.size() - done);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0) {
            *error = count < 0 ? errno : EIO;
            close(fd);
            return false;
        }
        done += static_cast<size_t>(count);
    }
    if (close(fd) != 0) {
        *error = errno;
        return false;
    }
    return true;
}

bool exists(const std::string &path)
{
    struct stat info{};
    return stat(path.c_str(), &info) == 0;
}

// ---------------------------------------------------------------- children

int signal_pipe[2] = {-1, -1};
int line_fd = -1;
std::map<pid_t, int> ended;  // every reaped process: status as the host sees it

void on_child_signal(int)
{
    const int saved = errno;
    const char byte = 0;
    (void)!write(signal_pipe[1], &byte, 1);
    errno = saved;
}

void reap_all()
{
    for (;;) {
        int raw = 0;
        const pid_t pid = waitpid(-1, &raw, WNOHANG);
        if (pid <= 0)
            return;
        ended[pid] = waitstatus::decode_status(raw);
    }
}

void close_from(int first)
{
#ifdef SYS_close_range
    if (syscall(SYS_close_range, first, ~0u, 0) == 0)
        return;
#else
    if (syscall(436 /* close_range */, first, ~0u, 0) == 0)
        return;
#endif
    for (int fd = first; fd < 1024; ++fd)
        close(fd);
}

// How a child starts: its environment's additions and argv, where its
// standard descriptors point, and start_options' own_session, reserve and
// uid.
struct child {
    fields env, argv;
    int in_fd = -1, out_fd = -1, err_fd = -1;
    bool own_session = false;
    int reserve = 0;  // descriptors 3 up to reserve-1 taken at its start
    int uid = -1;     // >= 0: it runs as this user and group id, in no other group
};

// Forks and runs a child: standard descriptors in place, nothing else of
// the init's left open, every signal at its default and none blocked, then
// the program. Unless asked for a session of its own, the child stays in
// the init's session and process group: it never becomes a session leader,
// so a terminal it opens never becomes its controlling one. The pid, or -1
// with errno set.
pid_t start_child(const child &how)
{
    const pid_t pid = fork();
    if (pid != 0)
        return pid;
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int number = 1; number < NSIG; ++number)
        signal(number, SIG_DFL);
    dup2(how.in_fd, 0);
    dup2(how.out_fd, 1);
    dup2(how.err_fd, 2);
    close_from(3);
    if (how.reserve > 0) {
        // Room above the reserved descriptors, as the host gives its children.
        const rlim_t wanted = static_cast<rlim_t>(how.reserve) + 256;
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        if (limit.rlim_cur < wanted) {
            limit.rlim_cur = wanted;
            limit.rlim_max = std::max(limit.rlim_max, wanted);
            setrlimit(RLIMIT_NOFILE, &limit);
        }
        for (int fd = 3; fd < how.reserve; ++fd)
            dup2(0, fd);
    }
    if (how.own_session)
        setsid();
    // Groups first: once the user id is dropped they can no longer be.
    if (how.uid >= 0) {
        const auto id = static_cast<uid_t>(how.uid);
        if (setgroups(0, nullptr) != 0 || setgid(id) != 0 || setuid(id) != 0) {
            const std::string message = "board-init: cannot run " + how.argv[0] + " as user " + number(id) + ": " +
                                        error_text(errno) + "\n";
            (void)!write(2, message.data(), message.size());
            _exit(127);
        }
    }
    for (const std::string &entry : how.env)
        putenv(const_cast<char *>(entry.c_str()));
    std::vector<char *> args;
    for (const std::string &word : how.argv)
        args.push_back(const_cast<char *>(word.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    const std::string message = "board-init: cannot run " + how.argv[0] + ": " + error_text(errno) + "\n";
    (void)!write(2, message.data(), message.size());
    _exit(127);
}

// A program run to its end; the reply goes out when it has ended and both
// of its pipes are closed, or at its deadline.
struct run_job {
    requester to;
    pid_t pid = -1;
    int in_fd = -1, out_fd = -1, err_fd = -1;
    std::string input;
    size_t written = 0;
    std::string out, err;
    long long deadline = 0;
};

// A program in the background: its output goes to files on a tmpfs.
struct spawn_job {
    std::string out_path, err_path;
};

std::vector<run_job> runs;
std::map<pid_t, spawn_job> spawns;
unsigned long spawn_count = 0;

void close_fd(int &fd)
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

void finish_run(run_job &job, int status)
{
    close_fd(job.in_fd);
    close_fd(job.out_fd);
    close_fd(job.err_fd);
    reply_ok(job.to, {number(status), job.out, job.err});
    job.pid = -1;
}

// Splits "<count> <count entries> <argv...>": the entries added to the
// program's environment, then its argv. False when they do not add up.
bool split_env(const fields &args, size_t from, child *how)
{
    if (args.size() <= from)
        return false;
    const size_t count = static_cast<size_t>(atol(args[from].c_str()));
    if (args.size() < from + 1 + count + 1)
        return false;
    how->env.assign(args.begin() + static_cast<long>(from) + 1, args.begin() + static_cast<long>(from + 1 + count));
    how->argv.assign(args.begin() + static_cast<long>(from + 1 + count), args.end());
    return true;
}

// A file for a standard descriptor: "" keeps `otherwise`. False, with the
// reply sent, when it cannot be opened.
bool open_stream(const requester &to, const std::string &path, int flags, int otherwise, int *fd)
{
    *fd = otherwise;
    if (path.empty())
        return true;
    *fd = open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY, 0644);
    if (*fd >= 0)
        return true;
    reply_error(to, "run: " + path + ": " + error_text(errno));
    return false;
}

// run: timeout_ms, stdin mode ("null" or "bytes"), stdin bytes, stdout path
// and stderr path ("" for a pipe), merge ("1": standard error into the
// standard output pipe), uid (-1: the init's), then the environment's
// additions and argv (see split_env). Every field of the host's run_options
// has its place here.
void start_run(const requester &to, const fields &args)
{
    child how;
    if (args.size() < 7 || !split_env(args, 7, &how)) {
        reply_error(to, "run: bad arguments");
        return;
    }
    run_job job;
    job.to = to;
    job.deadline = now_ms() + atol(args[0].c_str());
    const bool with_input = args[1] == "bytes";
    job.input = args[2];
    const bool merge = args[5] == "1";
    how.uid = atoi(args[6].c_str());

    int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
    const auto close_all = [&] {
        for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
            if (fd >= 0)
                close(fd);
        for (int fd : {how.in_fd, how.out_fd, how.err_fd})
            if (fd >= 0 && fd != in_pipe[0] && fd != out_pipe[1] && fd != err_pipe[1])
                close(fd);
    };
    if (with_input ? pipe2(in_pipe, O_CLOEXEC) != 0 : (how.in_fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) < 0) {
        reply_error(to, "run: stdin: " + error_text(errno));
        return;
    }
    if (with_input)
        how.in_fd = in_pipe[0];
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
        const int error = errno;
        close_all();
        reply_error(to, "run: pipe: " + error_text(error));
        return;
    }
    if (!open_stream(to, args[3], O_WRONLY | O_CREAT | O_TRUNC, out_pipe[1], &how.out_fd) ||
        !open_stream(to, args[4], O_WRONLY | O_CREAT | O_TRUNC, merge ? out_pipe[1] : err_pipe[1], &how.err_fd)) {
        close_all();
        return;
    }
    const pid_t pid = start_child(how);
    const int fork_error = errno;
    for (int fd : {how.in_fd, how.out_fd, how.err_fd})
        if (fd != in_pipe[0] && fd != out_pipe[1] && fd != err_pipe[1])
            close(fd);
    close_fd(in_pipe[0]);
    close_fd(out_pipe[1]);
    close_fd(err_pipe[1]);
    if (pid < 0) {
        for (int fd : {in_pipe[1], out_pipe[0], err_pipe[0]})
            if (fd >= 0)
                close(fd);
        reply_error(to, "run: fork: " + error_text(fork_error));
        return;
    }
    ended.erase(pid);
    spawns.erase(pid);  // a pid used again: the old program's files are not this one's
    job.pid = pid;
    job.out_fd = out_pipe[0];
    job.err_fd = err_pipe[0];
    fcntl(job.out_fd, F_SETFL, O_NONBLOCK);
    fcntl(job.err_fd, F_SETFL, O_NONBLOCK);
    if (with_input && !job.input.empty()) {
        job.in_fd = in_pipe[1];
        fcntl(job.in_fd, F_SETFL, O_NONBLOCK);
    } else if (with_input) {
        close(in_pipe[1]);
    }
    runs.push_back(std::move(job));
}

// spawn: own session ("1" or "0"), reserve, uid (-1: the init's), then the
// environment's additions and argv (see split_env): every field of the
// host's start_options.
void start_spawn(const requester &to, const fields &args)
{
    child how;
    if (args.size() < 3 || !split_env(args, 3, &how)) {
        reply_error(to, "spawn: bad arguments");
        return;
    }
    how.own_session = args[0] == "1";
    how.reserve = atoi(args[1].c_str());
    how.uid = atoi(args[2].c_str());
    const std::string base = "/run/board/spawn-" + number(static_cast<long long>(++spawn_count));
    spawn_job job{base + ".out", base + ".err"};
    how.in_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    how.out_fd = open(job.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    how.err_fd = open(job.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int open_error = errno;
    const pid_t pid = how.in_fd < 0 || how.out_fd < 0 || how.err_fd < 0 ? -1 : start_child(how);
    const int fork_error = errno;
    for (int fd : {how.in_fd, how.out_fd, how.err_fd})
        if (fd >= 0)
            close(fd);
    if (how.in_fd < 0 || how.out_fd < 0 || how.err_fd < 0) {
        reply_error(to, "spawn: " + error_text(open_error));
        return;
    }
    if (pid < 0) {
        reply_error(to, "spawn: fork: " + error_text(fork_error));
        return;
    }
    ended.erase(pid);
    spawns[pid] = job;
    reply_ok(to, {number(pid)});
}

// Moves what is ready through a run's pipes; returns after one pass.
void pump_run(run_job &job, const pollfd *entries)
{
    if (job.in_fd >= 0 && entries[0].revents != 0) {
        const ssize_t count = write(job.in_fd, job.input.data() + job.written, job.input.size() - job.written);
        if (count > 0)
            job.written += static_cast<size_t>(count);
        if ((count < 0 && errno != EAGAIN && errno != EINTR) || job.written == job.input.size())
            close_fd(job.in_fd);
    }
    for (int which = 0; which < 2; ++which) {
        int &fd = which == 0 ? job.out_fd : job.err_fd;
        if (fd < 0 || entries[1 + which].revents == 0)
            continue;
        char buffer[65536];
        const ssize_t count = read(fd, buffer, sizeof buffer);
        if (count > 0)
            (which == 0 ? job.out : job.err).append(buffer, static_cast<size_t>(count));
        else if (count == 0 || (errno != EAGAIN && errno != EINTR))
            close_fd(fd);
    }
}

// Replies for the runs that are over: ended with both pipes closed, or out
// of time (killed by pid unless it had ended already).
void settle_runs()
{
    const long long now = now_ms();
    for (run_job &job : runs) {
        const auto done = ended.find(job.pid);
        if (done != ended.end() && job.out_fd < 0 && job.err_fd < 0) {
            finish_run(job, done->second);
        } else if (now >= job.deadline) {
            if (done != ended.end()) {
                finish_run(job, done->second);
            } else {
                kill(job.pid, SIGKILL);
                finish_run(job, -1);
            }
        }
    }
    runs.erase(std::remove_if(runs.begin(), runs.end(), [](const run_job &job) { return job.pid < 0; }),
               runs.end());
}

// ---------------------------------------------------------------- the board's state at start-up

std::string ready_notes;

void note(const std::string &key, const std::string &value)
{
    ready_notes += (ready_notes.empty() ? "" : " ") + key + "=" + value;
}

void mount_file_systems()
{
    for (const char *dir : {"/proc", "/sys", "/dev", "/tmp", "/run"})
        mkdir(dir, 0755);
    if (mount("proc", "/proc", "proc", 0, nullptr) != 0)
        note("proc", error_text(errno));
    if (mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0)
        note("sysfs", error_text(errno));
    // The kernel mounts devtmpfs by itself only over a real root file system,
    // never over an initramfs.
    if (read_text("/proc/self/mounts").find(" /dev devtmpfs ") == std::string::npos &&
        mount("devtmpfs", "/dev", "devtmpfs", 0, nullptr) != 0)
        note("devtmpfs", error_text(errno));
    if (mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0)
        note("tmp", error_text(errno));
    if (mount("tmpfs", "/run", "tmpfs", 0, "mode=755") != 0)
        note("run", error_text(errno));
    mkdir("/run/board", 0755);
}

// Descriptors 0 to 2 stay taken (by /dev/null) so that no later descriptor
// lands there, and nothing the init writes by mistake reaches the console.
void quiet_standard_descriptors()
{
    const int null_fd = open("/dev/null", O_RDWR);
    if (null_fd < 0)
        return;
    for (int fd = 0; fd < 3; ++fd)
        if (fd != null_fd)
            dup2(null_fd, fd);
    if (null_fd > 2)
        close(null_fd);
}

// The line stays open in the init for the board's whole life, so that what
// one program set on it is still there for the next, and so that no program's
// close is ever the last one.
void open_line()
{
    line_fd = open("/dev/ttyS1", O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (line_fd < 0) {
        note("ttyS1", error_text(errno));
        return;
    }
    note("uartclk", read_text("/sys/class/tty/ttyS1/uartclk"));
    std::string serial = read_text("/proc/tty/driver/serial");
    const size_t at = serial.find("\n1: uart:");
    note("ttyS1", at == std::string::npos ? "unknown" : serial.substr(at + 9, serial.find(' ', at + 9) - at - 9));
}

// The leg's time scale, which stretches the init's own bounds as it does the
// host's: the devices the init waits for are probed by the emulated kernel,
// as slow as the emulation makes it. The host gives it on the command line
// in thousandths (board.time_scale=4000 for 4), in whole numbers since
// nothing on the board may need a floating-point instruction; 1 without it.
long long time_scale_thousandths = 1000;

void read_time_scale()
{
    const std::string command_line = read_text("/proc/cmdline");
    const std::string key = "board.time_scale=";
    const size_t at = command_line.find(key);
    const long long given = at == std::string::npos ? 0 : atoll(command_line.c_str() + at + key.size());
    if (given > 0)
        time_scale_thousandths = given;
    note("time_scale", number(time_scale_thousandths));
}

long long scaled_ms(long long ms) { return ms * time_scale_thousandths / 1000; }

// The flash is the virtio disk seen through block2mtd. The device is named
// at run time, once the disk exists: the boot parameter could race its probe.
void set_up_flash()
{
    // The host says on the command line whether it gave the board a disk.
    if (read_text("/proc/cmdline").find("board.flash=0") != std::string::npos) {
        note("mtd0", "none");
        return;
    }
    const long long give_up = now_ms() + scaled_ms(10000);
    while (!exists("/dev/vda") && now_ms() < give_up)
        sleep_ms(10);
    if (!exists("/dev/vda")) {
        note("mtd0", "no-vda");
        return;
    }
    int error = 0;
    if (!write_whole("/sys/module/block2mtd/parameters/block2mtd", "/dev/vda", &error)) {
        note("mtd0", "block2mtd:" + error_text(error));
        return;
    }
    const long long mtd_give_up = now_ms() + scaled_ms(5000);
    while (!exists("/dev/mtd0") && now_ms() < mtd_give_up)
        sleep_ms(10);
    note("mtd0", exists("/dev/mtd0") ? "ok" : "missing");
}

// The kernel brought the network up from ip=; check that both the loopback
// and the virtio interface carry their addresses.
void check_address(const char *name, const char *address)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        note(name, error_text(errno));
        return;
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, address, &local.sin_addr);
    const int result = bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local);
    note(name, result == 0 ? "ok" : error_text(errno));
    close(fd);
}

// The host's way in: a listening socket on every address, since QEMU's
// forwarding reaches the guest at its own address.
bool open_listener()
{
    listener_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listener_fd < 0)
        return false;
    const int on = 1;
    setsockopt(listener_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(frame::control_port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    return bind(listener_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
           listen(listener_fd, 8) == 0;
}

// ---------------------------------------------------------------- commands

void command_exited(const requester &to, const fields &args)
{
    reap_all();
    const pid_t pid = args.empty() ? -1 : atoi(args[0].c_str());
    const auto done = ended.find(pid);
    if (done != ended.end()) {
        reply_ok(to, {"ended", number(done->second)});
        return;
    }
    if (pid > 0 && (kill(pid, 0) == 0 || errno == EPERM)) {
        reply_ok(to, {"running"});
        return;
    }
    reply_error(to, "no such process");
}

// What a spawned program has written from an offset on.
void command_output(const requester &to, const fields &args, bool errors)
{
    const pid_t pid = args.empty() ? -1 : atoi(args[0].c_str());
    const size_t from = args.size() > 1 ? static_cast<size_t>(atol(args[1].c_str())) : 0;
    const auto job = spawns.find(pid);
    if (job == spawns.end()) {
        reply_error(to, "not a spawned process");
        return;
    }
    std::string bytes;
    int error = 0;
    if (!read_whole(errors ? job->second.err_path : job->second.out_path, &bytes, &error)) {
        reply_error(to, error_text(error));
        return;
    }
    reply_ok(to, {from < bytes.size() ? bytes.substr(from) : ""});
}

// The names in a directory, without . and .., sorted.
bool read_names(const std::string &path, fields *names, int *error)
{
    return directory_names(path, names, error);
}

void command_list(const requester &to, const std::string &path)
{
    fields names;
    int error = 0;
    if (read_names(path, &names, &error))
        reply_ok(to, names);
    else
        reply_error_number(to, error);
}

// mkdir -p: every missing directory on the way, 0755; an existing one is fine.
bool make_directories(const std::string &path, int *error)
{
    for (size_t at = 1; at <= path.size(); ++at) {
        if (at != path.size() && path[at] != '/')
            continue;
        const std::string part = path.substr(0, at);
        struct stat info{};
        if (mkdir(part.c_str(), 0755) != 0 && !(errno == EEXIST && stat(part.c_str(), &info) == 0 && S_ISDIR(info.st_mode))) {
            *error = errno == EEXIST ? ENOTDIR : errno;
            return false;
        }
    }
    return true;
}

// rm -r: a file, or a directory with everything in it.
bool remove_tree(const std::string &path, int *error)
{
    struct stat info{};
    if (lstat(path.c_str(), &info) != 0) {
        *error = errno;
        return false;
    }
    if (S_ISDIR(info.st_mode)) {
        fields names;
        if (!read_names(path, &names, error))
            return false;
        for (const std::string &name : names)
            if (!remove_tree(path + "/" + name, error))
                return false;
        if (rmdir(path.c_str()) != 0) {
            *error = errno;
            return false;
        }
        return true;
    }
    if (unlink(path.c_str()) != 0) {
        *error = errno;
        return false;
    }
    return true;
}

void command_socket_file(const requester &to, const std::string &path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        reply_error(to, "path too long");
        return;
    }
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        reply_error(to, error_text(errno));
        return;
    }
    const int result = bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    const int error = errno;
    close(fd);
    if (result != 0)
        reply_error(to, error_text(error));
    else
        reply_ok(to);
}

// The settings of the line held by the init.
void command_describe(const requester &to)
{
    termios line{};
    if (tcgetattr(line_fd, &line) != 0)
        reply_error(to, error_text(errno));
    else
        reply_ok(to, {linesettings::describe(line)});
}

void command_cook(const requester &to)
{
    termios line{};
    if (tcgetattr(line_fd, &line) != 0) {
        reply_error(to, error_text(errno));
        return;
    }
    linesettings::cook(line);
    if (tcsetattr(line_fd, TCSANOW, &line) != 0) {
        reply_error(to, error_text(errno));
        return;
    }
    reply_ok(to);
}

void command_output_queue(const requester &to)
{
    int queued = 0;
    if (ioctl(line_fd, TIOCOUTQ, &queued) != 0) {
        reply_error(to, error_text(errno));
        return;
    }
    reply_ok(to, {number(queued)});
}

void dispatch(const requester &to, const std::string &word, const fields &args)
{
    const std::string first = args.empty() ? "" : args[0];
    int error = 0;
    if (word == "run") {
        start_run(to, args);
    } else if (word == "spawn") {
        start_spawn(to, args);
    } else if (word == "output" || word == "errors") {
        command_output(to, args, word == "errors");
    } else if (word == "exited") {
        command_exited(to, args);
    } else if (word == "signal") {
        if (args.size() < 2)
            reply_error(to, "signal: too few arguments");
        else if (kill(atoi(args[0].c_str()), atoi(args[1].c_str())) != 0)
            reply_error(to, error_text(errno));
        else
            reply_ok(to);
    } else if (word == "read") {
        std::string bytes;
        if (read_whole(first, &bytes, &error))
            reply_ok(to, {bytes});
        else
            reply_error_number(to, error);
    } else if (word == "write") {
        if (args.size() < 2)
            reply_error(to, "write: too few arguments");
        else if (write_whole(args[0], args[1], &error))
            reply_ok(to);
        else
            reply_error(to, error_text(error));
    } else if (word == "readlink") {
        char target[4096];
        const ssize_t count = readlink(first.c_str(), target, sizeof target);
        if (count < 0)
            reply_error_number(to, errno);
        else
            reply_ok(to, {std::string(target, static_cast<size_t>(count))});
    } else if (word == "list") {
        command_list(to, first);
    } else if (word == "mkdir") {
        if (make_directories(first, &error))
            reply_ok(to);
        else
            reply_error(to, error_text(error));
    } else if (word == "remove") {
        if (remove_tree(first, &error))
            reply_ok(to);
        else
            reply_error(to, error_text(error));
    } else if (word == "socket") {
        command_socket_file(to, first);
    } else if (word == "describe") {
        command_describe(to);
    } else if (word == "cook") {
        command_cook(to);
    } else if (word == "outq") {
        command_output_queue(to);
    } else if (word == "ping") {
        reply_ok(to, {ready_notes});
    } else {
        reply_error(to, "unknown command " + word);
    }
}

// Serves every complete request a link has delivered; false when what came
// cannot be a frame (the link is then closed).
bool handle_requests(connection &from)
{
    size_t at = 0;
    fields values;
    int got;
    while ((got = frame::take(from.in, &at, &values)) == 1) {
        if (values.size() < 2)
            return false;
        const requester to = {from.serial, values[0]};
        const std::string word = values[1];
        values.erase(values.begin(), values.begin() + 2);
        dispatch(to, word, values);
    }
    from.in.erase(0, at);
    return got == 0;
}

void accept_links()
{
    for (;;) {
        const int fd = accept4(listener_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
            return;
        links.push_back({++link_count, fd, "", "", 0});
        send_frame({links.back().serial, "0"}, "ready", {ready_notes});
    }
}

// Reads what a link has; false at its end or on an error.
bool read_connection(connection &each)
{
    char buffer[65536];
    for (;;) {
        const ssize_t count = recv(each.fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (count > 0) {
            each.in.append(buffer, static_cast<size_t>(count));
            continue;
        }
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0 && errno == EAGAIN)
            return handle_requests(each);
        return false;
    }
}

// ---------------------------------------------------------------- the loop

[[noreturn]] void serve()
{
    for (;;) {
        std::vector<pollfd> entries;
        entries.push_back({listener_fd, POLLIN, 0});
        entries.push_back({signal_pipe[0], POLLIN, 0});
        for (const connection &each : links)
            entries.push_back({each.fd, static_cast<short>(POLLIN | (each.sent < each.out.size() ? POLLOUT : 0)), 0});
        const size_t first_run = entries.size();
        long long wake = -1;
        for (const run_job &job : runs) {
            entries.push_back({job.in_fd, POLLOUT, 0});
            entries.push_back({job.out_fd, POLLIN, 0});
            entries.push_back({job.err_fd, POLLIN, 0});
            wake = wake < 0 ? job.deadline : std::min(wake, job.deadline);
        }
        int timeout = -1;
        if (wake >= 0)
            timeout = static_cast<int>(std::max(0LL, std::min(wake - now_ms() + 1, 60000LL)));
        const int ready = poll(entries.data(), entries.size(), timeout);
        if (ready < 0 && errno != EINTR)
            sleep_ms(10);  // should not happen; never spin at full speed
        std::vector<unsigned long> broken;
        if (ready > 0) {
            if (entries[1].revents != 0) {
                char drained[256];
                while (read(signal_pipe[0], drained, sizeof drained) > 0) {
                }
            }
            for (size_t i = 0; i < runs.size(); ++i)
                pump_run(runs[i], &entries[first_run + 3 * i]);
            // Links accepted below are not in this round's entries.
            const size_t polled = links.size();
            for (size_t i = 0; i < polled; ++i)
                if ((entries[2 + i].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !read_connection(links[i]))
                    broken.push_back(links[i].serial);
            if (entries[0].revents != 0)
                accept_links();
        }
        reap_all();
        settle_runs();
        for (connection &each : links)
            if (!flush_link(each))
                broken.push_back(each.serial);
        for (unsigned long serial : broken) {
            if (connection *gone = find_link(serial)) {
                close(gone->fd);
                links.erase(links.begin() + (gone - links.data()));
            }
        }
    }
}

}  // namespace

int main()
{
    signal(SIGPIPE, SIG_IGN);
    if (pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return 1;  // nothing can be served; the kernel reports the init's end
    struct sigaction child_action{};
    child_action.sa_handler = on_child_signal;
    child_action.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    sigaction(SIGCHLD, &child_action, nullptr);
    setenv("PATH", "/bin:/sbin:/usr/bin:/usr/sbin", 1);
    umask(022);
    (void)!chdir("/");

    mount_file_systems();
    read_time_scale();
    quiet_standard_descriptors();
    // The line is opened before the host is let in, so that the host sees
    // every later change of UART parameters as the line's.
    open_line();
    set_up_flash();
    check_address("lo", "127.0.0.1");
    check_address("eth0", "10.0.2.15");
    if (!open_listener())
        return 1;  // the kernel reports the init's end on the console
    serve();
}
