// Walking the entries of a loaded data area: listing, lookups, matching.
#pragma once

#include <stddef.h>
#include <stdio.h>

namespace cairnvar {

// The value of entry when it defines name (the part of name before its
// first '='), else null. Never reads past either string's NUL.
const char *envmatch(const char *name, const char *entry);

// A fixed text, written with fwrite, which the program needs anyway: fputs
// would be one more function to take from the C library.
template <size_t size>
void write_text(const char (&text)[size], FILE *to)
{
    fwrite(text, 1, size - 1, to);
}

// 0 when everything written to out has reached it; otherwise a message on
// err and 1: output that never reached its reader must not pass for complete.
int finish_output(FILE *out, FILE *err);

// Prints every entry, one a line. 0 when all were listed and written out;
// 1 for an unterminated entry or output that could not be written.
int list_environment(const char *data, size_t size, FILE *out, FILE *err);

// Prints name=value (or the value alone) for each name, in order; a name no
// entry defines gets its own message. Always 1, as scripts expect of lookups.
int look_up(const char *data, size_t size, char *const names[], int count,
            bool value_only, FILE *out, FILE *err);

}  // namespace cairnvar
