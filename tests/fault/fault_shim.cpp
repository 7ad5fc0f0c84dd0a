// Fault injection for the tests: a library preloaded (LD_PRELOAD) into a
// program under test that makes chosen calls of the C library fail, so that
// failures real parts cannot provoke are tested all the same. It only works
// where the program links the C library dynamically; it is never part of a
// program.
//
// FAULTS holds one rule or several separated by ';':
//
//     call:when=outcome[@path]
//
//   call     open (open, open64 and openat), close, read, write, socket,
//            setsockopt, bind, listen, accept, fork, setsid, tcgetattr,
//            tcsetattr, calloc
//   when     N    the Nth call the rule matches, counted from 1
//            N+   the Nth call the rule matches and every one after it
//   outcome  an error name (EIO, ENOMEM, ...) or number: the call fails
//            with it, returning -1 (calloc: a null pointer)
//            short:N  read and write only: at most N bytes are asked for
//                     or passed on, so the call does only part of what it
//                     was asked (short:0 makes a read return 0)
//   path     only calls on a descriptor opened from exactly this path (for
//            open: opens of this path) are matched; for open, close, read,
//            write, tcgetattr and tcsetattr only; up to 255 bytes
//
// Examples:  read:2=EIO@/tmp/env.img     the data read after the CRC word
//            write:1+=short:7@/dev/pts/3 every write to the line takes 7 bytes
//            fork:2=EAGAIN               the second fork, whichever process
//
// Each rule counts the calls it matches on its own, in each process: a child
// starts with its parent's counts. A failed call changes nothing, except two
// that fail the way the system does: accept first takes a connection and
// closes it, as when a client has gone, and close closes the descriptor.
// A rule that cannot be read ends the program with status 125.

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

// glibc's own allocator: dlsym may itself allocate, so calloc cannot be
// looked up the way the other calls are.
extern "C" void *__libc_calloc(size_t count, size_t size);

