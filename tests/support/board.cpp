#include "board.h"
#include "bridge_harness.h"
#include "frame.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace testsupport {

namespace {

using clock_type = std::chrono::steady_clock;
using frame::fields;

// Where QEMU's e500 machine puts its UARTs' clock: the divisor the guest
// programs is applied to this figure in the trace of UART parameters.
const long qemu_uart_baudbase = 399193;

// The guest ports the programs under test get from free_port(), in turn
// (cmake/legs.cmake). A test never needs more at once, and a bridge killed
// earlier leaves its port free again (the listener reuses its address).
constexpr int first_test_port = BOARD_FIRST_GUEST_PORT;
constexpr int test_port_count = BOARD_GUEST_PORT_COUNT;

std::string qemu_option_value(const std::string &text)
{
    // A comma inside an option's value is written twice.
    std::string escaped;
    for (char c : text) {
        escaped += c;
        if (c == ',')
            escaped += ',';
    }
    return escaped;
}

int listen_unix(const std::string &path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        return -1;
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || listen(fd, 1) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

std::string read_text_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string tail_of(const std::string &text, size_t size)
{
    return text.size() <= size ? text : "..." + text.substr(text.size() - size);
}

// Writes all of bytes to a non-blocking socket before the deadline.
bool write_all(int fd, const std::string &bytes, clock_type::time_point deadline)
{
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t count = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (count > 0) {
            done += static_cast<size_t>(count);
            continue;
        }
        if (count < 0 && errno != EAGAIN && errno != EINTR)
            return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
        if (left.count() <= 0)
            return false;
        pollfd entry = {fd, POLLOUT, 0};
        poll(&entry, 1, static_cast<int>(std::min<long>(left.count(), 1000)));
    }
    return true;
}

// The error number that the init sent with a refusal ("err", its message,
// the number); -1 when none came: no reply, or a request that failed here.
int error_number(const fields &reply)
{
    const int number = reply.size() > 2 && reply[0] == "err" ? atoi(reply[2].c_str()) : -1;
    return number > 0 ? number : -1;
}

}  // namespace

// ---------------------------------------------------------------- state

struct board::state {
    board_config config;
    std::string failure;
    std::string run_dir;  // the line's socket and the flash's copy: a short path, unix socket paths are limited
    std::string flash_copy;
    std::string log_dir;
    int keep_logs = -1;  // -1: keep them when the board failed; else as told
    pid_t qemu = -1;
    int channel_fd = -1;
    int line_fd = -1;
    int wake_pipe[2] = {-1, -1};  // wakes the line's thread
    std::map<int, int> ports;     // guest port -> host port
    std::string notes;
    int uart_clock = 0;
    std::string trace_path;
    long trace_offset = 0;  // where the line's events begin in the trace

    // Everything below is shared by the threads that call the board and the
    // board's own two: under `mutex`.
    mutable std::mutex mutex;
    int scratch_count = 0;
    int next_port = 0;
    std::condition_variable changed;
    bool stopping = false;

    // The channel to the init.
    std::thread channel_thread;
    std::mutex write_mutex;
    bool channel_closed = false;
    long next_id = 1;
    std::set<long> pending;
    std::map<long, fields> replies;  // id -> kind and fields
    // Why each calling thread's last request failed: one thread never
    // reports another's error.
    std::map<std::thread::id, std::string> last_errors;

    // The line.
    std::thread line_thread;
    std::string line_buffer;
    bool line_paused = false;
    bool line_closed = false;

    clock_type::time_point after(double seconds) const
    {
        return clock_type::now() +
               std::chrono::milliseconds(static_cast<long>(seconds * config.timeout_scale * 1000));
    }

    void wake()
    {
        const char byte = 0;
        (void)!write(wake_pipe[1], &byte, 1);
    }

    // ---------------------------------------------------------- the channel

