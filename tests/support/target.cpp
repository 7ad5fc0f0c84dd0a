#include "target.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include "board.h"
#include "bridge_harness.h"
#include "line_settings.h"

namespace testsupport {

void setup_failed(const std::string &what) { throw std::runtime_error("set-up failed: " + what); }

namespace {

// ------------------------------------------------------------------ host

// Reads what is there on a non-blocking pipe; closes it at end of file.
std::string read_available(int &fd)
{
    std::string text;
    while (fd >= 0) {
        char buffer[65536];
        const ssize_t count = read(fd, buffer, sizeof buffer);
        if (count > 0) {
            text.append(buffer, static_cast<size_t>(count));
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
    {
        pid_ = spawn(argv, &out_fd_, &err_fd_, options);
        for (int fd : {out_fd_, err_fd_})
            if (fd >= 0)
                fcntl(fd, F_SETFL, O_NONBLOCK);
    }
    ~host_program() override
    {
        kill();
        for (int fd : {out_fd_, err_fd_})
            if (fd >= 0)
                close(fd);
    }
    int pid() const override { return pid_; }
    std::string new_output() override { return read_available(out_fd_); }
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
        status_ = decode_status(raw);
        *status = status_;
        return true;
    }
    void kill() override
    {
        if (!reaped_ && pid_ > 0)
            kill_and_reap(pid_);
        reaped_ = true;
    }

private:
    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    bool reaped_ = false;
    int status_ = -1;
};

class host_line : public line_end {
public:
    host_line()
    {
        if (!pty_.ok())
            setup_failed("no pseudo-terminal");
    }
    std::string path() const override { return pty_.path(); }
    std::string settings() override { return pty_.settings(); }
    bool cook() override
    {
        termios line;
        if (tcgetattr(pty_.slave(), &line) != 0)
            return false;
        linesettings::cook(line);
        if (tcsetattr(pty_.slave(), TCSANOW, &line) == 0)
            return true;
        // A pseudo-terminal forces CS8 and clears PARENB, and glibc reports
        // that as EINVAL although the rest has taken: check the rest.
        termios now;
        return errno == EINVAL && tcgetattr(pty_.slave(), &now) == 0 && now.c_lflag == line.c_lflag &&
               now.c_iflag == line.c_iflag && now.c_oflag == line.c_oflag;
    }
    bool send(const std::string &bytes, double timeout) override { return pty_.send(bytes, timeout); }
    std::string receive(size_t count, double timeout) override { return pty_.receive(count, timeout); }
    std::string drain(double quiet) override { return pty_.drain(quiet); }
    // The master is read only when the test asks: not asking is not reading.
    void stop_reading(bool) override {}
    bool hang_up() override
    {
        pty_.hang_up();
        return true;
    }

private:
    pty_line pty_;
};

class host_target : public target {
public:
    bool is_board() const override { return false; }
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
    bool read_file(const std::string &path, std::string *bytes) override
    {
        std::ifstream file(path, std::ios::binary);
        if (!file)
            return false;
        bytes->assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        return true;
    }
    bool read_link(const std::string &path, std::string *target) override
    {
        char text[4096];
        const ssize_t length = readlink(path.c_str(), text, sizeof text);
        if (length < 0)
            return false;
        target->assign(text, static_cast<size_t>(length));
        return true;
    }
    std::vector<std::string> list_dir(const std::string &path) override
    {
        std::vector<std::string> names;
        std::error_code error;
        for (const auto &entry : std::filesystem::directory_iterator(path, error))
            names.push_back(entry.path().filename().string());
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
    std::unique_ptr<line_end> open_line() override { return std::make_unique<host_line>(); }
    int free_port() override { return host_free_port(); }
    int client_port(int program_port) override { return program_port & 0xffff; }
    std::string client_address() const override { return "127.0.0.1"; }
};

// ------------------------------------------------------------------ board

// Guest ports forwarded from 127.0.0.1; free_port() hands them out in turn.
// A test never needs more at once, and a bridge killed earlier leaves its
// port free again (the listener reuses its address).
constexpr int first_board_port = 5001;
constexpr int board_port_count = 12;

class board_program : public background_program {
public:
    board_program(board &where, int pid) : board_(where), pid_(pid) {}
    ~board_program() override { kill(); }
    int pid() const override { return pid_; }
    std::string new_output() override { return news(board_.output(pid_), out_seen_); }
    std::string new_errors() override { return news(board_.errors(pid_), err_seen_); }
    // Every look is a request to the board's init: look again shortly.
    void wait_for_news(int millis) override
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(millis, 20)));
    }
    bool ended(int *status) override
    {
        if (!ended_)
            ended_ = board_.exited(pid_, &status_);
        *status = status_;
        return ended_;
    }
    void kill() override
    {
        if (ended_)
            return;
        board_.signal(pid_, SIGKILL);
        ended_ = board_.wait_exited(pid_, &status_, 10);
    }

private:
    static std::string news(const std::string &all, size_t &seen)
    {
        if (all.size() <= seen)
            return "";
        std::string fresh = all.substr(seen);
        seen = all.size();
        return fresh;
    }

