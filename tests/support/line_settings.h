// A serial line's settings in a form that means the same on every platform:
// flag names instead of bit values, speeds in baud. The board's init and the
// host harness both describe a termios record this way, so that one test
// compares what the program set whatever the target's constants are.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <termios.h>

namespace linesettings {

struct flag_name {
    tcflag_t bit;
    const char *name;
};

// Every bit of `word` named by the table, joined with '|'; bits no entry
// names are appended in hexadecimal, so that nothing set goes unseen.
inline std::string name_flags(tcflag_t word, const flag_name *table, size_t count)
{
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        if (table[i].bit != 0 && (word & table[i].bit) == table[i].bit) {
            text += text.empty() ? "" : "|";
            text += table[i].name;
            word &= ~table[i].bit;
        }
    }
    if (word != 0) {
        char rest[32];
        snprintf(rest, sizeof rest, "%s0x%lx", text.empty() ? "" : "|", static_cast<unsigned long>(word));
        text += rest;
    }
    return text.empty() ? "0" : text;
}

inline unsigned long baud_of(speed_t speed)
{
    static const struct {
        speed_t code;
        unsigned long baud;
    } speeds[] = {{B0, 0},         {B300, 300},     {B1200, 1200},     {B2400, 2400},
                  {B4800, 4800},   {B9600, 9600},   {B19200, 19200},   {B38400, 38400},
                  {B57600, 57600}, {B115200, 115200}, {B230400, 230400}};
    for (const auto &entry : speeds)
        if (entry.code == speed)
            return entry.baud;
    return 1;  // a speed outside the table: never one a test expects
}

#define LINESETTINGS_FLAG(name) {name, #name}

// One line of text: "cflag=CS8|CREAD|CLOCAL iflag=0 oflag=0 lflag=NOFLSH
// ispeed=9600 ospeed=9600 vmin=1 vtime=0 vintr=3 vstop=19".
inline std::string describe(const termios &line)
{
    static const flag_name iflags[] = {
        LINESETTINGS_FLAG(IGNBRK), LINESETTINGS_FLAG(BRKINT), LINESETTINGS_FLAG(IGNPAR),
        LINESETTINGS_FLAG(PARMRK), LINESETTINGS_FLAG(INPCK),  LINESETTINGS_FLAG(ISTRIP),
        LINESETTINGS_FLAG(INLCR),  LINESETTINGS_FLAG(IGNCR),  LINESETTINGS_FLAG(ICRNL),
        LINESETTINGS_FLAG(IXON),   LINESETTINGS_FLAG(IXANY),  LINESETTINGS_FLAG(IXOFF),
        LINESETTINGS_FLAG(IMAXBEL), LINESETTINGS_FLAG(IUTF8),
    };
    static const flag_name oflags[] = {
        LINESETTINGS_FLAG(OPOST), LINESETTINGS_FLAG(ONLCR),  LINESETTINGS_FLAG(OCRNL),
        LINESETTINGS_FLAG(ONOCR), LINESETTINGS_FLAG(ONLRET), LINESETTINGS_FLAG(OFILL),
    };
    // The character size is a field, not a set of flags: the widest first.
    static const flag_name cflags[] = {
        LINESETTINGS_FLAG(CS8),    LINESETTINGS_FLAG(CS7),   LINESETTINGS_FLAG(CS6),
        LINESETTINGS_FLAG(CSTOPB), LINESETTINGS_FLAG(CREAD), LINESETTINGS_FLAG(PARENB),
        LINESETTINGS_FLAG(PARODD), LINESETTINGS_FLAG(HUPCL), LINESETTINGS_FLAG(CLOCAL),
        LINESETTINGS_FLAG(CRTSCTS),
    };
    static const flag_name lflags[] = {
        LINESETTINGS_FLAG(ISIG),    LINESETTINGS_FLAG(ICANON), LINESETTINGS_FLAG(ECHO),
        LINESETTINGS_FLAG(ECHOE),   LINESETTINGS_FLAG(ECHOK),  LINESETTINGS_FLAG(ECHONL),
        LINESETTINGS_FLAG(NOFLSH),  LINESETTINGS_FLAG(TOSTOP), LINESETTINGS_FLAG(ECHOCTL),
        LINESETTINGS_FLAG(ECHOPRT), LINESETTINGS_FLAG(ECHOKE), LINESETTINGS_FLAG(IEXTEN),
    };
    constexpr size_t iflag_count = sizeof iflags / sizeof iflags[0];
    constexpr size_t oflag_count = sizeof oflags / sizeof oflags[0];
    constexpr size_t cflag_count = sizeof cflags / sizeof cflags[0];
    constexpr size_t lflag_count = sizeof lflags / sizeof lflags[0];

    // The speed bits live in c_cflag on Linux; they are reported as speeds.
    const tcflag_t cflag = line.c_cflag & ~static_cast<tcflag_t>(CBAUD | CBAUDEX);
    char speeds[160];
    snprintf(speeds, sizeof speeds, " ispeed=%lu ospeed=%lu vmin=%d vtime=%d vintr=%d vstop=%d",
             baud_of(cfgetispeed(&line)), baud_of(cfgetospeed(&line)), line.c_cc[VMIN],
             line.c_cc[VTIME], line.c_cc[VINTR], line.c_cc[VSTOP]);
    return "cflag=" + name_flags(cflag, cflags, cflag_count) +
           " iflag=" + name_flags(line.c_iflag, iflags, iflag_count) +
           " oflag=" + name_flags(line.c_oflag, oflags, oflag_count) +
           " lflag=" + name_flags(line.c_lflag, lflags, lflag_count) + speeds;
}

#undef LINESETTINGS_FLAG

// The value of one field of a description ("" when absent).
inline std::string field(const std::string &description, const std::string &key)
{
    const std::string wanted = key + "=";
    for (size_t at = 0; at < description.size();) {
        size_t end = description.find(' ', at);
        if (end == std::string::npos)
            end = description.size();
        if (description.compare(at, wanted.size(), wanted) == 0)
            return description.substr(at + wanted.size(), end - at - wanted.size());
        at = end + 1;
    }
    return "";
}

// A cooked line with everything a raw set-up must undo: 7 bits with parity,
// echo, canonical input, signals, translation both ways, software flow
// control, a hang-up on close, 38400 baud.
inline void cook(termios &line)
{
    line.c_iflag = ICRNL | IXON;
    line.c_oflag = OPOST | ONLCR;
    line.c_lflag = ECHO | ICANON | ISIG | IEXTEN;
    line.c_cflag = CS7 | CREAD | PARENB | HUPCL;
    cfsetispeed(&line, B38400);
    cfsetospeed(&line, B38400);
    line.c_cc[VMIN] = 4;
    line.c_cc[VTIME] = 2;
}

}  // namespace linesettings