    void channel_loop(std::string buffer)
    {
        std::vector<char> chunk(1 << 16);
        for (;;) {
            size_t at = 0;
            fields values;
            int got;
            {
                std::lock_guard<std::mutex> lock(mutex);
                while ((got = frame::take(buffer, &at, &values)) == 1) {
                    if (values.size() < 2) {
                        got = -1;
                        break;
                    }
                    const long id = atol(values[0].c_str());
                    if (pending.count(id))
                        replies[id] = fields(values.begin() + 1, values.end());
                }
                changed.notify_all();
            }
            buffer.erase(0, at);
            if (got < 0) {
                std::lock_guard<std::mutex> lock(mutex);
                if (failure.empty())
                    failure = "the board's channel carried something that is not a frame";
                break;
            }
            const ssize_t count = recv(channel_fd, chunk.data(), chunk.size(), 0);
            if (count > 0) {
                buffer.append(chunk.data(), static_cast<size_t>(count));
                continue;
            }
            if (count < 0 && errno == EINTR)
                continue;
            break;
        }
        std::lock_guard<std::mutex> lock(mutex);
        channel_closed = true;
        if (!stopping && failure.empty())
            failure = "the board went away (its channel closed)";
        changed.notify_all();
    }

    // One request: the reply's kind and fields, or false (failure or the
    // calling thread's last error say why).
    bool request(const std::string &command, const fields &args, double timeout, fields *reply)
    {
        fields values = {"", command};
        values.insert(values.end(), args.begin(), args.end());
        long id;
        {
            std::lock_guard<std::mutex> lock(mutex);
            std::string &last_error = last_errors[std::this_thread::get_id()];
            if (!failure.empty()) {
                last_error = "the board is not usable: " + failure;
                return false;
            }
            last_error.clear();
            id = next_id++;
            pending.insert(id);
        }
        values[0] = std::to_string(id);
        bool sent;
        {
            std::lock_guard<std::mutex> lock(write_mutex);
            sent = write_all(channel_fd, frame::make(values), after(timeout));
        }
        const auto deadline = after(timeout);
        std::unique_lock<std::mutex> lock(mutex);
        while (sent && !replies.count(id) && failure.empty() && !channel_closed && clock_type::now() < deadline)
            changed.wait_until(lock, deadline);
        pending.erase(id);
        std::string &last_error = last_errors[std::this_thread::get_id()];
        const auto found = replies.find(id);
        if (found == replies.end()) {
            last_error = !failure.empty() ? failure
                         : sent          ? "no reply to " + command + " in time"
                                         : "could not send " + command + " to the board";
            return false;
        }
        *reply = found->second;
        replies.erase(found);
        if (reply->empty() || (*reply)[0] != "ok") {
            last_error = reply->size() > 1 ? (*reply)[1] : "a reply without a kind";
            return false;
        }
        return true;
    }

    // ---------------------------------------------------------- the line

    void line_loop()
    {
        std::vector<char> buffer(65536);
        for (;;) {
            bool paused;
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (stopping)
                    return;
                paused = line_paused;
            }
            pollfd entries[2] = {{wake_pipe[0], POLLIN, 0}, {paused ? -1 : line_fd, POLLIN, 0}};
            if (poll(entries, 2, 1000) < 0 && errno != EINTR)
                break;
            if (entries[0].revents != 0) {
                char drained[64];
                while (read(wake_pipe[0], drained, sizeof drained) > 0) {
                }
            }
            if (entries[1].revents == 0)
                continue;
            {
                // A pause asked for while this thread waited: the bytes stay
                // in the socket, so that the UART behind it stalls.
                std::lock_guard<std::mutex> lock(mutex);
                if (line_paused)
                    continue;
            }
            const ssize_t count = read(line_fd, buffer.data(), buffer.size());
            if (count > 0) {
                std::lock_guard<std::mutex> lock(mutex);
                line_buffer.append(buffer.data(), static_cast<size_t>(count));
                changed.notify_all();
                continue;
            }
            if (count < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
            break;
        }
        std::lock_guard<std::mutex> lock(mutex);
        line_closed = true;
        changed.notify_all();
    }

    // ---------------------------------------------------------- QEMU

