#include "process.h"
#include "target.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <map>
#include <poll.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace testsupport {

namespace {

// The child's standard descriptors: what becomes 0, 1 and 2.
struct child_stdio {
    int in, out, err;
};

// The environment of a child: this process's, with env's entries in place
// of any of the same name. Made before fork, so that the child, which may
// be forked from a process with threads, has only to call exec.
std::vector<std::string> child_environment(const std::vector<std::string> &env)
{
    std::vector<std::string> entries;
    for (char **entry = environ; *entry != nullptr; ++entry)
        entries.emplace_back(*entry);
    for (const std::string &added : env) {
        const std::string name = added.substr(0, added.find('=')) + "=";
        for (auto at = entries.begin(); at != entries.end();)
            at = at->compare(0, name.size(), name) == 0 ? entries.erase(at) : at + 1;
        entries.push_back(added.find('=') == std::string::npos ? name : added);
    }
    return entries;
}

std::vector<char *> pointers(std::vector<std::string> &words)
{
    std::vector<char *> list;
    for (std::string &word : words)
        list.push_back(word.data());
    list.push_back(nullptr);
    return list;
}

// Every process the harness starts on this host starts here: argv behind
// the launcher (unless no_launcher), stdio on 0, 1 and 2 and nothing else of
// the test's (its end of the line, its clients), SIGPIPE at its default as
// from a shell, whatever the test does with it. Returns the pid, or -1 with
// errno from fork.
pid_t start_child(const std::vector<std::string> &argv, child_stdio stdio, const start_options &options)
{
    std::vector<std::string> words = options.no_launcher ? std::vector<std::string>{} : launcher();
    // A launcher's sysroot (-L DIR, the emulator's C library) may lie where
    // the other user may not enter, such as root's home: the child opens it
    // while it is still root and the emulator reaches it through that
    // descriptor, whose link the kernel follows without searching the
    // folders above it.
    std::string sysroot;
    const int sysroot_fd = options.reserve > 3 ? options.reserve : 3;
    if (options.uid >= 0) {
        for (size_t i = 0; i + 1 < words.size(); ++i) {
            if (words[i] == "-L") {
                sysroot = words[i + 1];
                words[i + 1] = "/proc/self/fd/" + std::to_string(sysroot_fd);
            }
        }
    }
    words.insert(words.end(), argv.begin(), argv.end());
    std::vector<std::string> environment = child_environment(options.env);
    std::vector<char *> args = pointers(words), envp = pointers(environment);
    const std::string cannot_run = "cannot run " + words[0] + ": ";
    const std::string cannot_become = "cannot run " + words[0] + " as user " + std::to_string(options.uid) + ": ";
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid != 0)
        return pid;
    if (options.die_with_parent) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)  // the parent went before the request took
            _exit(127);
    }
    dup2(stdio.in, 0);
    dup2(stdio.out, 1);
    dup2(stdio.err, 2);
    close_range(3, ~0u, 0);
    if (options.reserve > 0) {
        // Room above the reserved descriptors, as the board's init gives
        // its children: the program must be able to open more.
        rlimit limit;
        const rlim_t wanted = static_cast<rlim_t>(options.reserve) + 256;
        if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < wanted) {
            limit.rlim_cur = limit.rlim_max < wanted ? limit.rlim_max : wanted;
            setrlimit(RLIMIT_NOFILE, &limit);
        }
    }
    for (int fd = 3; fd < options.reserve; ++fd)
        dup2(0, fd);
    if (options.own_session)
        setsid();
    // Groups first: once the user id is dropped they can no longer be.
    if (options.uid >= 0) {
        const auto id = static_cast<uid_t>(options.uid);
        // Everything above the reserved descriptors is closed, so the
        // sysroot's descriptor is the number its path was given.
        const bool reached = sysroot.empty() || open(sysroot.c_str(), O_PATH | O_DIRECTORY) == sysroot_fd;
        if (!reached || setgroups(0, nullptr) != 0 || setgid(id) != 0 || setuid(id) != 0) {
            const char *reason = strerror(errno);
            (void)!write(2, cannot_become.data(), cannot_become.size());
            (void)!write(2, reason, strlen(reason));
            (void)!write(2, "\n", 1);
            _exit(127);
        }
    }
    signal(SIGPIPE, SIG_DFL);
    execvpe(args[0], args.data(), envp.data());
    const char *reason = strerror(errno);
    (void)!write(2, cannot_run.data(), cannot_run.size());
    (void)!write(2, reason, strlen(reason));
    (void)!write(2, "\n", 1);
    _exit(127);
}

