// The frames that the board's init and the host's client exchange, both
// ways, on a TCP connection of their own: the guest's port control_port,
// forwarded from 127.0.0.1 the way the bridge's ports are. A frame is
//
//     <length of what follows: 4 bytes, big-endian> <field> <field> ...
//     <field> = <length: 4 bytes, big-endian> <bytes>
//
// The first field is the host's number for the request (0 for what the init
// sends of its own accord), the second a command or a reply's kind, the
// rest its arguments: any bytes. Nothing else travels on the connection, so
// a frame arrives whole and in order or the connection is gone.
//
// Why a forwarded TCP port and not a virtio serial port or a shared folder:
// the guest has the network and user-mode forwarding already (the bridge
// under test is reached that way), so the channel needs no new kernel
// driver and no second kind of host end, and a socket tells both ends at
// once when the other has gone. The console stays the kernel's log, as on a
// real board.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace frame {

using fields = std::vector<std::string>;

constexpr int control_port = 4000;

// Anything longer is taken for a broken peer rather than waited for.
constexpr uint32_t largest = 256u << 20;

inline void put_length(std::string &out, size_t length)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out += static_cast<char>((length >> shift) & 0xff);
}

inline uint32_t get_length(const std::string &text, size_t at)
{
    uint32_t length = 0;
    for (size_t i = 0; i < 4; ++i)
        length = length << 8 | static_cast<unsigned char>(text[at + i]);
    return length;
}

inline std::string make(const fields &values)
{
    size_t size = 0;
    for (const std::string &value : values)
        size += 4 + value.size();
    std::string text;
    text.reserve(4 + size);
    put_length(text, size);
    for (const std::string &value : values) {
        put_length(text, value.size());
        text += value;
    }
    return text;
}

// Takes the frame that begins at `at` in `buffer`, if it is all there, and
// moves `at` past it: 1. 0 when more must come first; -1 when what is there
// cannot be a frame.
inline int take(const std::string &buffer, size_t *at, fields *values)
{
    if (buffer.size() - *at < 4)
        return 0;
    const uint32_t size = get_length(buffer, *at);
    if (size > largest)
        return -1;
    if (buffer.size() - *at - 4 < size)
        return 0;
    values->clear();
    size_t from = *at + 4;
    const size_t end = from + size;
    while (from < end) {
        if (end - from < 4 || end - from - 4 < get_length(buffer, from))
            return -1;
        const uint32_t length = get_length(buffer, from);
        values->push_back(buffer.substr(from + 4, length));
        from += 4 + length;
    }
    *at = end;
    return 1;
}

}  // namespace frame