    std::vector<std::string> qemu_command(const std::string &line_path)
    {
        std::string append = "console=ttyS0,25000000 quiet panic=-1 ip=10.0.2.15::10.0.2.2:255.255.255.0::eth0:off";
        append += flash_copy.empty() ? " board.flash=0" : " board.flash=1";
        // The time scale, in thousandths: the init's own waits stretch with it.
        append += " board.time_scale=" + std::to_string(std::lround(config.timeout_scale * 1000));
        std::string netdev = "user,id=net";
        for (const auto &port : ports)
            netdev += ",hostfwd=tcp:127.0.0.1:" + std::to_string(port.second) + "-:" + std::to_string(port.first);
        std::vector<std::string> words = {
            getenv("BOARD_QEMU") ? getenv("BOARD_QEMU") : "qemu-system-ppc",
            "-M", "ppce500", "-cpu", config.cpu, "-m", "256", "-smp", "1",
            "-nodefaults", "-no-user-config", "-display", "none", "-monitor", "none", "-no-reboot",
            "-kernel", config.kernel, "-initrd", config.initramfs, "-append", append,
            // The console is the kernel's log and nothing else: straight to a file.
            "-chardev", "file,id=console,path=" + qemu_option_value(log_dir + "/console.log"),
            "-serial", "chardev:console",
            "-chardev", "socket,id=line,path=" + qemu_option_value(line_path),
            "-serial", "chardev:line",
            "-netdev", netdev, "-device", "virtio-net-pci,netdev=net,romfile=",
            "-trace", "serial_update_parameters", "-D", trace_path,
        };
        if (!flash_copy.empty()) {
            words.insert(words.end(), {"-drive", "file=" + qemu_option_value(flash_copy) +
                                                     ",format=raw,if=none,id=flash",
                                       "-device", "virtio-blk-pci,drive=flash"});
        }
        return words;
    }

    // Accepts QEMU's connection on a listening socket, bounded; -1 when
    // QEMU ended or the time ran out.
    int accept_from_qemu(int listener, clock_type::time_point deadline)
    {
        for (;;) {
            pollfd entry = {listener, POLLIN, 0};
            if (poll(&entry, 1, 100) > 0)
                return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (qemu_has_ended() || clock_type::now() >= deadline)
                return -1;
        }
    }

    bool qemu_has_ended()
    {
        if (qemu <= 0)
            return true;
        int raw = 0;
        if (waitpid(qemu, &raw, WNOHANG) == qemu) {
            qemu = -1;
            return true;
        }
        return false;
    }