// Opens a file that a child's output goes to; -1 when it cannot be.
int open_output(const std::string &path, int mode)
{
    return open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | mode, 0644);
}

void close_all(std::initializer_list<int> fds)
{
    for (int fd : fds)
        if (fd >= 0)
            close(fd);
}

}  // namespace

std::chrono::steady_clock::time_point deadline_after(double seconds)
{
    return std::chrono::steady_clock::now() +
           std::chrono::milliseconds(static_cast<long>(seconds * time_scale() * 1000));
}

int millis_left(std::chrono::steady_clock::time_point deadline)
{
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

std::vector<std::string> launcher()
{
    std::vector<std::string> words;
    if (const char *text = getenv("TARGET_LAUNCHER")) {
        std::istringstream in(text);
        for (std::string word; in >> word;)
            words.push_back(word);
    }
    return words;
}

double time_scale()
{
    const char *text = getenv("TEST_TIME_SCALE");
    const double scale = text ? atof(text) : 1.0;
    return scale > 0 ? scale : 1.0;
}

std::string program_path(const char *variable)
{
    const char *path = getenv(variable);
    return path ? path : "";
}

std::string error_text(int number)
{
    static std::map<int, std::string> known;
    const auto found = known.find(number);
    if (found != known.end())
        return found->second;
    const std::string probe = program_path("ERROR_TEXT_PROBE");
    const run_result got = run({probe, std::to_string(number)});
    // A probe that did not answer yields a text no program prints.
    if (got.status != 0 || got.out.empty() || got.out.back() != '\n')
        return "<no error text from '" + probe + "' for " + std::to_string(number) + ">";
    return known[number] = got.out.substr(0, got.out.size() - 1);
}

bool getopt_permutes()
{
    static const std::string answer = run({program_path("ERROR_TEXT_PROBE"), "getopt"}).out;
    if (answer != "permutes\n" && answer != "stops\n")
        setup_failed("the probe did not say how getopt treats an option after an operand: " + answer);
    return answer == "permutes\n";
}

run_result run(const std::vector<std::string> &argv, const run_options &options)
{
    return the_target().run(argv, options);
}

run_result run_here(const std::vector<std::string> &argv, const run_options &options)
{
    int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
    const auto close_pipes = [&] {
        close_all({in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]});
    };
    if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
        const std::string reason = strerror(errno);
        close_pipes();
        setup_failed("no pipes to run " + argv[0] + ": " + reason);
    }
    const int out_file = options.stdout_path.empty() ? -1 : open_output(options.stdout_path, O_TRUNC);
    const int err_file = options.stderr_path.empty() ? -1 : open_output(options.stderr_path, O_TRUNC);
    std::string failure;
    if ((!options.stdout_path.empty() && out_file < 0) || (!options.stderr_path.empty() && err_file < 0))
        failure = "cannot open its output file: " + std::string(strerror(errno));
    const child_stdio stdio = {in_pipe[0], out_file >= 0 ? out_file : out_pipe[1],
                               err_file >= 0 ? err_file : options.merge_streams ? out_pipe[1] : err_pipe[1]};
    start_options start;
    start.env = options.env;
    start.no_launcher = options.no_launcher;
    start.uid = options.uid;
    const pid_t pid = failure.empty() ? start_child(argv, stdio, start) : -1;
    if (pid < 0 && failure.empty())
        failure = "fork: " + std::string(strerror(errno));
    close_all({out_file, err_file});
    if (pid < 0) {
        // Nothing was started, so there is nothing to wait for: waiting on
        // any child instead would take the status of one of the test's own,
        // such as a bridge it runs.
        close_pipes();
        setup_failed("could not run " + argv[0] + ": " + failure);
    }
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);

    run_result result;
    const auto deadline = deadline_after(options.timeout);
    size_t written = 0;
    int in_fd = in_pipe[1];
    if (options.input.empty()) {
        close(in_fd);
        in_fd = -1;
    } else {
        fcntl(in_fd, F_SETFL, O_NONBLOCK);
    }
    signal(SIGPIPE, SIG_IGN);  // a child that stops reading must not kill the test
    int out_fd = out_pipe[0], err_fd = err_pipe[0];
    while ((out_fd >= 0 || err_fd >= 0) && millis_left(deadline) > 0) {
        pollfd fds[3] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}, {in_fd, POLLOUT, 0}};
        if (poll(fds, 3, millis_left(deadline)) <= 0)
            continue;
        char buffer[65536];
        for (int i = 0; i < 2; ++i) {
            if (fds[i].revents == 0)
                continue;
            int &fd = i == 0 ? out_fd : err_fd;
            const ssize_t count = read(fd, buffer, sizeof buffer);
            if (count > 0) {
                (i == 0 ? result.out : result.err).append(buffer, static_cast<size_t>(count));
            } else {
                close(fd);
                fd = -1;
            }
        }
        if (fds[2].revents != 0) {
            const ssize_t count =
                write(in_fd, options.input.data() + written, options.input.size() - written);
            if (count > 0)
                written += static_cast<size_t>(count);
            if (count < 0 || written == options.input.size()) {
                close(in_fd);
                in_fd = -1;
            }
        }
    }
    const bool hung = out_fd >= 0 || err_fd >= 0;
    for (int fd : {in_fd, out_fd, err_fd})
        if (fd >= 0)
            close(fd);
    // With both pipes closed the child is on its way out; a hung one has used
    // up its time already and is killed at once.
    result.status = wait_for_exit(pid, hung ? 0.0 : 5.0);
    return result;
}

