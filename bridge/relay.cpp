#include "relay.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr size_t chunk_size = 512;

// Closes the serial descriptor on every way out of the session.
class fd_guard {
public:
    explicit fd_guard(int fd) : fd_(fd) {}
    ~fd_guard()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    fd_guard(const fd_guard &) = delete;
    fd_guard &operator=(const fd_guard &) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

void dump(const char *label, const unsigned char *bytes, size_t count)
{
    if (!(debug_level & 2))
        return;
    fputs(label, stdout);
    for (size_t i = 0; i < count; ++i)
        printf(" %02x", bytes[i]);
    putchar('\n');
}

// Raw 8-bit line at 9600 baud: the flag words are assigned whole so that
// nothing the device had before (echo, translation, flow control) survives.
bool set_up_line(int fd)
{
    termios line;
    if (tcgetattr(fd, &line) != 0) {
        perror("tcgetattr");
        exit(1);
    }
    line.c_lflag = NOFLSH;
    line.c_iflag = 0;
    line.c_oflag = 0;
    line.c_cflag = CS8 | CREAD | CLOCAL;
    // After the flag words: Linux keeps the speed in c_cflag.
    cfsetispeed(&line, B9600);
    cfsetospeed(&line, B9600);
    line.c_cc[VMIN] = 1;
    line.c_cc[VTIME] = 0;
    return tcsetattr(fd, TCSAFLUSH, &line) == 0;
}

// The whole chunk to the client, or false once the client is gone. The
// socket blocks, so this waits while the client is slow to read; a reset or
// closed client must end the session only, never raise SIGPIPE.
bool send_to_client(int client, const unsigned char *bytes, size_t count)
{
    while (count > 0) {
        const ssize_t sent = send(client, bytes, count, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        bytes += sent;
        count -= static_cast<size_t>(sent);
    }
    return true;
}

// Bytes from the client that the line's output queue had no room for yet.
struct line_backlog {
    unsigned char bytes[chunk_size];
    size_t start = 0;
    size_t end = 0;
    bool empty() const { return start == end; }
};

// True when poll reports the line hung up now. Asked afresh rather than
// remembered from the last wait, so that a line that hangs up between that
// wait and a write counts as hung up too: a hung-up line keeps reporting it.
bool line_hung_up(int serial)
{
    pollfd line = {serial, 0, 0};
    return poll(&line, 1, 0) == 1 && (line.revents & POLLHUP);
}

// Writes what the serial device takes now and keeps the rest for when it
// has room. A full queue is no failure. On a line that has hung up (an
// adapter unplugged, a far end gone) the bytes are dropped: the dead line can
// take none of them, and the session ends once the line has been read to its
// end. Any other write error ends the process, as the line itself has failed.
void write_to_line(int serial, line_backlog &backlog)
{
    const ssize_t written = write(serial, backlog.bytes + backlog.start, backlog.end - backlog.start);
    if (written < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
            return;
        if (!line_hung_up(serial))
            exit(1);
        backlog.start = backlog.end;
        return;
    }
    backlog.start += static_cast<size_t>(written);
}

// How a session ended: the caller closes the client at once, or first sees it
// off after its line died.
enum class session_end { close_at_once, line_died };

session_end relay(int serial, int client)
{
    unsigned char buffer[chunk_size];
    line_backlog backlog;

    for (;;) {
        // poll rather than select: descriptor numbers have no fixed ceiling.
        // While bytes for the line are waiting, the client is not read: TCP
        // then slows a client that sends faster than the line carries.
        pollfd watched[2];
        watched[0].fd = serial;
        watched[0].events = static_cast<short>(POLLIN | (backlog.empty() ? 0 : POLLOUT));
        watched[1].fd = backlog.empty() ? client : -1;
        watched[1].events = POLLIN;
        watched[0].revents = watched[1].revents = 0;
        if (poll(watched, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            perror("poll");
            exit(1);
        }

        // The line first: what it sent reaches the client even when the
        // client's end of file, or the line's hang-up, arrives in the same turn.
        if (watched[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t count = read(serial, buffer, sizeof buffer);
            if (count > 0) {
                dump("port->network:", buffer, static_cast<size_t>(count));
                if (!send_to_client(client, buffer, static_cast<size_t>(count)))
                    return session_end::close_at_once;
            } else if (watched[0].revents & POLLHUP) {
                // Hung up, and nothing is left to read: everything the line
                // sent has gone to the client, and a dead line reads as end
                // of file or an error for ever after. Waiting on would leave
                // an idle client on a dead line without a word. A read that
                // yields nothing from a line still up, a transient error
                // included, is passed over instead: the line stays watched.
                return session_end::line_died;
            }
        }
        if (!backlog.empty() && (watched[0].revents & (POLLOUT | POLLHUP | POLLERR)))
            write_to_line(serial, backlog);

        if (watched[1].revents != 0) {
            const ssize_t count = read(client, backlog.bytes, sizeof backlog.bytes);
            if (count <= 0)
                return session_end::close_at_once;  // closed, reset, or found gone by TCP
            dump("network->port:", backlog.bytes, static_cast<size_t>(count));
            backlog.start = 0;
            backlog.end = static_cast<size_t>(count);
            write_to_line(serial, backlog);
        }
    }
}

// How long a client that has the dead line's last bytes is waited for to
// close in turn: it is told end of file, and a client that takes it closes
// at once. Short, as the next client waits meanwhile.
constexpr long long linger_ms = 2000;

// How often the send queue is looked at while the client takes the line's
// last bytes: the system tells no one when the queue has emptied, so it is
// asked. Short beside what the queue takes to cross a slow network, long
// enough that the asking costs nothing.
constexpr int queue_check_ms = 50;

// Milliseconds on the monotonic clock, or -1 when it cannot be read. In 64
// bits: a 32-bit long, as on the board, would overflow after 24 days.
long long now_ms()
{
    timespec now;
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0)
        return -1;
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Bytes sent to the client and not yet acknowledged by it, the end of file
// included, or -1 when the system cannot tell. On a TCP socket Linux's
// TIOCOUTQ is SIOCOUTQ under its other name (the two share one number on
// every architecture); <sys/ioctl.h> declares TIOCOUTQ in glibc, musl and
// uClibc-ng alike, while SIOCOUTQ comes only from the kernel's own headers,
// which musl's toolchain lacks.
int unacknowledged(int client)
{
    int queued = 0;
    if (ioctl(client, TIOCOUTQ, &queued) != 0)
        return -1;
    return queued;
}

// Waits up to wait_ms for bytes from the client and drops them, so that none
// lie unread when the socket is closed. False once the client has closed as
// well, is gone, or cannot be waited for.
bool drop_from_client(int client, long long wait_ms)
{
    pollfd watched = {client, POLLIN, 0};
    const int ready = poll(&watched, 1, static_cast<int>(wait_ms));
    if (ready < 0)
        return errno == EINTR;
    if (ready == 0)
        return true;  // nothing came: the caller looks at the time
    unsigned char dropped[chunk_size];
    return read(client, dropped, sizeof dropped) > 0;
}

// Drops the client's bytes until the deadline. False, sooner, once the
// client has closed as well or is gone, or when the time cannot be told.
bool drop_until(int client, long long deadline)
{
    for (;;) {
        const long long now = now_ms();
        if (now < 0)
            return false;
        if (now >= deadline)
            return true;
        if (!drop_from_client(client, deadline - now))
            return false;
    }
}

// Drops the client's bytes while the line's last bytes wait in the send
// queue unacknowledged, up to the deadline; the queue is asked every
// queue_check_ms, however busily the client talks. True once the client has
// them all, or when the system cannot tell: the client is then waited for as
// long as one that has them. False when the client has closed or gone
// meanwhile, at the deadline, or when the time cannot be told.
bool wait_acknowledged(int client, long long deadline)
{
    for (;;) {
        if (unacknowledged(client) <= 0)
            return true;
        const long long now = now_ms();
        if (now < 0 || now >= deadline)
            return false;
        const long long next_check = now + queue_check_ms;
        if (!drop_until(client, next_check < deadline ? next_check : deadline))
            return false;
    }
}

// The client's line has died: the client gets end of file right behind the
// line's last bytes. Closing the socket with the client's bytes unread would
// reset the connection, and a reset discards whatever of the line's last
// bytes still waits in the send queue: over a slow network, or to a client
// that reads slowly, that can be most of them. So the client's bytes are
// read and dropped until it has acknowledged all of the line's, and then
// until it closes too, for at most linger_ms. The whole stays within the
// minute after which the client would be taken for gone had it stopped
// acknowledging: one too slow to take the bytes within it frees the bridge
// as a vanished one does.
void see_client_off(int client)
{
    if (shutdown(client, SHUT_WR) != 0)
        return;  // gone already: nobody is left to tell
    const long long start = now_ms();
    if (start < 0)
        return;  // the time cannot be told: close all the same
    const long long last_chance = start + user_timeout_ms;
    if (!wait_acknowledged(client, last_chance))
        return;
    const long long now = now_ms();
    if (now < 0)
        return;
    drop_until(client, now + linger_ms < last_chance ? now + linger_ms : last_chance);
}

// The line's part of a session; the line is closed on return.
session_end serve_line(int client, const char *device)
{
    // O_NOCTTY: a bridge that is a session leader (as a service manager
    // starts it) would otherwise get the line as its controlling terminal,
    // and the line's hang-up would kill it with SIGHUP.
    const fd_guard serial(open(device, O_RDWR | O_NONBLOCK | O_NOCTTY));
    if (serial.get() < 0) {
        perror("open");
        exit(1);
    }
    // Settings that cannot be applied end this client's session at once,
    // before a byte is relayed; the bridge goes on accepting.
    if (!set_up_line(serial.get()))
        return session_end::close_at_once;
    return relay(serial.get(), client);
}

}  // namespace

void relay_session(int client, const char *device, int speed)
{
    (void)speed;
    if (serve_line(client, device) == session_end::line_died)
        see_client_off(client);
}