    void end_qemu()
    {
        if (qemu <= 0)
            return;
        kill(qemu, SIGTERM);
        const auto deadline = clock_type::now() + std::chrono::seconds(5);
        while (!qemu_has_ended()) {
            if (clock_type::now() >= deadline) {
                kill_and_reap(qemu);
                qemu = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    // What QEMU has said on its standard output and error so far: they go
    // straight to qemu.log, so that nothing QEMU writes can ever block it.
    std::string qemu_output() const { return read_text_file(log_dir + "/qemu.log"); }

    // Connects to the init's port until it says it is ready. An attempt that
    // reaches QEMU before the guest listens is closed by QEMU, or stays
    // unanswered while the guest's network is not up yet: either way, a
    // fresh attempt follows, a tenth of a second on at the latest (QEMU
    // would resend the first one's request to the guest only after
    // seconds). A late answer to an attempt given up is the init's to drop.
    // The ready frame's notes, and what came after it, stay with the
    // connection.
    int connect_to_init(clock_type::time_point deadline, std::string *rest)
    {
        while (clock_type::now() < deadline && !qemu_has_ended()) {
            const int fd = connect_tcp("127.0.0.1", ports[frame::control_port], 0.1);
            if (fd < 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                continue;
            }
            const auto give_up = std::min(deadline, clock_type::now() + std::chrono::milliseconds(100));
            std::string buffer;
            for (;;) {
                size_t at = 0;
                fields values;
                const int got = frame::take(buffer, &at, &values);
                if (got == 1 && values.size() >= 3 && values[0] == "0" && values[1] == "ready") {
                    notes = values[2];
                    *rest = buffer.substr(at);
                    return fd;
                }
                const int left = static_cast<int>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(give_up - clock_type::now()).count());
                pollfd entry = {fd, POLLIN, 0};
                char chunk[4096];
                ssize_t count = 0;
                if (got != 0 || left <= 0 || poll(&entry, 1, left) <= 0 ||
                    (count = recv(fd, chunk, sizeof chunk, 0)) <= 0)
                    break;
                buffer.append(chunk, static_cast<size_t>(count));
            }
            close(fd);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }

    // One attempt at a boot; false with `why` set when it did not come up.
    bool boot(std::string *why, bool *port_clash)
    {
        *port_clash = false;
        const std::string line_path = run_dir + "/l";
        unlink(line_path.c_str());
        const int line_listener = listen_unix(line_path);
        if (line_listener < 0) {
            *why = "cannot listen on " + line_path + ": " + strerror(errno);
            return false;
        }
        // A port free a moment ago may be offered again: each guest port
        // gets one of its own.
        ports.clear();
        std::set<int> taken;
        std::vector<int> guest_ports = config.guest_ports;
        guest_ports.push_back(frame::control_port);
        for (int guest_port : guest_ports) {
            int port = host_free_port();
            for (int tries = 0; taken.count(port) != 0 && tries < 100; ++tries)
                port = host_free_port();
            taken.insert(port);
            ports[guest_port] = port;
        }

        start_options direct;
        direct.no_launcher = true;
        // The emulator goes with the thread that started it, whatever ends it.
        direct.die_with_parent = true;
        direct.output_path = log_dir + "/qemu.log";
        const size_t earlier = qemu_output().size();  // what earlier attempts left in the log
        qemu = spawn(qemu_command(line_path), nullptr, nullptr, direct);
        const auto deadline = after(60);
        line_fd = qemu > 0 ? accept_from_qemu(line_listener, deadline) : -1;
        close(line_listener);
        unlink(line_path.c_str());
        std::string rest;
        if (line_fd >= 0)
            channel_fd = connect_to_init(deadline, &rest);
        if (line_fd < 0 || channel_fd < 0) {
            const std::string output = qemu_output().substr(earlier);
            *port_clash = output.find("host forwarding") != std::string::npos;
            *why = std::string(line_fd < 0 ? "QEMU did not connect its second UART"
                                           : qemu <= 0 ? "QEMU ended" : "timed out") +
                   " before the init was ready; console:\n" + tail_of(read_text_file(log_dir + "/console.log"), 4000) +
                   "\nQEMU:\n" + tail_of(output, 2000);
            return false;
        }
        fcntl(line_fd, F_SETFL, O_NONBLOCK);
        channel_thread = std::thread([this, rest] { channel_loop(rest); });
        line_thread = std::thread([this] { line_loop(); });
        // Everything the trace holds so far came before the init was ready:
        // the console's set-up and the init's own opening of the line. Only
        // the line is programmed after that.
        struct stat info{};
        trace_offset = stat(trace_path.c_str(), &info) == 0 ? static_cast<long>(info.st_size) : 0;
        const size_t at = notes.find("uartclk=");
        uart_clock = at == std::string::npos ? 0 : atoi(notes.c_str() + at + 8);
        return true;
    }

    void stop_threads()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
            changed.notify_all();
        }
        wake();
        if (channel_fd >= 0)
            shutdown(channel_fd, SHUT_RDWR);
        if (channel_thread.joinable())
            channel_thread.join();
        if (line_thread.joinable())
            line_thread.join();
        for (int *fd : {&channel_fd, &line_fd}) {
            if (*fd >= 0)
                close(*fd);
            *fd = -1;
        }
        std::lock_guard<std::mutex> lock(mutex);
        stopping = false;
        channel_closed = false;
        line_closed = false;
        line_buffer.clear();
        replies.clear();
        pending.clear();
    }
};

// ---------------------------------------------------------------- a program in the background

class board::program : public background_program {
public:
    program(board &where, int pid) : board_(where), pid_(pid) {}
    ~program() override { kill(); }
    int pid() const override { return pid_; }
    std::string new_output() override { return news("output", out_seen_); }
    std::string new_errors() override { return news("errors", err_seen_); }
    // Every look is a request to the board's init: look again shortly.
    void wait_for_news(int millis) override
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(millis, 20)));
    }
    // A question the board leaves unanswered fails the set-up: taken for
    // "still running", it would pass any check that the program runs on.
    bool ended(int *status) override
    {
        if (!ended_) {
            const int answer = board_.exited(pid_, &status_);
            if (answer < 0)
                setup_failed("could not ask the board whether pid " + std::to_string(pid_) +
                             " has ended: " + board_.last_error());
            ended_ = answer == 1;
        }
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
    // Its output is in files of the init's, whole once the init has reaped
    // it: the next look takes the rest.
    bool output_complete() override { return ended_; }

private:
    // What it has written, which a failed request would pass off as
    // nothing: it fails the set-up instead.
    std::string news(const char *stream, size_t &seen)
    {
        fields reply;
        if (!board_.state_->request(stream, {std::to_string(pid_), std::to_string(seen)}, 20, &reply) ||
            reply.size() < 2)
            setup_failed("could not read the " + std::string(stream) + " of pid " + std::to_string(pid_) +
                         " on the board: " + board_.last_error());
        seen += reply[1].size();
        return reply[1];
    }

    board &board_;
    int pid_;
    size_t out_seen_ = 0;
    size_t err_seen_ = 0;
    bool ended_ = false;
    int status_ = -1;
};

