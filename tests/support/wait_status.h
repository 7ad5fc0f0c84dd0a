// A status from waitpid as every test sees it, here and on the board (whose
// init includes this too): the exit status, 128 + the signal that ended the
// process, or -1.
#pragma once

#include <sys/wait.h>

namespace waitstatus {

inline int decode_status(int raw)
{
    if (WIFEXITED(raw))
        return WEXITSTATUS(raw);
    if (WIFSIGNALED(raw))
        return 128 + WTERMSIG(raw);
    return -1;
}

}  // namespace waitstatus
