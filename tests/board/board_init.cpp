// The emulated board's init (PID 1). It prepares the board (file systems,
// the flash device, the serial line), then serves the host's test client
// over the console UART, ttyS0, until the board is switched off.
//
// Frames travel the console both ways, one per line:
//
//     @@{<id> <word> x<hex> x<hex> ...|<crc32 in hex>}@@\n
//
// <id> is the host's number for the request (0 for frames the init sends on
// its own), <word> a command or a reply kind, and every argument is
// hex-encoded after an "x" so that any byte can pass and no field is empty.
// The kernel may print on the same UART at any moment, even in the middle of
// a frame; the check word exposes a frame torn that way, and the host then
// asks for it again ("again <id>"), which the init answers from a cache of
// its recent replies. Nothing that is not a frame ever reaches the host
// from the init itself.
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
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/mount.h>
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

#include "frame.h"

namespace {

using fields = std::vector<std::string>;

using frame::hex_field;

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

// ---------------------------------------------------------------- the console channel

int console_fd = -1;
std::string console_in;
size_t console_scanned = 0;  // how far a frame still arriving has been searched for its end
std::string console_out;
// Recent replies, for the host to ask for again: many, since other requests
// go on while the host notices a torn one, but not without bound.
std::deque<std::pair<std::string, std::string>> reply_cache;  // id, frame
size_t reply_cache_bytes = 0;
const size_t reply_cache_count = 1024;
const size_t reply_cache_limit = 32u << 20;


void send_frame(const std::string &id, const std::string &kind, const fields &values)
{
    std::string body = id + " " + kind;
    for (const std::string &value : values)
        body += " " + hex_field(value);
    const std::string text = frame::make(body);
    console_out += text;
    reply_cache.emplace_back(id, text);
    reply_cache_bytes += text.size();
    while (reply_cache.size() > 1 &&
           (reply_cache.size() > reply_cache_count || reply_cache_bytes > reply_cache_limit)) {
        reply_cache_bytes -= reply_cache.front().second.size();
        reply_cache.pop_front();
    }
}

void reply_ok(const std::string &id, const fields &values = {})
{
    send_frame(id, "ok", values);
}

void reply_error(const std::string &id, const std::string &message)
{
    send_frame(id, "err", {message});
}

// Writes what the console will take now; the rest waits for POLLOUT.
// The console takes a few kilobytes a call: what went out is dropped from
// the front only once it is most of the buffer, not after every call, so
// that a reply of megabytes costs about its length.
size_t console_sent = 0;

void flush_console()
{
    while (console_sent < console_out.size()) {
        const ssize_t count =
            write(console_fd, console_out.data() + console_sent, console_out.size() - console_sent);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            break;
        console_sent += static_cast<size_t>(count);
    }
    if (console_sent == console_out.size() || console_sent > console_out.size() / 2) {
        console_out.erase(0, console_sent);
        console_sent = 0;
    }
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

int decode_status(int raw)
{
    if (WIFEXITED(raw))
        return WEXITSTATUS(raw);
    if (WIFSIGNALED(raw))
        return 128 + WTERMSIG(raw);
    return -1;
}

void reap_all()
{
    for (;;) {
        int raw = 0;
        const pid_t pid = waitpid(-1, &raw, WNOHANG);
        if (pid <= 0)
            return;
        ended[pid] = decode_status(raw);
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

// In the child: standard descriptors in place, nothing else of the init's
// left open, every signal at its default and none blocked, then the program.
// The child stays in the init's session and process group: it never becomes
// a session leader, so a terminal it opens never becomes its controlling one.
[[noreturn]] void exec_child(const fields &env, const fields &argv, int in_fd, int out_fd, int err_fd)
{
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int number = 1; number < NSIG; ++number)
        signal(number, SIG_DFL);
    dup2(in_fd, 0);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    close_from(3);
    for (const std::string &entry : env)
        putenv(const_cast<char *>(entry.c_str()));
    std::vector<char *> args;
    for (const std::string &word : argv)
        args.push_back(const_cast<char *>(word.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    const std::string message = "board-init: cannot run " + argv[0] + ": " + error_text(errno) + "\n";
    (void)!write(2, message.data(), message.size());
    _exit(127);
}

// A program run to its end; the reply goes out when it has ended and both
// of its pipes are closed, or at its deadline.
struct run_job {
    std::string id;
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
    reply_ok(job.id, {number(status), job.out, job.err});
    job.pid = -1;
}

// Splits "<count> <count entries> <argv...>": the entries added to the
// program's environment, then its argv. False when they do not add up.
bool split_env(const fields &args, size_t from, fields *env, fields *argv)
{
    if (args.size() <= from)
        return false;
    const size_t count = static_cast<size_t>(atol(args[from].c_str()));
    if (args.size() < from + 1 + count + 1)
        return false;
    env->assign(args.begin() + static_cast<long>(from) + 1, args.begin() + static_cast<long>(from + 1 + count));
    argv->assign(args.begin() + static_cast<long>(from + 1 + count), args.end());
    return true;
}

// run: timeout_ms, stdin mode ("null" or "bytes"), stdin bytes, stdout path
// ("" for a pipe), merge ("1": standard error into the standard output pipe),
// then the environment's additions and argv (see split_env).
void start_run(const std::string &id, const fields &args)
{
    fields env, argv;
    if (args.size() < 5 || !split_env(args, 5, &env, &argv)) {
        reply_error(id, "run: bad arguments");
        return;
    }
    run_job job;
    job.id = id;
    job.deadline = now_ms() + atol(args[0].c_str());
    const bool with_input = args[1] == "bytes";
    job.input = args[2];
    const std::string &stdout_path = args[3];
    const bool merge = args[4] == "1";

    int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
    int child_in = -1, child_out = -1;
    if (with_input ? pipe2(in_pipe, O_CLOEXEC) != 0
                   : (child_in = open("/dev/null", O_RDONLY | O_CLOEXEC)) < 0) {
        reply_error(id, "run: stdin: " + error_text(errno));
        return;
    }
    if (with_input)
        child_in = in_pipe[0];
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
        const int error = errno;
        for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], child_in})
            if (fd >= 0)
                close(fd);
        reply_error(id, "run: pipe: " + error_text(error));
        return;
    }
    child_out = out_pipe[1];
    if (!stdout_path.empty()) {
        child_out = open(stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0644);
        if (child_out < 0) {
            const int error = errno;
            for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
                if (fd >= 0)
                    close(fd);
            if (!with_input)
                close(child_in);
            reply_error(id, "run: " + stdout_path + ": " + error_text(error));
            return;
        }
    }
    const pid_t pid = fork();
    if (pid == 0)
        exec_child(env, argv, child_in, child_out, merge ? out_pipe[1] : err_pipe[1]);
    const int fork_error = errno;
    close(child_in);
    if (child_out != out_pipe[1])
        close(child_out);
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (pid < 0) {
        for (int fd : {in_pipe[1], out_pipe[0], err_pipe[0]})
            if (fd >= 0)
                close(fd);
        reply_error(id, "run: fork: " + error_text(fork_error));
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

// spawn: the environment's additions and argv (see split_env).
void start_spawn(const std::string &id, const fields &args)
{
    fields env, argv;
    if (!split_env(args, 0, &env, &argv)) {
        reply_error(id, "spawn: bad arguments");
        return;
    }
    const std::string base = "/run/board/spawn-" + number(static_cast<long long>(++spawn_count));
    spawn_job job{base + ".out", base + ".err"};
    const int in_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int out_fd = open(job.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err_fd = open(job.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (in_fd < 0 || out_fd < 0 || err_fd < 0) {
        const int error = errno;
        for (int fd : {in_fd, out_fd, err_fd})
            if (fd >= 0)
                close(fd);
        reply_error(id, "spawn: " + error_text(error));
        return;
    }
    const pid_t pid = fork();
    if (pid == 0)
        exec_child(env, argv, in_fd, out_fd, err_fd);
    const int fork_error = errno;
    for (int fd : {in_fd, out_fd, err_fd})
        close(fd);
    if (pid < 0) {
        reply_error(id, "spawn: fork: " + error_text(fork_error));
        return;
    }
    ended.erase(pid);
    spawns[pid] = job;
    reply_ok(id, {number(pid)});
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
// lands there, and nothing but frames reaches the console from the init.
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

bool open_console()
{
    console_fd = open("/dev/ttyS0", O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (console_fd < 0)
        return false;
    termios line{};
    if (tcgetattr(console_fd, &line) == 0) {
        const speed_t speed = cfgetospeed(&line);
        cfmakeraw(&line);
        line.c_cflag |= CLOCAL | CREAD;
        line.c_cc[VMIN] = 1;
        line.c_cc[VTIME] = 0;
        cfsetispeed(&line, speed);
        cfsetospeed(&line, speed);
        tcsetattr(console_fd, TCSANOW, &line);
    }
    // Fewer interrupts per byte from the host: the emulated UART fills its
    // receive FIFO up to the trigger level before it raises one.
    int error = 0;
    write_whole("/sys/class/tty/ttyS0/rx_trig_bytes", "14", &error);
    return true;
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

// The flash is the virtio disk seen through block2mtd. The device is named
// at run time, once the disk exists: the boot parameter could race its probe.
void set_up_flash()
{
    // The host says on the command line whether it gave the board a disk.
    if (read_text("/proc/cmdline").find("board.flash=0") != std::string::npos) {
        note("mtd0", "none");
        return;
    }
    const long long give_up = now_ms() + 10000;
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
    const long long mtd_give_up = now_ms() + 5000;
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

// ---------------------------------------------------------------- commands

void command_exited(const std::string &id, const fields &args)
{
    reap_all();
    const pid_t pid = args.empty() ? -1 : atoi(args[0].c_str());
    const auto done = ended.find(pid);
    if (done != ended.end()) {
        reply_ok(id, {"ended", number(done->second)});
        return;
    }
    if (pid > 0 && (kill(pid, 0) == 0 || errno == EPERM)) {
        reply_ok(id, {"running"});
        return;
    }
    reply_error(id, "no such process");
}

void command_output(const std::string &id, const fields &args, bool errors)
{
    const pid_t pid = args.empty() ? -1 : atoi(args[0].c_str());
    const auto job = spawns.find(pid);
    if (job == spawns.end()) {
        reply_error(id, "not a spawned process");
        return;
    }
    std::string bytes;
    int error = 0;
    if (!read_whole(errors ? job->second.err_path : job->second.out_path, &bytes, &error)) {
        reply_error(id, error_text(error));
        return;
    }
    reply_ok(id, {bytes});
}

// The names in a directory, without . and .., sorted.
bool read_names(const std::string &path, fields *names, int *error)
{
    DIR *dir = opendir(path.c_str());
    if (!dir) {
        *error = errno;
        return false;
    }
    names->clear();
    while (const dirent *entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names->push_back(name);
    }
    closedir(dir);
    std::sort(names->begin(), names->end());
    return true;
}

void command_list(const std::string &id, const std::string &path)
{
    fields names;
    int error = 0;
    if (read_names(path, &names, &error))
        reply_ok(id, names);
    else
        reply_error(id, error_text(error));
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

void command_socket_file(const std::string &id, const std::string &path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        reply_error(id, "path too long");
        return;
    }
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        reply_error(id, error_text(errno));
        return;
    }
    const int result = bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    const int error = errno;
    close(fd);
    if (result != 0)
        reply_error(id, error_text(error));
    else
        reply_ok(id);
}

// The settings of a terminal: the line held by the init, or a named one.
void command_describe(const std::string &id, const fields &args)
{
    int fd = line_fd;
    if (!args.empty()) {
        fd = open(args[0].c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            reply_error(id, error_text(errno));
            return;
        }
    }
    termios line{};
    const int result = tcgetattr(fd, &line);
    const int error = errno;
    if (fd != line_fd)
        close(fd);
    if (result != 0)
        reply_error(id, error_text(error));
    else
        reply_ok(id, {linesettings::describe(line)});
}

void command_cook(const std::string &id)
{
    termios line{};
    if (tcgetattr(line_fd, &line) != 0) {
        reply_error(id, error_text(errno));
        return;
    }
    linesettings::cook(line);
    if (tcsetattr(line_fd, TCSANOW, &line) != 0) {
        reply_error(id, error_text(errno));
        return;
    }
    reply_ok(id);
}

void command_output_queue(const std::string &id)
{
    int queued = 0;
    if (ioctl(line_fd, TIOCOUTQ, &queued) != 0) {
        reply_error(id, error_text(errno));
        return;
    }
    reply_ok(id, {number(queued)});
}

void command_again(const fields &args)
{
    for (const std::string &wanted : args)
        for (const auto &entry : reply_cache)
            if (entry.first == wanted)
                console_out += entry.second;
}

void dispatch(const std::string &id, const std::string &word, const fields &args)
{
    const std::string first = args.empty() ? "" : args[0];
    int error = 0;
    if (word == "run") {
        start_run(id, args);
    } else if (word == "spawn") {
        start_spawn(id, args);
    } else if (word == "output" || word == "errors") {
        command_output(id, args, word == "errors");
    } else if (word == "exited") {
        command_exited(id, args);
    } else if (word == "signal") {
        if (args.size() < 2)
            reply_error(id, "signal: too few arguments");
        else if (kill(atoi(args[0].c_str()), atoi(args[1].c_str())) != 0)
            reply_error(id, error_text(errno));
        else
            reply_ok(id);
    } else if (word == "read") {
        std::string bytes;
        if (read_whole(first, &bytes, &error))
            reply_ok(id, {bytes});
        else
            reply_error(id, error_text(error));
    } else if (word == "write") {
        if (args.size() < 2)
            reply_error(id, "write: too few arguments");
        else if (write_whole(args[0], args[1], &error))
            reply_ok(id);
        else
            reply_error(id, error_text(error));
    } else if (word == "readlink") {
        char target[4096];
        const ssize_t count = readlink(first.c_str(), target, sizeof target);
        if (count < 0)
            reply_error(id, error_text(errno));
        else
            reply_ok(id, {std::string(target, static_cast<size_t>(count))});
    } else if (word == "list") {
        command_list(id, first);
    } else if (word == "mkdir") {
        if (make_directories(first, &error))
            reply_ok(id);
        else
            reply_error(id, error_text(error));
    } else if (word == "remove") {
        if (remove_tree(first, &error))
            reply_ok(id);
        else
            reply_error(id, error_text(error));
    } else if (word == "socket") {
        command_socket_file(id, first);
    } else if (word == "describe") {
        command_describe(id, args);
    } else if (word == "cook") {
        command_cook(id);
    } else if (word == "outq") {
        command_output_queue(id);
    } else if (word == "again") {
        command_again(args);
    } else if (word == "ping") {
        reply_ok(id, {ready_notes});
    } else {
        reply_error(id, "unknown command " + word);
    }
}

// Takes every complete frame out of what the console has delivered.
void handle_console_input()
{
    for (;;) {
        const size_t start = console_in.find("@@{");
        if (start == std::string::npos) {
            // Keep a possible beginning of a marker, drop the rest.
            if (console_in.size() > 2)
                console_in.erase(0, console_in.size() - 2);
            return;
        }
        // A long frame comes in many small reads: search only what is new.
        const size_t from = start == 0 && console_scanned > start + 5 ? console_scanned - 2 : start + 3;
        const size_t end = console_in.find("}@@", from);
        if (end == std::string::npos) {
            console_in.erase(0, start);
            console_scanned = console_in.size();
            return;
        }
        const std::string received = console_in.substr(start + 3, end - start - 3);
        console_in.erase(0, end + 3);
        console_scanned = 0;

        const size_t bar = received.rfind('|');
        const std::string body = received.substr(0, bar == std::string::npos ? 0 : bar);
        const std::string id = body.substr(0, body.find(' '));
        if (bar == std::string::npos || received.substr(bar + 1) != frame::check_word(body)) {
            send_frame(id.empty() ? "0" : id, "bad", {"damaged frame"});
            continue;
        }
        std::vector<std::string> words;
        for (size_t at = 0; at <= body.size();) {
            size_t next = body.find(' ', at);
            if (next == std::string::npos)
                next = body.size();
            words.push_back(body.substr(at, next - at));
            at = next + 1;
        }
        if (words.size() < 2) {
            send_frame(id, "bad", {"no command"});
            continue;
        }
        fields args;
        bool good = true;
        for (size_t i = 2; i < words.size() && good; ++i) {
            std::string value;
            good = frame::unhex_field(words[i], 0, words[i].size(), &value);
            args.push_back(value);
        }
        if (!good) {
            send_frame(id, "bad", {"bad argument"});
            continue;
        }
        dispatch(words[0], words[1], args);
    }
}

// ---------------------------------------------------------------- the loop

[[noreturn]] void serve()
{
    for (;;) {
        std::vector<pollfd> entries;
        entries.push_back({console_fd, static_cast<short>(POLLIN | (console_sent < console_out.size() ? POLLOUT : 0)), 0});
        entries.push_back({signal_pipe[0], POLLIN, 0});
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
        if (ready > 0) {
            if (entries[1].revents != 0) {
                char drained[256];
                while (read(signal_pipe[0], drained, sizeof drained) > 0) {
                }
            }
            for (size_t i = 0; i < runs.size(); ++i)
                pump_run(runs[i], &entries[2 + 3 * i]);
            if (entries[0].revents & POLLIN) {
                char buffer[65536];
                ssize_t count;
                while ((count = read(console_fd, buffer, sizeof buffer)) > 0)
                    console_in.append(buffer, static_cast<size_t>(count));
                handle_console_input();
            }
        }
        reap_all();
        settle_runs();
        flush_console();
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
    quiet_standard_descriptors();
    // The line is opened before the console is set up and reported ready, so
    // that the host sees every later change of UART parameters as the line's.
    open_line();
    if (!open_console())
        return 1;
    set_up_flash();
    check_address("lo", "127.0.0.1");
    check_address("eth0", "10.0.2.15");
    send_frame("0", "ready", {ready_notes});
    flush_console();
    serve();
}