// ---------------------------------------------------------------- the board

board_config board_config_from_environment()
{
    board_config config;
    config.kernel = program_path("BOARD_KERNEL");
    if (const char *cpu = getenv("BOARD_CPU"))
        config.cpu = cpu;
    config.initramfs = program_path("BOARD_INITRAMFS");
    config.flash_image = program_path("BOARD_FLASH");
    config.log_dir = program_path("BOARD_LOG_DIR");
    for (int port = first_test_port; port < first_test_port + test_port_count; ++port)
        config.guest_ports.push_back(port);
    config.timeout_scale = time_scale();
    return config;
}

board::board(const board_config &config) : state_(new state)
{
    state &s = *state_;
    s.config = config;
    if (s.config.timeout_scale <= 0)
        s.config.timeout_scale = 1;
    if (pipe2(s.wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        s.failure = std::string("pipe: ") + strerror(errno);
        return;
    }
    char run_pattern[] = "/tmp/board-XXXXXX";
    if (!mkdtemp(run_pattern)) {
        s.failure = std::string("mkdtemp: ") + strerror(errno);
        return;
    }
    s.run_dir = run_pattern;
    const std::string log_root = config.log_dir.empty() ? "/tmp" : config.log_dir;
    std::error_code ignored;
    std::filesystem::create_directories(log_root, ignored);
    std::string log_pattern = log_root + "/board-log-XXXXXX";
    if (!mkdtemp(log_pattern.data())) {
        s.failure = "cannot make a log directory under " + log_root + ": " + strerror(errno);
        return;
    }
    s.log_dir = log_pattern;
    s.trace_path = s.log_dir + "/trace.log";

    struct stat info{};
    for (const auto &file : {std::make_pair("kernel", config.kernel), std::make_pair("initramfs", config.initramfs)}) {
        if (file.second.empty() || stat(file.second.c_str(), &info) != 0) {
            s.failure = std::string("no ") + file.first + " at '" + file.second + "'";
            return;
        }
    }
    if (!config.flash_image.empty()) {
        if (stat(config.flash_image.c_str(), &info) != 0 || info.st_size == 0 || info.st_size % 4096 != 0) {
            s.failure = "the flash image '" + config.flash_image +
                        "' must exist and be a non-zero multiple of 4096 bytes long";
            return;
        }
        s.flash_copy = s.run_dir + "/flash.img";
        std::error_code error;
        std::filesystem::copy_file(config.flash_image, s.flash_copy, error);
        if (error) {
            s.failure = "cannot copy the flash image " + config.flash_image + ": " + error.message();
            return;
        }
    }

    // A forwarded port taken by someone else between our choice and QEMU's
    // bind fails the start; a new choice of ports gets another go.
    std::string why;
    for (int attempt = 0; attempt < 3; ++attempt) {
        bool port_clash = false;
        if (s.boot(&why, &port_clash))
            return;
        s.end_qemu();
        s.stop_threads();
        std::ofstream(s.log_dir + "/qemu.log", std::ios::app)
            << "[board: boot attempt " << attempt + 1 << " failed]\n";
        if (!port_clash)
            break;
    }
    s.failure = "the board did not boot: " + why + "\n(logs in " + s.log_dir + ")";
}

board::~board()
{
    state &s = *state_;
    {
        // The channel closing as QEMU ends is no failure of the board.
        std::lock_guard<std::mutex> lock(s.mutex);
        s.stopping = true;
    }
    s.end_qemu();
    s.stop_threads();
    if (!s.flash_copy.empty())
        unlink(s.flash_copy.c_str());
    if (!s.run_dir.empty())
        rmdir(s.run_dir.c_str());
    const bool keep = s.keep_logs < 0 ? !s.failure.empty() : s.keep_logs == 1;
    if (!s.log_dir.empty() && !keep) {
        std::error_code ignored;
        std::filesystem::remove_all(s.log_dir, ignored);
    }
    for (int fd : s.wake_pipe)
        if (fd >= 0)
            close(fd);
}

bool board::ok() const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->failure.empty();
}

