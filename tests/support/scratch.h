// A scratch directory per test where the programs run, removed with
// everything in it afterwards.
#pragma once

#include <string>

#include "target.h"

namespace testsupport {

class scratch_dir {
public:
    scratch_dir() : path_(the_target().make_scratch_dir()) {}
    ~scratch_dir() { the_target().remove_scratch_dir(path_); }
    scratch_dir(const scratch_dir &) = delete;
    scratch_dir &operator=(const scratch_dir &) = delete;

    std::string path(const std::string &name) const { return path_ + "/" + name; }

    // Writes bytes to a file in the directory and returns its path.
    std::string file(const std::string &name, const std::string &bytes) const
    {
        const std::string full = path(name);
        if (!the_target().write_file(full, bytes))
            setup_failed("could not write " + full);
        return full;
    }

private:
    std::string path_;
};

}  // namespace testsupport