    board &board_;
    int pid_;
    size_t out_seen_ = 0;
    size_t err_seen_ = 0;
    bool ended_ = false;
    int status_ = -1;
};

class board_line : public line_end {
public:
    explicit board_line(board &where) : board_(where) {}
    ~board_line() override { board_.pause_line_reading(false); }
    std::string path() const override { return "/dev/ttyS1"; }
    std::string settings() override { return board_.line_settings(); }
    bool cook() override { return board_.cook_line(); }
    bool send(const std::string &bytes, double timeout) override { return board_.line_send(bytes, timeout); }
    std::string receive(size_t count, double timeout) override { return board_.line_receive(count, timeout); }
    std::string drain(double quiet) override { return board_.line_drain(quiet); }
    void stop_reading(bool stopped) override { board_.pause_line_reading(stopped); }
    bool hang_up() override { return false; }

private:
    board &board_;
};

class board_target : public target {
public:
    board_target()
    {
        board_config config = board_config_from_environment();
        // Every run's console log and trace stay behind, under the name of
        // the test that booted the board, for whoever has to read a failure.
        if (!config.log_dir.empty()) {
            config.log_dir += "/" + test_name();
            std::error_code ignored;
            std::filesystem::remove_all(config.log_dir, ignored);
            std::filesystem::create_directories(config.log_dir, ignored);
        }
        for (int port = first_board_port; port < first_board_port + board_port_count; ++port)
            config.guest_ports.push_back(port);
        // The guest may write its flash: it gets a copy of the image.
        if (const char *image = getenv("BOARD_FLASH")) {
            flash_copy_ = make_host_copy(image);
            config.flash_image = flash_copy_;
        }
        board_ = std::make_unique<board>(config);
        board_->keep_logs(true);
    }
    ~board_target() override
    {
        board_.reset();
        if (!flash_copy_.empty())
            unlink(flash_copy_.c_str());
    }
    bool ok() const { return board_->ok(); }
    board &emulated() { return *board_; }
    std::string failure() const { return board_->failure() + "\nconsole:\n" + board_->console_log(); }

    bool is_board() const override { return true; }
    run_result run(const std::vector<std::string> &argv, const run_options &options) override
    {
        return board_->run(argv, options);
    }
    std::unique_ptr<background_program> start(const std::vector<std::string> &argv,
                                              const start_options &options) override
    {
        if (options.reserve > 0 || options.own_session)
            setup_failed("the board starts programs in the init's session with nothing reserved");
        const int pid = board_->spawn(argv, options.env);
        if (pid < 0)
            setup_failed("could not start " + argv[0] + " on the board: " + board_->last_error());
        return std::make_unique<board_program>(*board_, pid);
    }
    bool signal(int pid, int number) override { return board_->signal(pid, number); }
    // The init's: it starts programs without a session of their own.
    std::string start_session() override { return process_stat_field(1, 6); }

    std::string make_scratch_dir() override
    {
        const std::string path = "/tmp/scratch-" + std::to_string(++scratch_count_);
        if (!board_->make_dir(path))
            setup_failed("no scratch directory on the board: " + board_->last_error());
        return path;
    }
    // The board's files go with the board.
    void remove_scratch_dir(const std::string &) override {}
    bool write_file(const std::string &path, const std::string &bytes) override
    {
        return board_->write_file(path, bytes);
    }
    bool read_file(const std::string &path, std::string *bytes) override { return board_->read_file(path, bytes); }
    bool read_link(const std::string &path, std::string *target) override
    {
        return board_->read_link(path, target);
    }
    std::vector<std::string> list_dir(const std::string &path) override { return board_->list_dir(path); }
    bool make_socket_file(const std::string &path) override { return board_->make_socket_file(path); }
    std::unique_ptr<line_end> open_line() override { return std::make_unique<board_line>(*board_); }
    int free_port() override { return first_board_port + next_port_++ % board_port_count; }
    int client_port(int program_port) override { return board_->host_port(program_port & 0xffff); }
    // User networking hands the guest every client from its gateway.
    std::string client_address() const override { return "10.0.2.2"; }

private:
    // The test this process runs, from GoogleTest's filter on its command
    // line (ctest runs one test a process); "board" when there is none.
    static std::string test_name()
    {
        std::ifstream file("/proc/self/cmdline");
        const std::string prefix = "--gtest_filter=";
        for (std::string arg; std::getline(file, arg, '\0');)
            if (arg.compare(0, prefix.size(), prefix) == 0 && arg.find_first_of("/*:") == std::string::npos)
                return arg.substr(prefix.size());
        return "board";
    }

    static std::string make_host_copy(const std::string &image)
    {
        std::string copy = (std::filesystem::temp_directory_path() / "cairn-flash-XXXXXX").string();
        const int fd = mkstemp(copy.data());
        if (fd < 0)
            setup_failed("no copy of the flash image");
        close(fd);
        std::error_code error;
        std::filesystem::copy_file(image, copy, std::filesystem::copy_options::overwrite_existing, error);
        if (error)
            setup_failed("cannot copy the flash image " + image + ": " + error.message());
        return copy;
    }

    std::unique_ptr<board> board_;
    std::string flash_copy_;
    int scratch_count_ = 0;
    int next_port_ = 0;
};

}  // namespace

board *the_board()
{
    target &chosen = the_target();
    return chosen.is_board() ? &static_cast<board_target &>(chosen).emulated() : nullptr;
}

target &the_target()
{
    static std::unique_ptr<target> chosen;
    static std::string boot_failure;
    if (!boot_failure.empty())
        setup_failed(boot_failure);
    if (!chosen) {
        if (getenv("BOARD_KERNEL") != nullptr) {
            auto board = std::make_unique<board_target>();
            if (!board->ok()) {
                boot_failure = "the board did not boot: " + board->failure();
                setup_failed(boot_failure);
            }
            chosen = std::move(board);
        } else {
            chosen = std::make_unique<host_target>();
        }
    }
    return *chosen;
}

}  // namespace testsupport