std::string board::failure() const
{
    // A copy, made under the lock: the channel's thread may set it any time.
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->failure;
}

int board::host_port(int guest_port) const
{
    const auto found = state_->ports.find(guest_port);
    return found == state_->ports.end() ? 0 : found->second;
}

// ---------------------------------------------------------------- the target

run_result board::run(const std::vector<std::string> &argv, const run_options &options)
{
    if (options.no_launcher)
        setup_failed("no_launcher is for the host's own tools, not the board's programs");
    run_result result;
    const long timeout_ms = static_cast<long>(options.timeout * state_->config.timeout_scale * 1000);
    fields args = {std::to_string(timeout_ms), options.input.empty() ? "null" : "bytes", options.input,
                   options.stdout_path, options.stderr_path, options.merge_streams ? "1" : "0",
                   std::to_string(options.uid), std::to_string(options.env.size())};
    args.insert(args.end(), options.env.begin(), options.env.end());
    args.insert(args.end(), argv.begin(), argv.end());
    fields reply;
    // The init ends the program at its time-out; the reply may then take a
    // while longer to come through.
    if (!state_->request("run", args, options.timeout + 30, &reply) || reply.size() < 4)
        setup_failed("could not run " + (argv.empty() ? std::string("nothing") : argv[0]) + " on the board: " +
                     last_error());
    result.status = atoi(reply[1].c_str());
    result.out = reply[2];
    result.err = reply[3];
    return result;
}

std::unique_ptr<background_program> board::start(const std::vector<std::string> &argv,
                                                 const start_options &options)
{
    if (options.no_launcher || options.die_with_parent || !options.output_path.empty() || options.output_writes)
        setup_failed("no_launcher, die_with_parent, output_path and output_writes are for the host's own "
                     "helpers, not the board's programs");
    fields args = {options.own_session ? "1" : "0", std::to_string(options.reserve), std::to_string(options.uid),
                   std::to_string(options.env.size())};
    args.insert(args.end(), options.env.begin(), options.env.end());
    args.insert(args.end(), argv.begin(), argv.end());
    fields reply;
    if (!state_->request("spawn", args, 20, &reply) || reply.size() < 2)
        setup_failed("could not start " + argv[0] + " on the board: " + last_error());
    return std::make_unique<program>(*this, atoi(reply[1].c_str()));
}

int board::exited(int pid, int *status)
{
    fields reply;
    if (!state_->request("exited", {std::to_string(pid)}, 20, &reply))
        return reply.empty() ? -1 : 0;  // no answer; or the init knows no such process
    if (reply.size() < 2)
        return -1;
    if (reply[1] != "ended")
        return 0;
    if (status)
        *status = reply.size() > 2 ? atoi(reply[2].c_str()) : -1;
    return 1;
}

