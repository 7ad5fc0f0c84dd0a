#include "board.h"
#include "bridge_harness.h"
#include "frame.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace testsupport {

namespace {

using clock_type = std::chrono::steady_clock;
using fields = std::vector<std::string>;

// Where QEMU's e500 machine puts its UARTs' clock: the divisor the guest
// programs is applied to this figure in the trace of UART parameters.
const long qemu_uart_baudbase = 399193;

// ---------------------------------------------------------------- frames (see tests/board/board_init.cpp)

using frame::hex_field;
using frame::hex_value;
using frame::make;
using frame::unhex_field;

// A reply frame's body: "<id> <kind> x<hex>...". False when it is damaged.
bool parse_body(const std::string &body, long *id, fields *words)
{
    words->clear();
    size_t at = 0;
    std::vector<std::pair<size_t, size_t>> spans;
    while (at <= body.size()) {
        size_t next = body.find(' ', at);
        if (next == std::string::npos)
            next = body.size();
        spans.emplace_back(at, next);
        at = next + 1;
    }
    if (spans.size() < 2)
        return false;
    const std::string id_text = body.substr(spans[0].first, spans[0].second - spans[0].first);
    if (id_text.empty() || id_text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    *id = atol(id_text.c_str());
    words->push_back(body.substr(spans[1].first, spans[1].second - spans[1].first));
    for (size_t i = 2; i < spans.size(); ++i) {
        std::string value;
        if (!unhex_field(body, spans[i].first, spans[i].second, &value))
            return false;
        words->push_back(value);
    }
    return true;
}

// Long runs of hexadecimal digits (a torn frame's payload) are shortened
// before the text goes into the console log.
std::string squeeze_hex(const std::string &text)
{
    std::string kept;
    size_t run = 0;
    for (char c : text) {
        const bool hexish = hex_value(c) >= 0 || c == 'x';
        run = hexish ? run + 1 : 0;
        if (run <= 32)
            kept += c;
        else if (run == 33)
            kept += "...";
    }
    return kept;
}

// ---------------------------------------------------------------- small helpers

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

}  // namespace

// ---------------------------------------------------------------- state

struct board::state {
    board_config config;
    std::string failure;
    std::string run_dir;  // the sockets: a short path, unix socket paths are limited
    std::string log_dir;
    int keep_logs = -1;  // -1: keep them when the board failed; else as told
    pid_t qemu = -1;
    int console_fd = -1;
    int line_fd = -1;
    int wake_pipe[2] = {-1, -1};
    std::map<int, int> ports;  // guest port -> host port
    std::string notes;
    int uart_clock = 0;
    double boot_seconds = 0;
    std::string trace_path;
    long trace_offset = 0;  // where the line's events begin in the trace

    mutable std::mutex mutex;
    std::condition_variable changed;
    bool stopping = false;

    // The console: frames and the text around them.
    std::thread console_thread;
    std::mutex write_mutex;
    std::string console_text;
    FILE *console_log = nullptr;
    std::string parse_buffer;
    size_t parse_scanned = 0;
    bool console_closed = false;
    bool ready = false;
    long next_id = 1;
    std::map<long, fields> replies;  // id -> kind and fields
    std::map<long, int> pending;     // id -> times the command went out
    std::map<long, std::string> sent;  // id -> the frame, for a second sending
    std::string outgoing;  // frames the console thread sends once it lets go of `mutex`
    std::string last_error;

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

    void fail(const std::string &why)
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (failure.empty())
            failure = why;
        changed.notify_all();
    }

    // ---------------------------------------------------------- console side

    void log_console_text(const std::string &text)
    {
        if (text.empty())
            return;
        console_text += text;
        if (console_log) {
            fwrite(text.data(), 1, text.size(), console_log);
            fflush(console_log);
        }
    }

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

    void send_frame_text(const std::string &frame)
    {
        std::lock_guard<std::mutex> lock(write_mutex);
        if (!write_all(console_fd, frame, after(60)))
            fail("the console link broke while sending a request");
    }