pid_t spawn(const std::vector<std::string> &argv, int *out_fd, int *err_fd, const start_options &options)
{
    for (int *fd : {out_fd, err_fd})
        if (fd != nullptr)
            *fd = -1;
    const bool to_file = !options.output_path.empty();
    const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int file = to_file ? open_output(options.output_path, O_APPEND) : -1;
    int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
    // In packet mode (O_DIRECT) every write to the pipe is read apart: the
    // flag is the writer's, and the child's end inherits it.
    const int out_mode = O_CLOEXEC | (options.output_writes ? O_DIRECT : 0);
    const bool ready = null_fd >= 0 && (to_file ? file >= 0
                                                : pipe2(out_pipe, out_mode) == 0 && pipe2(err_pipe, O_CLOEXEC) == 0);
    const pid_t pid =
        ready ? start_child(argv, {null_fd, to_file ? file : out_pipe[1], to_file ? file : err_pipe[1]}, options) : -1;
    const int error = errno;
    close_all({null_fd, file, out_pipe[1], err_pipe[1]});
    if (pid < 0) {
        close_all({out_pipe[0], err_pipe[0]});
        errno = error;
        return -1;
    }
    if (!to_file) {
        *out_fd = out_pipe[0];
        *err_fd = err_pipe[0];
    }
    return pid;
}

int wait_for_exit(pid_t pid, double timeout)
{
    if (pid <= 0)
        return -1;
    const auto deadline = deadline_after(timeout);
    for (;;) {
        int raw = 0;
        const pid_t done = waitpid(pid, &raw, WNOHANG);
        if (done == pid)
            return decode_status(raw);
        if (done < 0)
            return -1;
        if (millis_left(deadline) == 0) {
            kill_and_reap(pid);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void kill_and_reap(pid_t pid)
{
    if (pid <= 0)
        return;
    kill(pid, SIGKILL);
    int raw = 0;
    while (waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace testsupport