bool board::wait_exited(int pid, int *status, double timeout)
{
    const auto deadline = state_->after(timeout);
    for (;;) {
        if (exited(pid, status) == 1)
            return true;
        if (clock_type::now() >= deadline || !ok())
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

bool board::signal(int pid, int number)
{
    fields reply;
    return pid > 0 && state_->request("signal", {std::to_string(pid), std::to_string(number)}, 20, &reply);
}

std::string board::start_session()
{
    // Field 6 of the init's /proc/1/stat, after the name in parentheses.
    std::string text;
    if (!read_file("/proc/1/stat", &text) || text.rfind(')') == std::string::npos)
        setup_failed("could not read the init's /proc/1/stat on the board: " + last_error());
    std::istringstream after_name(text.substr(text.rfind(')') + 1));
    std::string state, parent, group, session;
    after_name >> state >> parent >> group >> session;
    return session;
}

std::string board::make_scratch_dir()
{
    int number;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        number = ++state_->scratch_count;
    }
    const std::string path = "/tmp/scratch-" + std::to_string(number);
    if (!make_dir(path))
        setup_failed("no scratch directory on the board: " + last_error());
    return path;
}

// The board's files go with the board.
void board::remove_scratch_dir(const std::string &) {}

bool board::read_file(const std::string &path, std::string *bytes, int *error)
{
    fields reply;
    const bool read = state_->request("read", {path}, 60, &reply) && reply.size() >= 2;
    if (error)
        *error = read ? 0 : error_number(reply);
    if (read)
        *bytes = reply[1];
    return read;
}

bool board::write_file(const std::string &path, const std::string &bytes)
{
    fields reply;
    return state_->request("write", {path, bytes}, 60, &reply);
}

bool board::read_link(const std::string &path, std::string *target, int *error)
{
    fields reply;
    const bool read = state_->request("readlink", {path}, 20, &reply) && reply.size() >= 2;
    if (error)
        *error = read ? 0 : error_number(reply);
    if (read)
        *target = reply[1];
    return read;
}

std::vector<std::string> board::list_dir(const std::string &path, int *error)
{
    fields reply;
    const bool listed = state_->request("list", {path}, 20, &reply);
    if (error)
        *error = listed ? 0 : error_number(reply);
    if (!listed)
        return {};
    return fields(reply.begin() + 1, reply.end());
}

bool board::make_dir(const std::string &path)
{
    fields reply;
    return state_->request("mkdir", {path}, 20, &reply);
}

bool board::remove(const std::string &path)
{
    fields reply;
    return state_->request("remove", {path}, 60, &reply);
}

bool board::make_socket_file(const std::string &path)
{
    fields reply;
    return state_->request("socket", {path}, 20, &reply);
}

serial_line &board::open_line()
{
    stop_reading(false);
    cook();
    return *this;
}

int board::free_port()
{
    const std::vector<int> &ports = state_->config.guest_ports;
    if (ports.empty())
        setup_failed("the board was booted without guest ports");
    std::lock_guard<std::mutex> lock(state_->mutex);
    return ports[static_cast<size_t>(state_->next_port++) % ports.size()];
}

namespace {

// What board_probe printed, without its last newline: its one-line answer.
std::string probe_answer(board &guest, const std::vector<std::string> &argv, const run_options &options = {})
{
    const run_result got = guest.run(argv, options);
    if (got.status == -1)
        return "board_probe did not end: " + guest.last_error();
    std::string answer = got.out + got.err;
    if (!answer.empty() && answer.back() == '\n')
        answer.pop_back();
    return answer;
}

}  // namespace

std::string board::client_session(const std::string &address, int port, const std::string &bytes)
{
    run_options options;
    options.input = bytes;
    const double wait_closed = 10 * state_->config.timeout_scale;
    return probe_answer(*this, {"board_probe", "client", address, std::to_string(port), std::to_string(wait_closed)},
                        options);
}

std::string board::tcp_nodelay(int pid, int fd)
{
    return probe_answer(*this, {"board_probe", "nodelay", std::to_string(pid), std::to_string(fd)});
}

// ---------------------------------------------------------------- the line

std::string board::settings() const
{
    fields reply;
    if (!state_->request("describe", {}, 20, &reply) || reply.size() < 2)
        setup_failed("could not read the settings of " + path() + " on the board: " + last_error());
    return reply[1];
}

bool board::set_cooked()
{
    fields reply;
    return state_->request("cook", {}, 20, &reply);
}

int board::line_output_queue()
{
    fields reply;
    if (!state_->request("outq", {}, 20, &reply) || reply.size() < 2)
        setup_failed("could not read the output queue of " + path() + " on the board: " + last_error());
    return atoi(reply[1].c_str());
}

// The queue of a 16550 port holds one byte less than its 4 KiB ring.
bool board::output_full() { return line_output_queue() >= 4095; }

int board::line_uart_clock() const
{
    return state_->uart_clock;
}

bool board::send(const std::string &bytes, double timeout)
{
    if (state_->line_fd < 0)
        return false;
    return write_all(state_->line_fd, bytes, state_->after(timeout));
}

std::string board::receive(size_t count, double timeout)
{
    state &s = *state_;
    const auto deadline = s.after(timeout);
    std::unique_lock<std::mutex> lock(s.mutex);
    while (s.line_buffer.size() < count && !s.line_closed && clock_type::now() < deadline)
        s.changed.wait_until(lock, deadline);
    const size_t taken = std::min(count, s.line_buffer.size());
    std::string bytes = s.line_buffer.substr(0, taken);
    s.line_buffer.erase(0, taken);
    return bytes;
}

std::string board::drain(double quiet)
{
    state &s = *state_;
    // A line that never falls quiet still ends the wait.
    const auto give_up = s.after(std::max(60.0, quiet * 4));
    std::unique_lock<std::mutex> lock(s.mutex);
    size_t seen = s.line_buffer.size();
    auto quiet_until = s.after(quiet);
    while (!s.line_closed && clock_type::now() < give_up) {
        s.changed.wait_until(lock, std::min(quiet_until, give_up));
        if (s.line_buffer.size() != seen) {
            seen = s.line_buffer.size();
            quiet_until = s.after(quiet);
        } else if (clock_type::now() >= quiet_until) {
            break;
        }
    }
    std::string bytes;
    bytes.swap(s.line_buffer);
    return bytes;
}

void board::stop_reading(bool stopped)
{
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->line_paused = stopped;
    }
    state_->wake();
}