namespace {

enum call_id {
    call_open, call_close, call_read, call_write, call_socket, call_setsockopt, call_bind,
    call_listen, call_accept, call_fork, call_setsid, call_tcgetattr, call_tcsetattr,
    call_calloc, call_none
};

const struct {
    const char *name;
    call_id id;
    bool on_path;  // acts on a path or a descriptor opened from one
} calls[] = {
    {"open", call_open, true},          {"close", call_close, true},
    {"read", call_read, true},          {"write", call_write, true},
    {"socket", call_socket, false},     {"setsockopt", call_setsockopt, false},
    {"bind", call_bind, false},         {"listen", call_listen, false},
    {"accept", call_accept, false},     {"fork", call_fork, false},
    {"setsid", call_setsid, false},     {"tcgetattr", call_tcgetattr, true},
    {"tcsetattr", call_tcsetattr, true}, {"calloc", call_calloc, false},
};

const struct {
    const char *name;
    int number;
} errors[] = {
    {"EPERM", EPERM},       {"ENOENT", ENOENT},       {"EINTR", EINTR},
    {"EIO", EIO},           {"ENXIO", ENXIO},         {"EBADF", EBADF},
    {"EAGAIN", EAGAIN},     {"ENOMEM", ENOMEM},       {"EACCES", EACCES},
    {"EBUSY", EBUSY},       {"ENODEV", ENODEV},       {"EINVAL", EINVAL},
    {"ENFILE", ENFILE},     {"EMFILE", EMFILE},       {"ENOTTY", ENOTTY},
    {"ENOSPC", ENOSPC},     {"EPIPE", EPIPE},         {"EPROTO", EPROTO},
    {"ENOTSOCK", ENOTSOCK}, {"EOPNOTSUPP", EOPNOTSUPP}, {"EADDRINUSE", EADDRINUSE},
    {"ENETDOWN", ENETDOWN}, {"ENOBUFS", ENOBUFS},     {"ECONNABORTED", ECONNABORTED},
    {"ECONNRESET", ECONNRESET}, {"ETIMEDOUT", ETIMEDOUT}, {"EHOSTUNREACH", EHOSTUNREACH},
    {"ENETUNREACH", ENETUNREACH}, {"EHOSTDOWN", EHOSTDOWN}, {"ENOPROTOOPT", ENOPROTOOPT},
    {"ENONET", ENONET},
};

constexpr size_t path_size = 256;

struct rule {
    call_id call;
    unsigned long first;  // the first call that fails
    bool onward;          // and every one after it
    int error;            // errno of the failure, 0 for a short read or write
    size_t short_count;   // bytes a short read or write asks for or passes on
    char path[path_size]; // empty: any
    unsigned long seen;   // calls matched so far
};

constexpr int max_rules = 16;
rule rules[max_rules];
int rule_count = 0;
bool rules_read = false;

// Descriptors and the paths they were opened from.
struct opened {
    int fd_plus_one;  // 0: a free entry
    char path[path_size];
};
opened opened_files[64];

char rule_text[512];  // the rule being read, for the message

[[noreturn]] void bad_rule(const char *why)
{
    fprintf(stderr, "fault injection: %s in FAULTS rule \"%s\"\n", why, rule_text);
    _exit(125);
}

// Reads one rule, "call:when=outcome[@path]", of `length` bytes at text.
void read_rule(const char *text, size_t length)
{
    char copy[sizeof rule_text];
    const size_t kept = length < sizeof rule_text ? length : sizeof rule_text - 1;
    memcpy(rule_text, text, kept);
    rule_text[kept] = '\0';
    if (length >= sizeof copy)
        bad_rule("too long");
    strcpy(copy, rule_text);
    if (rule_count == max_rules)
        bad_rule("too many rules");
    rule &r = rules[rule_count];
    memset(&r, 0, sizeof r);

    char *path = strchr(copy, '@');
    if (path != nullptr) {
        *path++ = '\0';
        if (strlen(path) >= path_size || *path == '\0')
            bad_rule("bad path");
        strcpy(r.path, path);
    }
    char *when = strchr(copy, ':');
    char *outcome = strchr(copy, '=');
    if (when == nullptr || outcome == nullptr || outcome < when)
        bad_rule("no call:when=outcome");
    *when++ = '\0';
    *outcome++ = '\0';

    r.call = call_none;
    for (const auto &known : calls) {
        if (strcmp(known.name, copy) == 0) {
            r.call = known.id;
            if (path != nullptr && !known.on_path)
                bad_rule("a path for a call without one");
        }
    }
    if (r.call == call_none)
        bad_rule("unknown call");

    char *end = nullptr;
    r.first = strtoul(when, &end, 10);
    r.onward = *end == '+';
    if (end == when || r.first == 0 || *(end + (r.onward ? 1 : 0)) != '\0')
        bad_rule("bad occurrence");

    if (strncmp(outcome, "short:", 6) == 0) {
        r.short_count = strtoul(outcome + 6, &end, 10);
        if ((r.call != call_write && r.call != call_read) || end == outcome + 6 || *end != '\0')
            bad_rule("bad short write");
    } else if (outcome[0] >= '0' && outcome[0] <= '9') {
        r.error = static_cast<int>(strtol(outcome, &end, 10));
        if (*end != '\0' || r.error <= 0)
            bad_rule("bad error number");
    } else {
        for (const auto &known : errors)
            if (strcmp(known.name, outcome) == 0)
                r.error = known.number;
        if (r.error == 0)
            bad_rule("unknown error name");
    }
    ++rule_count;
}

// Read on the first call that could fail rather than in a constructor:
// the loader may call in before constructors run.
void read_rules()
{
    if (rules_read)
        return;
    rules_read = true;
    const char *text = getenv("FAULTS");
    while (text != nullptr && *text != '\0') {
        const char *end = strchr(text, ';');
        const size_t length = end ? static_cast<size_t>(end - text) : strlen(text);
        if (length > 0)
            read_rule(text, length);
        text = end ? end + 1 : nullptr;
    }
}

// The rule that makes this call fail, if any. Every rule that matches the
// call counts it, whichever of them acts.
const rule *fault_for(call_id call, const char *path)
{
    read_rules();
    const rule *chosen = nullptr;
    for (int i = 0; i < rule_count; ++i) {
        rule &r = rules[i];
        if (r.call != call)
            continue;
        if (r.path[0] != '\0' && (path == nullptr || strcmp(r.path, path) != 0))
            continue;
        ++r.seen;
        const bool due = r.onward ? r.seen >= r.first : r.seen == r.first;
        if (due && chosen == nullptr)
            chosen = &r;
    }
    return chosen;
}

int fail(const rule *r)
{
    errno = r->error;
    return -1;
}

opened *entry_of(int fd)
{
    for (opened &entry : opened_files)
        if (entry.fd_plus_one == fd + 1)
            return &entry;
    return nullptr;
}

const char *path_of(int fd)
{
    const opened *entry = entry_of(fd);
    return entry ? entry->path : nullptr;
}

void remember(int fd, const char *path)
{
    opened *entry = entry_of(fd);
    if (entry == nullptr)
        entry = entry_of(-1);  // a free one
    if (entry == nullptr || strlen(path) >= path_size)
        return;
    entry->fd_plus_one = fd + 1;
    strcpy(entry->path, path);
}

void forget(int fd)
{
    if (opened *entry = entry_of(fd))
        entry->fd_plus_one = 0;
}

template <typename function>
function next(const char *name)
{
    return reinterpret_cast<function>(dlsym(RTLD_NEXT, name));
}

mode_t mode_argument(int flags, va_list arguments)
{
    // O_TMPFILE holds the bits of O_DIRECTORY, which alone takes no mode.
    const bool has_mode = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
    return has_mode ? static_cast<mode_t>(va_arg(arguments, int)) : 0;
}

int open_with(int (*real)(const char *, int, ...), const char *path, int flags, mode_t mode)
{
    if (const rule *r = fault_for(call_open, path))
        return fail(r);
    const int fd = real(path, flags, mode);
    if (fd >= 0)
        remember(fd, path);
    return fd;
}

}  // namespace