    // Asks the init to send again the replies a torn frame may have held
    // (the ready frame's too, while it is awaited). Called with `mutex` held.
    void ask_again_locked()
    {
        std::string body = "0 again";
        if (!ready)
            body += " " + hex_field("0");
        for (const auto &entry : pending)
            body += " " + hex_field(std::to_string(entry.first));
        outgoing += make(body);
    }

    // Called with `mutex` held, for one frame between its markers.
    void take_frame(const std::string &inner)
    {
        const size_t bar = inner.rfind('|');
        long id = -1;
        fields words;
        if (bar == std::string::npos || inner.substr(bar + 1) != frame::check_word(inner.substr(0, bar)) ||
            !parse_body(inner.substr(0, bar), &id, &words)) {
            log_console_text("\n[board: damaged frame, asked again: " + squeeze_hex(inner) + "]\n");
            ask_again_locked();
            return;
        }
        if (id == 0 && words[0] == "ready") {
            ready = true;
            notes = words.size() > 1 ? words[1] : "";
            return;
        }
        if (words[0] == "bad") {
            // The init could not read our frame: it goes out once more.
            const auto frame = sent.find(id);
            if (frame != sent.end() && pending.count(id) && pending[id] < 3) {
                ++pending[id];
                outgoing += frame->second;
            }
            return;
        }
        if (pending.count(id))
            replies[id] = words;
    }

    // Splits what the console delivered into frames and text, without
    // scanning a long frame again for every piece of it that arrives.
    void parse_console(const char *data, size_t size)
    {
        std::lock_guard<std::mutex> lock(mutex);
        parse_buffer.append(data, size);
        for (;;) {
            const size_t start = parse_buffer.find("@@{");
            const size_t stray_end = parse_buffer.find("}@@");
            if (stray_end != std::string::npos && (start == std::string::npos || stray_end < start)) {
                // The end of a frame whose beginning was torn.
                log_console_text(parse_buffer.substr(0, stray_end));
                log_console_text("\n[board: frame without a beginning, asked again]\n");
                parse_buffer.erase(0, stray_end + 3);
                parse_scanned = 0;
                ask_again_locked();
                continue;
            }
            if (start == std::string::npos) {
                const size_t keep = std::min<size_t>(parse_buffer.size(), 2);
                log_console_text(parse_buffer.substr(0, parse_buffer.size() - keep));
                parse_buffer.erase(0, parse_buffer.size() - keep);
                parse_scanned = 0;
                break;
            }
            if (start > 0) {
                log_console_text(parse_buffer.substr(0, start));
                parse_buffer.erase(0, start);
                parse_scanned = 0;
            }
            const size_t from = std::max<size_t>(3, parse_scanned >= 2 ? parse_scanned - 2 : 0);
            const size_t end = parse_buffer.find("}@@", from);
            const size_t next_start = parse_buffer.find("@@{", 3);
            if (next_start != std::string::npos && (end == std::string::npos || next_start < end)) {
                // A frame whose end was torn: the next one has begun.
                log_console_text("\n[board: frame without an end, asked again: " +
                                 squeeze_hex(parse_buffer.substr(3, next_start - 3)) + "]\n");
                parse_buffer.erase(0, next_start);
                parse_scanned = 0;
                ask_again_locked();
                continue;
            }
            if (end == std::string::npos) {
                parse_scanned = parse_buffer.size();
                break;
            }
            take_frame(parse_buffer.substr(3, end - 3));
            parse_buffer.erase(0, end + 3);
            parse_scanned = 0;
            // The newline after a frame is part of it.
            if (!parse_buffer.empty() && parse_buffer[0] == '\n')
                parse_buffer.erase(0, 1);
        }
        changed.notify_all();
    }

    void send_outgoing()
    {
        std::string frames;
        {
            std::lock_guard<std::mutex> lock(mutex);
            frames.swap(outgoing);
        }
        if (!frames.empty())
            send_frame_text(frames);
    }