std::vector<board::uart_parameters> board::line_parameter_changes()
{
    std::vector<uart_parameters> changes;
    if (!ok())
        return changes;
    // A request the init answers comes after every UART write the guest made
    // before it, so the trace is complete up to that point once it is back.
    fields reply;
    state_->request("ping", {}, 20, &reply);
    std::ifstream in(state_->trace_path, std::ios::binary);
    in.seekg(state_->trace_offset);
    const std::string marker = "serial_update_parameters ";
    for (std::string text; std::getline(in, text);) {
        const size_t at = text.find(marker);
        if (at == std::string::npos)
            continue;
        unsigned long long baud = 0;
        char parity = 0;
        int data_bits = 0, stop_bits = 0;
        if (sscanf(text.c_str() + at + marker.size(), "baudrate=%llu parity='%c' data=%d stop=%d", &baud, &parity,
                   &data_bits, &stop_bits) == 4)
            changes.push_back({static_cast<long>(baud), parity, data_bits, stop_bits});
    }
    return changes;
}

long board::expected_trace_baud(long baud) const
{
    if (state_->uart_clock <= 0 || baud <= 0)
        return 0;
    // The driver's divisor, rounded to the nearest, then QEMU's own clock
    // divided by it (an integer in the trace).
    const long divisor = (state_->uart_clock + 8L * baud) / (16L * baud);
    return divisor > 0 ? qemu_uart_baudbase / divisor : 0;
}

// ---------------------------------------------------------------- logs

std::string board::console_log() const
{
    return state_->log_dir.empty() ? "" : read_text_file(state_->log_dir + "/console.log");
}

std::string board::last_error() const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    const auto found = state_->last_errors.find(std::this_thread::get_id());
    return found == state_->last_errors.end() ? "" : found->second;
}

std::string board::log_path() const
{
    return state_->log_dir;
}

void board::keep_logs(bool keep)
{
    state_->keep_logs = keep ? 1 : 0;
}

std::string board::notes() const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->notes;
}

}  // namespace testsupport
