#include "target.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <stdexcept>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "board.h"
#include "bridge_harness.h"
#include "directory_names.h"
#include "wait_status.h"

namespace testsupport {

void setup_failed(const std::string &what) { throw std::runtime_error("set-up failed: " + what); }

namespace {

// ------------------------------------------------------------------ host

// Reads what is there on a non-blocking pipe; closes it at end of file.
// With `reads`, the size of each read is added to it: on a pipe in packet
// mode, each is one write of the program's.
std::string read_available(int &fd, std::vector<size_t> *reads = nullptr)
{
    std::string text;
    while (fd >= 0) {
        // Larger than a packet, which is a page at most: a read never cuts one.
        char buffer[65536];
        const ssize_t count = read(fd, buffer, sizeof buffer);
        if (count > 0) {
            text.append(buffer, static_cast<size_t>(count));
            if (reads)
                reads->push_back(static_cast<size_t>(count));
            continue;
        }
        if (count == 0) {
            close(fd);
            fd = -1;
        }
        break;
    }
    return text;
}

class host_program : public background_program {
public:
    host_program(const std::vector<std::string> &argv, const start_options &options)
        : keep_writes_(options.output_writes)
    {
        pid_ = spawn(argv, &out_fd_, &err_fd_, options);
        for (int fd : {out_fd_, err_fd_})
            if (fd >= 0)
                fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    ~host_program() override
    {
        kill();
        for (int fd : {out_fd_, err_fd_})
            if (fd >= 0)
                close(fd);
    }
    int pid() const override { return pid_; }
    std::string new_output() override { return read_available(out_fd_, keep_writes_ ? &writes_ : nullptr); }
    std::string new_errors() override { return read_available(err_fd_); }
    void wait_for_news(int millis) override
    {
        pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
        // With both pipes closed, the program has ended or soon will.
        if (out_fd_ < 0 && err_fd_ < 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min(millis, 5)));
        else
            poll(fds, 2, millis);
    }
    bool ended(int *status) override
    {
        if (reaped_) {
            *status = status_;
            return true;
        }
        int raw = 0;
        if (pid_ <= 0 || waitpid(pid_, &raw, WNOHANG) != pid_)
            return false;
        reaped_ = true;
        status_ = waitstatus::decode_status(raw);
        *status = status_;
        return true;
    }
    void kill() override
    {
        if (!reaped_ && pid_ > 0)
            kill_and_reap(pid_);
        reaped_ = true;
    }
    // Both pipes read to their end of file (read_available closes them there).
    bool output_complete() override { return out_fd_ < 0 && err_fd_ < 0; }
    std::vector<size_t> output_writes() const override { return writes_; }

private:
    bool keep_writes_;
    std::vector<size_t> writes_;
    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    bool reaped_ = false;
    int status_ = -1;
};

class host_target : public target {
public:
    run_result run(const std::vector<std::string> &argv, const run_options &options) override
    {
        return run_here(argv, options);
    }
    std::unique_ptr<background_program> start(const std::vector<std::string> &argv,
                                              const start_options &options) override
    {
        auto program = std::make_unique<host_program>(argv, options);
        if (program->pid() < 0)
            setup_failed("could not start " + argv[0]);
        return program;
    }
    bool signal(int pid, int number) override { return pid > 0 && ::kill(pid, number) == 0; }
    // The test's own: it starts programs without a session of their own.
    std::string start_session() override { return std::to_string(getsid(0)); }

