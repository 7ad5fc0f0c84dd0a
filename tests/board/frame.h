// The frames that the board's init and the host's client exchange over the
// console UART, one per line, in both directions:
//
//     @@{<id> <word> x<hex> x<hex> ...|<crc32 of what precedes the bar>}@@
//
// Every argument is hexadecimal, so that any byte passes and no kernel
// message can be taken for a frame; the check word finds a frame that a
// message printed in its middle has torn. Shared by both ends.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "envimage.h"

namespace frame {

inline std::string hex_field(const std::string &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string text = "x";
    text.reserve(1 + 2 * bytes.size());
    for (unsigned char byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

inline int hex_value(char digit)
{
    if (digit >= '0' && digit <= '9')
        return digit - '0';
    if (digit >= 'a' && digit <= 'f')
        return digit - 'a' + 10;
    return -1;
}

// The bytes of the field text[from, to); false when it is not one.
inline bool unhex_field(const std::string &text, size_t from, size_t to, std::string *bytes)
{
    if (to <= from || text[from] != 'x' || (to - from) % 2 != 1)
        return false;
    bytes->clear();
    bytes->reserve((to - from) / 2);
    for (size_t i = from + 1; i < to; i += 2) {
        const int high = hex_value(text[i]);
        const int low = hex_value(text[i + 1]);
        if (high < 0 || low < 0)
            return false;
        *bytes += static_cast<char>(high * 16 + low);
    }
    return true;
}

// The check word of a frame's body, as it is written after the bar.
inline std::string check_word(const std::string &body)
{
    char check[9];
    snprintf(check, sizeof check, "%08x", static_cast<unsigned>(envimage::crc32(body)));
    return check;
}

inline std::string make(const std::string &body) { return "@@{" + body + "|" + check_word(body) + "}@@\n"; }

}  // namespace frame
