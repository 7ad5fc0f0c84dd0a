// Network namespaces that a test makes and removes itself (as root, with
// iproute2's `ip`), joined by veth pairs whose addresses exist only inside
// them: a client can then vanish from the bridge's sight by its link going
// down, which no loopback connection can do. Nothing here reaches an address
// outside the test's own namespaces.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

// Empty when this process can make network namespaces; else why not.
std::string netns_unavailable();

// Runs `ip args...` on this host (never behind the launcher) within a bound;
// true on status 0. Its output, when it failed, goes to *message.
bool run_ip(const std::vector<std::string> &args, std::string *message = nullptr);

// A named network namespace ("ip netns add"), deleted with its links when the
// guard goes, on every path out of the test. Namespaces that an earlier run
// of a test process left behind (one killed before its guards ran) are
// deleted first: their names carry the pid of the process that made them.
class netns {
public:
    // `role` tells this process's namespaces apart: a few letters.
    explicit netns(const std::string &role);
    ~netns();
    netns(const netns &) = delete;
    netns &operator=(const netns &) = delete;

    const std::string &name() const { return name_; }
    // Open on the namespace, for setns; -1 when it could not be made.
    int fd() const { return fd_; }
    // What went wrong making it; empty when it is ready (its loopback up).
    const std::string &error() const { return error_; }

private:
    std::string name_;
    int fd_ = -1;
    std::string error_;
};

// A veth pair between two namespaces, each end given `address_a` or
// `address_b` (with a prefix length, "10.231.20.1/30") and brought up; it
// goes when either namespace goes. `link` names both ends (a few letters):
// LINKa in a, LINKb in b. Empty on success, else what failed.
std::string join_namespaces(const netns &a, const std::string &address_a, const netns &b,
                            const std::string &address_b, const std::string &link);

// While it lives, the calling thread is in namespace ns: sockets it makes,
// processes it starts and the /proc/net tables it reads (when it is the
// main thread) are those of ns. The thread returns to where it was after.
class inside_netns {
public:
    explicit inside_netns(const netns &ns);
    ~inside_netns();
    inside_netns(const inside_netns &) = delete;
    inside_netns &operator=(const inside_netns &) = delete;
    bool ok() const { return entered_; }

private:
    int home_ = -1;
    bool entered_ = false;
};

}  // namespace testsupport