    std::string make_scratch_dir() override
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "cairn-test-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr)
            setup_failed("no scratch directory");
        return pattern;
    }
    void remove_scratch_dir(const std::string &path) override
    {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    bool write_file(const std::string &path, const std::string &bytes) override
    {
        std::ofstream file(path, std::ios::binary);
        file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return static_cast<bool>(file);
    }
    // With read itself: a /proc file of a process that ends meanwhile fails
    // to read (ESRCH), which the stream library throws as an exception, and a
    // test's clean-up looks for its daemons in just such files.
    bool read_file(const std::string &path, std::string *bytes, int *error) override
    {
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return failed(error);
        bytes->clear();
        char buffer[65536];
        ssize_t count;
        while ((count = read(fd, buffer, sizeof buffer)) != 0) {
            if (count < 0 && errno == EINTR)
                continue;
            if (count < 0)
                break;
            bytes->append(buffer, static_cast<size_t>(count));
        }
        const int read_error = errno;
        close(fd);
        errno = read_error;
        return count == 0 ? worked(error) : failed(error);
    }
    bool read_link(const std::string &path, std::string *target, int *error) override
    {
        char text[4096];
        const ssize_t length = readlink(path.c_str(), text, sizeof text);
        if (length < 0)
            return failed(error);
        target->assign(text, static_cast<size_t>(length));
        return worked(error);
    }
    // With readdir itself: a directory of /proc whose process ends while it
    // is listed fails the listing (ENOENT), which the file system library's
    // iterator throws as an exception.
    std::vector<std::string> list_dir(const std::string &path, int *error) override
    {
        std::vector<std::string> names;
        int why = 0;
        directory_names(path, &names, &why);
        if (error)
            *error = why;
        return names;
    }
    bool make_socket_file(const std::string &path) override
    {
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        const bool bound = fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
        if (fd >= 0)
            close(fd);
        return bound;
    }
    serial_line &open_line() override
    {
        lines_.push_back(std::make_unique<pty_line>());
        if (!lines_.back()->ok())
            setup_failed("no pseudo-terminal");
        lines_.back()->cook();
        return *lines_.back();
    }
    int free_port() override { return host_program_port(); }
    int client_port(int program_port) override { return program_port & 0xffff; }
    std::string client_address() const override { return "127.0.0.1"; }
    std::string client_session(const std::string &address, int port, const std::string &bytes) override
    {
        tcp_client client(address, port);
        if (!client.ok())
            return errno == ECONNREFUSED ? "refused" : std::string("connect: ") + strerror(errno);
        if (!client.send(bytes))
            return "send: failed";
        client.shut_down_sending();
        return client.wait_closed(10) ? "served" : "close: not within the time";
    }
    // The test's own kernel: the programs run on it, natively or emulated.
    bool big_endian() const override { return __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__; }
    // A copy of the descriptor, taken from the process (an emulator's
    // descriptors are its program's): the option is the socket's.
    std::string tcp_nodelay(int pid, int fd) override
    {
        const int process = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
        if (process < 0)
            return std::string("pidfd_open: ") + strerror(errno);
        const int copy = static_cast<int>(syscall(SYS_pidfd_getfd, process, fd, 0));
        const int error = errno;
        close(process);
        if (copy < 0)
            return std::string("pidfd_getfd: ") + strerror(error);
        int on = 0;
        socklen_t size = sizeof on;
        const int got = getsockopt(copy, IPPROTO_TCP, TCP_NODELAY, &on, &size);
        const int get_error = errno;
        close(copy);
        if (got != 0)
            return std::string("getsockopt: ") + strerror(get_error);
        return on ? "on" : "off";
    }

private:
    // A read's outcome for the caller who asked why: errno, or 0.
    static bool failed(int *error)
    {
        if (error)
            *error = errno;
        return false;
    }
    static bool worked(int *error)
    {
        if (error)
            *error = 0;
        return true;
    }

    std::vector<std::unique_ptr<pty_line>> lines_;
};

// The board's cases each boot a board of their own (ctest runs one case a
// process): its logs go under the name of the case, for whoever has to read
// a failure.
std::unique_ptr<board> boot_this_tests_board()
{
    board_config config = board_config_from_environment();
    if (!config.log_dir.empty()) {
        std::string name = "board";
        // The case this process runs, from GoogleTest's filter on its
        // command line; "board" when there is none.
        std::ifstream file("/proc/self/cmdline");
        const std::string prefix = "--gtest_filter=";
        for (std::string arg; std::getline(file, arg, '\0');)
            if (arg.compare(0, prefix.size(), prefix) == 0 && arg.find_first_of("/*:") == std::string::npos)
                name = arg.substr(prefix.size());
        config.log_dir += "/" + name;
        std::error_code ignored;
        std::filesystem::remove_all(config.log_dir, ignored);
        std::filesystem::create_directories(config.log_dir, ignored);
    }
    auto booted = std::make_unique<board>(config);
    booted->keep_logs(true);
    return booted;
}

// ENOENT and ESRCH have the same numbers on every Linux architecture, the
// board's PowerPC included: the numbers the board sends are compared with
// this host's.
bool not_there(int error) { return error == ENOENT || error == ESRCH; }

[[noreturn]] void read_failed(const std::string &what, const std::string &path, int error)
{
    const board *emulated = the_board();
    const std::string why = emulated ? emulated->last_error() : error > 0 ? strerror(error) : "no reason given";
    setup_failed("could not " + what + " " + path + (emulated ? " on the board: " : ": ") + why);
}

// A read's answer: true when it read, false when the thing is not there;
// any other failure fails the set-up.
bool answer(int error, const std::string &what, const std::string &path)
{
    if (error == 0)
        return true;
    if (not_there(error))
        return false;
    read_failed(what, path, error);
}

}  // namespace

bool read_if_there(const std::string &path, std::string *bytes)
{
    int error = 0;
    the_target().read_file(path, bytes, &error);
    return answer(error, "read", path);
}

bool read_link_if_there(const std::string &path, std::string *target)
{
    int error = 0;
    the_target().read_link(path, target, &error);
    return answer(error, "read the link", path);
}

bool list_dir_if_there(const std::string &path, std::vector<std::string> *names)
{
    int error = 0;
    *names = the_target().list_dir(path, &error);
    return answer(error, "list", path);
}

target &the_target()
{
    static std::unique_ptr<target> chosen;
    static std::string boot_failure;
    if (!boot_failure.empty())
        setup_failed(boot_failure);
    if (!chosen) {
        if (getenv("BOARD_KERNEL") != nullptr) {
            auto booted = boot_this_tests_board();
            if (!booted->ok()) {
                boot_failure = "the board did not boot: " + booted->failure() + "\nconsole:\n" + booted->console_log();
                setup_failed(boot_failure);
            }
            chosen = std::move(booted);
        } else {
            chosen = std::make_unique<host_target>();
        }
    }
    return *chosen;
}

}  // namespace testsupport
