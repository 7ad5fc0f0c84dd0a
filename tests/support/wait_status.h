// How the harness reports a status that waitpid gave, on this host and in
// the board's init alike.
#pragma once

#include <sys/wait.h>

namespace testsupport {

// The exit status, 128 + the signal that ended the process, or -1.
inline int decode_status(int raw)
{
    if (WIFEXITED(raw))
        return WEXITSTATUS(raw);
    if (WIFSIGNALED(raw))
        return 128 + WTERMSIG(raw);
    return -1;
}

}  // namespace testsupport