extern "C" {

int open(const char *path, int flags, ...)
{
    static const auto real = next<int (*)(const char *, int, ...)>("open");
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = mode_argument(flags, arguments);
    va_end(arguments);
    return open_with(real, path, flags, mode);
}

int open64(const char *path, int flags, ...)
{
    static const auto real = next<int (*)(const char *, int, ...)>("open64");
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = mode_argument(flags, arguments);
    va_end(arguments);
    return open_with(real, path, flags, mode);
}

int openat(int directory, const char *path, int flags, ...)
{
    static const auto real = next<int (*)(int, const char *, int, ...)>("openat");
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = mode_argument(flags, arguments);
    va_end(arguments);
    if (const rule *r = fault_for(call_open, path))
        return fail(r);
    const int fd = real(directory, path, flags, mode);
    if (fd >= 0)
        remember(fd, path);
    return fd;
}

int close(int fd)
{
    static const auto real = next<int (*)(int)>("close");
    const rule *r = fault_for(call_close, path_of(fd));
    forget(fd);
    const int result = real(fd);
    return r ? fail(r) : result;
}

ssize_t read(int fd, void *buffer, size_t count)
{
    static const auto real = next<ssize_t (*)(int, void *, size_t)>("read");
    const rule *r = fault_for(call_read, path_of(fd));
    if (r == nullptr)
        return real(fd, buffer, count);
    if (r->error != 0)
        return fail(r);
    return real(fd, buffer, count < r->short_count ? count : r->short_count);
}

ssize_t write(int fd, const void *bytes, size_t count)
{
    static const auto real = next<ssize_t (*)(int, const void *, size_t)>("write");
    const rule *r = fault_for(call_write, path_of(fd));
    if (r == nullptr)
        return real(fd, bytes, count);
    if (r->error != 0)
        return fail(r);
    return real(fd, bytes, count < r->short_count ? count : r->short_count);
}

int socket(int domain, int type, int protocol)
{
    static const auto real = next<int (*)(int, int, int)>("socket");
    if (const rule *r = fault_for(call_socket, nullptr))
        return fail(r);
    return real(domain, type, protocol);
}

int setsockopt(int fd, int level, int name, const void *value, socklen_t length)
{
    static const auto real = next<int (*)(int, int, int, const void *, socklen_t)>("setsockopt");
    if (const rule *r = fault_for(call_setsockopt, nullptr))
        return fail(r);
    return real(fd, level, name, value, length);
}

int bind(int fd, const sockaddr *address, socklen_t length)
{
    static const auto real = next<int (*)(int, const sockaddr *, socklen_t)>("bind");
    if (const rule *r = fault_for(call_bind, nullptr))
        return fail(r);
    return real(fd, address, length);
}

int listen(int fd, int backlog)
{
    static const auto real = next<int (*)(int, int)>("listen");
    if (const rule *r = fault_for(call_listen, nullptr))
        return fail(r);
    return real(fd, backlog);
}

// The connection is taken first: the failure stands for a client that went
// away between arriving and being accepted.
int accept(int fd, sockaddr *address, socklen_t *length)
{
    static const auto real = next<int (*)(int, sockaddr *, socklen_t *)>("accept");
    static const auto real_close = next<int (*)(int)>("close");
    const int client = real(fd, address, length);
    const rule *r = fault_for(call_accept, nullptr);
    if (r == nullptr)
        return client;
    if (client >= 0)
        real_close(client);
    return fail(r);
}

pid_t fork()
{
    static const auto real = next<pid_t (*)()>("fork");
    if (const rule *r = fault_for(call_fork, nullptr))
        return fail(r);
    return real();
}

pid_t setsid()
{
    static const auto real = next<pid_t (*)()>("setsid");
    if (const rule *r = fault_for(call_setsid, nullptr))
        return fail(r);
    return real();
}

int tcgetattr(int fd, termios *settings)
{
    static const auto real = next<int (*)(int, termios *)>("tcgetattr");
    if (const rule *r = fault_for(call_tcgetattr, path_of(fd)))
        return fail(r);
    return real(fd, settings);
}

int tcsetattr(int fd, int action, const termios *settings)
{
    static const auto real = next<int (*)(int, int, const termios *)>("tcsetattr");
    if (const rule *r = fault_for(call_tcsetattr, path_of(fd)))
        return fail(r);
    return real(fd, action, settings);
}

void *calloc(size_t count, size_t size)
{
    if (const rule *r = fault_for(call_calloc, nullptr)) {
        errno = r->error;
        return nullptr;
    }
    return __libc_calloc(count, size);
}

}  // extern "C"
