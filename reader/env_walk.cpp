#include "env_walk.h"

#include <errno.h>
#include <string.h>

namespace cairnvar {

const char *envmatch(const char *name, const char *entry)
{
    for (; *name == *entry; ++name, ++entry) {
        if (*name == '=')
            return entry + 1;
        if (*name == '\0')
            return nullptr;  // the whole entry is the name: no definition
    }
    return *name == '\0' && *entry == '=' ? entry + 1 : nullptr;
}

namespace {

enum class walk_step {
    entry,         // an entry ends at *entry_end, inside the area
    end,           // the sequence ended: an empty string, or the area is used up
    unterminated,  // an entry runs to the end of the area without its NUL
};

// Looks at the entry starting at pos, never reading at or beyond end.
inline walk_step next_entry(const char *pos, const char *end, const char **entry_end)
{
    // An area used up by complete entries ends the sequence as an empty
    // string would: nothing in it is malformed, it only lacks the filler.
    if (pos >= end || *pos == '\0')
        return walk_step::end;
    const void *nul = memchr(pos, '\0', static_cast<size_t>(end - pos));
    if (nul == nullptr)
        return walk_step::unterminated;
    *entry_end = static_cast<const char *>(nul);
    return walk_step::entry;
}

// Whatever reached standard output goes ahead of the message, so that a log
// holding both streams reads in the order things happened.
void report_unterminated(FILE *out, FILE *err)
{
    fflush(out);
    write_text("## Error: environment not terminated\n", err);
}

}  // namespace

int finish_output(FILE *out, FILE *err)
{
    // Both are asked, the second whatever the first says: ferror changes
    // nothing.
    if ((fflush(out) | ferror(out)) != 0) {
        fprintf(err, "Write error on standard output: %s\n", strerror(errno));
        return 1;
    }
    return 0;
}

// Listing lines are gathered into blocks: one stdio call per entry costs
// more than copying the entry.
int list_environment(const char *data, size_t size, FILE *out, FILE *err)
{
    const char *const end = data + size;
    const char *entry_end = nullptr;
    char lines[8192];
    size_t used = 0;
    walk_step step;
    for (const char *pos = data; (step = next_entry(pos, end, &entry_end)) == walk_step::entry;
         pos = entry_end + 1) {
        size_t length = static_cast<size_t>(entry_end - pos);
        if (length + 1 > sizeof lines - used) {
            fwrite(lines, 1, used, out);
            used = 0;
            // An entry longer than the buffer goes out as it is, and its
            // newline waits in the buffer.
            if (length >= sizeof lines) {
                fwrite(pos, 1, length, out);
                length = 0;
            }
        }
        memcpy(lines + used, pos, length);
        lines[used + length] = '\n';
        used += length + 1;
    }
    // Every entry ahead of a bad one is out before the message about it.
    fwrite(lines, 1, used, out);
    if (step == walk_step::unterminated) {
        report_unterminated(out, err);
        return 1;
    }
    return finish_output(out, err);
}

int look_up(const char *data, size_t size, char *const names[], int count,
            bool value_only, FILE *out, FILE *err)
{
    const char *const end = data + size;
    for (int i = 0; i < count; ++i) {
        const char *name = names[i];
        const char *value = nullptr;
        const char *entry_end = nullptr;
        walk_step step;
        for (const char *pos = data;
             (step = next_entry(pos, end, &entry_end)) == walk_step::entry; pos = entry_end + 1) {
            if ((value = envmatch(name, pos)) != nullptr)
                break;
        }
        if (step == walk_step::unterminated) {
            report_unterminated(out, err);
            return 1;
        }
        if (value == nullptr) {
            fflush(out);
            fprintf(err, "## Error: \"%s\" not defined\n", name);
            continue;
        }
        // The value alone prints none of the name ("%.0s").
        static const char line[][8] = {"%s=%s\n", "%.0s%s\n"};
        fprintf(out, line[value_only], name, value);
    }
    return 1;
}

}  // namespace cairnvar
