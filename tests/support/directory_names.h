// The names in a directory, for the host's side of the harness and for the
// board's init alike (which is built as the programs are: the C library's
// calls, no exceptions). A listing that fails part of the way, as a
// process's directory in /proc does when the process ends, is a failure
// with its error number, never a shorter list.
#pragma once

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <string>
#include <vector>

// The names in path, without . and .., sorted; false, with *error, when it
// could not be listed whole.
inline bool directory_names(const std::string &path, std::vector<std::string> *names, int *error)
{
    names->clear();
    DIR *dir = opendir(path.c_str());
    if (dir == nullptr) {
        *error = errno;
        return false;
    }
    for (;;) {
        errno = 0;
        const dirent *entry = readdir(dir);
        if (entry == nullptr)
            break;
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names->push_back(name);
    }
    *error = errno;
    closedir(dir);
    if (*error != 0) {
        names->clear();
        return false;
    }
    std::sort(names->begin(), names->end());
    return true;
}