    void console_loop()
    {
        std::vector<char> buffer(65536);
        for (;;) {
            pollfd entries[2] = {{console_fd, POLLIN, 0}, {wake_pipe[0], POLLIN, 0}};
            if (poll(entries, 2, 1000) < 0 && errno != EINTR)
                break;
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (stopping)
                    return;
            }
            if (entries[0].revents == 0)
                continue;
            const ssize_t count = read(console_fd, buffer.data(), buffer.size());
            if (count > 0) {
                parse_console(buffer.data(), static_cast<size_t>(count));
                send_outgoing();
                continue;
            }
            if (count < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
            break;
        }
        std::lock_guard<std::mutex> lock(mutex);
        log_console_text(parse_buffer);
        parse_buffer.clear();
        console_closed = true;
        if (!stopping && failure.empty())
            failure = "the board went away (console closed)";
        changed.notify_all();
    }

    // One request: the reply's kind and fields, or false (failure or
    // last_error say why).
    bool request(const std::string &command, const fields &args, double timeout, fields *reply)
    {
        std::string body;
        long id;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!failure.empty()) {
                last_error = "the board is not usable: " + failure;
                return false;
            }
            last_error.clear();
            id = next_id++;
            body = std::to_string(id) + " " + command;
            for (const std::string &arg : args)
                body += " " + hex_field(arg);
            pending[id] = 1;
            sent[id] = make(body);
        }
        send_frame_text(make(body));
        const auto deadline = after(timeout);
        std::unique_lock<std::mutex> lock(mutex);
        auto next_ask = clock_type::now() + std::chrono::seconds(3);
        while (!replies.count(id) && failure.empty() && !console_closed && clock_type::now() < deadline) {
            changed.wait_until(lock, std::min(deadline, next_ask));
            if (clock_type::now() >= next_ask && !replies.count(id)) {
                // A reply torn beyond recognition leaves no trace: ask for it
                // again now and then; a command still at work has none yet.
                lock.unlock();
                send_frame_text(make("0 again " + hex_field(std::to_string(id))));
                lock.lock();
                next_ask = clock_type::now() + std::chrono::seconds(3);
            }
        }
        pending.erase(id);
        sent.erase(id);
        const auto found = replies.find(id);
        if (found == replies.end()) {
            last_error = !failure.empty() ? failure : "no reply to " + command + " in time";
            return false;
        }
        *reply = found->second;
        replies.erase(found);
        if ((*reply)[0] != "ok") {
            last_error = reply->size() > 1 ? (*reply)[1] : (*reply)[0];
            return false;
        }
        return true;
    }

    // ---------------------------------------------------------- line side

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

    std::vector<std::string> qemu_command(const std::string &console_path, const std::string &line_path)
    {
        std::string append = "console=ttyS0,25000000 quiet panic=-1 ip=10.0.2.15::10.0.2.2:255.255.255.0::eth0:off";
        append += config.flash_image.empty() ? " board.flash=0" : " board.flash=1";
        std::string netdev = "user,id=net";
        for (const auto &port : ports)
            netdev += ",hostfwd=tcp:127.0.0.1:" + std::to_string(port.second) + "-:" + std::to_string(port.first);
        std::vector<std::string> words = {
            getenv("BOARD_QEMU") ? getenv("BOARD_QEMU") : "qemu-system-ppc",
            "-M", "ppce500", "-cpu", config.cpu, "-m", "256", "-smp", "1",
            "-nodefaults", "-no-user-config", "-display", "none", "-monitor", "none", "-no-reboot",
            "-kernel", config.kernel, "-initrd", config.initramfs, "-append", append,
            "-chardev", "socket,id=console,path=" + qemu_option_value(console_path),
            "-serial", "chardev:console",
            "-chardev", "socket,id=line,path=" + qemu_option_value(line_path),
            "-serial", "chardev:line",
            "-netdev", netdev, "-device", "virtio-net-pci,netdev=net,romfile=",
            "-trace", "serial_update_parameters", "-D", trace_path,
        };
        if (!config.flash_image.empty()) {
            words.insert(words.end(), {"-drive", "file=" + qemu_option_value(config.flash_image) +
                                                     ",format=raw,if=none,id=flash",
                                       "-device", "virtio-blk-pci,drive=flash"});
        }
        return words;
    }

    pid_t start_qemu(const std::vector<std::string> &words, const std::string &output_path)
    {
        const pid_t parent = getpid();
        const pid_t pid = fork();
        if (pid != 0)
            return pid;
        // The emulator goes with the thread that started it, whatever ends it.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(127);
        ::signal(SIGPIPE, SIG_DFL);
        const int null_fd = open("/dev/null", O_RDONLY);
        const int out_fd = open(output_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        dup2(null_fd, 0);
        dup2(out_fd, 1);
        dup2(out_fd, 2);
        close_range(3, ~0u, 0);
        std::vector<char *> args;
        for (const std::string &word : words)
            args.push_back(const_cast<char *>(word.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        fprintf(stderr, "cannot run %s: %s\n", args[0], strerror(errno));
        _exit(127);
    }

    // Accepts QEMU's connection on a listening socket, bounded; false when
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

    int qemu_status = -1;

    bool qemu_has_ended()
    {
        if (qemu <= 0)
            return true;
        int raw = 0;
        if (waitpid(qemu, &raw, WNOHANG) == qemu) {
            qemu_status = raw;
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
                kill(qemu, SIGKILL);
                int raw = 0;
                while (waitpid(qemu, &raw, 0) < 0 && errno == EINTR) {
                }
                qemu = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    std::string qemu_output() const
    {
        return read_text_file(log_dir + "/qemu.log");
    }

    // One attempt at a boot; false with `why` set when it did not come up.
    bool boot(std::string *why, bool *port_clash)
    {
        *port_clash = false;
        const std::string console_path = run_dir + "/c";
        const std::string line_path = run_dir + "/l";
        unlink(console_path.c_str());
        unlink(line_path.c_str());
        const int console_listener = listen_unix(console_path);
        const int line_listener = listen_unix(line_path);
        if (console_listener < 0 || line_listener < 0) {
            *why = "cannot listen on " + run_dir + ": " + strerror(errno);
            for (int fd : {console_listener, line_listener})
                if (fd >= 0)
                    close(fd);
            return false;
        }
        // A port free a moment ago may be offered again: each guest port
        // gets one of its own.
        ports.clear();
        std::set<int> taken;
        for (int guest_port : config.guest_ports) {
            int port = host_free_port();
            for (int tries = 0; taken.count(port) != 0 && tries < 100; ++tries)
                port = host_free_port();
            taken.insert(port);
            ports[guest_port] = port;
        }

        const auto started = clock_type::now();
        const std::string output_path = log_dir + "/qemu.log";
        qemu = start_qemu(qemu_command(console_path, line_path), output_path);
        const auto deadline = after(60);
        console_fd = accept_from_qemu(console_listener, deadline);
        if (console_fd >= 0)
            line_fd = accept_from_qemu(line_listener, deadline);
        close(console_listener);
        close(line_listener);
        unlink(console_path.c_str());
        unlink(line_path.c_str());
        if (console_fd < 0 || line_fd < 0) {
            end_qemu();
            const std::string output = qemu_output();
            *port_clash = output.find("host forwarding") != std::string::npos;
            *why = "QEMU did not connect its UARTs: " + tail_of(output, 2000);
            return false;
        }
        fcntl(console_fd, F_SETFL, O_NONBLOCK);
        fcntl(line_fd, F_SETFL, O_NONBLOCK);
        console_thread = std::thread([this] { console_loop(); });
        line_thread = std::thread([this] { line_loop(); });

        std::unique_lock<std::mutex> lock(mutex);
        auto next_ask = clock_type::now() + std::chrono::seconds(3);
        while (!ready && !console_closed && clock_type::now() < deadline) {
            changed.wait_for(lock, std::chrono::milliseconds(100));
            if (!ready && qemu_has_ended())
                break;
            if (!ready && clock_type::now() >= next_ask && parse_buffer.size() > 2) {
                // The start of a frame that never ended: the ready frame,
                // torn by a kernel message. Ask for it again.
                lock.unlock();
                send_frame_text(make("0 again " + hex_field("0")));
                lock.lock();
                next_ask = clock_type::now() + std::chrono::seconds(3);
            }
        }
        if (!ready) {
            const std::string output = qemu_output();
            *port_clash = output.find("host forwarding") != std::string::npos;
            *why = std::string(console_closed || qemu <= 0 ? "QEMU ended" : "timed out") +
                   " before the init was ready; console:\n" + tail_of(console_text, 4000) +
                   "\nQEMU:\n" + tail_of(output, 2000);
            return false;
        }
        boot_seconds = std::chrono::duration<double>(clock_type::now() - started).count();
        // Everything the trace holds so far came before the init reported
        // ready: the console's set-up and the init's own opening of the line.
        // Only the line is programmed after that.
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
        if (console_thread.joinable())
            console_thread.join();
        if (line_thread.joinable())
            line_thread.join();
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = false;
        }
        // Drain the wake pipe for a next attempt.
        char drained[64];
        while (read(wake_pipe[0], drained, sizeof drained) > 0) {
        }
        for (int *fd : {&console_fd, &line_fd}) {
            if (*fd >= 0)
                close(*fd);
            *fd = -1;
        }
    }
};

// ---------------------------------------------------------------- the board

board_config board_config_from_environment()
{
    board_config config;
    config.kernel = program_path("BOARD_KERNEL");
    if (const char *cpu = getenv("BOARD_CPU"))
        config.cpu = cpu;
    config.initramfs = program_path("BOARD_INITRAMFS");
    config.log_dir = program_path("BOARD_LOG_DIR");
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
    mkdir(log_root.c_str(), 0755);
    std::string log_pattern = log_root + "/board-log-XXXXXX";
    if (!mkdtemp(log_pattern.data())) {
        s.failure = "cannot make a log directory under " + log_root + ": " + strerror(errno);
        return;
    }
    s.log_dir = log_pattern;
    s.trace_path = s.log_dir + "/trace.log";
    s.console_log = fopen((s.log_dir + "/console.log").c_str(), "we");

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
    }

    // A forwarded port taken by someone else between our choice and QEMU's
    // bind fails the start; a new choice of ports gets another go.
    std::string why;
    for (int attempt = 0; attempt < 3; ++attempt) {
        bool port_clash = false;
        if (s.boot(&why, &port_clash))
            return;
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            s.stopping = true;
        }
        s.end_qemu();
        s.stop_threads();
        // Nothing of the failed attempt's links may outlive it.
        s.ready = false;
        s.console_closed = false;
        s.line_closed = false;
        s.line_buffer.clear();
        s.parse_buffer.clear();
        s.parse_scanned = 0;
        s.outgoing.clear();
        s.replies.clear();
        s.pending.clear();
        s.sent.clear();
        s.failure.clear();
        s.console_text += "\n[board: boot attempt " + std::to_string(attempt + 1) + " failed]\n";
        if (!port_clash)
            break;
    }
    s.failure = "the board did not boot: " + why + "\n(logs in " + s.log_dir + ")";
}

board::~board()
{
    state &s = *state_;
    {
        // The console closing as QEMU ends is no failure of the board.
        std::lock_guard<std::mutex> lock(s.mutex);
        s.stopping = true;
    }
    s.end_qemu();
    s.stop_threads();
    if (s.console_log)
        fclose(s.console_log);
    if (!s.run_dir.empty())
        rmdir(s.run_dir.c_str());
    const bool keep = s.keep_logs < 0 ? !s.failure.empty() : s.keep_logs == 1;
    if (!s.log_dir.empty() && !keep) {
        for (const char *name : {"console.log", "trace.log", "qemu.log"})
            unlink((s.log_dir + "/" + name).c_str());
        rmdir(s.log_dir.c_str());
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

const std::string &board::failure() const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->failure;
}

int board::host_port(int guest_port) const
{
    const auto found = state_->ports.find(guest_port);
    return found == state_->ports.end() ? 0 : found->second;
}

run_result board::run(const std::vector<std::string> &argv, const run_options &options)
{
    run_result result;
    const long timeout_ms = static_cast<long>(options.timeout * state_->config.timeout_scale * 1000);
    fields args = {std::to_string(timeout_ms), options.input.empty() ? "null" : "bytes", options.input,
                   options.stdout_path, options.merge_streams ? "1" : "0", std::to_string(options.env.size())};
    args.insert(args.end(), options.env.begin(), options.env.end());
    args.insert(args.end(), argv.begin(), argv.end());
    fields reply;
    // The init ends the program at its time-out; the reply may then take a
    // while longer to come through.
    if (!state_->request("run", args, options.timeout + 30, &reply) || reply.size() < 4)
        return result;
    result.status = atoi(reply[1].c_str());
    result.out = reply[2];
    result.err = reply[3];
    return result;
}

int board::spawn(const std::vector<std::string> &argv, const std::vector<std::string> &env)
{
    fields args = {std::to_string(env.size())};
    args.insert(args.end(), env.begin(), env.end());
    args.insert(args.end(), argv.begin(), argv.end());
    fields reply;
    if (!state_->request("spawn", args, 20, &reply) || reply.size() < 2)
        return -1;
    return atoi(reply[1].c_str());
}

std::string board::output(int pid)
{
    fields reply;
    return state_->request("output", {std::to_string(pid)}, 20, &reply) && reply.size() > 1 ? reply[1] : "";
}

std::string board::errors(int pid)
{
    fields reply;
    return state_->request("errors", {std::to_string(pid)}, 20, &reply) && reply.size() > 1 ? reply[1] : "";
}

bool board::exited(int pid, int *status)
{
    fields reply;
    if (!state_->request("exited", {std::to_string(pid)}, 20, &reply) || reply.size() < 2 || reply[1] != "ended")
        return false;
    if (status)
        *status = reply.size() > 2 ? atoi(reply[2].c_str()) : -1;
    return true;
}

bool board::wait_exited(int pid, int *status, double timeout)
{
    const auto deadline = state_->after(timeout);
    for (;;) {
        if (exited(pid, status))
            return true;
        if (clock_type::now() >= deadline || !ok())
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

bool board::signal(int pid, int number)
{
    fields reply;
    return state_->request("signal", {std::to_string(pid), std::to_string(number)}, 20, &reply);
}

bool board::read_file(const std::string &path, std::string *bytes)
{
    fields reply;
    if (!state_->request("read", {path}, 60, &reply) || reply.size() < 2)
        return false;
    *bytes = reply[1];
    return true;
}

bool board::write_file(const std::string &path, const std::string &bytes)
{
    fields reply;
    return state_->request("write", {path, bytes}, 60, &reply);
}

bool board::read_link(const std::string &path, std::string *target)
{
    fields reply;
    if (!state_->request("readlink", {path}, 20, &reply) || reply.size() < 2)
        return false;
    *target = reply[1];
    return true;
}

std::vector<std::string> board::list_dir(const std::string &path)
{
    fields reply;
    if (!state_->request("list", {path}, 20, &reply))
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

std::string board::line_settings()
{
    fields reply;
    return state_->request("describe", {}, 20, &reply) && reply.size() > 1 ? reply[1] : "";
}

bool board::cook_line()
{
    fields reply;
    return state_->request("cook", {}, 20, &reply);
}

int board::line_output_queue()
{
    fields reply;
    return state_->request("outq", {}, 20, &reply) && reply.size() > 1 ? atoi(reply[1].c_str()) : -1;
}

int board::line_uart_clock() const
{
    return state_->uart_clock;
}

bool board::line_send(const std::string &bytes, double timeout)
{
    if (state_->line_fd < 0)
        return false;
    return state_->write_all(state_->line_fd, bytes, state_->after(timeout));
}

std::string board::line_receive(size_t count, double timeout)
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

std::string board::line_drain(double quiet)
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

void board::pause_line_reading(bool paused)
{
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->line_paused = paused;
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

std::string board::console_log() const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->console_text;
}

std::string board::last_error() const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->last_error;
}

std::string board::log_path() const
{
    return state_->log_dir;
}

void board::keep_logs(bool keep)
{
    state_->keep_logs = keep ? 1 : 0;
}

double board::boot_seconds() const
{
    return state_->boot_seconds;
}

std::string board::notes() const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->notes;
}

}  // namespace testsupport
